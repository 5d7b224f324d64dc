// SPAKE2 and the shared PIN-proof pieces, checked against Debian's
// python3-spake2 (an independent implementation of the same construction).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "session/pin_proof.hpp"
#include "session/spake2.hpp"

// The tests run the SPAKE2 exchange, HKDF and the PIN-proof helpers and compare the results with a
// Python reference, published vectors or each other. For the reference check, inputs are
// hex-encoded into command-line arguments, a child process answers on a pipe with "name=value"
// lines, and the resulting map is looked up by argument position and value name. The order in
// which arguments are added must therefore match the indices used in the later lookups. The other
// tests need no child process and cover key agreement, refused messages, strict Base64 and
// confirmation comparison.
extern char** environ;

namespace tolvexan::session {
namespace {

// Writes the high four bits of each byte first, in lower case: 0x4a gives "4a". Expected values
// must use lower case too, since the tests compare the texts directly.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}
std::string hex(std::string_view text) {
  // The pointer to unsigned bytes selects the span overload, so this call does not recurse.
  return hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
// Takes two digits at a time, so "0b0c" gives 11 and 12. An odd last digit is ignored, and a pair
// that does not start with a hex digit makes stoi throw; an empty text gives an empty vector.
std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Runs the python helper with `args` (argv, no shell) and returns its
// "name=value" lines.
std::map<std::string, std::string> run_reference(const std::vector<std::string>& args) {
  const std::string script = TOLVEXAN_SOURCE_DIR "/session/tests/spake2_kat.py";
  std::vector<std::string> argv_text = {"/usr/bin/python3", script};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in argv_text, which must stay alive and unchanged until
  // the spawn. The null pointer added afterwards ends the argument list, as posix_spawn requires.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes into the pipe. Standard error stays the test's own, so a Python
  // traceback appears in the test log and is not parsed as values.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write end before reading. While it is open, read would not
  // report the end of the output after the child exits, and the loop below would hang.
  close(pipe_fds[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[4096];
    // The pipe is drained before waitpid: a child with more output than the pipe can hold would
    // block on writing and never exit if the parent waited first.
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      output.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the python3-spake2 helper failed";
  } else {
    ADD_FAILURE() << "could not start /usr/bin/python3";
  }
  close(pipe_fds[0]);

  std::map<std::string, std::string> values;
  std::size_t start = 0;
  // Splits at the first "=", so a value may itself contain one, and skips lines without any. A
  // last line with no newline still counts. After a failed start the output is empty and so is the
  // map, which the caller must check.
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (auto eq = line.find('='); eq != std::string::npos)
      values[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return values;
}

// Gives fixed, repeatable bytes that differ by seed, wrapping at 256. Seed 1 starts 37, 48, 59,
// and its byte 20 is 37 + 220 = 257, stored as 1. Both implementations get the same bytes, which
// makes their messages comparable.
std::array<std::uint8_t, 64> entropy(std::uint8_t seed) {
  std::array<std::uint8_t, 64> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(seed * 37 + i * 11);
  return out;
}

// The inputs of one complete exchange, with separate entropy for each side. Password and
// identities may be empty.
struct KatCase {
  std::string password;
  std::string identity_a;
  std::string identity_b;
  std::array<std::uint8_t, 64> entropy_a;
  std::array<std::uint8_t, 64> entropy_b;
};

TEST(Spake2, MatchesPythonSpake2) {
  const std::string fp_viewer =
      "sha-256 "
      "4a:1f:00:9c:7e:22:b1:0d:5e:63:aa:18:90:c4:37:ef:01:2b:5c:de:88:71:46:39:fa:0e:b7:53:6d:24:"
      "c9:80";
  const std::string fp_host =
      "sha-256 "
      "e3:90:12:5b:cc:07:4d:a6:71:f8:29:3e:b0:64:dd:15:a2:4f:86:c1:3b:07:ea:59:20:9d:6f:b4:13:c8:"
      "75:0a";
  // A case's index here is also its prefix in the reference's answers. The cases range from
  // realistic identities through empty texts to ones of several hundred bytes.
  const std::vector<KatCase> cases = {
      {derive_pin_key("d-7f3a91c2", "246810"), viewer_identity(fp_viewer),
       host_identity("d-7f3a91c2", fp_host), entropy(1), entropy(2)},
      {"", "", "", entropy(3), entropy(4)},
      {std::string(200, 'p'), std::string(300, 'a'), "B", entropy(5), entropy(6)},
  };
  const std::string long_device(100, 'd');  // the HMAC key gets longer than a block
  std::vector<std::string> args;
  for (const auto& c : cases) {
    // Hex keeps the separators unambiguous, since fingerprints contain colons and identities
    // contain newlines. Empty fields stay in place: the second case starts with three colons,
    // followed by its entropy.
    args.push_back(hex(c.password) + ":" + hex(c.identity_a) + ":" + hex(c.identity_b) + ":" +
                   hex(c.entropy_a) + ":" + hex(c.entropy_b));
  }
  args.push_back("pinkey:" + hex(kPinKeyLabel) + ":" + hex("d-7f3a91c2") + ":" + hex("246810"));
  args.push_back("pinkey:" + hex(kPinKeyLabel) + ":" + hex(long_device) + ":" +
                 hex("000000000000"));
  // A known key of bytes 0 to 31 lets the confirmations be checked apart from any exchange.
  SessionKey fixed_key;
  for (std::size_t i = 0; i < 32; ++i) fixed_key.data()[i] = static_cast<std::uint8_t>(i);
  args.push_back("confirm:" + hex(fixed_key.span()) + ":" + hex(kHostConfirmLabel));
  args.push_back("confirm:" + hex(fixed_key.span()) + ":" + hex(kViewerConfirmLabel));

  const auto ref = run_reference(args);
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(ref.at("M"), hex(spake2_point_m()));
  EXPECT_EQ(ref.at("N"), hex(spake2_point_n()));

  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(n);
    const auto& c = cases[n];
    // A missing name makes at() throw, so an incomplete answer fails the test instead of being
    // compared with an empty string.
    const auto at = [&](const char* name) { return ref.at(std::to_string(n) + "." + name); };
    EXPECT_EQ(hex(spake2_password_scalar(c.password).span()), at("w"));
    // Both sides receive the identities in the same order, a then b, whichever side they play.
    // Swapping them for side b would describe a different exchange.
    auto a = Spake2::start_with_entropy(Spake2Side::a, c.password, c.identity_a, c.identity_b,
                                        c.entropy_a);
    auto b = Spake2::start_with_entropy(Spake2Side::b, c.password, c.identity_a, c.identity_b,
                                        c.entropy_b);
    EXPECT_EQ(hex(a.message()), at("msg_a"));
    EXPECT_EQ(hex(b.message()), at("msg_b"));
    // Each of our sides finishes with the reference's message of the other.
    auto key_a = a.finish(unhex(at("msg_b")));
    auto key_b = b.finish(unhex(at("msg_a")));
    ASSERT_TRUE(key_a && key_b);
    EXPECT_EQ(hex(key_a->span()), at("key_a"));
    EXPECT_EQ(hex(key_b->span()), at("key_b"));
  }
  // Answers after the cases follow the order in which the arguments were added. With three cases,
  // the PIN keys are 3 and 4, and the host and viewer confirmations are 5 and 6.
  const auto n = cases.size();
  EXPECT_EQ(derive_pin_key("d-7f3a91c2", "246810"), ref.at(std::to_string(n) + ".pin_key"));
  EXPECT_EQ(derive_pin_key(long_device, "000000000000"),
            ref.at(std::to_string(n + 1) + ".pin_key"));
  EXPECT_EQ(hex(host_confirm(fixed_key)), ref.at(std::to_string(n + 2) + ".confirm"));
  EXPECT_EQ(hex(viewer_confirm(fixed_key)), ref.at(std::to_string(n + 3) + ".confirm"));
}

TEST(Spake2, HkdfMatchesRfc5869) {
  // RFC 5869, test case 1.
  const auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const auto salt = unhex("000102030405060708090a0b0c");
  const auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  // 42 bytes are more than one 32-byte SHA-256 output, so this also covers the second expansion
  // block, of which 10 bytes are used.
  EXPECT_EQ(hex(hkdf_sha256(salt, ikm, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: empty salt and info.
  EXPECT_EQ(hex(hkdf_sha256({}, ikm, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Spake2, FreshExchangesAgreeOnlyWithTheSamePasswordAndIdentities) {
  auto a = Spake2::start(Spake2Side::a, "pw", "ia", "ib");
  auto b = Spake2::start(Spake2Side::b, "pw", "ia", "ib");
  auto ka = a.finish(b.message());
  auto kb = b.finish(a.message());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(hex(ka->span()), hex(kb->span()));

  // Each pair changes one input of side b: first the password, then its identity. finish still
  // returns a key on both sides, so having a key does not prove that the passwords matched; only
  // comparing the keys shows it.
  for (auto [pw, ib] : {std::pair{"other", "ib"}, std::pair{"pw", "ib2"}}) {
    auto a2 = Spake2::start(Spake2Side::a, "pw", "ia", "ib");
    auto b2 = Spake2::start(Spake2Side::b, pw, "ia", ib);
    auto k2a = a2.finish(b2.message());
    auto k2b = b2.finish(a2.message());
    ASSERT_TRUE(k2a && k2b);
    EXPECT_NE(hex(k2a->span()), hex(k2b->span()));
  }
}

TEST(Spake2, FinishRejectsBadMessages) {
  auto peer = Spake2::start(Spake2Side::b, "pw", "ia", "ib");
  const auto good = peer.message();
  // Puts the valid side letter before the 32-byte point, making the usual 33 bytes. A refusal then
  // has to come from the point itself, not from the length or the side.
  auto with_point = [&](std::string_view point_hex) {
    std::vector<std::uint8_t> m = {'B'};
    auto p = unhex(point_hex);
    m.insert(m.end(), p.begin(), p.end());
    return m;
  };
  std::vector<std::uint8_t> wrong_side(good.begin(), good.end());
  wrong_side[0] = 'A';
  // Points are little-endian, lowest byte first. With p = 2^255 - 19, the text from "ed" to "7f"
  // is p itself, and the one starting "ec" is p - 1.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      std::vector<std::uint8_t>(good.begin(), good.end() - 1),  // 32 bytes
      [&] {
        std::vector<std::uint8_t> m(good.begin(), good.end());
        m.push_back(0);
        return m;
      }(),
      wrong_side,
      with_point("0100000000000000000000000000000000000000000000000000000000000000"),  // identity
      with_point("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // order 2
      with_point(
          "0200000000000000000000000000000000000000000000000000000000000000"),  // not on the curve
      with_point("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // y = p, not
                                                                                       // canonical
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    // Every bad message gets a new exchange, because one that has already finished would refuse
    // even a good message.
    auto a = Spake2::start(Spake2Side::a, "pw", "ia", "ib");
    EXPECT_FALSE(a.finish(bad[i]));
  }
  auto a = Spake2::start(Spake2Side::a, "pw", "ia", "ib");
  EXPECT_TRUE(a.finish(good));
  EXPECT_FALSE(a.finish(good)) << "an exchange finishes once";
}

TEST(PinProof, PinKeyAndIdentities) {
  const auto key = derive_pin_key("device-1", "123456");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key, derive_pin_key("device-1", "123456"));
  EXPECT_NE(key, derive_pin_key("device-2", "123456"));
  EXPECT_NE(key, derive_pin_key("device-1", "123457"));
  // The newline-separated texts are part of what both ends must agree on. The host's identity
  // includes the device name, the viewer's does not.
  EXPECT_EQ(viewer_identity("sha-256 aa:bb"), "tolvexan viewer\nsha-256 aa:bb");
  EXPECT_EQ(host_identity("dev", "sha-256 cc:dd"), "tolvexan host\ndev\nsha-256 cc:dd");
}

TEST(PinProof, Base64IsStrict) {
  const std::vector<std::uint8_t> bytes33(33, 0xab);
  const std::vector<std::uint8_t> bytes32(32, 0xcd);
  const auto msg = encode_base64(bytes33);
  const auto confirm = encode_base64(bytes32);
  // 33 bytes fill 44 characters exactly, while 32 bytes need one "=" to reach the same 44. The
  // encoded length alone therefore cannot tell a message from a confirmation.
  EXPECT_EQ(msg.size(), 44u);
  EXPECT_EQ(confirm.size(), 44u);
  EXPECT_EQ(confirm.back(), '=');
  EXPECT_EQ(decode_base64(msg), bytes33);
  EXPECT_EQ(decode_base64(confirm), bytes32);
  // Empty text is valid and decodes to no bytes, which differs from the empty optional returned
  // for malformed text.
  EXPECT_EQ(decode_base64(""), std::vector<std::uint8_t>{});

  // In "QUI=" the last character, I, is 8 or 001000, and its two unused low bits are zero. J is 9
  // or 001001, which leaves a stray bit, so "QUJ=" below is refused although it would yield the
  // same two bytes.
  EXPECT_EQ(decode_base64("QUI="), (std::vector<std::uint8_t>{'A', 'B'}));
  EXPECT_EQ(decode_base64("QQ=="), (std::vector<std::uint8_t>{'A'}));
  for (const std::string& bad : {confirm.substr(0, 43),  // final "=" left off
                                 msg.substr(0, 43),      // 43 characters
                                 std::string("QUJ="),    // stray bits in the last character
                                 std::string("QR=="), std::string("QQ="), std::string("QQ===="),
                                 std::string("Q==="), msg + "\n", " " + msg,
                                 std::string("QU-D"),  // url-safe alphabet
                                 std::string("QU_D"), std::string(44, '.')}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

TEST(PinProof, ConfirmComparisonNeedsAll32Bytes) {
  Confirm expected{};
  // Only the last byte is non-zero, so a comparison that stopped early would miss the change from
  // 7 to 8. The shorter and longer inputs agree with the expected value over their common bytes
  // and must fail on length alone.
  expected[31] = 7;
  std::vector<std::uint8_t> same(expected.begin(), expected.end());
  EXPECT_TRUE(confirm_matches(same, expected));
  same[31] = 8;
  EXPECT_FALSE(confirm_matches(same, expected));
  EXPECT_FALSE(
      confirm_matches(std::vector<std::uint8_t>(expected.begin(), expected.end() - 1), expected));
  std::vector<std::uint8_t> longer(expected.begin(), expected.end());
  longer.push_back(0);
  EXPECT_FALSE(confirm_matches(longer, expected));
}

}  // namespace
}  // namespace tolvexan::session
