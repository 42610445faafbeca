// SPDX-License-Identifier: GPL-3.0-or-later
// Call thunks: the firmware uses the Microsoft x64 calling convention, the
// kernel and the modules the System V one. Each thunk takes a firmware function
// pointer and its arguments and lets the compiler make the call in the
// firmware's convention (registers, shadow space, stack arguments).

#include <vorn/efi/efi.h>

namespace {
typedef uint64_t u64;
typedef u64(VORN_EFIAPI *efi_fn0)(void);
typedef u64(VORN_EFIAPI *efi_fn1)(u64);
typedef u64(VORN_EFIAPI *efi_fn2)(u64, u64);
typedef u64(VORN_EFIAPI *efi_fn3)(u64, u64, u64);
typedef u64(VORN_EFIAPI *efi_fn4)(u64, u64, u64, u64);
typedef u64(VORN_EFIAPI *efi_fn5)(u64, u64, u64, u64, u64);
typedef u64(VORN_EFIAPI *efi_fn6)(u64, u64, u64, u64, u64, u64);
typedef u64(VORN_EFIAPI *efi_fn7)(u64, u64, u64, u64, u64, u64, u64);
typedef u64(VORN_EFIAPI *efi_fn10)(u64, u64, u64, u64, u64, u64, u64, u64, u64, u64);
}  // namespace

uint64_t efi_wrap_0(void *func) { return ((efi_fn0)func)(); }

uint64_t efi_wrap_1(void *func, uint64_t a1) { return ((efi_fn1)func)(a1); }

uint64_t efi_wrap_2(void *func, uint64_t a1, uint64_t a2) { return ((efi_fn2)func)(a1, a2); }

uint64_t efi_wrap_3(void *func, uint64_t a1, uint64_t a2, uint64_t a3) {
  return ((efi_fn3)func)(a1, a2, a3);
}

uint64_t efi_wrap_4(void *func, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4) {
  return ((efi_fn4)func)(a1, a2, a3, a4);
}

uint64_t efi_wrap_5(void *func, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5) {
  return ((efi_fn5)func)(a1, a2, a3, a4, a5);
}

uint64_t efi_wrap_6(void *func, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                    uint64_t a6) {
  return ((efi_fn6)func)(a1, a2, a3, a4, a5, a6);
}

uint64_t efi_wrap_7(void *func, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                    uint64_t a6, uint64_t a7) {
  return ((efi_fn7)func)(a1, a2, a3, a4, a5, a6, a7);
}

uint64_t efi_wrap_10(void *func, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                     uint64_t a6, uint64_t a7, uint64_t a8, uint64_t a9, uint64_t a10) {
  return ((efi_fn10)func)(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10);
}
