#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/capture/synthetic.hpp"
#include "host/encode.hpp"
#include "viewer/decode.hpp"

using tolvexan::host::AccessUnit;
using tolvexan::host::CapturedFrame;
using tolvexan::host::encoder_slices;
using tolvexan::host::encoder_threads;
using tolvexan::host::OpenH264Encoder;

namespace {

// A picture that changes from frame to frame, so that the rate control has
// something to send.
CapturedFrame moving_frame(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.pixels.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &f.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 3 + n * 7);
      p[1] = static_cast<std::uint8_t>(y * 5 + n * 3);
      p[2] = static_cast<std::uint8_t>((x + 8 * n) % w < 16 ? 255 : 40);
      p[3] = 255;
    }
  }
  return f;
}

// When the n-th picture of a screen at `fps` pictures a second is handed over.
std::chrono::steady_clock::time_point picture_time(std::uint32_t n, float fps = 30.0f) {
  return std::chrono::steady_clock::time_point{} +
         std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<float>(n) * 1000.0f / fps));
}

// The moving picture with the synthetic capture's busy blocks over it,
// new in every frame: more than a picture's share of a modest bitrate.
CapturedFrame busy_frame(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  CapturedFrame f = moving_frame(w, h, n);
  tolvexan::host::draw_busy_noise(f.pixels.data(), w, h, n);
  return f;
}

std::vector<int> nal_types(const AccessUnit& au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

// Slices of a picture: NAL units of types 1 and 5.
int slice_count(const AccessUnit& au) {
  int n = 0;
  for (int t : nal_types(au)) n += t == 1 || t == 5;
  return n;
}

bool is_idr(const AccessUnit& au) {
  for (int t : nal_types(au)) {
    if (t == 5) return true;
  }
  return false;
}

// OpenH264's decoder, to read the encoder's output back.
class Decoder {
 public:
  Decoder() {
    WelsCreateDecoder(&decoder_);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    decoder_->Initialize(&param);
  }
  ~Decoder() {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }
  // The size of the picture decoded from this access unit, 0 x 0 when none.
  std::pair<int, int> decode(const AccessUnit& au) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    const auto state = decoder_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
    EXPECT_EQ(state, dsErrorFree);
    if (info.iBufferStatus != 1) return {0, 0};
    return {info.UsrData.sSystemBuffer.iWidth, info.UsrData.sSystemBuffer.iHeight};
  }

 private:
  ISVCDecoder* decoder_ = nullptr;
};

}  // namespace

TEST(OpenH264Encoder, OutputDecodesWithKeyframesWhereForced) {
  auto made = OpenH264Encoder::create(320, 240, 30.0f, 1'000'000);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  OpenH264Encoder encoder = std::move(made).value();
  Decoder decoder;
  for (std::uint32_t n = 0; n < 12; ++n) {
    const bool force = n == 0 || n == 8;
    auto out = encoder.encode(moving_frame(320, 240, n), force, picture_time(n));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_TRUE(out->has_value()) << "frame " << n;
    const AccessUnit& au = **out;
    EXPECT_EQ(is_idr(au), force) << "frame " << n;
    if (n == 0) {
      const auto types = nal_types(au);
      EXPECT_EQ(types.front(), 7);  // SPS, PPS, then the IDR slice
      EXPECT_EQ(au[4], 0x67);
      EXPECT_EQ(au[5], 66);  // Baseline
    }
    EXPECT_EQ(decoder.decode(au), std::make_pair(320, 240)) << "frame " << n;
  }
  auto wrong = encoder.encode(moving_frame(322, 240, 0), false, picture_time(12));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "frame 322x240 does not match encoder 320x240");
  auto after = encoder.encode(moving_frame(320, 240, 12), false, picture_time(12));
  EXPECT_TRUE(after.ok());
}

TEST(OpenH264Encoder, SlicesAndThreadsFollowTheProcessorsAndThePictureHeight) {
  struct Case {
    std::uint32_t height;
    unsigned processors;
    std::uint32_t threads, slices;
  };
  const Case cases[] = {
      {1080, 16, 4, 8}, {1080, 4, 4, 8}, {1080, 3, 3, 6}, {1080, 2, 2, 4}, {1080, 1, 1, 1},
      {1080, 0, 1, 1},  // unknown: one
      {720, 64, 4, 8},  {48, 16, 4, 3},  {32, 16, 4, 2}, {16, 16, 4, 1}, {2, 16, 4, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoder_threads(c.processors), c.threads) << c.processors;
    EXPECT_EQ(encoder_slices(c.height, c.processors), c.slices) << c.height << " rows, " << c.processors;
  }
}

namespace {

// Runs `argv` with its standard output into `out_path`; its exit status, or
// -1 when it could not be started.
int run_to_file(const std::vector<std::string>& argv, const std::string& out_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

// A picture comes in several slices when the encoder has several threads,
// and the stream stays one that the viewer's decoder and FFmpeg's (the
// browsers' and aiortc's) take whole, picture by picture.
TEST(OpenH264Encoder, SlicedPicturesDecodeEverywhere) {
  constexpr std::uint32_t kWidth = 640, kHeight = 360, kFrames = 16;
  const std::uint32_t slices = encoder_slices(kHeight, std::thread::hardware_concurrency());
  auto made = OpenH264Encoder::create(kWidth, kHeight, 30.0f, 2'000'000);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  OpenH264Encoder encoder = std::move(made).value();
  auto viewer = tolvexan::viewer::open_openh264_decoder();
  ASSERT_TRUE(viewer.ok()) << viewer.error().to_string();
  AccessUnit stream;
  for (std::uint32_t n = 0; n < kFrames; ++n) {
    auto out = encoder.encode(moving_frame(kWidth, kHeight, n), n == 0 || n == 9, picture_time(n));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_TRUE(out->has_value()) << "frame " << n;
    const AccessUnit& au = **out;
    // OpenH264 may cut a short picture in fewer than asked.
    EXPECT_LE(slice_count(au), static_cast<int>(slices)) << "frame " << n;
    EXPECT_EQ(slice_count(au) > 1, slices > 1) << "frame " << n;
    auto picture = (*viewer)->decode(au);
    ASSERT_TRUE(picture.ok()) << "frame " << n << ": " << picture.error().to_string();
    ASSERT_NE(*picture, nullptr) << "frame " << n;
    EXPECT_EQ((*picture)->width, kWidth);
    EXPECT_EQ((*picture)->height, kHeight);
    stream.insert(stream.end(), au.begin(), au.end());
  }

  if (!program_on_path("ffmpeg")) GTEST_SKIP() << "no ffmpeg (scripts/setup installs it)";
  char tmpl[] = "/tmp/tolvexan-slices-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto input = dir / "stream.h264", crcs = dir / "frames.txt";
  std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                static_cast<std::streamsize>(stream.size()));
  // Any damage the decoder notices ends it with an error.
  const int status = run_to_file({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-err_detect", "explode", "-f", "h264",
                          "-i", input.string(), "-f", "framecrc", "-"},
                         crcs.string());
  std::ifstream lines(crcs);
  std::uint32_t decoded = 0;
  for (std::string line; std::getline(lines, line);) decoded += !line.empty() && line[0] != '#';
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(decoded, kFrames);
}

// A screen changes at its own pace, often below the frame rate the encoder
// was opened for: its pictures share the bitrate by the time between them,
// so that none is skipped and each carries at least the bits of one
// interval at the frame rate.
TEST(OpenH264Encoder, PicturesBelowTheFrameRateAreNotSkipped) {
  constexpr std::uint32_t kBitrate = 300'000, kPictures = 60;
  constexpr float kFrameRate = 30.0f, kScreenRate = 10.0f;
  auto made = OpenH264Encoder::create(320, 240, kFrameRate, kBitrate);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  OpenH264Encoder encoder = std::move(made).value();
  std::uint32_t skipped = 0;
  std::size_t bytes = 0;
  for (std::uint32_t n = 0; n < kPictures; ++n) {
    auto out = encoder.encode(busy_frame(320, 240, n), n == 0, picture_time(n, kScreenRate));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    if (out->has_value()) {
      bytes += (*out)->size();
    } else {
      ++skipped;
    }
  }
  EXPECT_EQ(skipped, 0u);
  const double bits_a_picture = static_cast<double>(bytes) * 8 / kPictures;
  EXPECT_GT(bits_a_picture, kBitrate / kFrameRate);
  EXPECT_LT(bits_a_picture, 1.5 * kBitrate / kScreenRate);
}

TEST(OpenH264Encoder, KeyframeIntervalFollowsAFrameRateChange) {
  // At 30 frames a second the intra period is 900 frames; at 1 frame a second
  // it must become 30, so that a keyframe still comes within 30 seconds.
  auto made = OpenH264Encoder::create(128, 96, 30.0f, 500'000);
  ASSERT_TRUE(made.ok());
  OpenH264Encoder encoder = std::move(made).value();
  Decoder decoder;
  std::uint32_t n = 0;
  for (; n < 5; ++n) {
    auto out = encoder.encode(moving_frame(128, 96, n), false, picture_time(n));
    ASSERT_TRUE(out.ok() && out->has_value());
    decoder.decode(**out);
  }
  encoder.set_rate(400'000, 1.0f);
  int last_idr = -1;
  for (int i = 0; i < 40; ++i, ++n) {
    auto out = encoder.encode(moving_frame(128, 96, n), false, picture_time(5, 30.0f) + std::chrono::seconds(i + 1));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    if (out->has_value()) {
      EXPECT_EQ(decoder.decode(**out), std::make_pair(128, 96));
      if (is_idr(**out)) last_idr = i;
    }
  }
  EXPECT_EQ(encoder.frame_rate(), 1.0f);
  EXPECT_EQ(encoder.bitrate(), 400'000u);
  EXPECT_GE(last_idr, 0) << "no keyframe within 40 frames at 1 frame a second";
  EXPECT_LE(last_idr, 31);
}

namespace {

// An ISVCEncoder that records the calls that reach it.
class RecordingEncoder : public ISVCEncoder {
 public:
  std::vector<std::string> calls;
  std::vector<long long> stamps;  // of the pictures, in order
  SEncParamExt initialised{};
  int fail_option = -1;  // SetOption of this option id fails
  bool produce = true;

  int EXTAPI Initialize(const SEncParamBase*) override { return 0; }
  int EXTAPI InitializeExt(const SEncParamExt* p) override {
    initialised = *p;
    calls.push_back("init");
    return 0;
  }
  int EXTAPI GetDefaultParams(SEncParamExt* p) override {
    std::memset(p, 0, sizeof *p);
    return 0;
  }
  int EXTAPI Uninitialize() override { return 0; }
  int EXTAPI EncodeFrame(const SSourcePicture* pic, SFrameBSInfo* info) override {
    stamps.push_back(pic->uiTimeStamp);
    calls.push_back("encode " + std::to_string(pic->iStride[0]) + "/" + std::to_string(pic->iStride[1]));
    if (produce) {
      info->iLayerNum = 2;
      for (int l = 0; l < 2; ++l) {
        nal_lengths_[l] = {4, 4};
        info->sLayerInfo[l].iNalCount = 2;
        info->sLayerInfo[l].pNalLengthInByte = nal_lengths_[l].data();
        info->sLayerInfo[l].pBsBuf = bytes_[l];
      }
    }
    return 0;
  }
  int EXTAPI EncodeParameterSets(SFrameBSInfo*) override { return 0; }
  int EXTAPI ForceIntraFrame(bool idr, int) override {
    calls.push_back(idr ? "intra" : "intra?");
    return 0;
  }
  int EXTAPI SetOption(ENCODER_OPTION id, void* option) override {
    std::string text = "option " + std::to_string(static_cast<int>(id));
    if (id == ENCODER_OPTION_BITRATE || id == ENCODER_OPTION_MAX_BITRATE) {
      const auto* info = static_cast<SBitrateInfo*>(option);
      text += " " + std::to_string(static_cast<int>(info->iLayer)) + " " + std::to_string(info->iBitrate);
    } else if (id == ENCODER_OPTION_FRAME_RATE) {
      text += " " + std::to_string(*static_cast<float*>(option));
    } else {
      text += " " + std::to_string(*static_cast<int*>(option));
    }
    calls.push_back(text);
    return static_cast<int>(id) == fail_option ? 3 : 0;
  }
  int EXTAPI GetOption(ENCODER_OPTION, void*) override { return 0; }

 private:
  std::array<std::vector<int>, 2> nal_lengths_;
  unsigned char bytes_[2][8] = {{0, 0, 0, 1, 0x67, 1, 2, 3}, {0, 0, 0, 1, 0x65, 4, 5, 6}};
};

struct Fake {
  RecordingEncoder* rec = new RecordingEncoder;
  OpenH264Encoder encoder{OpenH264Encoder::Instance(rec, [](ISVCEncoder* e) { delete e; }), 64, 32,
                          30.0f, 1'000'000};
  CapturedFrame frame = moving_frame(64, 32, 0);
  std::uint32_t next = 0;
  std::vector<std::string> encode(bool keyframe = false) {
    rec->calls.clear();
    auto r = encoder.encode(frame, keyframe, picture_time(next++));
    EXPECT_TRUE(r.ok());
    return rec->calls;
  }
};

using Calls = std::vector<std::string>;

}  // namespace

TEST(OpenH264EncoderCalls, LazyInitialisationWithTheParameterTable) {
  Fake f;
  EXPECT_TRUE(f.rec->calls.empty());
  EXPECT_EQ(f.encode(true), (Calls{"intra", "option 25 0", "init", "option 25 0", "option 0 23", "encode 64/32"}));
  const SEncParamExt& p = f.rec->initialised;
  EXPECT_EQ(p.iUsageType, SCREEN_CONTENT_REAL_TIME);
  EXPECT_EQ(p.iPicWidth, 64);
  EXPECT_EQ(p.iPicHeight, 32);
  EXPECT_EQ(p.iTargetBitrate, 1'000'000);
  EXPECT_EQ(p.iRCMode, RC_TIMESTAMP_MODE);
  EXPECT_EQ(p.fMaxFrameRate, 30.0f);
  EXPECT_EQ(p.sSpatialLayers[0].iMaxSpatialBitrate, 1'000'000);
  EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, PRO_BASELINE);
  EXPECT_EQ(p.uiIntraPeriod, 900u);
  // Two slices for each thread, as many as the 32 rows (two of macroblocks) allow.
  const std::uint32_t slices = encoder_slices(32, std::thread::hardware_concurrency());
  EXPECT_EQ(p.iMultipleThreadIdc, static_cast<int>(encoder_threads(std::thread::hardware_concurrency())));
  EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceNum, slices);
  EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE);
  EXPECT_TRUE(p.bEnableFrameSkip);
  EXPECT_TRUE(p.bEnableSceneChangeDetect);
  EXPECT_FALSE(p.bEnableDenoise);
  EXPECT_EQ(p.iMaxQp, 51);
  EXPECT_EQ(f.encode(), (Calls{"encode 64/32"}));
}

TEST(OpenH264EncoderCalls, RateChangeOrderAndTiming) {
  Fake f;
  f.encoder.set_rate(2'000'000, 30.0f);  // before the first encode: waits for the second
  EXPECT_EQ(f.encode().back(), "encode 64/32");
  EXPECT_EQ(f.encode(), (Calls{"option 6 0 2500000", "option 6 4 2500000", "option 5 4 2000000",
                               "option 4 30.000000", "encode 64/32"}));
  f.encoder.set_rate(2'000'000, 30.0f);  // the applied values: nothing
  EXPECT_EQ(f.encode(), (Calls{"encode 64/32"}));
  f.encoder.set_rate(900'000, 10.0f);
  f.encoder.set_rate(800'000, 15.0f);  // only the last change counts; lowering sets the target first
  EXPECT_EQ(f.encode(), (Calls{"option 5 4 800000", "option 6 0 1000000", "option 6 4 1000000",
                               "option 4 15.000000", "option 1 450", "encode 64/32"}));
  EXPECT_EQ(f.encoder.bitrate(), 800'000u);
  EXPECT_EQ(f.encoder.frame_rate(), 15.0f);
}

TEST(OpenH264EncoderCalls, RefusedRateChangeKeepsTheOldRate) {
  Fake f;
  f.encode();
  f.rec->fail_option = ENCODER_OPTION_MAX_BITRATE;
  f.encoder.set_rate(3'000'000, 20.0f);
  EXPECT_EQ(f.encode(), (Calls{"option 6 0 3750000", "encode 64/32"}));
  EXPECT_EQ(f.encoder.bitrate(), 1'000'000u);
  EXPECT_EQ(f.encoder.frame_rate(), 30.0f);
  f.rec->fail_option = -1;
  EXPECT_EQ(f.encode(), (Calls{"encode 64/32"}));  // dropped, not retried
}

// The rate control's times: milliseconds since the first picture, and
// rising with every picture, even two handed over in the same millisecond.
TEST(OpenH264EncoderCalls, PicturesAreStampedWithTheirTime) {
  Fake f;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  for (auto at : {start, start + std::chrono::milliseconds(40), start + std::chrono::microseconds(40'300),
                  start + std::chrono::milliseconds(1040)}) {
    ASSERT_TRUE(f.encoder.encode(f.frame, false, at).ok());
  }
  EXPECT_EQ(f.rec->stamps, (std::vector<long long>{0, 40, 41, 1040}));
}

TEST(OpenH264EncoderCalls, AccessUnitJoinsEveryLayerAndSkipsGiveNothing) {
  Fake f;
  auto out = f.encoder.encode(f.frame, false, picture_time(0));
  ASSERT_TRUE(out.ok() && out->has_value());
  EXPECT_EQ(**out, (AccessUnit{0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x65, 4, 5, 6}));
  f.rec->produce = false;
  auto skipped = f.encoder.encode(f.frame, false, picture_time(1));
  ASSERT_TRUE(skipped.ok());
  EXPECT_FALSE(skipped->has_value());
  CapturedFrame bad = f.frame;
  bad.pixels.pop_back();
  EXPECT_FALSE(f.encoder.encode(bad, false, picture_time(2)).ok());
}
