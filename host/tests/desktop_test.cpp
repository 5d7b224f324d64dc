/*
 * Checks that a thread's desktop handle follows the desktop that receives input, using scripted
 * desktops that count open handles. `follow_input_desktop` returns true just when it moved, so the
 * tests pair that result with the held name and the handle count to catch both missed moves and
 * leaks. A last test covers the environment variable behind `is_local_system`.
 */
#include "host/desktop.hpp"

#include <gtest/gtest.h>

namespace tolvexan::host {
namespace {

TEST(FollowInputDesktop, MovesOnceAndThenOnlyOnAChange) {
  auto desktops = std::make_shared<os::ScriptedInputDesktops>();
  {
    // The inner scope destroys the handle before the final count, which must then be zero.
    DesktopHandle handle(desktops);
    EXPECT_TRUE(follow_input_desktop(handle));
    EXPECT_EQ(handle.name(), std::optional<std::string>("Default"));
    EXPECT_FALSE(follow_input_desktop(handle));  // same desktop: the extra handle is closed
    EXPECT_EQ(desktops->open_handles(), 1);

    desktops->set_input_desktop("Winlogon");
    EXPECT_TRUE(follow_input_desktop(handle));
    EXPECT_EQ(handle.name(), std::optional<std::string>("Winlogon"));
    EXPECT_EQ(desktops->open_handles(), 1);  // the old one was closed
  }
  EXPECT_EQ(desktops->open_handles(), 0);
}

TEST(FollowInputDesktop, OutOfReachAndBackAgain) {
  auto desktops = std::make_shared<os::ScriptedInputDesktops>();
  DesktopHandle handle(desktops);
  ASSERT_TRUE(follow_input_desktop(handle));
  desktops->set_denied(true);
  EXPECT_FALSE(follow_input_desktop(handle));
  EXPECT_TRUE(handle.out_of_reach());
  // Repeated while access is still denied: the answer stays false.
  EXPECT_FALSE(follow_input_desktop(handle));
  desktops->set_denied(false);
  EXPECT_FALSE(follow_input_desktop(handle));  // back on the held desktop: no move
  EXPECT_FALSE(handle.out_of_reach());
  EXPECT_EQ(desktops->open_handles(), 1);
}

TEST(FollowInputDesktop, AFailedMoveKeepsWhatWasHeld) {
  auto desktops = std::make_shared<os::ScriptedInputDesktops>();
  DesktopHandle handle(desktops);
  ASSERT_TRUE(follow_input_desktop(handle));
  desktops->set_input_desktop("Screen-saver");
  // The new desktop can be opened but not moved to, so the freshly opened handle has to be closed
  // again and the count stays at one.
  desktops->set_move_fails(true);
  EXPECT_FALSE(follow_input_desktop(handle));
  EXPECT_EQ(handle.name(), std::optional<std::string>("Default"));
  EXPECT_EQ(desktops->open_handles(), 1);
}

TEST(IsLocalSystem, FollowsTheServiceAccountVariableExactly) {
  unsetenv("TOLVEXAN_RUN_AS");
  EXPECT_FALSE(is_local_system());
  // Differs from the accepted value in case alone, so the comparison is case-sensitive.
  setenv("TOLVEXAN_RUN_AS", "localsystem", 1);
  EXPECT_FALSE(is_local_system());
  setenv("TOLVEXAN_RUN_AS", "LocalSystem", 1);
  EXPECT_TRUE(is_local_system());
  unsetenv("TOLVEXAN_RUN_AS");
}

}  // namespace
}  // namespace tolvexan::host
