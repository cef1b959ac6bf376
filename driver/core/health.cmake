# The driver's services table, ROM interface and health data block, with
# the architecture seam onto the simulated firmware. Included from
# driver/core/CMakeLists.txt.
add_library(vnl_tovek_health OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/health_data.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tovek_os.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tovek_rom.cpp
    ${CMAKE_CURRENT_LIST_DIR}/toveka_seam.cpp)
target_link_libraries(vnl_tovek_health PUBLIC vnl_ddi vnl_sim_firmware)

vnl_test(vnl_tovek_rom_test
    ${CMAKE_CURRENT_LIST_DIR}/tests/rom_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/os_services_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/health_data_test.cpp
    LIBS vnl_tovek_health vnl_tovek vnl_kernel_harness vnl_sim_firmware)
target_compile_definitions(vnl_tovek_rom_test PRIVATE
    VNL_DEFAULT_PROFILE="${CMAKE_SOURCE_DIR}/sim/profiles/default.json")
