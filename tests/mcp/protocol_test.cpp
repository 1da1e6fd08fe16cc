#include <gtest/gtest.h>
#include "mcp/jsonrpc.hpp"
TEST(Jsonrpc, Placeholder) { EXPECT_TRUE(true); }
