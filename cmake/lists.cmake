# SPDX-License-Identifier: GPL-3.0-or-later
# The autoload lists (command.lst, fs.lst, crypto.lst, terminal.lst) beside the
# modules, generated from the sources of the default module set. Commands of
# the kernel itself are not listed.
get_property(lists_modules GLOBAL PROPERTY VORN_MODULES)
set(lists_manifest "")
set(lists_sources "")
foreach(m ${lists_modules})
  get_property(s GLOBAL PROPERTY VORN_MODULE_SOURCES_${m})
  foreach(f ${s})
    string(APPEND lists_manifest "${m}\t${f}\n")
    list(APPEND lists_sources ${f})
  endforeach()
endforeach()
set(lists_manifest_file ${CMAKE_BINARY_DIR}/autoload-sources.txt)
file(CONFIGURE OUTPUT ${lists_manifest_file} CONTENT "${lists_manifest}")
set(lists_outputs)
foreach(l command fs crypto terminal)
  list(APPEND lists_outputs ${VORN_MODDIR}/${l}.lst)
endforeach()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${lists_outputs}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen-lists.py ${lists_manifest_file}
          ${VORN_MODDIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen-lists.py ${lists_manifest_file} ${lists_sources}
  COMMENT "Writing the autoload lists")
add_custom_target(autoload_lists ALL DEPENDS ${lists_outputs})
