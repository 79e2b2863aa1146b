# The install and package tests build a consumer with the project's own compiler.
target_compile_definitions(install_embed_test PRIVATE
  KMLOG_CXX_COMPILER="${CMAKE_CXX_COMPILER}" KMLOG_VERSION="${PROJECT_VERSION}")

# The front end as an application uses it: linked with KMHost alone, no run-time header.
function(kmlog_frontend_program name source)
  add_executable(${name} ${source})
  kmlog_target_defaults(${name})
  target_link_libraries(${name} PRIVATE KMHost GTest::gtest_main)
  add_dependencies(${name} KMLog)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
kmlog_frontend_program(kmlog_frontend_test install/kmlog_frontend.cpp)
# Counts the logging thread's mallocs through a malloc of its own, which a sanitizer's would
# replace.
if(KMLOG_SANITIZE STREQUAL "")
  kmlog_frontend_program(kmlog_frontend_alloc_test install/kmlog_frontend_alloc.cpp)
endif()

# The format checker's refusals: each case must fail to compile with the diagnostic that names
# the fault (for an argument, its position; GCC and clang spell it differently), under the
# project's compiler and under each clang that is installed (Debian's clang 14 and clang-16).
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
get_filename_component(KMLOG_OWN_COMPILER ${CMAKE_CXX_COMPILER} REALPATH)
foreach(clang clang++ clang++-16)
  find_program(KMLOG_FOUND_${clang} NAMES ${clang})
  if(KMLOG_FOUND_${clang})
    get_filename_component(real ${KMLOG_FOUND_${clang}} REALPATH)
    if(NOT real STREQUAL KMLOG_OWN_COMPILER)
      list(APPEND KMLOG_FORMAT_COMPILERS ${KMLOG_FOUND_${clang}})
    endif()
  endif()
endforeach()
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

# Below C++20 the header says so in one line instead of failing somewhere inside.
add_test(NAME KMLogFormatCheck.BelowCxx20
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only -I${PROJECT_SOURCE_DIR}/include
          -DKMLOG_CASE_Accepted ${CMAKE_CURRENT_SOURCE_DIR}/install/kmlog_format_cases.cpp)
set_tests_properties(KMLogFormatCheck.BelowCxx20 PROPERTIES
  PASS_REGULAR_EXPRESSION "kmlog/kmlog.h needs C\\+\\+20 or later")
