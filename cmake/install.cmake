# SPDX-License-Identifier: MIT
#
# Install rules and packages.
#
# Linux: bin/tolvak, share/man/man1/tolvak.1.gz and, in share/doc/tolvak,
# README.md and LICENSE; packed by CPack as .tar.gz and .deb. Windows:
# tolvak.exe, README.md and LICENSE side by side at the top of the folder,
# packed as .zip. Every package lands in build/packages.
#
# Install components:
#   tool     the tool (static in the release presets)
#   doc      README.md and the man page
#   license  LICENSE
#   deb      the .deb's own files, left out of a plain install: the dynamic
#            tool, and Debian's copyright file and changelog, which carry
#            the licence and the history there
include(GNUInstallDirs)

set(TOLVAK_LICENSE MIT)  # SPDX identifier of LICENSE
set(TOLVAK_DEB_MAINTAINER "tolvak developers <tolvak@tolvak.example.org>"
  CACHE STRING "The .deb's Maintainer field: a name and a mail address")

if(WIN32)
  set(tolvak_bin_dir .)
  set(tolvak_doc_dir .)
else()
  set(tolvak_bin_dir ${CMAKE_INSTALL_BINDIR})
  set(tolvak_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolvak)
  # Manual pages are installed compressed, as Debian's policy asks; -n
  # leaves the name and time out of the gzip header, so the bytes depend
  # on the page alone.
  configure_file(${PROJECT_SOURCE_DIR}/doc/tolvak.1.in tolvak.1 @ONLY)
  execute_process(COMMAND gzip -9 -n -c tolvak.1
    OUTPUT_FILE tolvak.1.gz
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tolvak.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT doc)
endif()
install(TARGETS tolvak RUNTIME DESTINATION ${tolvak_bin_dir} COMPONENT tool)
install(FILES README.md DESTINATION ${tolvak_doc_dir} COMPONENT doc)
install(FILES LICENSE DESTINATION ${tolvak_doc_dir} COMPONENT license)

if(NOT WIN32)
  # The .deb: the dynamic build when the tool itself is static.
  if(TARGET tolvak_dynamic)
    install(TARGETS tolvak_dynamic RUNTIME DESTINATION ${tolvak_bin_dir}
      COMPONENT deb EXCLUDE_FROM_ALL)
  else()
    install(TARGETS tolvak RUNTIME DESTINATION ${tolvak_bin_dir}
      COMPONENT deb EXCLUDE_FROM_ALL)
  endif()
  # Debian's machine-readable copyright file: the licence text indented
  # by one space, an empty line written as " ." ("Expat" is Debian's
  # name for the MIT licence).
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE tolvak_license_text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" tolvak_copyright_line "${tolvak_license_text}")
  set(tolvak_copyright_holder "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" tolvak_license_terms "${tolvak_license_text}")
  string(REGEX REPLACE "\n+$" "" tolvak_license_terms "${tolvak_license_terms}")
  string(REPLACE "\n\n" "\n.\n" tolvak_license_terms "${tolvak_license_terms}")
  string(REPLACE "\n" "\n " tolvak_license_terms " ${tolvak_license_terms}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in debian/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in debian/changelog @ONLY)
  execute_process(COMMAND gzip -9 -n -c changelog
    OUTPUT_FILE changelog.gz
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/debian
    COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${tolvak_doc_dir} COMPONENT deb EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME tolvak)
set(CPACK_PACKAGE_VENDOR "tolvak developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "tolvak converts motion data between a packed binary motion file and a
line-oriented text dump, in both directions, one conversion per process.
It is meant to be run by another program, which learns the outcome from
the files on disk, a few fixed messages on standard output and the exit
status. Its output is byte-exact, its memory use constant, and neither
conversion ever leaves a torn file behind.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_SOURCE_DIR}/build/packages)
if(WIN32)
  # The Windows release presets link the exe stripped already (-s), with
  # no time in its PE header; strip would write the time of packing there.
  set(CPACK_STRIP_FILES OFF)
else()
  set(CPACK_STRIP_FILES ON)
endif()
# Every package is packed again with fixed times, owners, modes and order,
# so that it comes out the same byte for byte from any build of the same
# source (normalise_packages.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/normalise_packages.cmake)
set(CPACK_TOLVAK_SOURCE_DIR ${PROJECT_SOURCE_DIR})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # tolvak-1.0.0-win64.zip / -win32.zip, holding tolvak-1.0.0-win64/...
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
else()
  set(CPACK_GENERATOR TGZ DEB)
  # tolvak-1.0.0-Linux.tar.gz for x86-64; other processors carry theirs in
  # the name: tolvak-1.0.0-Linux-aarch64.tar.gz.
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(CPACK_SYSTEM_NAME Linux-${CMAKE_SYSTEM_PROCESSOR})
  endif()
  # Each package takes its own set of components (see cpack_config.cmake),
  # all in one file.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_config.cmake)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVAK_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The library dependencies (libc6, libstdc++6) come from dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)

# The "package" workflow makes the two Windows zips as well: each comes from
# a cross build of its own (a workflow preset), run from here. Those builds
# keep their folders (build/<preset>) and build only what changed; delete a
# folder for a build from scratch.
option(TOLVAK_PACKAGE_WINDOWS "Add the target windows_packages (needs mingw-w64)" OFF)
if(TOLVAK_PACKAGE_WINDOWS)
  add_custom_target(windows_packages
    COMMAND ${CMAKE_COMMAND} --workflow --preset windows-x64-release
    COMMAND ${CMAKE_COMMAND} --workflow --preset windows-x86-release
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    USES_TERMINAL
    VERBATIM)
endif()
# ... and the static 64-bit ARM tarball, from the cross build of its own.
option(TOLVAK_PACKAGE_ARM64 "Add the target arm64_package (needs g++-aarch64-linux-gnu)" OFF)
if(TOLVAK_PACKAGE_ARM64)
  add_custom_target(arm64_package
    COMMAND ${CMAKE_COMMAND} --workflow --preset linux-arm64-release
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    USES_TERMINAL
    VERBATIM)
endif()
