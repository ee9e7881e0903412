# korvel_library(<folder> DEPS <targets...>): one static library per folder under src/, built from
# every source file in it, named korvel_<folder>.
function(korvel_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;SUBDIRS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(subdir IN LISTS ARG_SUBDIRS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${subdir}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  add_library(korvel_${folder} STATIC ${sources})
  target_include_directories(korvel_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(korvel_${folder} PUBLIC ${ARG_DEPS})
endfunction()

# korvel_unity_tests(<target>): a test program's sources are compiled a few at a time in one
# translation unit. Every test file includes GoogleTest and most include the JSON and HTTP
# headers; compiling and optimising those once per batch instead of once per file cut the tests'
# compile time by about 40% (471 s to 269 s on a 2-core machine). Helpers in a test file's
# anonymous namespace must therefore have names of their own within the program (shared ones live
# in tests/support/).
function(korvel_unity_tests target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
endfunction()

# korvel_unit_tests(<folder> DEPS <targets...>): one GoogleTest program per folder under tests/unit/.
function(korvel_unit_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(unit_${folder} ${sources})
  target_link_libraries(unit_${folder} PRIVATE ${ARG_DEPS} korvel_test_support GTest::gtest_main GTest::gmock)
  set_target_properties(unit_${folder} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  korvel_unity_tests(unit_${folder})
  gtest_discover_tests(unit_${folder} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "KORVEL_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
