# Registers the GoogleTest executable `target` with CTest, in the tier LABEL (unit, widget,
# process or soak):
#
#   velmira_add_gtests(target LABEL [TIMEOUT seconds] [ENVIRONMENT VAR=value...])
#
# Every test program outside the soak tier is also a dependency of the target velmira_suite,
# which builds just what `ctest -LE soak` runs (the sanitizer build builds only that).
#
# Normally each test case is a CTest test of its own, so that `ctest -R` picks one. In a sanitizer
# build the executable runs whole, as one CTest test: starting a sanitized process that loads Qt
# costs a good part of a second, and there are hundreds of test cases.
find_package(GTest REQUIRED)
include(GoogleTest)

function(velmira_add_gtests target label)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TIMEOUT" "ENVIRONMENT")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  set(properties LABELS ${label} TIMEOUT ${arg_TIMEOUT})
  if(arg_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  if(NOT label STREQUAL "soak")
    if(NOT TARGET velmira_suite)
      add_custom_target(velmira_suite)
    endif()
    add_dependencies(velmira_suite ${target})
  endif()
  if(VELMIRA_SANITIZE)
    add_test(NAME ${target} COMMAND ${target})
    math(EXPR whole_timeout "${arg_TIMEOUT} * 5")
    set_tests_properties(${target} PROPERTIES ${properties} TIMEOUT ${whole_timeout})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()
