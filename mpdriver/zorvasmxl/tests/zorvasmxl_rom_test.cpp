#include <gtest/gtest.h>
TEST(ZorvRom, Builds) {}
