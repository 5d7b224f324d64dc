/*
 * Sends DCEP messages through serialize() and parse() and expects the same values back, then
 * expects an error for inputs that are empty, cut short or inconsistent.
 */
#include <gtest/gtest.h>

#include "rtc_impl/dcep/dcep.hpp"

namespace tolvexan::rtc::dcep {
namespace {

TEST(Dcep, OpenAndAckRoundTrip) {
  Open open{kPartialRexmitUnordered, 256, 3, "control", "json"};
  auto bytes = serialize(open);
  // A fixed header of 12 bytes, then 7 of label and 4 of protocol.
  ASSERT_EQ(bytes.size(), 12u + 7 + 4);
  auto parsed = parse(bytes);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(std::get<Open>(*parsed), open);
  EXPECT_FALSE(std::get<Open>(*parsed).ordered());
  auto ack = parse(serialize(Ack{}));
  ASSERT_TRUE(ack.ok());
  EXPECT_TRUE(std::holds_alternative<Ack>(*ack));
}

TEST(Dcep, MalformedMessagesAreErrors) {
  auto open = serialize(Open{kReliable, 0, 0, "control", ""});
  auto longer_label = open;
  // Low byte of the label length: it now claims 8 bytes where "control" has 7, so the message ends
  // too early.
  longer_label[9] = 8;
  auto bad_type = open;
  bad_type[1] = 0x42;
  std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {0x07},
      {0x03, 0x00, 0x00},
      std::vector<std::uint8_t>(open.begin(), open.end() - 1),
      longer_label,
      bad_type,
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c).ok()) << c.size();
}

}  // namespace
}  // namespace tolvexan::rtc::dcep
