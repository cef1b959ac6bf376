#include <gtest/gtest.h>
TEST(ZorvFrame, Builds) {}
