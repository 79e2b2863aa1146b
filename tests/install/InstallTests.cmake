# The install and package tests build a consumer with the project's own compiler.
target_compile_definitions(install_embed_test PRIVATE
  KMLOG_CXX_COMPILER="${CMAKE_CXX_COMPILER}" KMLOG_VERSION="${PROJECT_VERSION}")

# The front end as an application uses it: linked with KMHost alone, no run-time header.
add_executable(kmlog_frontend_test install/kmlog_frontend.cpp)
kmlog_target_defaults(kmlog_frontend_test)
target_link_libraries(kmlog_frontend_test PRIVATE KMHost GTest::gtest_main)
add_dependencies(kmlog_frontend_test KMLog)
gtest_discover_tests(kmlog_frontend_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# The format checker's refusals: each case must fail to compile with the diagnostic that names
# the fault (for an argument, its position; GCC and clang spell it differently).
# Pairs of a case and the diagnostic it must produce (empty: it must compile).
set(KMLOG_FORMAT_CASES
  Accepted             ""
  WrongType            "fit_its_conversion(<1UL|.*Position = 1[^0-9])"
  FloatForInteger      "fit_its_conversion(<1UL|.*Position = 1[^0-9])"
  IntegerForFloat      "fit_its_conversion(<1UL|.*Position = 1[^0-9])"
  TextForPointer       "fit_its_conversion(<1UL|.*Position = 1[^0-9])"
  SecondArgument       "fit_its_conversion(<2UL|.*Position = 2[^0-9])"
  TooFew               "format_needs_more_arguments_than_given"
  TooMany              "not_used_by_the_format(<2UL|.*Position = 2[^0-9])"
  Bool                 "a_bool_which_no_conversion_takes(<1UL|.*Position = 1[^0-9])"
  BadIndex             "format_index_is_past_the_last_argument"
  IndexedNextPastEnd   "format_needs_more_arguments_than_given"
  UnknownConversion    "format_has_an_unknown_conversion"
  TrailingPercent      "format_ends_inside_a_conversion"
  StarWidthNotInt32    "fit_its_conversion(<1UL|.*Position = 1[^0-9])"
  StarIndex            "format_index_must_be_digits_not_star"
  UnsupportedType      "type_cannot_be_formatted(<1UL|.*Position = 1[^0-9])"
  WithException        "fit_its_conversion(<1UL|.*Position = 1[^0-9])"
  WithWhere            "format_needs_more_arguments_than_given"
)
while(KMLOG_FORMAT_CASES)
  list(POP_FRONT KMLOG_FORMAT_CASES name diagnostic)
  add_test(NAME KMLogFormatCheck.${name}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Werror
            -I${PROJECT_SOURCE_DIR}/include -DKMLOG_CASE_${name}
            ${CMAKE_CURRENT_SOURCE_DIR}/install/kmlog_format_cases.cpp)
  if(diagnostic)
    set_tests_properties(KMLogFormatCheck.${name} PROPERTIES PASS_REGULAR_EXPRESSION "${diagnostic}")
  endif()
endwhile()
