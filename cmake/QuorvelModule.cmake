# One static library per module, with its dependencies written down once, so the layering
# (base <- config <- console <- ... <- websocket <- main) is enforced by the link graph.
#
#   quorvel_module(NAME ai SOURCES client.cpp ... DEPS config console PRIVATE_DEPS CURL::libcurl
#                  TESTS client_test.cpp TEST_DEPS ...)
#
# Tests of a module become one executable `<name>_test` registered with CTest.
function(quorvel_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(target qv_${M_NAME})
  if(M_SOURCES)
    add_library(${target} STATIC ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/service)
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/service)
    set(scope INTERFACE)
  endif()
  foreach(dep IN LISTS M_DEPS)
    if(TARGET qv_${dep})
      target_link_libraries(${target} ${scope} qv_${dep})
    else()
      target_link_libraries(${target} ${scope} ${dep})
    endif()
  endforeach()
  if(M_PRIVATE_DEPS)
    if(M_SOURCES)
      target_link_libraries(${target} PRIVATE ${M_PRIVATE_DEPS})
    else()
      target_link_libraries(${target} INTERFACE ${M_PRIVATE_DEPS})
    endif()
  endif()
  if(M_TESTS AND QUORVEL_BUILD_TESTS)
    add_executable(${M_NAME}_test ${M_TESTS})
    target_link_libraries(${M_NAME}_test PRIVATE ${target} ${M_TEST_DEPS} GTest::gtest GTest::gmock
                          GTest::gtest_main)
    gtest_discover_tests(${M_NAME}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
