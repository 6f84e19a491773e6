# What `cmake --install` puts under the prefix: the header (and its generated version
# header), the shared library (with its import library on Windows), a CMake package
# giving Tz9SDK::Tz9SDK, and tz9sdk.pc for pkg-config. The simulators are installed
# only with TZ9_INSTALL_SIMULATORS (see tools/CMakeLists.txt); tests never are.
include(CMakePackageConfigHelpers)

set(TZ9_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tz9SDK)

install(TARGETS Tz9SDK EXPORT Tz9SDKTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/Tz9SDK.h ${TZ9_GENERATED_INCLUDE}/Tz9SDK_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT Tz9SDKTargets NAMESPACE Tz9SDK:: DESTINATION ${TZ9_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/Tz9SDKConfig.cmake.in
  ${PROJECT_BINARY_DIR}/Tz9SDKConfig.cmake INSTALL_DESTINATION ${TZ9_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/Tz9SDKConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/Tz9SDKConfig.cmake ${PROJECT_BINARY_DIR}/Tz9SDKConfigVersion.cmake
  DESTINATION ${TZ9_CMAKE_PACKAGE_DIR})

# The .pc file finds its prefix from its own place, so the installed tree can move.
file(RELATIVE_PATH TZ9_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TZ9_PC_TO_PREFIX "${TZ9_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tz9sdk.pc.in ${PROJECT_BINARY_DIR}/tz9sdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tz9sdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
