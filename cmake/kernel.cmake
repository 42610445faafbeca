# SPDX-License-Identifier: GPL-3.0-or-later
# The kernel, built twice from the same sources:
#  - kernel.exec: the firmware kernel, a position-independent ELF executable
#    linked with its relocations kept (-q); vorn-mkimage turns it into PE32+;
#  - kernel-hosted.o: the same sources for the hosted runner, linked relocatably
#    with every symbol but the entry made local, so the kernel's memcpy and the
#    rest never meet the host C library's.

file(GLOB VORN_KERNEL_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/kern/*.cpp
  ${CMAKE_SOURCE_DIR}/kern/efi/*.cpp
  ${CMAKE_SOURCE_DIR}/kern/x86_64/*.cpp
  ${CMAKE_SOURCE_DIR}/disk/efi/*.cpp)
list(APPEND VORN_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/lib/envblk.cpp)
file(GLOB VORN_KERNEL_ASM CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kern/x86_64/*.S)
set(VORN_KERNEL_SOURCES ${VORN_KERNEL_SOURCES})

# Firmware kernel.
add_library(kernel_efi_obj OBJECT ${VORN_KERNEL_SOURCES} ${VORN_KERNEL_ASM})
target_include_directories(kernel_efi_obj PRIVATE ${VORN_INCLUDE_DIRS})
target_compile_options(kernel_efi_obj PRIVATE ${VORN_KERNEL_FLAGS})
if(VORN_SANITIZE)
  # The firmware kernel is never instrumented.
  target_compile_options(kernel_efi_obj PRIVATE -fno-sanitize=all)
endif()
set(VORN_KERNEL_EXEC ${VORN_MODDIR}/kernel.exec)
add_custom_command(
  OUTPUT ${VORN_KERNEL_EXEC}
  COMMAND ${CMAKE_LINKER} -nostdlib -static -pie --no-dynamic-linker -z text -z norelro
          -z noexecstack --hash-style=sysv -q -T ${CMAKE_SOURCE_DIR}/kern/kernel.lds
          -o ${VORN_KERNEL_EXEC} $<TARGET_OBJECTS:kernel_efi_obj>
  # A static link leaves only weak references undefined; the firmware kernel
  # must have none (they would read as address 0).
  COMMAND sh -c "! nm -u \"$0\" | grep -q . || (echo 'kernel has undefined symbols:' >&2 && nm -u \"$0\" >&2 && rm -f \"$0\" && false)"
          ${VORN_KERNEL_EXEC}
  DEPENDS kernel_efi_obj $<TARGET_OBJECTS:kernel_efi_obj> ${CMAKE_SOURCE_DIR}/kern/kernel.lds
  COMMAND_EXPAND_LISTS VERBATIM
  COMMENT "Linking the firmware kernel")
add_custom_target(kernel_exec ALL DEPENDS ${VORN_KERNEL_EXEC})

# Hosted kernel.
add_library(kernel_hosted_obj OBJECT ${VORN_KERNEL_SOURCES} ${VORN_KERNEL_ASM})
target_include_directories(kernel_hosted_obj PRIVATE ${VORN_INCLUDE_DIRS})
target_compile_options(kernel_hosted_obj PRIVATE ${VORN_KERNEL_FLAGS})
target_compile_definitions(kernel_hosted_obj PRIVATE VORN_HOSTED)
set(VORN_KERNEL_HOSTED ${CMAKE_BINARY_DIR}/kernel-hosted.o)
add_custom_command(
  OUTPUT ${VORN_KERNEL_HOSTED}
  COMMAND ${CMAKE_LINKER} -r -o ${VORN_KERNEL_HOSTED}.tmp $<TARGET_OBJECTS:kernel_hosted_obj>
  COMMAND ${CMAKE_OBJCOPY} -G vorn_hosted_entry -G vorn_hosted_resolve_fallback
          ${VORN_KERNEL_HOSTED}.tmp ${VORN_KERNEL_HOSTED}
  COMMAND ${CMAKE_COMMAND} -E remove ${VORN_KERNEL_HOSTED}.tmp
  DEPENDS kernel_hosted_obj $<TARGET_OBJECTS:kernel_hosted_obj>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the hosted kernel")
add_custom_target(kernel_hosted ALL DEPENDS ${VORN_KERNEL_HOSTED})
set(VORN_KERNEL_HOSTED ${VORN_KERNEL_HOSTED})
