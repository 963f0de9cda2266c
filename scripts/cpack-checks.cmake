# Read by cpack before it builds a package. Without dpkg-shlibdeps, CPack's DEB generator builds
# a package with no library dependencies and reports success; such a package installs, but its
# programs cannot start. So a missing tool stops the package build here instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(HEADVIEW_FILE_TOOL file)
  find_program(HEADVIEW_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT HEADVIEW_FILE_TOOL OR NOT HEADVIEW_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "the Debian package needs file and dpkg-shlibdeps to find its library "
                        "dependencies; scripts/install-deps.sh --package installs them")
  endif()
endif()
