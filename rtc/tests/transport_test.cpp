/*
 * Exercises the transport layer from ICE addresses and packet sorting up to DTLS and SCTP over an
 * in-memory link. Each pair struct joins two transports by posting one side's outgoing packets to
 * the other on a shared strand. The test thread starts work and reads state through on_strand, and
 * polls with wait until a condition holds. One ICE test forks a child, so that losing the network
 * touches that process alone.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "rtc_impl/transport/demux.hpp"
#include "rtc_impl/transport/dtls_transport.hpp"
#include "rtc_impl/transport/ice_transport.hpp"
#include "rtc_impl/transport/sctp_transport.hpp"
#include "tolvexan/rtc/description.hpp"

namespace tolvexan::rtc {
namespace {

TEST(IceUrl, ParsesStunAndUdpTurnOnly) {
  struct Case {
    std::string url;
    bool ok;
    bool turn;
    std::string host;
    std::uint16_t port;
  };
  // Without a port the URL gets 3478. Ports 0 and 99999, an empty host, TCP transport and the
  // turns scheme are refused. Host and port of refused entries are not compared.
  std::vector<Case> cases = {
      {"stun:127.0.0.1", true, false, "127.0.0.1", 3478},
      {"stun:stun.example.org:19302", true, false, "stun.example.org", 19302},
      {"turn:127.0.0.1:3479?transport=udp", true, true, "127.0.0.1", 3479},
      {"turn:127.0.0.1?transport=tcp", false, false, "", 0},
      {"turns:127.0.0.1:5349", false, false, "", 0},
      {"stun:127.0.0.1:0", false, false, "", 0},
      {"stun:127.0.0.1:99999", false, false, "", 0},
      {"stun:", false, false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_ice_url(c.url);
    ASSERT_EQ(r.ok(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(r->turn, c.turn) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
  }
}

TEST(IceAddresses, ComeFromTheEnvironment) {
  ::setenv("TOLVEXAN_ICE_ADDRESSES", " 127.0.0.1, ::1 ,,", 1);
  // The value splits at its commas into four pieces. The spaces around the two addresses are
  // trimmed and the two empty pieces are dropped.
  EXPECT_EQ(ice_addresses_from_env(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  ::unsetenv("TOLVEXAN_ICE_ADDRESSES");
  EXPECT_TRUE(ice_addresses_from_env().empty());
}

// On a computer whose only network is loopback (here: a network namespace
// of its own, with nothing up) the interfaces give ICE nothing to gather,
// and the error says what to set.
TEST(IceAddresses, GatheringWithoutANetworkNamesTheSetting) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The namespace change and the unset variable stay in the child. It reports through the pipe
  // instead of through assertions, and leaves with _exit so that the exit handlers and buffered
  // output copied from the parent do not run twice.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    // Stays as it is when unshare is refused, which the parent turns into a skipped test.
    std::string text = "skip";
    if (::unshare(CLONE_NEWNET) == 0) {
      ::unsetenv("TOLVEXAN_ICE_ADDRESSES");
      auto ice = IceTransport::create(Configuration{}, IceTransport::Events{});
      if (!ice.ok()) {
        text = "create: " + ice.error().to_string();
      } else {
        auto gathered = (*ice)->gather();
        text = gathered.ok() ? "gathered" : gathered.error().to_string();
      }
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  // Ends when read returns 0, which needs every write end closed; that is why the parent has
  // closed its own first. Reading before waitpid also means the child cannot hang on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (text == "skip") GTEST_SKIP() << "no network namespace of its own (needs root)";
  EXPECT_EQ(text, "ICE: gathering failed to start (no network address but loopback? TOLVEXAN_ICE_ADDRESSES=127.0.0.1 "
                  "connects peers on this computer)");
}

TEST(Demux, SortsByFirstByte) {
  auto kind = [](std::vector<std::uint8_t> d) { return classify(d); };
  EXPECT_EQ(kind({0x00, 0x01}), PacketKind::stun);
  EXPECT_EQ(kind({22, 0xfe, 0xfd}), PacketKind::dtls);
  // RTP and RTCP both start with 0x80 or a value close to it, so the second byte separates them:
  // 96 here, 200 in the next line.
  EXPECT_EQ(kind({0x80, 96}), PacketKind::rtp);
  EXPECT_EQ(kind({0x81, 200}), PacketKind::rtcp);
  EXPECT_EQ(kind({0x40}), PacketKind::unknown);
  EXPECT_EQ(kind({}), PacketKind::unknown);
}

// Two DTLS transports wired back to back on one strand.
struct DtlsPair {
  Strand strand = make_strand();
  std::unique_ptr<DtlsTransport> client, server;
  std::vector<std::uint8_t> client_got, server_got;
  std::vector<std::string> failures;
  // Counts both sides, so 2 means that the handshake is finished at each end.
  int connected = 0;

  // What the client expects of the server's certificate, given the
  // server's and another one: by default the server's own fingerprint.
  using Expect = std::function<std::vector<std::string>(Certificate& server, Certificate& other)>;
  bool make(bool wrong_fingerprint) {
    return make([wrong_fingerprint](Certificate& server, Certificate& other) {
      return std::vector<std::string>{wrong_fingerprint ? other.fingerprint() : server.fingerprint()};
    });
  }
  bool make(const Expect& expect) {
    auto cc = Certificate::generate();
    auto sc = Certificate::generate();
    if (!cc || !sc) return false;
    // Takes the address of the peer's pointer and not the peer itself, because neither transport
    // exists yet when the callbacks are built.
    auto events = [this](std::unique_ptr<DtlsTransport>* peer, std::vector<std::uint8_t>* got) {
      DtlsTransport::Events ev;
      ev.send_datagram = [this, peer](std::span<const std::uint8_t> d) {
        // The span is only borrowed for the call, while the delivery runs later. Posting also
        // keeps the peer from being entered from inside the sender's own callback.
        std::vector<std::uint8_t> copy(d.begin(), d.end());
        boost::asio::post(strand, [peer, copy] {
          if (*peer) (*peer)->incoming(copy);
        });
      };
      ev.on_connected = [this] { ++connected; };
      ev.on_data = [got](std::span<const std::uint8_t> d) { got->insert(got->end(), d.begin(), d.end()); };
      ev.on_failed = [this](Error e) { failures.push_back(e.to_string()); };
      return ev;
    };
    // The "other" certificate handed to expect is the client's own, a valid one that the server
    // does not present. The server in turn is given the client's real fingerprint, so only the
    // client's check varies.
    auto c = DtlsTransport::create(*cc, true, expect(**sc, **cc), strand, events(&server, &server_got));
    auto s = DtlsTransport::create(*sc, false, {(*cc)->fingerprint()}, strand, events(&client, &client_got));
    if (!c || !s) return false;
    client = std::move(*c);
    server = std::move(*s);
    return true;
  }
  // Runs `f` on the strand and waits for it.
  template <typename F>
  auto on_strand(F f) {
    // The packaged task carries the result or an exception back to the caller. Capturing it by
    // reference works because get() blocks until it has run. A call from the strand itself would
    // wait for a task that cannot start.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto future = task.get_future();
    boost::asio::post(strand, [&task] { task(); });
    return future.get();
  }
  bool wait(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is evaluated on the strand, so it can read members the callbacks change
    // without a lock. It is tested before the deadline, which limits the wait to about 10 seconds.
    while (!on_strand(done)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  ~DtlsPair() {
    // The transports are destroyed on the strand so that this cannot overlap with a delivery
    // running there.
    on_strand([this] {
      client.reset();
      server.reset();
      return 0;
    });
  }
};

// Two SCTP associations wired back to back on one strand; what b sends to
// a (its acknowledgements among it) can be held back.
struct SctpPair {
  Strand strand = make_strand();
  std::shared_ptr<SctpTransport> a, b;
  bool hold_b_to_a = false;
  std::vector<std::vector<std::uint8_t>> held;
  int connected = 0;
  std::size_t a_buffered = 0;
  std::size_t b_got = 0;

  template <typename F>
  auto on_strand(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto future = task.get_future();
    boost::asio::post(strand, [&task] { task(); });
    return future.get();
  }
  bool make() {
    auto events = [this](std::shared_ptr<SctpTransport>* peer, bool from_b) {
      SctpTransport::Events ev;
      ev.send_packet = [this, peer, from_b](std::span<const std::uint8_t> p) {
        std::vector<std::uint8_t> copy(p.begin(), p.end());
        // Packets from b are kept in the order sent, for the test to hand over later. The flag is
        // read on each packet, so holding can begin in the middle of a connection.
        if (from_b && hold_b_to_a) return held.push_back(std::move(copy));
        boost::asio::post(strand, [peer, copy] {
          if (*peer) (*peer)->incoming(copy);
        });
      };
      ev.on_connected = [this] { ++connected; };
      ev.on_message = [this, from_b](std::uint16_t, std::uint32_t, std::vector<std::uint8_t> d) {
        // These are the events of the receiving side, so from_b counts what b has received.
        if (from_b) b_got += d.size();
      };
      if (!from_b) ev.on_buffered = [this](std::uint16_t, std::size_t bytes) { a_buffered = bytes; };
      return ev;
    };
    // Creating and connecting happen in one strand task. The packets that connect sends are posted
    // behind it and so find both a and b already set. Both sides call connect with the same ports,
    // and neither only listens.
    return on_strand([&] {
      auto ta = SctpTransport::create(strand, events(&b, false), 262144);
      auto tb = SctpTransport::create(strand, events(&a, true), 262144);
      if (!ta || !tb) return false;
      a = *ta;
      b = *tb;
      return a->connect(5000, 5000).ok() && b->connect(5000, 5000).ok();
    });
  }
  bool wait(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!on_strand(done)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  ~SctpPair() {
    on_strand([this] {
      // Closed explicitly because reset drops just this reference to a shared object.
      if (a) a->close();
      if (b) b->close();
      a.reset();
      b.reset();
      return 0;
    });
  }
};

// A message counts as buffered after SCTP has taken it, until the other
// side has acknowledged it: with the acknowledgements held back it stays,
// once they pass it falls to 0.
TEST(Sctp, BufferedAmountLastsUntilTheOtherSideAcknowledges) {
  SctpPair pair;
  ASSERT_TRUE(pair.make());
  ASSERT_TRUE(pair.wait([&] { return pair.connected == 2; }));
  ASSERT_TRUE(pair.wait([&] { return pair.a->buffered(1) == 0; }));
  bool taken = false;
  pair.on_strand([&] {
    // Set in the same strand task as the send, so that no acknowledgement can slip through in
    // between.
    pair.hold_b_to_a = true;
    SctpTransport::Outgoing m;
    m.stream = 1;
    m.ppid = 53;
    m.data.assign(3000, 7);
    m.done = [&taken](Result<void> r) { taken = r.ok(); };
    pair.a->send(std::move(m));
    return 0;
  });
  // Once SCTP has taken the message and b has all 3000 bytes, the missing acknowledgement is the
  // only reason left for the amount to stay up.
  ASSERT_TRUE(pair.wait([&] { return taken && pair.b_got == 3000; }));
  EXPECT_EQ(pair.on_strand([&] { return pair.a->buffered(1); }), 3000u);
  EXPECT_EQ(pair.on_strand([&] { return pair.a_buffered; }), 3000u);
  pair.on_strand([&] {
    pair.hold_b_to_a = false;
    // Delivers the held packets in their original order, the acknowledgements among them.
    for (auto& p : pair.held) pair.a->incoming(p);
    pair.held.clear();
    return 0;
  });
  ASSERT_TRUE(pair.wait([&] { return pair.a->buffered(1) == 0 && pair.a_buffered == 0; }));
}

TEST(Dtls, GarbageRecordsDoNotBreakAnOpenSession) {
  DtlsPair p;
  ASSERT_TRUE(p.make(false));
  p.on_strand([&] {
    // Only the client starts; the server is driven by the packets that arrive.
    p.client->start();
    return 0;
  });
  ASSERT_TRUE(p.wait([&] { return p.connected == 2; }));
  // Both ends must derive the same material, as each SRTP session takes its keys from its own
  // side's copy.
  EXPECT_FALSE(p.client->srtp_material().empty());
  EXPECT_EQ(p.client->srtp_material(), p.server->srtp_material());
  // The first record has a complete header: type, version, epoch 1, sequence number 9 and length
  // 4, followed by four bytes that were never encrypted.
  std::vector<std::vector<std::uint8_t>> garbage = {
      {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4},  // application data that fails its check
      {22, 0xfe, 0xfd},                                              // a header cut short
      {20},
      std::vector<std::uint8_t>(2000, 23),
  };
  p.on_strand([&] {
    for (auto& g : garbage) p.server->incoming(g);
    // Sent behind the garbage, so its two bytes reach the server only if the session has survived.
    auto sent = p.client->send(std::vector<std::uint8_t>{'o', 'k'});
    EXPECT_TRUE(sent.ok());
    return 0;
  });
  ASSERT_TRUE(p.wait([&] { return p.server_got.size() == 2 || !p.failures.empty(); }));
  // Either the record is dropped and the session goes on, or it ends with a
  // clear error: never a crash.
  // Read on the strand: the other side may still be ending and adding its own.
  for (const auto& f : p.on_strand([&] { return p.failures; })) EXPECT_NE(f.find("DTLS"), std::string::npos) << f;
}

// The server's certificate against every fingerprint the client was given
// (those of a description that can be checked): all must match.
TEST(Dtls, PeerCertificateMustMatchEveryFingerprint) {
  auto of = [](Certificate& c, std::string_view hash) { return certificate_fingerprint(c.x509(), hash); };
  struct Case {
    const char* name;
    DtlsPair::Expect expect;
    bool connects;
  };
  // One fingerprint that does not fit is enough to refuse the certificate, even when it uses
  // another hash function and follows one that fits.
  const Case cases[] = {
      {"its sha-256, upper-case hex", [](Certificate& s, Certificate&) { return std::vector{s.fingerprint()}; }, true},
      {"its sha-256, sha-384 and sha-512",
       [&](Certificate& s, Certificate&) { return std::vector{of(s, "sha-256"), of(s, "sha-384"), of(s, "sha-512")}; },
       true},
      {"its sha-1 and sha-224", [&](Certificate& s, Certificate&) { return std::vector{of(s, "sha-1"), of(s, "sha-224")}; },
       true},
      {"another certificate's", [](Certificate&, Certificate& o) { return std::vector{o.fingerprint()}; }, false},
      {"its sha-256 and another's sha-512",
       [&](Certificate& s, Certificate& o) { return std::vector{of(s, "sha-256"), of(o, "sha-512")}; }, false},
      {"another's sha-384 after its sha-256",
       [&](Certificate& s, Certificate& o) { return std::vector{s.fingerprint(), of(o, "sha-384")}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtlsPair p;
    ASSERT_TRUE(p.make(c.expect));
    p.on_strand([&] {
      p.client->start();
      return 0;
    });
    if (c.connects) {
      // Waiting for failures too ends a broken case at once instead of at the time limit, and the
      // next line then shows the messages.
      ASSERT_TRUE(p.wait([&] { return p.connected == 2 || !p.failures.empty(); }));
      EXPECT_EQ(p.on_strand([&] { return p.failures; }), std::vector<std::string>{});
      EXPECT_EQ(p.on_strand([&] { return p.client->is_connected(); }), true);
      continue;
    }
    ASSERT_TRUE(p.wait([&] { return !p.failures.empty(); }));
    // The first failure, read on the strand: the other side's ends there too.
    const std::string first = p.on_strand([&] { return p.failures.front(); });
    EXPECT_NE(first.find("does not match the fingerprint"), std::string::npos) << first;
    EXPECT_EQ(p.on_strand([&] { return p.client->is_connected(); }), false);
  }
  // Each hash function a description may use for the certificate can be
  // worked out here.
  auto cert = Certificate::generate();
  ASSERT_TRUE(cert);
  for (const char* hash : {"sha-1", "sha-224", "sha-256", "sha-384", "sha-512", "md5", "sha3-256"})
    EXPECT_EQ(fingerprint_hash_supported(hash), !of(**cert, hash).empty()) << hash;
}

}  // namespace
}  // namespace tolvexan::rtc
