# SPDX-License-Identifier: MIT
#
# Lists the GoogleTest cases that skipped themselves (GTEST_SKIP) in the
# last test run, with the reason each gave, from the XML reports the test
# programs write into RESULTS (see tests/CMakeLists.txt). ctest alone counts
# a program with skipped cases as passed, so the skips would go unseen.
#
#   cmake -DRESULTS=<folder> -P list_skipped_tests.cmake
if(NOT DEFINED RESULTS)
  message(FATAL_ERROR "usage: cmake -DRESULTS=<folder> -P list_skipped_tests.cmake")
endif()

# XML attribute text back to plain text; a line break becomes " | ".
function(unescape_xml text out)
  string(REPLACE "&#x0A;" " | " text "${text}")
  string(REPLACE "&#x0D;" "" text "${text}")
  string(REPLACE "&quot;" "\"" text "${text}")
  string(REPLACE "&apos;" "'" text "${text}")
  string(REPLACE "&lt;" "<" text "${text}")
  string(REPLACE "&gt;" ">" text "${text}")
  string(REPLACE "&amp;" "&" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(GLOB reports "${RESULTS}/*.xml")
list(SORT reports)
set(skipped 0)
set(listing "")
foreach(report IN LISTS reports)
  get_filename_component(program "${report}" NAME_WE)
  file(STRINGS "${report}" lines)
  set(test_case "")
  foreach(line IN LISTS lines)
    if(line MATCHES "<testcase ")
      string(REGEX MATCH " name=\"([^\"]*)\"" unused "${line}")
      set(name "${CMAKE_MATCH_1}")
      string(REGEX MATCH " classname=\"([^\"]*)\"" unused "${line}")
      set(test_case "${CMAKE_MATCH_1}.${name}")
    elseif(line MATCHES "<skipped message=\"([^\"]*)\"")
      # The message is "file:line", a line break, then the reason.
      unescape_xml("${CMAKE_MATCH_1}" message)
      string(REGEX REPLACE "^([^ ]*:[0-9]+) \\| (.*)$" "\\2 (\\1)" message "${message}")
      math(EXPR skipped "${skipped} + 1")
      string(APPEND listing "  ${program}: ${test_case}: ${message}\n")
    endif()
  endforeach()
endforeach()

if(NOT reports)
  message("Skipped test cases: no test reports in ${RESULTS} (run the tests first)")
elseif(skipped EQUAL 0)
  message("Skipped test cases: none")
else()
  message("Skipped test cases: ${skipped}\n${listing}")
endif()
