# Builds the project's own parser plugins into packages under the build tree:
#   ${PROJECT_BINARY_DIR}/plugins/<name>/{manifest.json, parser.wasm, schema.json}
#
#   vtl_plugin_package(<name> MODE reactor|freestanding SOURCES <files relative to plugins/<name>>
#                      [BUILTIN <file in src/plugin/builtins>])
#
# With BUILTIN, the build fails unless the package's manifest agrees with that
# built-in manifest (check_manifest.cmake).
#
# reactor: clang --target=wasm32-wasi -mexec-model=reactor with Debian's
# wasi-libc and libc++ (exports _initialize, which runs the constructors).
# freestanding: clang --target=wasm32 with no library at all.
# Both use bulk memory operations (memory.copy/fill for memcpy and memset).
# Every package gets the guest SDK (plugins/sdk) on its include path. The
# target plugin_packages builds them all.

find_program(VTL_WASM_CXX NAMES clang++ clang++-14 REQUIRED)

set(VTL_PLUGIN_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VTL_PLUGIN_OUTPUT_DIR ${PROJECT_BINARY_DIR}/plugins)
set(VTL_PLUGIN_CXXFLAGS -std=c++20 -O2 -mbulk-memory -fno-exceptions -fno-rtti -Wall -Wextra -Werror
    -I${VTL_PLUGIN_SOURCE_DIR}/sdk)

if(NOT TARGET plugin_packages)
  add_custom_target(plugin_packages ALL)
endif()

function(vtl_plugin_package name)
  cmake_parse_arguments(ARG "" "MODE;BUILTIN" "SOURCES" ${ARGN})
  set(src ${VTL_PLUGIN_SOURCE_DIR}/${name})
  set(out ${VTL_PLUGIN_OUTPUT_DIR}/${name})
  list(TRANSFORM ARG_SOURCES PREPEND ${src}/)
  if(ARG_MODE STREQUAL "reactor")
    set(flags --target=wasm32-wasi -mexec-model=reactor -Wl,--strip-debug)
  elseif(ARG_MODE STREQUAL "freestanding")
    set(flags --target=wasm32 -ffreestanding -nostdlib -Wl,--no-entry -Wl,--strip-debug)
  else()
    message(FATAL_ERROR "vtl_plugin_package(${name}): MODE must be reactor or freestanding")
  endif()
  # The package's own headers are inputs too.
  file(GLOB headers ${src}/*.h)
  add_custom_command(
    OUTPUT ${out}/parser.wasm
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${VTL_WASM_CXX} ${flags} ${VTL_PLUGIN_CXXFLAGS} -o ${out}/parser.wasm ${ARG_SOURCES}
    DEPENDS ${ARG_SOURCES} ${headers} ${VTL_PLUGIN_SOURCE_DIR}/sdk/vtl_plugin.h
    COMMENT "Building plugin ${name} (${ARG_MODE})"
    VERBATIM)
  set(outputs ${out}/parser.wasm)
  foreach(file manifest.json schema.json)
    if(EXISTS ${src}/${file})
      add_custom_command(
        OUTPUT ${out}/${file}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
        COMMAND ${CMAKE_COMMAND} -E copy ${src}/${file} ${out}/${file}
        DEPENDS ${src}/${file}
        VERBATIM)
      list(APPEND outputs ${out}/${file})
    endif()
  endforeach()
  if(ARG_BUILTIN)
    set(builtin ${VTL_PLUGIN_SOURCE_DIR}/../src/plugin/builtins/${ARG_BUILTIN})
    set(stamp ${out}.builtin-check)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DPACKAGE=${src}/manifest.json -DBUILTIN=${builtin} -DSTAMP=${stamp}
              -P ${VTL_PLUGIN_SOURCE_DIR}/check_manifest.cmake
      DEPENDS ${src}/manifest.json ${builtin} ${VTL_PLUGIN_SOURCE_DIR}/check_manifest.cmake
      COMMENT "Checking plugin ${name} against the built-in ${ARG_BUILTIN}"
      VERBATIM)
    list(APPEND outputs ${stamp})
  endif()
  add_custom_target(plugin_${name} DEPENDS ${outputs})
  add_dependencies(plugin_packages plugin_${name})
endfunction()
