# mireo_discover_tests(TARGET LIST_NAME [TEST_FILTER FILTER] [PROPERTIES NAME VALUE ...])
#
# Every test of TARGET (or those FILTER selects) becomes a CTest test of its own when TARGET is built, as
# gtest_discover_tests does, so a test written in a source file runs without being named anywhere else. Unlike
# gtest_discover_tests' own PROPERTIES, a VALUE may be a list (two fixtures, two environment variables): the
# properties are set on the discovered tests by a file CTest reads after the discovered ones.
function(mireo_discover_tests target list_name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TEST_FILTER" "PROPERTIES")
  set(filter)
  if(arg_TEST_FILTER)
    set(filter TEST_FILTER ${arg_TEST_FILTER})
  endif()
  gtest_discover_tests(${target} ${filter} TEST_LIST ${list_name} DISCOVERY_TIMEOUT 30)
  set(properties "")
  list(LENGTH arg_PROPERTIES count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET arg_PROPERTIES ${i} name)
    list(GET arg_PROPERTIES ${j} value)
    string(APPEND properties " ${name} [==[${value}]==]")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${list_name}_properties.cmake)
  file(WRITE ${file} "if(${list_name})\n  set_tests_properties(\${${list_name}} PROPERTIES${properties})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
