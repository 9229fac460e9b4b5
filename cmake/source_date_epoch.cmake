# SPDX-License-Identifier: MIT
#
# The time every package records for its files, in seconds since 1970
# (the SOURCE_DATE_EPOCH convention of reproducible builds): the variable
# SOURCE_DATE_EPOCH when it is set; else the time of the last commit of
# the source tree; else, in a tree exported by `git archive`, the commit
# time that git wrote into cmake/source-date-epoch on export (see
# .gitattributes). A package built twice from the same commit thus holds
# the same bytes, whenever and wherever it is built.
#
#   tolvak_source_date_epoch(SOURCE_DIR OUT_VAR)
function(tolvak_source_date_epoch source_dir out_var)
  set(epoch "")
  set(origin "")
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    set(origin "the variable SOURCE_DATE_EPOCH")
  else()
    find_program(tolvak_git git)
    if(tolvak_git AND EXISTS "${source_dir}/.git")
      # safe.directory: root may package a clone that another user owns.
      execute_process(
        COMMAND "${tolvak_git}" -c "safe.directory=${source_dir}" -C "${source_dir}"
                log -1 --format=%ct
        OUTPUT_VARIABLE epoch
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE git_status
        ERROR_QUIET)
      if(NOT git_status EQUAL 0)
        set(epoch "")
      endif()
      set(origin "the last commit")
    endif()
    if(epoch STREQUAL "" AND EXISTS "${source_dir}/cmake/source-date-epoch")
      file(STRINGS "${source_dir}/cmake/source-date-epoch" epoch LIMIT_COUNT 1)
      set(origin "cmake/source-date-epoch")
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR
      "No time for the packages' files: ${source_dir} is neither a git clone nor an "
      "archive made by git archive, and SOURCE_DATE_EPOCH is not set "
      "(from ${origin}: \"${epoch}\"). Set SOURCE_DATE_EPOCH to a time in "
      "seconds since 1970, e.g. SOURCE_DATE_EPOCH=$(date +%s).")
  endif()
  set(${out_var} "${epoch}" PARENT_SCOPE)
endfunction()
