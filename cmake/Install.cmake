include(CMakePackageConfigHelpers)

install(TARGETS Orvan OrvanPlatform EXPORT OrvanTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Orvan DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
foreach(inc IN LISTS ORVAN_PLATFORM_INCLUDE_DIRS)
  install(DIRECTORY ${inc}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT OrvanTargets NAMESPACE Orvan:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Orvan)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/OrvanConfig.cmake.in
  ${CMAKE_BINARY_DIR}/OrvanConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Orvan)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/OrvanConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/OrvanConfig.cmake ${CMAKE_BINARY_DIR}/OrvanConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Orvan)

# The prefix as seen from the installed .pc file, however deep the library directory is
# (lib, lib64, lib/x86_64-linux-gnu).
file(RELATIVE_PATH ORVAN_PC_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(${CMAKE_SOURCE_DIR}/cmake/orvan.pc.in ${CMAKE_BINARY_DIR}/orvan.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orvan.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
