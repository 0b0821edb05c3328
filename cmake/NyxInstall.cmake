# Install and export: headers under include/nyx/<folder>/ (the includes name
# the folder), the static libraries, and nyxConfig.cmake, so that after
# `cmake --install` a project says find_package(nyx) and links nyx::nyx.
include(CMakePackageConfigHelpers)

set(NYX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nyx)

foreach(target ${NYX_LIBRARIES})
  string(REPLACE "nyx_" "" folder ${target})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nyx/${folder}
          FILES_MATCHING PATTERN "*.h")
endforeach()
set_target_properties(nyx PROPERTIES EXPORT_NAME nyx)
install(TARGETS ${NYX_LIBRARIES} nyx EXPORT nyxTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nyx)
install(EXPORT nyxTargets NAMESPACE nyx:: DESTINATION ${NYX_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/nyxConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/nyxConfig.cmake INSTALL_DESTINATION ${NYX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/nyxConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nyxConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/nyxConfigVersion.cmake
        DESTINATION ${NYX_CMAKE_DIR})

# nyx.pc for pkg-config: the same libraries, highest folder first so a
# one-pass linker finds what each needs below it, and what they need from
# the system (static libraries carry no dependencies of their own).
set(NYX_PC_LIBS "")
foreach(target ${NYX_LIBRARIES})
  set(NYX_PC_LIBS "-l${target} ${NYX_PC_LIBS}")
endforeach()
if(CMAKE_DL_LIBS)
  set(NYX_PC_LIBS "${NYX_PC_LIBS}-l${CMAKE_DL_LIBS}")
endif()
# The prefix is found from the file's own place: `cmake --install --prefix`
# picks it after configuring.
file(RELATIVE_PATH NYX_PC_UP /nyx/${CMAKE_INSTALL_LIBDIR}/pkgconfig /nyx)
string(REGEX REPLACE "/$" "" NYX_PC_UP "${NYX_PC_UP}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/nyx.pc.in ${CMAKE_CURRENT_BINARY_DIR}/nyx.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nyx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
