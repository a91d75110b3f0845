# Install rules and the exported CMake package: another program of the installation does
#   find_package(krolib CONFIG REQUIRED)  and links  krolib::krolib.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS krolib EXPORT krolibTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# utf16.h declares what only the Windows build defines.
if(WIN32)
  set(kro_windows_only_headers)
else()
  set(kro_windows_only_headers PATTERN "utf16.h" EXCLUDE)
endif()
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/krolib
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h" ${kro_windows_only_headers})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/include/krolib/root.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/krolib)
install(EXPORT krolibTargets NAMESPACE krolib::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/krolib)

# The static library's private dependencies must be found by its users' link step too.
if(TARGET simdjson::simdjson)
  set(KRO_WITH_SIMDJSON TRUE)
else()
  set(KRO_WITH_SIMDJSON FALSE)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/krolibConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/krolibConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/krolib)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/krolibConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/krolibConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/krolibConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/krolib)
