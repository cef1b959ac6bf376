// Test stand-in for the services table: OutErr collects the messages, the
// memory services use the heap, and "physical" addresses are host memory
// the test lays out; and the parser's calls of the tests.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/data/health_data.h"
#include "driver/tables/kinds.h"

struct TestMessage {
    std::uint32_t level;
    std::string text;
};

// Installs the test services table and the parser's test calls (below),
// and clears the collected messages.
void test_services_install();
// Hands the parser `kinds` (KIND_SLOTS rows; null: kinds that insert
// nothing) with the plain forms of its neighbours: the highest IDs of the
// headers, the fans' defaults and the system chassis.
void test_parser_install(const KINDINSERT *kinds = nullptr);
std::vector<TestMessage> &test_messages();
// The texts of the messages at `level` (all levels when 0).
std::vector<std::string> test_texts(std::uint32_t level = 0x30);

// Physical memory for the map service: [pa, pa+bytes.size()).
void test_phys_add(std::uint32_t pa, std::vector<std::uint8_t> bytes);
void test_phys_clear();
int test_phys_mapped();   // mappings still held

// A zeroed HEALTH_DATA.
std::unique_ptr<HEALTH_DATA> new_health_data();
