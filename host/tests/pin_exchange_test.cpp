// The viewer's PIN steps against the host's HostPin.
#include <gtest/gtest.h>

#include <chrono>

#include "host/pin.hpp"
#include "viewer/pin.hpp"

namespace tolvexan::viewer {
namespace {

using namespace std::chrono_literals;
using host::HostPin;
using host::PinOutcome;

constexpr std::string_view kDevice = "d-9e10bb";
constexpr std::string_view kPin = "90210477";
constexpr std::string_view kViewerFp = "sha-256 01:23:45:67:89:ab:cd:ef";
constexpr std::string_view kHostFp = "sha-256 fe:dc:ba:98:76:54:32:10";
const host::PinClock::time_point kNow = host::PinClock::time_point{} + 5h;

// The fingerprints can be set apart from what the viewer uses, which lets a test give the two
// sides different views of one connection.
HostPin make_host(std::shared_ptr<host::PinFailureLog> log, std::string_view viewer_fp = kViewerFp,
                  std::string_view host_fp = kHostFp) {
  return HostPin(
      {std::string(kDevice), session::SecretText(session::derive_pin_key(kDevice, kPin)), std::move(log)},
      viewer_fp, host_fp);
}

// An ASSERT macro needs a function returning void, so a wrong kind of outcome is recorded with
// EXPECT and an empty reply is returned instead of reading through null.
PinOutcome::Reply as_reply(const PinOutcome& outcome) {
  auto* r = std::get_if<PinOutcome::Reply>(&outcome.value);
  EXPECT_NE(r, nullptr);
  return r ? *r : PinOutcome::Reply{};
}

TEST(ViewerPin, FullExchangeWithTheHost) {
  auto log = std::make_shared<host::PinFailureLog>();
  auto host = make_host(log);
  auto [pending, msg] = start_viewer_pin(kDevice, kPin, kViewerFp, kHostFp);
  // The message is 33 bytes, and 33 / 3 * 4 gives 44 characters without padding. A 32-byte confirm
  // also takes 44, the last being "=".
  EXPECT_EQ(msg.size(), 44u);
  std::optional<PendingPin> slot(std::move(pending));
  const auto reply = as_reply(host.on_pin_start(msg, kNow));
  const auto confirm = finish_viewer_pin(slot, reply.msg, reply.confirm);
  EXPECT_FALSE(slot);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->size(), 44u);
  // The start took one of the three tries, and success does not give it back.
  EXPECT_EQ(host.on_pin_confirm(*confirm), (PinOutcome::Verdict{true, std::nullopt, 2}));
  // The start had put an entry in the log; the right confirm takes it out again.
  EXPECT_EQ(log->size(), 0u);
  EXPECT_FALSE(finish_viewer_pin(slot, reply.msg, reply.confirm)) << "the state is spent";
}

TEST(ViewerPin, WrongPinOrAnotherConnectionDoesNotVerify) {
  struct Case {
    const char* what;
    std::string_view pin;
    std::string_view viewer_fp_seen_by_host;
    std::string_view host_fp_seen_by_viewer;
  };
  // In the last two cases the PIN is right. The exchange still fails, because both fingerprints go
  // into it and the two sides hold different ones.
  for (const auto& c : {Case{"wrong PIN", "90210478", kViewerFp, kHostFp},
                        Case{"viewer fingerprint replaced", kPin, "sha-256 66:66", kHostFp},
                        Case{"host fingerprint replaced", kPin, kViewerFp, "sha-256 77:77"}}) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<host::PinFailureLog>();
    auto host = make_host(log, c.viewer_fp_seen_by_host);
    auto [pending, msg] = start_viewer_pin(kDevice, c.pin, kViewerFp, c.host_fp_seen_by_viewer);
    std::optional<PendingPin> slot(std::move(pending));
    const auto reply = as_reply(host.on_pin_start(msg, kNow));
    EXPECT_FALSE(finish_viewer_pin(slot, reply.msg, reply.confirm));
    // The viewer answers with random bytes; the host counts a wrong PIN.
    const auto random = random_pin_confirm();
    // As long as a real confirm, so the host answers with the wrong-PIN verdict rather than a
    // complaint about the form.
    EXPECT_EQ(random.size(), 44u);
    EXPECT_EQ(host.on_pin_confirm(random), (PinOutcome::Verdict{false, "Wrong PIN.", 2}));
    EXPECT_EQ(log->size(), 1u);
  }
}

TEST(ViewerPin, FinishFailsOnBadHostTexts) {
  auto host = make_host(std::make_shared<host::PinFailureLog>());
  auto [pending, msg] = start_viewer_pin(kDevice, kPin, kViewerFp, kHostFp);
  const auto reply = as_reply(host.on_pin_start(msg, kNow));
  const auto own = msg;  // a message from side A, not from the host
  for (auto [m, c] : {std::pair{reply.msg.substr(1), reply.confirm}, std::pair{own, reply.confirm},
                      std::pair{reply.msg, reply.confirm.substr(0, 43)},
                      std::pair{reply.msg, session::encode_base64(std::vector<std::uint8_t>(31))},
                      std::pair{reply.msg, reply.msg}}) {
    // A new state for each pair, as finishing spends the slot even when it fails.
    auto [p, unused] = start_viewer_pin(kDevice, kPin, kViewerFp, kHostFp);
    std::optional<PendingPin> slot(std::move(p));
    EXPECT_FALSE(finish_viewer_pin(slot, m, c));
    EXPECT_FALSE(slot);
  }
  // An empty slot is an allowed input: the call reports failure instead of reading it.
  std::optional<PendingPin> empty;
  EXPECT_FALSE(finish_viewer_pin(empty, reply.msg, reply.confirm));
}

TEST(ViewerPin, TypedPinAndPrompts) {
  // The shortest and the longest length allowed, 6 and 12 digits.
  for (std::string_view ok : {"000000", "123456789012"}) EXPECT_FALSE(check_typed_pin(ok)) << ok;
  // One digit too few, one too many, a blank, a letter, six Arabic-Indic digits and nothing. Only
  // the ASCII digits count.
  for (std::string_view bad : {"12345", "1234567890123", "123 456", "12345a", "١٢٣٤٥٦", ""}) {
    EXPECT_EQ(check_typed_pin(bad), "The PIN has 6 to 12 digits.") << bad;
  }
  // Without a message from the host the text falls back to "Wrong PIN."; the word "try" is
  // singular for exactly one.
  EXPECT_EQ(pin_retry_prompt(std::nullopt, 2), "Wrong PIN. 2 tries left.");
  EXPECT_EQ(pin_retry_prompt("Wrong PIN.", 1), "Wrong PIN. 1 try left.");
  EXPECT_EQ(pin_retry_prompt("Malformed message.", 3), "Malformed message. 3 tries left.");
}

}  // namespace
}  // namespace tolvexan::viewer
