#include <gtest/gtest.h>

#include "meeting/extension.hpp"

using namespace plugin_meeting;

TEST(MeetingConfigTest, Placeholder) { EXPECT_TRUE(read_meeting_config(nlohmann::json::array({100, false, false, "/tmp", false, "x", 60}))); }
