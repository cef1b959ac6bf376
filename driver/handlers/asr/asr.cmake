# The ASR kind.
add_library(vnl_handler_asr OBJECT ${CMAKE_CURRENT_LIST_DIR}/asr.cpp)
target_link_libraries(vnl_handler_asr PUBLIC vnl_ddi)

vnl_test(vnl_handler_asr_test ${CMAKE_CURRENT_LIST_DIR}/tests/asr_test.cpp
  LIBS vnl_ftr_bench vnl_handler_asr vnl_ftr vnl_shaft vnl_tovek_channels vnl_tovek_asic vnl_tovek_health vnl_tovek
       vnl_kernel_harness
       vnl_sim_firmware vnl_sim_tables)
