# The management ASIC, the CRU layer, the I2C layer with its two engines
# and the device access helpers. Included from driver/core/CMakeLists.txt.
add_library(vnl_tovek_asic OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/asic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cru.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devaccess.cpp
    ${CMAKE_CURRENT_LIST_DIR}/iic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/iic_pildor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/iic_nubrel.cpp)
target_include_directories(vnl_tovek_asic PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)

vnl_test(vnl_tovek_asic_test
    ${CMAKE_CURRENT_LIST_DIR}/tests/asic_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/iic_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/cru_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/iic_semaphore_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/asic_services_test.cpp
    LIBS vnl_tovek_asic vnl_tovek_health vnl_tovek vnl_kernel_harness vnl_sim_asic vnl_sim_firmware)
