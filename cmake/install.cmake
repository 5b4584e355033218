# What `cmake --install` and `cpack -G DEB` put in place, all relative to the prefix so that the
# files work wherever they are unpacked:
#   include/oviptv/               the public headers (pkg-config and the CMake package point here)
#   <libdir>/oviptv/              the plug-in, a module for hosts to dlopen (the "plugindir")
#   <libdir>/pkgconfig/oviptv.pc  cflags and the plugindir variable
#   <libdir>/cmake/oviptv/        find_package(oviptv): oviptv::headers and OVIPTV_PLUGIN_PATH
#   share/doc/oviptv/examples/    the libcurl transport to copy into a host, and a playlist
#   bin/oviptv, <libexecdir>/oviptv/oviptv-curl.so   the reference host (tools/CMakeLists.txt)
include(CMakePackageConfigHelpers)

set(OVIPTV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/oviptv)
set(OVIPTV_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/oviptv)
set(OVIPTV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/oviptv)
set(OVIPTV_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(OVIPTV_INSTALL_EXAMPLESDIR ${CMAKE_INSTALL_DOCDIR}/examples)
set(OVIPTV_INSTALL_TOOLDIR ${CMAKE_INSTALL_LIBEXECDIR}/oviptv)
set(OVIPTV_SO_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}${OVIPTV_SO_NAME}${CMAKE_SHARED_LIBRARY_SUFFIX})
set(OVIPTV_PUBLIC_HEADERS include/ovrch.h include/oviptv.h include/velmora-io.h
    http-transport/include/velmora-http.h)

# A plug-in has no users that link it, so no namelink and no static archive: just the module.
install(TARGETS ${OVIPTV_SO_NAME} LIBRARY DESTINATION ${OVIPTV_INSTALL_PLUGINDIR})
install(FILES ${OVIPTV_PUBLIC_HEADERS} DESTINATION ${OVIPTV_INSTALL_INCLUDEDIR})
install(FILES tools/curl_transport.c tools/curl_transport.h examples/playlist.m3u
        DESTINATION ${OVIPTV_INSTALL_EXAMPLESDIR})

# pkg-config: the prefix is found from the .pc file's own place, so an unpacked copy works too.
file(RELATIVE_PATH _oviptv_pc_to_prefix
     ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" _oviptv_pc_to_prefix "${_oviptv_pc_to_prefix}")
configure_file(cmake/oviptv.pc.in ${PROJECT_BINARY_DIR}/oviptv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/oviptv.pc DESTINATION ${OVIPTV_INSTALL_PKGCONFIGDIR})

configure_package_config_file(cmake/oviptvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/oviptvConfig.cmake
  INSTALL_DESTINATION ${OVIPTV_INSTALL_CMAKEDIR}
  PATH_VARS OVIPTV_INSTALL_INCLUDEDIR OVIPTV_INSTALL_PLUGINDIR)
# The plug-in's exports are versioned (OVIPTV_1.0): a newer minor release serves an older request.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/oviptvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/oviptvConfig.cmake ${PROJECT_BINARY_DIR}/oviptvConfigVersion.cmake
        DESTINATION ${OVIPTV_INSTALL_CMAKEDIR})

# cpack -G DEB: one package with the plug-in, the headers, the package files and oviptv.
set(CPACK_PACKAGE_NAME oviptv)
set(CPACK_PACKAGE_VENDOR "velmora")
set(CPACK_PACKAGE_CONTACT "oviptv maintainers <maintainers@oviptv.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "IPTV M3U playlist plug-in for media players, its headers and the reference host oviptv")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "A plug-in shared library that a media-player host loads to browse and play IPTV channel "
    "lists published as M3U playlists, the C headers and CMake/pkg-config files to build a host "
    "against it, and oviptv, a command-line host with a libcurl transport.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_STRIP_FILES OFF)
find_program(OVIPTV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(OVIPTV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # What the plug-in (libc), oviptv (the C++ runtime) and its module (libcurl) need on Debian 12.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
  if(OVIPTV_BUILD_TOOLS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libstdc++6, libgcc-s1, libcurl4")
  endif()
endif()
set(CPACK_GENERATOR DEB)
include(CPack)
