#include <gtest/gtest.h>
#include "driver/handlers/dravin_ps/dravin_ps.h"
TEST(DravinPS, Placeholder) { EXPECT_EQ(std::string(szSwitchPressed).size(), 55u); }
