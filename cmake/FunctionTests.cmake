# One CTest test per shell function PREFIX_NAME() of a test script, so that a new case is one new
# function there and its name is written nowhere else. The test is TEST_PREFIX followed by NAME
# and runs `bash SCRIPT ARGS... NAME`; the names of the tests made land in the variable OUT, for
# the caller's set_tests_properties.
#   kald12_function_tests(SCRIPT PREFIX TEST_PREFIX OUT [ARGS arguments...])
function(kald12_function_tests script prefix test_prefix out)
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "" "ARGS")
  file(STRINGS ${script} functions REGEX "^${prefix}_[a-z0-9_]+\\(\\)")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  set(tests)
  foreach(function IN LISTS functions)
    string(REGEX REPLACE "^${prefix}_([a-z0-9_]+)\\(\\).*" "\\1" case "${function}")
    add_test(NAME ${test_prefix}${case}
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${arg_ARGS} ${case})
    list(APPEND tests ${test_prefix}${case})
  endforeach()
  set(${out} ${tests} PARENT_SCOPE)
endfunction()
