# The hardware description table, its patch table, SMBIOS and the system
# information table, and the registration table of the feature kinds.
add_library(vnl_shaft OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/shaft.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shaft_patch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shaft_neighbours.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kinds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smbios_sit.cpp)
target_link_libraries(vnl_shaft PUBLIC vnl_ddi)

vnl_test(vnl_shaft_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/shaft_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/shaft_patch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/smbios_sit_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/shaft_test_support.cpp
  LIBS vnl_shaft vnl_sim_tables)
target_compile_definitions(vnl_shaft_test PRIVATE
  VNL_DEFAULT_PROFILE="${CMAKE_SOURCE_DIR}/sim/profiles/default.json"
  VNL_TABLE_FIXTURES="${CMAKE_SOURCE_DIR}/sim/tables/fixtures")
