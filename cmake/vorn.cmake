# SPDX-License-Identifier: GPL-3.0-or-later
# Compiler flags for freestanding code and the module rule.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE VORN_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# Flags common to the kernel and the modules: freestanding C++ with no exceptions,
# RTTI, global constructors, red zone or C library; only the compiler's own
# freestanding headers are visible.
set(VORN_FREESTANDING_FLAGS
  -ffreestanding -nostdinc -isystem ${VORN_CC_INCLUDE}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -mno-red-zone -mgeneral-regs-only -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-common -fno-strict-aliasing -fvisibility=hidden -fvisibility-inlines-hidden
  -fno-omit-frame-pointer
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  -Werror=return-type -Werror=implicit-fallthrough -Wimplicit-fallthrough
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
)
set(VORN_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr
    -fno-sanitize-recover=undefined)
if(VORN_SANITIZE)
  list(APPEND VORN_FREESTANDING_FLAGS ${VORN_SANITIZE_FLAGS}
       # The module loader runs no constructors: instrumented globals are not registered.
       --param=asan-globals=0 --param=asan-use-after-return=0)
endif()

# The sanitizer's per-object constructor only initialises a runtime that the
# hosted runner has already started; the module loader runs no constructors.
set(VORN_MODULE_STRIP_SANITIZER)
if(VORN_SANITIZE)
  set(VORN_MODULE_STRIP_SANITIZER "--remove-section=.init_array*" "--remove-section=.rela.init_array*")
endif()

# Modules may be placed anywhere in the heap: the large code model needs only
# 64-bit absolute relocations for symbols outside the module.
set(VORN_MODULE_FLAGS ${VORN_FREESTANDING_FLAGS} -mcmodel=large -fno-pic -fno-pie)
# Third-party C sources compiled into modules (the dependencies built from
# Debian's source packages): the same freestanding rules in C, with the
# project's C-library shim (deps/shim/include) in place of a C library.
set(VORN_MODULE_CFLAGS ${VORN_MODULE_FLAGS})
list(REMOVE_ITEM VORN_MODULE_CFLAGS -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
     -fvisibility-inlines-hidden)
# (SHELL: keeps CMake from merging this -isystem with the one above.)
list(APPEND VORN_MODULE_CFLAGS "SHELL:-isystem ${CMAKE_SOURCE_DIR}/deps/shim/include" -std=gnu11
     -Wno-sign-compare -Wno-unused-function -Wno-unused-variable -Wno-implicit-fallthrough)
# The kernel is position independent and rebased by the firmware (PE base relocations).
set(VORN_KERNEL_FLAGS ${VORN_FREESTANDING_FLAGS} -fpie -mcmodel=small)

set(VORN_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})

# vorn_fetch_source(PACKAGE OUTVAR): unpacks Debian's source package PACKAGE
#   into the build tree (deps/fetch.sh, once) and sets OUTVAR to its folder.
function(vorn_fetch_source pkg outvar)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/deps/fetch.sh ${pkg} ${CMAKE_BINARY_DIR}/deps
                  OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "cannot fetch the source package ${pkg} (deps/fetch.sh)")
  endif()
  set(${outvar} ${dir} PARENT_SCOPE)
endfunction()

# vorn_add_module(NAME SOURCES file... [DEPS module...])
#   Builds ${VORN_MODDIR}/NAME.mod (or OUTPUT_DIR/NAME.mod): the sources compiled freestanding, linked
#   relocatably with the .modname, .moddeps and .module_license sections, hidden
#   symbols made local, and checked so that only vorn_ names stay global.
#   FREESTANDING_SOURCES (a dependency's own sources) go into the module file
#   only; the host builds link HOST_LIBS (the same library's -dev package) instead.
set(VORN_MODULE_LICENSE "LICENSE=GPLv3+")
function(vorn_add_module name)
  cmake_parse_arguments(M "" "OUTPUT_DIR" "SOURCES;DEPS;FREESTANDING_SOURCES;HOST_LIBS" ${ARGN})
  if(NOT M_OUTPUT_DIR)
    set(M_OUTPUT_DIR ${VORN_MODDIR})
  endif()
  file(MAKE_DIRECTORY ${M_OUTPUT_DIR})
  set(info ${CMAKE_CURRENT_BINARY_DIR}/${name}.modinfo.S)
  set(text "/* generated */\n.section .modname,\"\",@progbits\n.asciz \"${name}\"\n")
  if(M_DEPS)
    string(APPEND text ".section .moddeps,\"\",@progbits\n")
    foreach(dep ${M_DEPS})
      string(APPEND text ".asciz \"${dep}\"\n")
    endforeach()
  endif()
  string(APPEND text ".section .module_license,\"\",@progbits\n.asciz \"${VORN_MODULE_LICENSE}\"\n")
  string(APPEND text ".section .note.GNU-stack,\"\",@progbits\n")
  file(CONFIGURE OUTPUT ${info} CONTENT "${text}")

  add_library(mod_${name}_obj OBJECT ${M_SOURCES} ${M_FREESTANDING_SOURCES} ${info})
  target_include_directories(mod_${name}_obj PRIVATE ${VORN_INCLUDE_DIRS})
  target_compile_options(mod_${name}_obj PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VORN_MODULE_FLAGS}>
                         $<$<COMPILE_LANGUAGE:C>:${VORN_MODULE_CFLAGS}>)
  target_compile_definitions(mod_${name}_obj PRIVATE VORN_MODULE_NAME="${name}")

  set(out ${M_OUTPUT_DIR}/${name}.mod)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_LINKER} -r -o ${out}.tmp $<TARGET_OBJECTS:mod_${name}_obj>
    COMMAND ${CMAKE_OBJCOPY} --localize-hidden --strip-debug --remove-section=.comment
            --remove-section=.note.GNU-stack ${VORN_MODULE_STRIP_SANITIZER} ${out}.tmp ${out}
    COMMAND ${CMAKE_COMMAND} -E remove ${out}.tmp
    COMMAND sh ${CMAKE_SOURCE_DIR}/tools/check-module.sh ${out} ${name}
    DEPENDS mod_${name}_obj $<TARGET_OBJECTS:mod_${name}_obj> ${CMAKE_SOURCE_DIR}/tools/check-module.sh
    COMMAND_EXPAND_LISTS
    COMMENT "Linking module ${name}.mod")
  add_custom_target(mod_${name} ALL DEPENDS ${out})

  # Remembered for the image tool's default set and the host unit-test build.
  set(srcs)
  foreach(s ${M_SOURCES})
    get_filename_component(a ${s} ABSOLUTE)
    list(APPEND srcs ${a})
  endforeach()
  if(M_OUTPUT_DIR STREQUAL VORN_MODDIR)
    set_property(GLOBAL APPEND PROPERTY VORN_MODULES ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY VORN_ALL_MODULES ${name})
  set_property(GLOBAL PROPERTY VORN_MODULE_SOURCES_${name} ${srcs})
  set_property(GLOBAL PROPERTY VORN_MODULE_DEPS_${name} ${M_DEPS})
  set_property(GLOBAL PROPERTY VORN_MODULE_HOST_LIBS_${name} ${M_HOST_LIBS})
endfunction()
