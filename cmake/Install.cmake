# Installs headers, both libraries, pkg-config files and a CMake package.
include(CMakePackageConfigHelpers)

install(TARGETS binder_ndk vendor.quarn.hardware.tp-V1-ndk EXPORT tpTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY platform/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(TP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vendor.quarn.hardware.tp-V1-ndk)
install(EXPORT tpTargets NAMESPACE vendor.quarn.hardware.tp-V1-ndk:: DESTINATION ${TP_CMAKE_DIR})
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
foreach(pc binder_ndk vendor.quarn.hardware.tp-V1-ndk)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
