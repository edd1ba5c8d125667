# Sets TP_NO_UNDEFINED to -Wl,--no-undefined when a shared library links with it under the flags in use, else to
# nothing. gcc links a sanitizer's runtime into shared libraries; clang leaves it to the executable, so there a
# shared library built with -fsanitize (through TP_SANITIZE or CMAKE_CXX_FLAGS) has undefined references by design.
# Asked again whenever the compiler or the flags change, since try_compile keeps its answer in the cache.
set(tp_no_undefined_key "${CMAKE_CXX_COMPILER}|${CMAKE_CXX_FLAGS}|${CMAKE_SHARED_LINKER_FLAGS}|${TP_SANITIZE}")
if(NOT tp_no_undefined_key STREQUAL "${TP_NO_UNDEFINED_KEY}")
  unset(TP_NO_UNDEFINED_LINKS CACHE)
endif()
try_compile(TP_NO_UNDEFINED_LINKS
  ${CMAKE_BINARY_DIR}/no-undefined-probe ${CMAKE_CURRENT_LIST_DIR}/no-undefined-probe no_undefined_probe
  CMAKE_FLAGS
    "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
    "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${CMAKE_SHARED_LINKER_FLAGS}"
    "-DPROBE_SANITIZE=${TP_SANITIZE}"
  OUTPUT_VARIABLE TP_NO_UNDEFINED_OUTPUT)
set(TP_NO_UNDEFINED_KEY "${tp_no_undefined_key}" CACHE INTERNAL "what TP_NO_UNDEFINED_LINKS was found for")
if(TP_NO_UNDEFINED_LINKS)
  set(TP_NO_UNDEFINED -Wl,--no-undefined)
  message(STATUS "Shared libraries link with --no-undefined")
else()
  set(TP_NO_UNDEFINED "")
  message(STATUS "Shared libraries link without --no-undefined: the flags in use leave symbols to the executable")
endif()
