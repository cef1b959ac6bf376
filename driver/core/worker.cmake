# The worker protocol and event loop, bring-up and shutdown, the interrupt
# and kernel callback paths and machine-check polling. Linking this object
# library puts its handlers into the frame's table. Included from
# driver/core/CMakeLists.txt.
add_library(vnl_tovek_worker OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/tovek_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tovek_bringup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tovek_intr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tovek_mcpoll.cpp)
target_link_libraries(vnl_tovek_worker PUBLIC vnl_ddi)

# The whole driver as simkernel runs it, for the in-process tests.
set(VNL_TOVEK_DRIVER vnl_tovek_worker vnl_tovek_channels vnl_handler_asr vnl_ftr vnl_tovek_asic vnl_shaft
    vnl_tovek_health vnl_tovek)
vnl_test(vnl_tovek_worker_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/worker_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/bringup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/nmi_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/mcpoll_test.cpp
  LIBS ${VNL_TOVEK_DRIVER} vnl_kernel_harness vnl_sim_firmware vnl_sim_tables vnl_sim_evt vnl_sim_imlx vnl_sim_asic)
target_compile_definitions(vnl_tovek_worker_test PRIVATE
  VNL_DEFAULT_PROFILE="${CMAKE_SOURCE_DIR}/sim/profiles/default.json")
