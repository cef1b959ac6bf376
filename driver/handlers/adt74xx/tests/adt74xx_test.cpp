#include <gtest/gtest.h>
#include "driver/handlers/adt74xx/adt74xx.h"
TEST(Adt74xx, Layout) { EXPECT_LE(sizeof(ADT74XXCTLRDATA), sizeof(FANCTLRDATA::ucKind)); }
