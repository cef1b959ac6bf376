// Test stand-in for the services table: OutErr collects the messages, the
// memory services use the heap, and "physical" addresses are host memory
// the test lays out.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/data/health_data.h"

struct TestMessage {
    std::uint32_t level;
    std::string text;
};

// Installs the test services table and clears the collected messages.
void test_services_install();
std::vector<TestMessage> &test_messages();
// The texts of the messages at `level` (all levels when 0).
std::vector<std::string> test_texts(std::uint32_t level = 0x30);

// Physical memory for the map service: [pa, pa+bytes.size()).
void test_phys_add(std::uint32_t pa, std::vector<std::uint8_t> bytes);
void test_phys_clear();
int test_phys_mapped();   // mappings not yet released

// A zeroed HEALTH_DATA.
std::unique_ptr<HEALTH_DATA> new_health_data();
