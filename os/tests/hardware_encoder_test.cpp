/*
 * Checks that opening a hardware H.264 encoder fails here with a fixed message.
 */
#include <gtest/gtest.h>

#include "tolvexan/os/hardware_encoder.hpp"

TEST(HardwareEncoder, NoneOnThisPlatform) {
  auto opened = tolvexan::os::open_hardware_h264_encoder();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "no hardware H.264 encoder");
}
