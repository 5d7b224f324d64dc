#include "session/peer_setup.hpp"

#include <gtest/gtest.h>

#include "proto/control.hpp"
#include "session/clipboard.hpp"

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

// A text of `bytes` bytes made of `piece` over and over (cut at the end).
std::string filled(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  out.resize(bytes);
  return out;
}

TEST(ControlMessageLimit, EveryClipboardTextWithinTheLimitFitsOneMessage) {
  // Each text is at the clipboard's limit; what the JSON escapes grows it
  // by 1 (plain), 2 (quotes, backslashes, line ends) or 6 (other control
  // characters) bytes a byte.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", filled("a", kClipboardLimit)},
      {"quoted CSV", filled("\"a\",\"b\"\r\n", kClipboardLimit)},
      {"JSON", filled("{\"k\": [\"v\\\\\"]}\n", kClipboardLimit)},
      {"Windows paths", filled("C:\\Users\\x\\", kClipboardLimit)},
      {"all quotes", filled("\"", kClipboardLimit)},
      {"tabs and line ends", filled("\t\n\r", kClipboardLimit)},
      {"non-Latin", filled("\xd8\xb4\xe4\xb8\xad\xf0\x9f\x98\x80", kClipboardLimit - kClipboardLimit % 9)},
      {"control characters", filled("\x01\x1f\x7f", kClipboardLimit)},
      {"every byte escaped as \\u00XX", filled("\x01", kClipboardLimit)},
  };
  for (const auto& c : cases) {
    const std::string message = proto::Control(proto::Control::Clipboard{c.text}).to_json();
    EXPECT_LE(message.size(), control_message_limit()) << c.name;
    // And it reads back as the same text.
    auto parsed = proto::Control::from_json(message);
    ASSERT_TRUE(parsed.ok()) << c.name;
    const auto* clipboard = parsed->get<proto::Control::Clipboard>();
    ASSERT_NE(clipboard, nullptr) << c.name;
    EXPECT_EQ(clipboard->text, c.text) << c.name;
  }
  // The worst of them needs the whole limit: the limit is that text's message.
  EXPECT_EQ(proto::Control(proto::Control::Clipboard{filled("\x01", kClipboardLimit)}).to_json().size(),
            control_message_limit());
}

}  // namespace
}  // namespace tolvexan::session
