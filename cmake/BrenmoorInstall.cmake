# What `cmake --install` lays out for an integrator:
#   lib/      libBrenmoor.so.1 (+ links), libLog.so and libCorvane.so (stand-ins
#             for the host's own logging and platform libraries), and with
#             Mirrovan its credential library libtressa-1.0.0.0.so
#   include/Brenmoor/  the public header, the host records, the settings reader
#             and the logging interface
#   lib/pkgconfig/brenmoor.pc and brenmoor-log.pc (the logging stand-in),
#   lib/cmake/Brenmoor/ (targets Brenmoor::Brenmoor and Brenmoor::Log)
#   bin/      Mirrovan and the reference agent, when built
# No installed file carries a path of the build tree: libraries find their
# companions through $ORIGIN, programs through $ORIGIN and $ORIGIN/../lib.
include(CMakePackageConfigHelpers)

set(BRENMOOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Brenmoor)

install(TARGETS Brenmoor Log Corvane EXPORT BrenmoorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_BINARY_DIR}/include/Brenmoor
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT BrenmoorTargets NAMESPACE Brenmoor:: DESTINATION ${BRENMOOR_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/BrenmoorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/BrenmoorConfig.cmake
  INSTALL_DESTINATION ${BRENMOOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/BrenmoorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/BrenmoorConfig.cmake
              ${PROJECT_BINARY_DIR}/BrenmoorConfigVersion.cmake
  DESTINATION ${BRENMOOR_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so an installation can be
# moved (or installed with --prefix) as a whole.
set(BRENMOOR_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH BRENMOOR_PC_TO_PREFIX
     ${CMAKE_INSTALL_PREFIX}/${BRENMOOR_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" BRENMOOR_PC_TO_PREFIX "${BRENMOOR_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/brenmoor.pc.in ${PROJECT_BINARY_DIR}/brenmoor.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/brenmoor-log.pc.in ${PROJECT_BINARY_DIR}/brenmoor-log.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/brenmoor.pc ${PROJECT_BINARY_DIR}/brenmoor-log.pc
  DESTINATION ${BRENMOOR_PC_DIR})

if(TARGET Mirrovan)
  install(TARGETS Tressa LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS Mirrovan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET BrenmoorAgent)
  install(TARGETS BrenmoorAgent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
