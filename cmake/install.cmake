# Install rules and packages.
#
# Linux: bin/tolvak, share/man/man1/tolvak.1 and share/doc/tolvak/README.md,
# packed by CPack as .tar.gz and .deb. Windows: tolvak.exe and README.md side
# by side at the top of the folder, packed as .zip. Every package lands in
# build/packages.
include(GNUInstallDirs)

if(WIN32)
  set(tolvak_bin_dir .)
  set(tolvak_doc_dir .)
else()
  set(tolvak_bin_dir ${CMAKE_INSTALL_BINDIR})
  set(tolvak_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolvak)
  configure_file(${PROJECT_SOURCE_DIR}/doc/tolvak.1.in tolvak.1 @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tolvak.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(TARGETS tolvak RUNTIME DESTINATION ${tolvak_bin_dir})
install(FILES README.md DESTINATION ${tolvak_doc_dir})

set(CPACK_PACKAGE_NAME tolvak)
set(CPACK_PACKAGE_VENDOR "tolvak developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_SOURCE_DIR}/build/packages)
set(CPACK_STRIP_FILES ON)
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
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tolvak developers <tolvak@localhost>")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The library dependencies (libc6, libstdc++6) come from dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)

# The "package" workflow makes the two Windows zips as well: each comes from
# a cross build of its own (a workflow preset), run from here.
option(TOLVAK_PACKAGE_WINDOWS "Add the target windows_packages (needs mingw-w64)" OFF)
if(TOLVAK_PACKAGE_WINDOWS)
  add_custom_target(windows_packages
    COMMAND ${CMAKE_COMMAND} --workflow --preset windows-x64-release --fresh
    COMMAND ${CMAKE_COMMAND} --workflow --preset windows-x86-release --fresh
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    USES_TERMINAL
    VERBATIM)
endif()
