# The feature handler framework, redundancy groups, thresholds and shutdown
# requests, the IML event composers and the FRU records; the handler-kind
# test bench. Included from driver/core/CMakeLists.txt.
add_library(vnl_ftr OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/ftr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/groups.cpp
  ${CMAKE_CURRENT_LIST_DIR}/composers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fru.cpp)
target_link_libraries(vnl_ftr PUBLIC vnl_ddi)

# The bench every handler kind's tests build on.
add_library(vnl_ftr_bench STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tests/bench/kind_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/bench/kind_bench_asic.cpp)
target_link_libraries(vnl_ftr_bench PUBLIC vnl_kernel_harness vnl_sim_firmware vnl_sim_tables vnl_sim_asic GTest::gtest)

vnl_test(vnl_ftr_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/ftr_dispatch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ftr_groups_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ftr_composers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ftr_fru_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ftr_bench_test.cpp
  LIBS vnl_ftr_bench vnl_ftr vnl_shaft vnl_tovek_health vnl_tovek vnl_kernel_harness vnl_sim_firmware vnl_sim_tables)

# The framework's I2C mechanisms over the simulated ASIC.
vnl_test(vnl_ftr_asic_test ${CMAKE_CURRENT_LIST_DIR}/tests/ftr_iic_test.cpp
  LIBS vnl_ftr_bench vnl_ftr vnl_shaft vnl_tovek_asic vnl_tovek_health vnl_tovek vnl_kernel_harness vnl_sim_asic
       vnl_sim_firmware vnl_sim_tables)
