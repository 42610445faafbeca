// SPDX-License-Identifier: GPL-3.0-or-later
// C++ helpers for module internals: typed on-disk integers, bounds-checked byte
// views, checked size arithmetic and scoped owners. Header-only; nothing here is
// exported, and none of it crosses the C boundary.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace vorn {

// Placement new without the C++ library.
struct placement_tag {};
}  // namespace vorn
inline void *operator new(vorn_size_t, void *p, vorn::placement_tag) noexcept { return p; }

namespace vorn {

// Little- and big-endian fields of on-disk structures: alignment 1, converted on read.
template <typename T, bool Big> struct endian_int {
  uint8_t b[sizeof(T)];
  constexpr T get() const {
    T v = 0;
    for (unsigned i = 0; i < sizeof(T); i++)
      v |= (T)b[i] << (8 * (Big ? sizeof(T) - 1 - i : i));
    return v;
  }
  operator T() const { return get(); }
  void set(T v) {
    for (unsigned i = 0; i < sizeof(T); i++)
      b[i] = (uint8_t)(v >> (8 * (Big ? sizeof(T) - 1 - i : i)));
  }
};
using le16 = endian_int<uint16_t, false>;
using le32 = endian_int<uint32_t, false>;
using le64 = endian_int<uint64_t, false>;
using be16 = endian_int<uint16_t, true>;
using be32 = endian_int<uint32_t, true>;
using be64 = endian_int<uint64_t, true>;
static_assert(sizeof(le64) == 8 && alignof(le64) == 1, "unaligned field");

// Checked arithmetic: false on overflow.
template <typename T> [[nodiscard]] static inline bool add_ok(T a, T b, T *r) {
  return !__builtin_add_overflow(a, b, r);
}
template <typename T> [[nodiscard]] static inline bool mul_ok(T a, T b, T *r) {
  return !__builtin_mul_overflow(a, b, r);
}
// True when [off, off + len) lies inside [0, size), computed without overflow.
static inline bool range_ok(uint64_t off, uint64_t len, uint64_t size) {
  return off <= size && len <= size - off;
}

// A bounds-checked read-only view over bytes. Reads past the end fail instead of
// reading out of bounds.
class bytes {
 public:
  constexpr bytes() : p_(nullptr), n_(0) {}
  constexpr bytes(const void *p, vorn_size_t n) : p_((const uint8_t *)p), n_(n) {}
  const uint8_t *data() const { return p_; }
  vorn_size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  bool has(vorn_size_t off, vorn_size_t len) const { return range_ok(off, len, n_); }
  // Sub-view; empty and !ok when out of range.
  bytes sub(vorn_size_t off, vorn_size_t len, bool *ok = nullptr) const {
    if (!has(off, len)) {
      if (ok)
        *ok = false;
      return bytes();
    }
    if (ok)
      *ok = true;
    return bytes(p_ + off, len);
  }
  bytes from(vorn_size_t off) const { return off <= n_ ? bytes(p_ + off, n_ - off) : bytes(); }
  // Pointer to a structure of type T at off (T must have alignment 1), or null.
  template <typename T> const T *at(vorn_size_t off) const {
    static_assert(alignof(T) == 1, "on-disk structures use unaligned fields");
    return has(off, sizeof(T)) ? (const T *)(p_ + off) : nullptr;
  }
  // Sub-view that fails: false (and *out untouched) when out of range.
  [[nodiscard]] bool sub_checked(vorn_size_t off, vorn_size_t len, bytes *out) const {
    if (!has(off, len))
      return false;
    *out = bytes(p_ + off, len);
    return true;
  }
  // The byte at i, or false when i is past the end. There is deliberately no
  // index operator: a silent 0 past the end would read damaged data as good.
  [[nodiscard]] bool byte_at(vorn_size_t i, uint8_t *out) const {
    if (i >= n_)
      return false;
    *out = p_[i];
    return true;
  }

 private:
  const uint8_t *p_;
  vorn_size_t n_;
};

// A checked array of n on-disk records of type T (alignment 1) inside a view.
// Made only through reader::array() or array_of(), which check that all n fit.
template <typename T> class record_array {
 public:
  constexpr record_array() : p_(nullptr), n_(0) {}
  vorn_size_t size() const { return n_; }
  // Record i, or null past the end.
  const T *at(vorn_size_t i) const { return i < n_ ? p_ + i : nullptr; }
  const T *begin() const { return p_; }
  const T *end() const { return p_ + n_; }

 private:
  template <typename U> friend bool array_of(bytes, vorn_size_t, vorn_size_t, record_array<U> *);
  constexpr record_array(const T *p, vorn_size_t n) : p_(p), n_(n) {}
  const T *p_;
  vorn_size_t n_;
};

// n records of T starting at off inside b; false when they do not all fit
// (the byte count is computed with overflow checks).
template <typename T>
[[nodiscard]] inline bool array_of(bytes b, vorn_size_t off, vorn_size_t n, record_array<T> *out) {
  static_assert(alignof(T) == 1, "on-disk structures use unaligned fields");
  vorn_size_t len;
  if (!mul_ok(n, (vorn_size_t)sizeof(T), &len) || !b.has(off, len))
    return false;
  *out = record_array<T>((const T *)(b.data() + off), n);
  return true;
}

// A cursor over untrusted bytes: typed reads that fail instead of reading past
// the end. The first failed read sets a sticky flag, so a walk can do several
// reads and check once; every read after a failure fails too.
//
//   vorn::reader r(block);
//   auto *hdr = r.read<node_header>();
//   vorn::record_array<le16> offsets;
//   if (!hdr || !r.array(hdr->count, &offsets))
//     return vorn_error(VORN_ERR_BAD_FS, N_("bad node"));
class reader {
 public:
  explicit reader(bytes b) : b_(b), pos_(0), failed_(false) {}
  vorn_size_t pos() const { return pos_; }
  vorn_size_t remaining() const { return failed_ ? 0 : b_.size() - pos_; }
  bool failed() const { return failed_; }
  bool at_end() const { return failed_ || pos_ == b_.size(); }

  // A pointer to the next T (alignment 1) and moves past it; null when fewer
  // than sizeof(T) bytes remain.
  template <typename T> const T *read() {
    const T *p = failed_ ? nullptr : b_.at<T>(pos_);
    if (!p) {
      failed_ = true;
      return nullptr;
    }
    pos_ += sizeof(T);
    return p;
  }
  // Reads a little- or big-endian integer field type (le32, be16, ...).
  template <typename E> [[nodiscard]] bool value(decltype(E().get()) *out) {
    const E *e = read<E>();
    if (!e)
      return false;
    *out = e->get();
    return true;
  }
  [[nodiscard]] bool u8(uint8_t *out) {
    const uint8_t *p = read<uint8_t>();
    if (!p)
      return false;
    *out = *p;
    return true;
  }
  // The next len bytes as a view; false when fewer remain.
  [[nodiscard]] bool take(vorn_size_t len, bytes *out) {
    if (failed_ || !b_.sub_checked(pos_, len, out))
      return fail();
    pos_ += len;
    return true;
  }
  // The next n records of T; false when they do not all fit.
  template <typename T> [[nodiscard]] bool array(vorn_size_t n, record_array<T> *out) {
    if (failed_ || !array_of(b_, pos_, n, out))
      return fail();
    pos_ += n * sizeof(T);  // cannot overflow: array_of checked the product
    return true;
  }
  [[nodiscard]] bool skip(vorn_size_t len) {
    if (failed_ || !b_.has(pos_, len))
      return fail();
    pos_ += len;
    return true;
  }
  // Moves to an absolute offset (at most the end); false past the end.
  [[nodiscard]] bool seek(vorn_size_t off) {
    if (failed_ || off > b_.size())
      return fail();
    pos_ = off;
    return true;
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  bytes b_;
  vorn_size_t pos_;
  bool failed_;
};

// A 16-byte UUID as text in the usual 8-4-4-4-12 form ("%02x" per byte, as
// Linux shows it); a heap string, or null (error set) when out of memory.
static inline char *format_uuid(const uint8_t u[16]) {
  auto w = [u](int i) { return (unsigned)(u[2 * i] << 8 | u[2 * i + 1]); };
  return vorn_xasprintf("%04x%04x-%04x-%04x-%04x-%04x%04x%04x", w(0), w(1), w(2), w(3), w(4), w(5),
                        w(6), w(7));
}

// Owns a heap block; frees it with vorn_free.
template <typename T> class heap_ptr {
 public:
  heap_ptr() : p_(nullptr) {}
  explicit heap_ptr(T *p) : p_(p) {}
  heap_ptr(const heap_ptr &) = delete;
  heap_ptr &operator=(const heap_ptr &) = delete;
  heap_ptr(heap_ptr &&o) : p_(o.release()) {}
  heap_ptr &operator=(heap_ptr &&o) {
    reset(o.release());
    return *this;
  }
  ~heap_ptr() { vorn_free(p_); }
  T *get() const { return p_; }
  T *operator->() const { return p_; }
  T &operator*() const { return *p_; }
  T &operator[](vorn_size_t i) const { return p_[i]; }
  explicit operator bool() const { return p_ != nullptr; }
  T *release() {
    T *p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T *p = nullptr) {
    vorn_free(p_);
    p_ = p;
  }

 private:
  T *p_;
};

// Allocates n objects of T (zeroed), with overflow-checked size.
template <typename T> static inline T *zalloc_array(vorn_size_t n) {
  vorn_size_t sz;
  if (!mul_ok(n, (vorn_size_t)sizeof(T), &sz)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  return (T *)vorn_zalloc(sz);
}

// Generic scoped owner that calls Close(p) on destruction.
template <typename T, void (*Close)(T *)> class scoped {
 public:
  scoped() : p_(nullptr) {}
  explicit scoped(T *p) : p_(p) {}
  scoped(const scoped &) = delete;
  scoped &operator=(const scoped &) = delete;
  scoped(scoped &&o) : p_(o.release()) {}
  ~scoped() {
    if (p_)
      Close(p_);
  }
  T *get() const { return p_; }
  T *operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T *release() {
    T *p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T *p = nullptr) {
    if (p_)
      Close(p_);
    p_ = p;
  }

 private:
  T *p_;
};

// Saves the pending error on the error stack and restores it on scope exit,
// for nested operations (debug messages, cleanup) that must not disturb it.
class error_guard {
 public:
  error_guard() { vorn_error_push(); }
  ~error_guard() { vorn_error_pop(); }
  error_guard(const error_guard &) = delete;
  error_guard &operator=(const error_guard &) = delete;
};

// The outcome of an internal fallible helper: a value of T, or an error code.
// Helpers return it instead of reporting through the global error slot, so a
// caller that probes does not have to save, clear and restore that slot. The
// slot stays at exported boundaries: whoever turns a result into a vorn_err_t
// for the outside reports it there with vorn_error().
//
//   vorn::result<uint32_t> read_count(bytes b);
//   VORN_TRY_RESULT(n, read_count(b));   // returns the error from the caller
//
// An error of VORN_ERR_NONE is a programming mistake; it is kept as
// VORN_ERR_BUG so that ok() is true only when a value is held.
template <typename T> class [[nodiscard]] result {
  static_assert(!__is_same(T, vorn_err_t), "a result holds a value, not an error code");

 public:
  result(const T &v) : err_(VORN_ERR_NONE) { new (&v_, placement_tag{}) T(v); }
  result(T &&v) : err_(VORN_ERR_NONE) { new (&v_, placement_tag{}) T(static_cast<T &&>(v)); }
  result(vorn_err_t e) : err_(e == VORN_ERR_NONE ? VORN_ERR_BUG : e) {}
  result(const result &) = delete;
  result &operator=(const result &) = delete;
  result(result &&o) : err_(o.err_) {
    if (err_ == VORN_ERR_NONE)
      new (&v_, placement_tag{}) T(static_cast<T &&>(o.v_));
  }
  ~result() {
    if (err_ == VORN_ERR_NONE)
      v_.~T();
  }

  bool ok() const { return err_ == VORN_ERR_NONE; }
  // VORN_ERR_NONE when a value is held.
  vorn_err_t error() const { return err_; }
  // The value; only valid when ok().
  T &value() { return v_; }
  const T &value() const { return v_; }
  // Moves the value out; only valid when ok().
  T take() { return static_cast<T &&>(v_); }

 private:
  union {
    T v_;
  };
  vorn_err_t err_;
};

// Calls f, which reports failure through the error slot (vorn_strtoull and
// the like), and gives its outcome as a result: the value, or the error f
// recorded. The slot, message included, is left as it was before the call,
// so a caller that only probes needs no save, clear and restore of its own.
template <typename F> inline auto capture_error(F f) -> result<decltype(f())> {
  vorn_err_t saved_code = vorn_errno;
  char saved_msg[VORN_MAX_ERRMSG];
  vorn_memmove(saved_msg, vorn_errmsg, sizeof(saved_msg));
  vorn_errno = VORN_ERR_NONE;
  auto v = f();
  vorn_err_t e = vorn_errno;
  vorn_errno = saved_code;
  vorn_memmove(vorn_errmsg, saved_msg, sizeof(saved_msg));
  if (e != VORN_ERR_NONE)
    return e;
  return static_cast<decltype(v) &&>(v);
}

}  // namespace vorn

// Evaluates expr (a vorn::result) once; returns its error from the enclosing
// function (which returns vorn_err_t or a vorn::result), else declares var as
// the value moved out of it.
#define VORN_TRY_RESULT(var, expr)              \
  auto vorn_try_r_##var = (expr);               \
  if (!vorn_try_r_##var.ok())                   \
    return vorn_try_r_##var.error();            \
  auto var = vorn_try_r_##var.take()
