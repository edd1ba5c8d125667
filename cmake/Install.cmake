# Installs the headers, both libraries shared and static, the test doubles and the service fuzzer, the tools with
# their man pages and completion, the VM runner, pkg-config files and a CMake package.
include(CMakePackageConfigHelpers)

install(TARGETS binder_ndk vendor.quarn.hardware.tp-V1-ndk binder_ndk_static vendor.quarn.hardware.tp-V1-ndk_static
  EXPORT tpTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vendor.quarn.hardware.tp-V1-ndk_testing vendor.quarn.hardware.tp-V1-ndk_service_fuzzer
  EXPORT tpTestingTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY platform/include/ include/ testing/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(TP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vendor.quarn.hardware.tp-V1-ndk)
install(EXPORT tpTargets NAMESPACE vendor.quarn.hardware.tp-V1-ndk:: DESTINATION ${TP_CMAKE_DIR})
install(EXPORT tpTestingTargets NAMESPACE vendor.quarn.hardware.tp-V1-ndk:: DESTINATION ${TP_CMAKE_DIR})
# The service fuzzer's libFuzzer template and the CMake helper that makes a target of it.
install(FILES testing/fuzzer/ServiceFuzzer.cmake testing/fuzzer/service_fuzzer.cpp.in DESTINATION ${TP_CMAKE_DIR})
configure_package_config_file(cmake/Config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vendor.quarn.hardware.tp-V1-ndkConfig.cmake
  INSTALL_DESTINATION ${TP_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/vendor.quarn.hardware.tp-V1-ndkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/vendor.quarn.hardware.tp-V1-ndkConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vendor.quarn.hardware.tp-V1-ndkConfigVersion.cmake
  DESTINATION ${TP_CMAKE_DIR})

# The .pc files find the prefix from their own place, so that an install moved elsewhere (or made with
# cmake --install --prefix) still works.
file(RELATIVE_PATH TP_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TP_PC_TO_PREFIX "${TP_PC_TO_PREFIX}")
foreach(pc binder_ndk vendor.quarn.hardware.tp-V1-ndk vendor.quarn.hardware.tp-V1-ndk-testing)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The programs, and what runs them: man pages, tpctl's and tp-service's completion (bash and zsh), the VM runner and the native hosts' set-up.
set(TP_DATA_DIR ${CMAKE_INSTALL_DATADIR}/vendor.quarn.hardware.tp-V1-ndk)
install(TARGETS servicemanager RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES tools/man/servicemanager.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES tools/man/tp-vm-run.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES tools/man/tp-binder-setup.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
if(TARGET tp-service AND TARGET tpctl)
  install(TARGETS tp-service tpctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES tools/man/tp-service.1 tools/man/tpctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES tools/completion/tpctl tools/completion/tp-service
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES tools/completion/_tpctl tools/completion/_tp-service DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
install(PROGRAMS tools/vm/tp-vm-run tools/tp-binder-setup DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES tools/lib.sh tools/vm/vm-lib.sh DESTINATION ${TP_DATA_DIR}/vm)
install(PROGRAMS tools/vm/init DESTINATION ${TP_DATA_DIR}/vm)
