# Sets TP_NO_UNDEFINED to -Wl,--no-undefined when a shared library links with it under the flags in use, else to
# nothing. gcc links a sanitizer's runtime into shared libraries; clang leaves it to the executable, so there a
# shared library built with -fsanitize (through TP_SANITIZE or CMAKE_CXX_FLAGS) has undefined references by design.
try_compile(TP_NO_UNDEFINED_LINKS
  ${CMAKE_BINARY_DIR}/no-undefined-probe ${CMAKE_CURRENT_LIST_DIR}/no-undefined-probe no_undefined_probe
  CMAKE_FLAGS
    "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
    "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${CMAKE_SHARED_LINKER_FLAGS}"
    "-DPROBE_SANITIZE=${TP_SANITIZE}"
  OUTPUT_VARIABLE TP_NO_UNDEFINED_OUTPUT)
if(TP_NO_UNDEFINED_LINKS)
  set(TP_NO_UNDEFINED -Wl,--no-undefined)
  message(STATUS "Shared libraries link with --no-undefined")
else()
  set(TP_NO_UNDEFINED "")
  message(STATUS "Shared libraries link without --no-undefined: the flags in use leave symbols to the executable")
endif()
