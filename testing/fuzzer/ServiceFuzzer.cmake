# vendor_quarn_hardware_tp_add_service_fuzzer(TARGET CLASS name HEADER file [SOURCES files...] [LIBRARIES libs...]
#                                             [SANITIZE list] [FUZZER library])
# A libFuzzer target (clang only) that runs the service fuzzer against a new CLASS, declared in HEADER, for each
# input: the installed template service_fuzzer.cpp.in with the two filled in, compiled with SOURCES and linked with
# LIBRARIES, under -fsanitize=fuzzer and SANITIZE (default address,undefined; empty for none). FUZZER is the service
# fuzzer's library (default the package's vendor.quarn.hardware.tp-V1-ndk::service_fuzzer).
set(_vendor_quarn_hardware_tp_service_fuzzer_dir ${CMAKE_CURRENT_LIST_DIR})

function(vendor_quarn_hardware_tp_add_service_fuzzer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CLASS;HEADER;FUZZER" "SOURCES;LIBRARIES;SANITIZE")
  if(NOT arg_CLASS OR NOT arg_HEADER)
    message(FATAL_ERROR "vendor_quarn_hardware_tp_add_service_fuzzer(${target}) needs CLASS and HEADER")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "vendor_quarn_hardware_tp_add_service_fuzzer(${target}) needs clang (libFuzzer): configure "
      "with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT DEFINED arg_SANITIZE AND NOT "SANITIZE" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    set(arg_SANITIZE address undefined)
  endif()
  if(NOT arg_FUZZER)
    set(arg_FUZZER vendor.quarn.hardware.tp-V1-ndk::service_fuzzer)
  endif()
  set(TP_FUZZ_CLASS ${arg_CLASS})
  set(TP_FUZZ_HEADER ${arg_HEADER})
  configure_file(${_vendor_quarn_hardware_tp_service_fuzzer_dir}/service_fuzzer.cpp.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}_service_fuzzer.cpp @ONLY)
  add_executable(${target} ${CMAKE_CURRENT_BINARY_DIR}/${target}_service_fuzzer.cpp ${arg_SOURCES})
  set(sanitizers fuzzer ${arg_SANITIZE})
  list(JOIN sanitizers "," sanitizers)
  target_compile_options(${target} PRIVATE -fsanitize=${sanitizers} -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE -fsanitize=${sanitizers})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} ${arg_FUZZER})
endfunction()
