# Helpers shared by every CMakeLists.txt of the tree.

# vnl_test(name sources... LIBS libs...): a GoogleTest binary registered with CTest.
function(vnl_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  # Tests reach the whole tree, also in the drivers' folders.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VNL_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# vnl_system_test(name script.py [args...]): an end-to-end test with real processes.
# The harness gives it its own VARNEL_ROOT laid out by the install rules;
# one that cannot run here exits 77 and is reported skipped.
function(vnl_system_test name script)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${ARGN}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "VNL_BUILD_DIR=${CMAKE_BINARY_DIR};VNL_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/system"
    TIMEOUT 600 LABELS system SKIP_RETURN_CODE 77)
endfunction()

# vnl_install_program(target package): a program of a package, where the target keeps it.
function(vnl_install_program target package)
  install(TARGETS ${target} RUNTIME DESTINATION opt/varnel/${package}/bin)
endfunction()
