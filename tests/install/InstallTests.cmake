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
# the fault (for an argument, its position; GCC and clang spell it differently), under the
# project's compiler and, when it is installed, under clang too.
# Pairs of a case and the diagnostic it must produce (empty: it must compile).
set(KMLOG_FORMAT_CASES
  Accepted                 ""
  WrongType                "spec_does_not_fit_argument(<1UL|.*Position = 1[^0-9])"
  PrecisionForInteger      "spec_does_not_fit_argument(<1UL|.*Position = 1[^0-9])"
  SecondArgument           "spec_does_not_fit_argument(<2UL|.*Position = 2[^0-9])"
  TooFew                   "fmt_syntax_needs_more_arguments_than_given"
  TooMany                  "fmt_syntax_argument_is_not_used(<2UL|.*Position = 2[^0-9])"
  PascalPercent            "fmt_syntax_takes_braces_not_printf_percent"
  PascalIndexBesideBraces  "fmt_syntax_takes_braces_not_printf_percent"
  BadIndex                 "fmt_syntax_index_is_past_the_last_argument"
  MixedIndexing            "fmt_syntax_cannot_mix_automatic_and_manual_indexing"
  NamedArgument            "fmt_syntax_named_arguments_are_not_taken"
  LoneClosingBrace         "fmt_syntax_has_an_unmatched_brace"
  UnclosedField            "fmt_syntax_has_an_unmatched_brace"
  WidthNotAnInteger        "width_or_precision_argument_is_not_an_integer(<2UL|.*Position = 2[^0-9])"
  NoFormatter              "fmt_syntax_argument_has_no_formatter(<1UL|.*Position = 1[^0-9])"
  PointerToInt             "fmt_syntax_argument_has_no_formatter(<2UL|.*Position = 2[^0-9])"
  WithException            "spec_does_not_fit_argument(<1UL|.*Position = 1[^0-9])"
  WithWhere                "fmt_syntax_needs_more_arguments_than_given"
)
set(KMLOG_FORMAT_COMPILERS ${CMAKE_CXX_COMPILER})
find_program(KMLOG_CLANGXX NAMES clang++)
if(KMLOG_CLANGXX AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND KMLOG_FORMAT_COMPILERS ${KMLOG_CLANGXX})
endif()
while(KMLOG_FORMAT_CASES)
  list(POP_FRONT KMLOG_FORMAT_CASES name diagnostic)
  foreach(compiler IN LISTS KMLOG_FORMAT_COMPILERS)
    get_filename_component(label ${compiler} NAME)
    set(test KMLogFormatCheck.${name}.${label})
    add_test(NAME ${test}
      COMMAND ${compiler} -std=c++20 -fsyntax-only -Wall -Wextra -Werror
              -I${PROJECT_SOURCE_DIR}/include -DKMLOG_CASE_${name}
              ${CMAKE_CURRENT_SOURCE_DIR}/install/kmlog_format_cases.cpp)
    if(diagnostic)
      set_tests_properties(${test} PROPERTIES PASS_REGULAR_EXPRESSION "${diagnostic}")
    endif()
  endforeach()
endwhile()
