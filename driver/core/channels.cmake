# The driver's user-facing channels (event log, ASR, ECC, status, machine
# checks, data tables, ROM calls) and the data-table answers. Linking this
# object library puts its handlers in the frame's table.
add_library(vnl_tovek_channels OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/tovek_evt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tovek_chan_small.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tovek_chan_dt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dt_answers.cpp)
target_link_libraries(vnl_tovek_channels PUBLIC vnl_ddi vnl_sim_firmware)

vnl_test(vnl_tovek_channels_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/channels_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/evt_channel_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/dt_channel_test.cpp
  LIBS vnl_tovek_channels vnl_tovek_health vnl_tovek vnl_kernel_harness vnl_sim_firmware vnl_sim_evt vnl_sim_imlx)
target_compile_definitions(vnl_tovek_channels_test PRIVATE
  VNL_DEFAULT_PROFILE="${CMAKE_SOURCE_DIR}/sim/profiles/default.json")
