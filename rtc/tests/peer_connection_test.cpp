#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "peer_pair.hpp"
#include "rtc_impl/transport/ice_transport.hpp"
#include "tolvexan/rtc/track.hpp"

namespace tolvexan::rtc {
namespace {

using testing::ChannelLog;
using testing::PeerPair;

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// The answerer echoes every message on the channel it is given.
void echo_on(PeerPair& pair, std::shared_ptr<ChannelLog> log) {
  pair.b->on_channel = [log](std::shared_ptr<DataChannel> ch) {
    std::weak_ptr<DataChannel> weak = ch;
    log->on_each = [weak](const Message& m) {
      if (auto c = weak.lock()) {
        if (m.binary)
          c->send_binary(m.data);
        else
          c->send_text(std::string(m.text()));
      }
    };
    ch->set_handler(log);
  };
}

TEST(PeerConnection, LoopbackControlChannelEchoesAndClosesOnBothSides) {
  PeerPair pair;
  ASSERT_TRUE(pair.create());
  auto remote_log = std::make_shared<ChannelLog>();
  echo_on(pair, remote_log);

  std::shared_ptr<DataChannel> channel;
  pair.a->pc->create_data_channel("control", {}, [&](Result<std::shared_ptr<DataChannel>> r) {
    ASSERT_TRUE(r.ok());
    channel = *r;
  });
  pair.negotiate();
  auto log = std::make_shared<ChannelLog>();
  ASSERT_TRUE(pair.run_until([&] { return channel != nullptr; }));
  channel->set_handler(log);
  // Each peer's events come in order, but the two peers' queues are their
  // own: the offerer's channel may open (the answerer's stack has taken it
  // and acknowledged) before the answerer's handler has been told of it.
  ASSERT_TRUE(pair.run_until([&] { return log->opened && pair.connected() && !pair.b->incoming.empty(); }))
      << (pair.signalling_error ? pair.signalling_error->to_string() : "no signalling error");
  ASSERT_EQ(pair.b->incoming.size(), 1u);
  EXPECT_EQ(pair.b->incoming[0]->label(), "control");
  EXPECT_TRUE(pair.a->failures.empty());

  // Both fingerprints are what the descriptions carry.
  auto local = pair.a->pc->local_description();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->fingerprint_of(local->media[0]), pair.a->pc->local_fingerprint());
  ASSERT_TRUE(pair.a->pc->srtp_keys());
  EXPECT_EQ(pair.a->pc->srtp_keys()->material, pair.b->pc->srtp_keys()->material);

  int sent = 0;
  auto count = [&](Result<void> r) {
    EXPECT_TRUE(r.ok());
    ++sent;
  };
  channel->send_text("hello", count);
  channel->send_binary(bytes({0, 1, 2, 255}), count);
  channel->send_text("", count);
  channel->send_binary(std::vector<std::uint8_t>(60000, 7), count);
  ASSERT_TRUE(pair.run_until([&] { return log->messages.size() == 4; }));
  EXPECT_EQ(sent, 4);
  EXPECT_FALSE(log->messages[0].binary);
  EXPECT_EQ(log->messages[0].text(), "hello");
  EXPECT_TRUE(log->messages[1].binary);
  EXPECT_EQ(log->messages[1].data, bytes({0, 1, 2, 255}));
  EXPECT_FALSE(log->messages[2].binary);
  EXPECT_TRUE(log->messages[2].data.empty());
  EXPECT_EQ(log->messages[3].data.size(), 60000u);

  channel->close();
  ASSERT_TRUE(pair.run_until([&] { return log->closed && remote_log->closed; }));

  auto test_thread = std::this_thread::get_id();
  std::thread::id close_thread;
  pair.a->pc->close([&] { close_thread = std::this_thread::get_id(); });
  ASSERT_TRUE(pair.run_until([&] { return close_thread != std::thread::id{}; }));
  EXPECT_EQ(close_thread, test_thread);
  EXPECT_EQ(pair.a->pc->state(), PeerConnectionState::closed);
  // The other side learns of it from DTLS.
  ASSERT_TRUE(pair.run_until([&] { return pair.b->has_state(PeerConnectionState::closed); }));
  ASSERT_TRUE(pair.close_both());
}

// What is sent just before a close reaches the other side, also when it is
// more than one window: the closing side still reads the other side's
// acknowledgements, so its sending goes on, and then its shutdown is
// answered. Nothing of what comes meanwhile reaches the closing side's user.
TEST(PeerConnection, CloseDeliversWhatWasSentBeforeItAndTellsTheClosingSideNothingMore) {
  PeerPair pair;
  ASSERT_TRUE(pair.create());
  auto remote_log = std::make_shared<ChannelLog>();
  // The answerer replies to each message; the replies come while the
  // offerer is closing.
  pair.b->on_channel = [remote_log](std::shared_ptr<DataChannel> ch) {
    std::weak_ptr<DataChannel> weak = ch;
    remote_log->on_each = [weak](const Message&) {
      if (auto c = weak.lock()) c->send_text("got it");
    };
    ch->set_handler(remote_log);
  };
  std::shared_ptr<DataChannel> channel;
  pair.a->pc->create_data_channel("control", {}, [&](auto r) { channel = *r; });
  pair.negotiate();
  ASSERT_TRUE(pair.run_until([&] { return channel && channel->is_open() && !pair.b->incoming.empty(); }));
  struct Late : ChannelLog {
    int after_close = 0;
    void on_message(Message m) override {
      if (closed) ++after_close;
      ChannelLog::on_message(std::move(m));
    }
  };
  auto log = std::make_shared<Late>();
  channel->set_handler(log);

  // Several times the sender's first window (ten packets of 16 KB on
  // loopback), all in flight when the close begins.
  constexpr int kMessages = 4;
  constexpr std::size_t kSize = 200000;
  for (int i = 0; i < kMessages; ++i) channel->send_binary(std::vector<std::uint8_t>(kSize, static_cast<std::uint8_t>(i)));
  bool closed = false;
  pair.a->pc->close([&] { closed = true; });
  ASSERT_TRUE(pair.run_until([&] { return closed && remote_log->closed; }));
  ASSERT_EQ(remote_log->messages.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i)
    EXPECT_EQ(remote_log->messages[i].data, std::vector<std::uint8_t>(kSize, static_cast<std::uint8_t>(i)));
  EXPECT_TRUE(remote_log->errors.empty());
  EXPECT_EQ(pair.a->pc->state(), PeerConnectionState::closed);
  ASSERT_TRUE(pair.run_until([&] { return pair.b->has_state(PeerConnectionState::closed); }));
  EXPECT_TRUE(pair.a->failures.empty());
  EXPECT_TRUE(pair.b->failures.empty());
  EXPECT_TRUE(log->closed);
  EXPECT_EQ(log->after_close, 0);
  EXPECT_TRUE(log->messages.empty());
  EXPECT_FALSE(pair.a->has_state(PeerConnectionState::failed));
  ASSERT_TRUE(pair.close_both());
}

// A resolver that never answers holds up neither the caller nor the stack:
// the connection is made at once, gathering ends after the lookup's time
// limit without the server, and the peers connect on their host candidates.
TEST(PeerConnection, StunServerWhoseNameNeverResolvesIsSkippedAfterTheLimit) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int asked = 0;
  };
  auto gate = std::make_shared<Gate>();
  set_host_lookup_for_tests([gate](const std::string&) -> std::optional<std::string> {
    std::unique_lock lock(gate->mutex);
    ++gate->asked;
    gate->cv.wait(lock, [&] { return gate->open; });
    return std::nullopt;
  });
  PeerPair pair;
  auto config = pair.config();
  config.ice_servers = {IceServer{{"stun:stun.example.invalid:3478"}, "", ""}};
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(pair.create(config, pair.config()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  std::shared_ptr<DataChannel> channel;
  pair.a->pc->create_data_channel("control", {}, [&](auto r) { channel = *r; });
  pair.negotiate();
  EXPECT_TRUE(pair.run_until([&] { return channel && channel->is_open() && pair.a->gathered; }));
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->asked, 1);
    gate->open = true;
  }
  gate->cv.notify_all();
  set_host_lookup_for_tests({});
  ASSERT_TRUE(pair.close_both());
}

TEST(PeerConnection, SendsThatTheChannelCannotTakeFail) {
  PeerPair pair;
  ASSERT_TRUE(pair.create());
  echo_on(pair, std::make_shared<ChannelLog>());
  std::shared_ptr<DataChannel> channel;
  pair.a->pc->create_data_channel("control", {}, [&](auto r) { channel = *r; });
  pair.negotiate();
  ASSERT_TRUE(pair.run_until([&] { return channel && channel->is_open(); }));

  std::optional<Result<void>> too_big;
  channel->send_binary(std::vector<std::uint8_t>(channel->max_message_size() + 1), [&](Result<void> r) { too_big = r; });
  ASSERT_TRUE(pair.run_until([&] { return too_big.has_value(); }));
  EXPECT_FALSE(too_big->ok());

  auto log = std::make_shared<ChannelLog>();
  channel->set_handler(log);
  channel->close();
  ASSERT_TRUE(pair.run_until([&] { return log->closed; }));
  std::optional<Result<void>> after_close;
  channel->send_text("late", [&](Result<void> r) { after_close = r; });
  ASSERT_TRUE(pair.run_until([&] { return after_close.has_value(); }));
  EXPECT_FALSE(after_close->ok());
  ASSERT_TRUE(pair.close_both());
}

// What a sender has just sent counts as buffered at once, before the
// connection's own thread has handed it on, and until it is acknowledged:
// a sender that keeps the buffered amount under a window stays under it.
// The sender's SCTP packets take kHold to leave, so nothing sent after
// `start` can have been acknowledged before start + kHold: until then no
// reader, on this thread or another, may see less than what has been sent,
// while the connection's thread hands the messages to SCTP.
TEST(PeerConnection, BufferedAmountCountsASendAtOnce) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kHold = std::chrono::milliseconds(250);
  constexpr int kCount = 300;
  constexpr std::size_t kSize = 1000;
  PeerPair pair;
  auto slow = pair.config();
  slow.impairment.data_delay = kHold;
  ASSERT_TRUE(pair.create(slow, pair.config()));
  auto log = std::make_shared<ChannelLog>();
  pair.b->on_channel = [log](std::shared_ptr<DataChannel> ch) { ch->set_handler(log); };
  std::shared_ptr<DataChannel> channel;
  pair.a->pc->create_data_channel("control", {}, [&](auto r) { channel = *r; });
  pair.negotiate();
  ASSERT_TRUE(pair.run_until([&] { return channel && channel->is_open(); }));
  ASSERT_TRUE(pair.run_until([&] { return channel->buffered_amount() == 0; }));

  // Bytes whose send_text has returned; the reader's least reading below it.
  std::atomic<std::size_t> sent{0};
  std::size_t short_seen = 0, short_sent = 0;
  std::atomic<bool> short_found{false};
  std::size_t reads = 0;
  const auto start = Clock::now();
  const auto held_until = start + kHold;
  // It reads on until the hold ends: the connection's thread may still be
  // handing the messages on after the last send here.
  std::thread reader([&] {
    for (;;) {
      const auto known = sent.load();
      const auto seen = channel->buffered_amount();
      if (Clock::now() >= held_until) return;  // acknowledgements may have come
      ++reads;
      if (seen < known) {
        short_seen = seen;
        short_sent = known;
        short_found = true;
        return;
      }
    }
  });
  std::size_t checked = 0;
  for (int i = 0; i < kCount; ++i) {
    channel->send_text(std::string(kSize, 'x'));
    sent += kSize;
    const auto seen = channel->buffered_amount();
    if (Clock::now() >= held_until) continue;
    ++checked;
    EXPECT_GE(seen, sent.load()) << "after send " << i;
  }
  reader.join();
  EXPECT_FALSE(short_found) << "the other thread saw " << short_seen << " bytes buffered of " << short_sent
                            << " sent";
  EXPECT_GT(checked, 0u) << "every send came after the hold";
  EXPECT_GT(reads, 0u) << "the other thread read only after the hold";
  ASSERT_TRUE(pair.run_until([&] { return log->messages.size() == kCount; }));
  ASSERT_TRUE(pair.run_until([&] { return channel->buffered_amount() == 0; })) << channel->buffered_amount();
  ASSERT_TRUE(pair.close_both());
}

// A reader that falls behind holds the sender back: the receiving side
// never has more than its read-ahead (and the message being read) in the
// hands of the application, and once the reader catches up everything
// arrives, in order.
TEST(PeerConnection, ReaderThatFallsBehindHoldsTheSenderBack) {
  PeerPair pair;
  constexpr std::size_t kLimit = 32 * 1024;
  constexpr std::size_t kSize = 4000;
  constexpr std::uint32_t kCount = 600;  // far more than both sides' SCTP buffers
  auto receiving = pair.config();
  receiving.max_read_ahead = kLimit;
  ASSERT_TRUE(pair.create(pair.config(), receiving));

  auto log = std::make_shared<ChannelLog>();
  std::size_t held_most = 0;
  log->on_each = [&](const Message& m) {
    std::size_t held = m.data.size();
    for (const auto& h : log->messages) held += h.data.size();
    held_most = std::max(held_most, held);
  };
  pair.b->on_channel = [log](std::shared_ptr<DataChannel> ch) { ch->set_handler(log); };
  std::shared_ptr<DataChannel> channel;
  pair.a->pc->create_data_channel("control", {}, [&](auto r) { channel = *r; });
  pair.negotiate();
  ASSERT_TRUE(pair.run_until([&] { return channel && channel->is_open(); }));

  std::uint32_t taken = 0;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    std::vector<std::uint8_t> data(kSize, static_cast<std::uint8_t>(i));
    std::memcpy(data.data(), &i, sizeof i);
    channel->send_binary(std::move(data), [&](Result<void> r) { taken += r.ok(); });
  }
  // The reader lets go of what it holds only now and then.
  std::vector<std::uint32_t> order;
  ASSERT_TRUE(pair.run_until([&] {
    if (log->messages.size() >= 6 || taken == kCount) {
      for (const auto& m : log->messages) {
        std::uint32_t i = 0;
        std::memcpy(&i, m.data.data(), sizeof i);
        order.push_back(i);
      }
      log->messages.clear();
    }
    return order.size() == kCount;
  })) << order.size() << " of " << kCount << " read";
  EXPECT_LE(held_most, kLimit + kSize);
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(taken, kCount);
  ASSERT_TRUE(pair.close_both());
}

TEST(PeerConnection, CertificateThatDoesNotMatchTheFingerprintFailsThePeer) {
  PeerPair pair;
  ASSERT_TRUE(pair.create());
  pair.edit_answer = [](Description& answer) {
    std::string fake = "sha-256 00";
    for (int i = 1; i < 32; ++i) fake += ":00";
    for (auto& m : answer.media) m.fingerprints = {fake};
  };
  std::shared_ptr<DataChannel> channel;
  pair.a->pc->create_data_channel("control", {}, [&](auto r) { channel = *r; });
  pair.negotiate();
  ASSERT_TRUE(pair.run_until([&] { return pair.a->has_state(PeerConnectionState::failed); }));
  ASSERT_FALSE(pair.a->failures.empty());
  EXPECT_NE(pair.a->failures[0].to_string().find("fingerprint"), std::string::npos)
      << pair.a->failures[0].to_string();
  EXPECT_FALSE(pair.a->has_state(PeerConnectionState::connected));
  ASSERT_TRUE(pair.close_both());
}

// An answer as a man in the middle could forward it, handed to the peer as
// a value: another certificate named beside the one DTLS would check, at
// the session level, or on the first section with the BUNDLE group led by
// the second. Refused before anything connects.
TEST(PeerConnection, AnswerWhoseFingerprintsNameTwoCertificatesIsRefused) {
  std::string other = "sha-256 5A";
  for (int i = 1; i < 32; ++i) other += ":5A";
  const std::function<void(Description&)> forms[] = {
      [&](Description& answer) { answer.fingerprints = {other}; },
      [&](Description& answer) {
        answer.media[0].fingerprints = {other};
        std::swap(answer.bundle[0], answer.bundle[1]);
      },
  };
  const CodecParameters h264{"video/H264", 90000, 0,
                             "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}, 102};
  for (const auto& form : forms) {
    PeerPair pair;
    PeerPair::Media ma, mb;
    ma.settings.register_video_codec(h264);
    mb.settings.register_video_codec(h264);
    ASSERT_TRUE(pair.create(pair.config(), std::move(ma), pair.config(), std::move(mb)));
    TrackInit init;
    init.stream_id = "s";
    init.track_id = "t";
    init.label = "screen";
    init.codec = h264;
    init.codec.payload_type = 0;
    bool added = false;
    std::shared_ptr<RtpSender> sender;
    pair.a->pc->add_transceiver("video", Direction::recvonly, [&](Result<void> r) { added = r.ok(); });
    pair.b->pc->add_track(LocalVideoTrack::create(init), [&](Result<std::shared_ptr<RtpSender>> r) {
      if (r) sender = *r;
    });
    ASSERT_TRUE(pair.run_until([&] { return added && sender; }));
    pair.edit_answer = [&](Description& answer) {
      ASSERT_EQ(answer.bundle.size(), 2u);
      form(answer);
    };
    std::shared_ptr<DataChannel> channel;
    pair.a->pc->create_data_channel("control", {}, [&](auto r) { channel = *r; });
    pair.negotiate();
    ASSERT_TRUE(pair.run_until([&] { return pair.signalling_error.has_value(); }));
    EXPECT_NE(pair.signalling_error->to_string().find("name two different certificates"), std::string::npos)
        << pair.signalling_error->to_string();
    EXPECT_FALSE(pair.a->pc->remote_description());
    ASSERT_TRUE(pair.close_both());
    EXPECT_FALSE(pair.a->has_state(PeerConnectionState::connected));
  }
}

// An offer as a hostile peer could send it through signalling: a BUNDLE
// group of mids that no section has, then a trickled candidate with a
// username fragment (which makes the peer look the group's tag up).
TEST(PeerConnection, OfferWithBundleOfUnknownMidsIsRefusedAndLaterCallsStaySafe) {
  const std::string offer_text =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 7 8\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
      "a=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";
  auto parsed = Description::parse(offer_text, SdpType::offer);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().to_string().find("BUNDLE group names the mid 7"), std::string::npos)
      << parsed.error().to_string();

  // The same description handed to the peer as a value, past the parser.
  auto without_group = offer_text;
  without_group.erase(without_group.find("a=group:BUNDLE 7 8\r\n"), 20);
  auto offer = Description::parse(without_group, SdpType::offer);
  ASSERT_TRUE(offer.ok()) << offer.error().to_string();
  offer->bundle = {"7", "8"};
  auto duplicated = *offer;
  duplicated.bundle = {"0"};
  duplicated.media.push_back(duplicated.media.front());

  PeerPair pair;
  ASSERT_TRUE(pair.create());
  std::vector<Result<void>> results;
  auto record = [&](Result<void> r) { results.push_back(std::move(r)); };
  pair.b->pc->set_remote_description(*offer, record);
  pair.b->pc->set_remote_description(duplicated, record);
  pair.b->pc->add_ice_candidate(IceCandidate{"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "7", 0, "abcd"}, record);
  ASSERT_TRUE(pair.run_until([&] { return results.size() == 3; }));
  ASSERT_FALSE(results[0].ok());
  EXPECT_NE(results[0].error().to_string().find("no media section has"), std::string::npos)
      << results[0].error().to_string();
  ASSERT_FALSE(results[1].ok());
  EXPECT_NE(results[1].error().to_string().find("two media sections"), std::string::npos)
      << results[1].error().to_string();
  EXPECT_FALSE(results[2].ok());
  EXPECT_EQ(pair.b->pc->remote_description(), std::nullopt);
  ASSERT_TRUE(pair.close_both());
}

// Trickled candidates are bounded: past a few hundred the peer refuses
// them rather than growing its candidate list and its check pairs.
TEST(PeerConnection, FloodOfTrickledCandidatesIsRefusedPastTheBound) {
  PeerPair pair;
  ASSERT_TRUE(pair.create());
  std::optional<Result<void>> remote_set;
  pair.a->pc->create_offer([&](Result<Description> offer) {
    ASSERT_TRUE(offer.ok());
    pair.b->pc->set_remote_description(*offer, [&](Result<void> r) { remote_set = std::move(r); });
  });
  ASSERT_TRUE(pair.run_until([&] { return remote_set.has_value(); }));
  ASSERT_TRUE(remote_set->ok()) << remote_set->error().to_string();
  constexpr int kSent = 2000;
  int done = 0, refused = 0;
  for (int i = 0; i < kSent; ++i) {
    auto line = fmt::format("candidate:{} 1 UDP {} 127.0.0.1 {} typ host", i, 2130706431 - i, 20000 + i);
    pair.b->pc->add_ice_candidate(IceCandidate{line, "0", 0, {}}, [&](Result<void> r) {
      ++done;
      if (!r.ok() && r.error().to_string().find("remote candidates") != std::string::npos) ++refused;
    });
  }
  ASSERT_TRUE(pair.run_until([&] { return done == kSent; }));
  EXPECT_GT(refused, kSent / 2);
  ASSERT_TRUE(pair.close_both());
}

TEST(PeerConnection, SignallingOutOfOrderIsRefused) {
  PeerPair pair;
  ASSERT_TRUE(pair.create());
  std::vector<Result<void>> results;
  pair.a->pc->add_ice_candidate(IceCandidate{"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0", 0, {}},
                                [&](Result<void> r) { results.push_back(r); });
  pair.a->pc->create_answer([&](Result<Description> r) { results.push_back(r.ok() ? Result<void>{} : r.error()); });
  ASSERT_TRUE(pair.run_until([&] { return results.size() == 2; }));
  EXPECT_FALSE(results[0].ok());
  EXPECT_FALSE(results[1].ok());
  ASSERT_TRUE(pair.close_both());
}

// What a hostile signalling path could send once both sides are connected:
// the answer again with credentials and a certificate of its own, to the
// offerer, and the offer again, or an answer, to the answerer. Each is
// refused, and the connection goes on as it was.
TEST(PeerConnection, DescriptionAfterTheNegotiationIsRefusedAndChangesNothing) {
  PeerPair pair;
  ASSERT_TRUE(pair.create());
  auto remote_log = std::make_shared<ChannelLog>();
  echo_on(pair, remote_log);
  std::shared_ptr<DataChannel> channel;
  pair.a->pc->create_data_channel("control", {}, [&](auto r) { channel = *r; });
  pair.negotiate();
  auto log = std::make_shared<ChannelLog>();
  ASSERT_TRUE(pair.run_until([&] { return channel != nullptr; }));
  channel->set_handler(log);
  ASSERT_TRUE(pair.run_until([&] { return log->opened && pair.connected(); }));

  auto other = [](Description d) {
    std::string fingerprint = "sha-256 5A";
    for (int i = 1; i < 32; ++i) fingerprint += ":5A";
    d.ice_ufrag = "hostileufrag";
    d.ice_pwd = "hostilepasswordhostilepassword";
    d.fingerprints = {fingerprint};
    for (auto& m : d.media) {
      m.ice_ufrag.reset();
      m.ice_pwd.reset();
      m.fingerprints.clear();
    }
    return d;
  };
  struct Case {
    std::shared_ptr<Side> to;
    Description description;
    std::string refusal;
  };
  const Case cases[] = {
      {pair.a, other(*pair.a->pc->remote_description()), "an answer when no offer of ours waits for one"},
      {pair.b, other(*pair.b->pc->remote_description()), "renegotiation is not supported"},
      {pair.b, other(*pair.a->pc->remote_description()), "an answer when no offer of ours waits for one"},
  };
  for (const auto& c : cases) {
    const auto before = c.to->pc->remote_description()->to_sdp();
    std::optional<Result<void>> applied;
    c.to->pc->set_remote_description(c.description, [&](Result<void> r) { applied = std::move(r); });
    ASSERT_TRUE(pair.run_until([&] { return applied.has_value(); }));
    ASSERT_FALSE(applied->ok()) << c.refusal;
    EXPECT_NE(applied->error().to_string().find(c.refusal), std::string::npos) << applied->error().to_string();
    EXPECT_EQ(c.to->pc->remote_description()->to_sdp(), before);
  }
  // Still connected both ways: a message and its echo.
  channel->send_text("still here", {});
  ASSERT_TRUE(pair.run_until([&] { return !log->messages.empty(); }));
  EXPECT_EQ(log->messages[0].text(), "still here");
  EXPECT_EQ(pair.a->pc->state(), PeerConnectionState::connected);
  EXPECT_TRUE(pair.a->failures.empty());
  EXPECT_TRUE(pair.b->failures.empty());
  ASSERT_TRUE(pair.close_both());
}

// What the poster's target waits for before it stops is let go through the
// poster once the close has finished, after the events that came before.
TEST(PeerConnection, ItsPostHoldGoesOnceItsCloseHasBeenDelivered) {
  PeerPair pair;
  auto hold = std::make_shared<int>(0);
  std::weak_ptr<int> weak = hold;
  auto config = pair.config();
  config.post_hold = std::move(hold);
  ASSERT_TRUE(pair.create(std::move(config), pair.config()));
  pair.negotiate();
  ASSERT_TRUE(pair.run_until([&] { return pair.connected(); }));
  EXPECT_FALSE(weak.expired());
  bool closed = false;
  pair.a->pc->close([&] {
    closed = true;
    EXPECT_FALSE(weak.expired());
  });
  ASSERT_TRUE(pair.run_until([&] { return closed && weak.expired(); }));
  EXPECT_TRUE(pair.a->has_state(PeerConnectionState::closed));
}

// The stack lets go of a connection on its own thread, and with it of the
// poster it was given, which holds a strand of the application's runtime:
// that may come after the runtime has stopped, and must be safe there.
TEST(PeerConnection, ItsPosterMayOutliveTheApplicationRuntime) {
  struct Gone {
    std::mutex mutex;
    std::condition_variable cv;
    bool gone = false;
  };
  struct Watch {
    explicit Watch(std::shared_ptr<Gone> g) : gone(std::move(g)) {}
    Watch(const Watch&) = delete;
    std::shared_ptr<Gone> gone;
    ~Watch() {
      {
        std::lock_guard lock(gone->mutex);
        gone->gone = true;
      }
      gone->cv.notify_all();
    }
  };
  auto gone = std::make_shared<Gone>();
  {
    std::shared_ptr<PeerConnection> pc;
    auto rt = std::make_unique<base::Runtime>(1);
    {
      Configuration config;
      config.local_addresses = {"127.0.0.1"};
      config.post = [watch = std::make_shared<Watch>(gone), strand = boost::asio::make_strand(rt->executor())](
                        std::function<void()> f) { boost::asio::post(strand, std::move(f)); };
      auto created = PeerConnection::create(std::move(config), std::make_shared<PeerHandler>());
      ASSERT_TRUE(created);
      pc = *created;
    }
    rt->shutdown(std::chrono::seconds(1));
    rt.reset();
  }  // the stack closes the connection now, and drops it on its own thread
  std::unique_lock lock(gone->mutex);
  EXPECT_TRUE(gone->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gone->gone; }));
}

}  // namespace
}  // namespace tolvexan::rtc
