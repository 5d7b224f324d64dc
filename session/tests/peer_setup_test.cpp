#include "session/peer_setup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvexan::session {
namespace {

TEST(IceServers, OnlyUdpUrlsAndEmptyCredentials) {
  std::vector<proto::IceServer> servers{
      {{"stun:a", "turns:a"}, std::nullopt, std::nullopt},
      {{"turns:b", "stuns:b", "turn:b?transport=tcp"}, std::string("u"), std::string("p")},
      {{"turn:c"}, std::string("user"), std::string("pass")}};
  auto kept = udp_ice_servers(servers);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].urls, std::vector<std::string>{"stun:a"});
  EXPECT_EQ(kept[0].username, "");
  EXPECT_EQ(kept[0].credential, "");
  EXPECT_EQ(kept[1].username, "user");
}

TEST(IceServers, KeepsPlainUdpUrlsOnly) {
  std::vector<proto::IceServer> servers{
      {{"turns:a", "stun:b", "turn:c?transport=tcp"}, std::nullopt, std::nullopt},
      {{"turns:only"}, std::string("u"), std::string("p")},
      {{"turn:d"}, std::string("user"), std::nullopt},
  };
  auto kept = udp_ice_servers(servers);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].urls, std::vector<std::string>{"stun:b"});
  EXPECT_EQ(kept[0].username, "");
  EXPECT_EQ(kept[1].urls, std::vector<std::string>{"turn:d"});
  EXPECT_EQ(kept[1].username, "user");
  EXPECT_EQ(kept[1].credential, "");
}

TEST(H264, TheOneCodec) {
  auto codec = h264_codec_parameters();
  EXPECT_EQ(codec.mime_type, "video/H264");
  EXPECT_EQ(codec.clock_rate, 90000u);
  EXPECT_EQ(codec.payload_type, 102);
  EXPECT_EQ(codec.fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_TRUE(codec.feedback.empty());
}

}  // namespace
}  // namespace tolvexan::session
