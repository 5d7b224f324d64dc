/*
 * Checks the H.264 side of the viewer from bits to pictures. A small bit writer builds parameter
 * sets field by field, so that the colour parser meets chosen and cut-off input; OpenH264's
 * encoder supplies real access units for the decoder. The decoder thread's function is run with a
 * scripted decoder, where the queue is filled and closed beforehand so that it returns by itself,
 * and once more on a real thread with real units.
 */
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "viewer/decode.hpp"

namespace tolvexan::viewer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes bits most significant first, with Exp-Golomb codes.
struct BitWriter {
  Bytes bytes;
  std::size_t bits = 0;
  void put(std::uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (bits % 8));
      ++bits;
    }
  }
  void ue(std::uint32_t v) {
    // len is one less than the bit length of v + 1, and that many zeros go first: 4 gives 5,
    // binary 101, written as 00101; 0 is the single bit 1.
    unsigned len = 0;
    while ((v + 1) >> (len + 1)) ++len;
    put(0, len);
    put(v + 1, len + 1);
  }
};

// The nested fields count only if the outer ones are on: full and described need signal_type,
// matrix needs described, and all need present.
struct Vui {
  bool present = true;
  bool signal_type = true;
  bool full = false;
  bool described = true;
  std::uint32_t matrix = 1;
};

Bytes sps(std::uint8_t profile, Vui vui, bool scaling = false) {
  BitWriter w;
  w.put(profile, 8);
  w.put(0, 8);
  w.put(31, 8);
  w.ue(0);  // id
  // Profile 100 carries these extra fields and 66 does not. With scaling set, just the flag is
  // written and no lists follow, which is enough as the parser is expected to give up there.
  if (profile == 100) {
    w.ue(1);       // 4:2:0
    w.ue(0);       // luma depth
    w.ue(0);       // chroma depth
    w.put(0, 1);   // bypass
    w.put(scaling, 1);
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(0);  // poc type 0
  w.ue(0);
  w.ue(1);      // refs
  w.put(0, 1);  // gaps
  w.ue(0);      // width in mbs - 1: 0 makes the zeros that need emulation prevention
  w.ue(0);
  w.put(1, 1);  // frame_mbs_only
  w.put(1, 1);  // direct_8x8
  w.put(0, 1);  // cropping
  w.put(vui.present, 1);
  if (vui.present) {
    w.put(1, 1);  // aspect ratio info
    w.put(255, 8);
    // These 32 zero bits hold at least three whole zero bytes at any bit offset, so an escape is
    // sure to be needed.
    w.put(0, 16);  // sar 0:0 gives zero bytes
    w.put(0, 16);
    w.put(0, 1);  // overscan
    w.put(vui.signal_type, 1);
    if (vui.signal_type) {
      w.put(5, 3);
      w.put(vui.full, 1);
      w.put(vui.described, 1);
      if (vui.described) {
        w.put(1, 8);
        w.put(1, 8);
        w.put(vui.matrix, 8);
      }
    }
  }
  w.put(1, 1);  // stop bit
  // Insert emulation prevention.
  Bytes nal{0x67};
  int zeros = 0;
  for (auto b : w.bytes) {
    // Three zeros or 0 0 1 inside the data would read as a start code, so a 3 goes in between: 0 0
    // 0 0 becomes 0 0 3 0 0. The count restarts because the inserted byte breaks the run.
    if (zeros >= 2 && b <= 3) {
      nal.push_back(3);
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return nal;
}

TEST(SpsColour, ReadsTheVuiColourDescription) {
  using C = std::optional<ColourFlags>;
  EXPECT_EQ(parse_sps_colour(sps(66, {})), (C{{true, false}}));
  EXPECT_EQ(parse_sps_colour(sps(100, {.full = true})), (C{{true, true}}));
  EXPECT_EQ(parse_sps_colour(sps(66, {.full = true, .matrix = 2})), (C{{false, true}}));
  EXPECT_EQ(parse_sps_colour(sps(66, {.full = true, .described = false})), (C{{false, true}}));
  // full is set here but never written, as it sits inside the signal type block, so it must not
  // show in the result.
  EXPECT_EQ(parse_sps_colour(sps(66, {.signal_type = false, .full = true})), (C{{false, false}}));
  EXPECT_EQ(parse_sps_colour(sps(66, {.present = false})), (C{{false, false}}));
  EXPECT_EQ(parse_sps_colour(sps(100, {}, true)), C{});
  auto cut = sps(66, {});
  // Two bytes take away the stop bit and at least all eight matrix bits; a cut description gives
  // no answer rather than defaults.
  cut.resize(cut.size() - 2);
  EXPECT_EQ(parse_sps_colour(cut), C{});
  EXPECT_EQ(parse_sps_colour(Bytes{0x68, 1, 2, 3, 4}), C{});
  auto plain = sps(66, {});
  EXPECT_NE(std::count(plain.begin(), plain.end(), 3), 0);  // emulation prevention was exercised
}

TEST(SplitNalUnits, HandlesThreeAndFourByteStartCodes) {
  // The 9 before the first start code is dropped, and the zero of a four-byte code does not stay
  // on the unit before it, but the last unit keeps its trailing zero.
  Bytes b{9, 0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65, 0};
  auto units = split_nal_units(b);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 1}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68}));
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 0}));
}

// Access units from OpenH264's encoder for a synthetic picture.
std::vector<Bytes> encode(int w, int h, int count) {
  ISVCEncoder* enc = nullptr;
  EXPECT_EQ(WelsCreateSVCEncoder(&enc), 0);
  SEncParamBase p;
  std::memset(&p, 0, sizeof(p));
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.fMaxFrameRate = 30;
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iTargetBitrate = 2'000'000;
  EXPECT_EQ(enc->Initialize(&p), 0);
  std::vector<Bytes> out;
  // I420 holds full-size luma and two quarter-size chroma planes, so 64x48 takes 3072 + 768 + 768
  // = 4608 bytes.
  Bytes pic(static_cast<std::size_t>(w * h * 3 / 2));
  for (int n = 0; n < count; ++n) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pic[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(x * 4 + n);
    std::fill(pic.begin() + w * h, pic.end(), 128);
    SSourcePicture src;
    std::memset(&src, 0, sizeof(src));
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = w;
    src.iPicHeight = h;
    src.iStride[0] = w;
    src.iStride[1] = src.iStride[2] = w / 2;
    src.pData[0] = pic.data();
    src.pData[1] = pic.data() + w * h;
    src.pData[2] = pic.data() + w * h + w * h / 4;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    EXPECT_EQ(enc->EncodeFrame(&src, &info), 0);
    Bytes unit;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const auto& layer = info.sLayerInfo[l];
      int size = 0;
      for (int k = 0; k < layer.iNalCount; ++k) size += layer.pNalLengthInByte[k];
      unit.insert(unit.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    out.push_back(std::move(unit));
  }
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
  return out;
}

TEST(OpenH264Decoder, DecodesIntoPackedNv12) {
  auto units = encode(64, 48, 3);
  auto dec = open_openh264_decoder();
  ASSERT_TRUE(dec.ok()) << dec.error().to_string();
  EXPECT_EQ((*dec)->name(), "OpenH264");
  auto r = (*dec)->decode(units[0]);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(*r);
  const auto& f = **r;
  EXPECT_EQ(f.width, 64u);
  EXPECT_EQ(f.height, 48u);
  EXPECT_EQ(f.y.size(), 64u * 48u);
  EXPECT_EQ(f.uv.size(), 64u * 24u);
  EXPECT_FALSE(f.bt709);
  EXPECT_FALSE(f.full_range);
  // Column 20 of picture 0 was drawn as 20 * 4 + 0 = 80; the margin allows for lossy coding.
  EXPECT_NEAR(f.y[10 * 64 + 20], 80, 6);
  EXPECT_NEAR(f.uv[5 * 64 + 7], 128, 6);
}

// Fails on a unit starting 0xEE, gives no picture for 0x00, else a picture.
class FakeDecoder final : public H264Decoder {
 public:
  std::string_view name() const override { return "fake"; }
  Result<std::shared_ptr<const DecodedFrame>> decode(std::span<const std::uint8_t> unit) override {
    if (unit[0] == 0xEE) return Error("broken");
    if (unit[0] == 0x00) return std::shared_ptr<const DecodedFrame>{};
    auto f = std::make_shared<DecodedFrame>();
    // The width carries the unit's first byte, so a test can tell which unit was published last.
    f->width = unit[0];
    return std::shared_ptr<const DecodedFrame>(std::move(f));
  }
};

TEST(DecoderThread, SkipsToAKeyframeAfterAFailureAndDrainsTheQueue) {
  auto [tx, rx] = base::unbounded_channel<AssembledUnit>();
  auto slot = std::make_shared<DecodedFrameSlot>(nullptr);
  std::vector<std::string> notes;
  DecoderNotices notices{[&](std::string_view n) { notes.push_back("ready " + std::string(n)); },
                         [&] { notes.push_back("keyframe"); }};
  auto unit = [](std::uint8_t b, bool key) { return AssembledUnit{Bytes{b}, 0, key}; };
  tx.send(unit(1, true));
  tx.send(unit(0, false));     // no picture yet: nothing published
  tx.send(unit(0xEE, false));  // fails
  tx.send(unit(2, false));     // skipped
  tx.send(unit(0, true));      // a keyframe without a picture keeps skipping
  tx.send(unit(3, false));     // skipped
  tx.send(unit(4, true));
  tx.send(unit(5, false));
  { auto closing = std::move(tx); }
  std::function<Result<std::unique_ptr<H264Decoder>>()> open = [] {
    return Result<std::unique_ptr<H264Decoder>>(std::unique_ptr<H264Decoder>(std::make_unique<FakeDecoder>()));
  };
  run_decoder_thread(std::move(rx), notices, slot, open);
  // One request is enough: neither the skipped units nor the empty keyframe ask again. Units 1, 4
  // and 5 are published, hence serial 3 and width 5.
  EXPECT_EQ(notes, (std::vector<std::string>{"ready fake", "keyframe"}));
  EXPECT_EQ(slot->serial(), 3u);
  EXPECT_EQ(slot->latest_frame_with_serial()->frame->width, 5u);

  // tx2 stays open, so the return must come from the failed open and not from a closed queue.
  auto [tx2, rx2] = base::unbounded_channel<AssembledUnit>();
  std::function<Result<std::unique_ptr<H264Decoder>>()> broken = [] {
    return Result<std::unique_ptr<H264Decoder>>(Error("none here"));
  };
  notes.clear();
  // What the thread logs goes under the viewer session's target.
  base::log::set_filter(*base::log::Filter::parse("off,tolvexan_viewer::session=error"));
  ::testing::internal::CaptureStderr();
  run_decoder_thread(std::move(rx2), notices, slot, broken);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  base::log::set_filter(base::log::Filter::from_env());
  EXPECT_TRUE(notes.empty());
  EXPECT_NE(logged.find("tolvexan_viewer::session: no H.264 decoder: none here"), std::string::npos) << logged;
}

TEST(DecoderThread, DecodesOpenH264UnitsOnItsOwnThread) {
  auto units = encode(64, 48, 3);
  auto [tx, rx] = base::unbounded_channel<AssembledUnit>();
  auto slot = std::make_shared<DecodedFrameSlot>(nullptr);
  // Only the first unit is marked a keyframe; the encoder starts with one.
  for (std::size_t i = 0; i < units.size(); ++i) tx.send(AssembledUnit{units[i], 0, i == 0});
  { auto closing = std::move(tx); }
  std::thread t(run_decoder_thread, std::move(rx), DecoderNotices{}, slot, open_openh264_decoder);
  t.join();
  EXPECT_EQ(slot->serial(), 3u);
}

}  // namespace
}  // namespace tolvexan::viewer
