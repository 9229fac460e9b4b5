# SPDX-License-Identifier: MIT
#
# Run by CPack after each generator (CPACK_POST_BUILD_SCRIPTS), on the
# packages it just made (CPACK_PACKAGE_FILES), before it copies them to
# build/packages. Each package is unpacked and packed again so that its
# bytes depend on the files it holds and the source tree's time alone,
# not on who built it, where, when, under which umask or time zone:
#   - every entry's time is the source tree's (source_date_epoch.cmake),
#     the .deb's ar members too;
#   - owner and group are root (0), by number;
#   - directories and executables 0755, other files 0644: the modes CPack
#     copies from its staging folder follow the builder's umask;
#   - entries in name order (C locale), each once, the top folder with an
#     entry of its own;
#   - gzip without the file name and time in its header; zip without the
#     extra fields that hold owners and times in UTC, and its DOS times
#     (local time) written with the time zone set to UTC.
# Needs GNU tar, gzip, touch, chmod and find; dpkg-deb for the .deb, zip
# for the zips.
include(${CMAKE_CURRENT_LIST_DIR}/source_date_epoch.cmake)
tolvak_source_date_epoch("${CPACK_TOLVAK_SOURCE_DIR}" epoch)
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
set(ENV{TZ} UTC0)
set(ENV{LC_ALL} C)

function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# The unpacked tree under DIR: fixed modes and times.
function(normalise_tree dir)
  run(chmod -R a-st,u=rwX,go=rX "${dir}")
  run(find "${dir}" -exec touch -h -d "@${epoch}" {} +)
endfunction()

# Every path under DIR, relative to it, in name order.
function(sorted_entries dir out_var)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${dir}" "${dir}/*")
  list(SORT entries)
  set(${out_var} "${entries}" PARENT_SCOPE)
endfunction()

function(repack_tar_gz package work)
  file(MAKE_DIRECTORY "${work}")
  run(tar -xzf "${package}" -C "${work}")
  normalise_tree("${work}")
  file(GLOB tops RELATIVE "${work}" "${work}/*")
  list(SORT tops)
  run(tar -cf "${work}.tar" -C "${work}" --format=gnu --sort=name
      --owner=0 --group=0 --numeric-owner --mtime=@${epoch} -- ${tops})
  run(gzip -9 -n -f "${work}.tar")
  file(RENAME "${work}.tar.gz" "${package}")
endfunction()

function(repack_zip package work)
  file(MAKE_DIRECTORY "${work}")
  run(unzip -q "${package}" -d "${work}")
  normalise_tree("${work}")
  sorted_entries("${work}" entries)
  string(REPLACE ";" "\n" list_text "${entries}")
  file(WRITE "${work}.list" "${list_text}\n")
  file(REMOVE "${package}")
  execute_process(COMMAND zip -q -X -9 -@ "${package}"
    WORKING_DIRECTORY "${work}"
    INPUT_FILE "${work}.list"
    COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# dpkg-deb builds the .deb again from its unpacked tree: it writes the
# ar members with the time from SOURCE_DATE_EPOCH, lists the tar entries in
# name order, and --root-owner-group gives them to root.
function(repack_deb package work)
  run(dpkg-deb --raw-extract "${package}" "${work}")
  normalise_tree("${work}")
  file(REMOVE "${package}")
  run(dpkg-deb --root-owner-group -Zxz --build "${work}" "${package}")
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  get_filename_component(folder "${package}" DIRECTORY)
  set(work "${folder}/normalise-${name}")
  file(REMOVE_RECURSE "${work}")
  if(name MATCHES "\\.tar\\.gz$")
    repack_tar_gz("${package}" "${work}")
  elseif(name MATCHES "\\.zip$")
    repack_zip("${package}" "${work}")
  elseif(name MATCHES "\\.deb$")
    repack_deb("${package}" "${work}")
  else()
    message(FATAL_ERROR "No rule to normalise ${package}")
  endif()
  file(REMOVE_RECURSE "${work}" "${work}.list")
  message(STATUS "Normalised ${name} (file times ${epoch})")
endforeach()
