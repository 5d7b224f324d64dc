/*
 * Turns captured BGRA pictures into H.264 access units with OpenH264. create only makes the
 * library's encoder; the first encode call configures it through initialise, so a size or bitrate
 * out of range shows up there. Each encode applies a waiting rate change, converts the picture to
 * I420 in a buffer reused from call to call, stamps it with a rising time and joins the resulting
 * NAL units. set_rate merely notes the wanted rate, which apply_rate passes on during a later
 * encode. The methods take no lock, so calls on one encoder must not overlap.
 */
#include "host/encode.hpp"

#include <wels/codec_api.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "base/log.hpp"
#include "host/encode_convert.hpp"
#include "host/saturate.hpp"

namespace tolvexan::host {
namespace {

constexpr const char* kEncodeLog = "tolvexan_host::encode";
// OpenH264 takes bitrates and periods as signed int; this is the largest unsigned value that
// survives the cast.
constexpr std::uint32_t kMaxInt = std::numeric_limits<std::int32_t>::max();

// Deleter of the Instance made in create: the encoder is uninitialised before it is destroyed.
void destroy_instance(ISVCEncoder* encoder) {
  if (encoder != nullptr) {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
}

Error openh264_error(const char* what, long code) {
  return Error(fmt::format("OpenH264 {} failed: {}", what, code));
}

}  // namespace

// Thirty seconds' worth of frames: 30 fps gives 900, 7.5 fps gives 225.
std::uint32_t intra_period_frames(float frame_rate) { return saturating_u32(30.0f * frame_rate); }

// hardware_concurrency may report 0 when it can't tell, which the lower bound turns into one
// thread.
std::uint32_t encoder_threads(unsigned processors) {
  return std::clamp<std::uint32_t>(processors, 1, kMaxEncoderThreads);
}

// Two slices per thread, but no more than there are macroblock rows of 16 pixels, rounded up. With
// 4 threads a height of 1080 has 68 rows and gets 8 slices, while a height of 40 has 3 rows and
// gets 3. The outer max keeps the count at one for a height of 0.
std::uint32_t encoder_slices(std::uint32_t height, unsigned processors) {
  const std::uint32_t threads = encoder_threads(processors);
  if (threads == 1) return 1;
  const std::uint32_t macroblock_rows = (height + 15) / 16;
  return std::max<std::uint32_t>(1, std::min(2 * threads, macroblock_rows));
}

Result<OpenH264Encoder> OpenH264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                float frame_rate, std::uint32_t bitrate) {
  ISVCEncoder* raw = nullptr;
  const int rc = WelsCreateSVCEncoder(&raw);
  if (rc != 0 || raw == nullptr) return openh264_error("encoder creation", rc);
  return OpenH264Encoder(Instance(raw, destroy_instance), width, height, frame_rate, bitrate);
}

// I420 needs one and a half bytes a pixel, a full luma plane and two chroma planes of a quarter
// each: 1920x1080 takes 3,110,400 bytes. The product is formed in size_t, so it isn't cut to 32
// bits on a 64-bit build.
OpenH264Encoder::OpenH264Encoder(Instance instance, std::uint32_t width, std::uint32_t height,
                                 float frame_rate, std::uint32_t bitrate)
    : picture_(std::size_t{width} * height * 3 / 2, 0),
      encoder_(std::move(instance)),
      width_(width),
      height_(height),
      frame_rate_(frame_rate),
      bitrate_(bitrate) {}

OpenH264Encoder::OpenH264Encoder(OpenH264Encoder&&) noexcept = default;
OpenH264Encoder& OpenH264Encoder::operator=(OpenH264Encoder&&) noexcept = default;
OpenH264Encoder::~OpenH264Encoder() = default;

// The comparison is with the rate in force, not with one still waiting. There is room for a single
// waiting pair; changes aren't queued up.
void OpenH264Encoder::set_rate(std::uint32_t bitrate, float frame_rate) {
  if (bitrate == bitrate_ && frame_rate == frame_rate_) return;
  pending_ = true;
  pending_bitrate_ = bitrate;
  pending_frame_rate_ = frame_rate;
}

Result<void> OpenH264Encoder::initialise() {
  // The limit holds in either orientation: 2160x3840 passes as portrait, while 3000x3000 fails
  // both tests.
  const bool landscape_ok = width_ <= 3840 && height_ <= 2160;
  const bool portrait_ok = width_ <= 2160 && height_ <= 3840;
  if (!landscape_ok && !portrait_ok) {
    return Error(fmt::format("an encoder of {}x{} is larger than 3840x2160", width_, height_));
  }
  if (bitrate_ > kMaxInt) {
    return Error(fmt::format("bitrate {} is out of range", bitrate_));
  }
  SEncParamExt p{};
  if (const int rc = encoder_->GetDefaultParams(&p); rc != 0) {
    return openh264_error("GetDefaultParams", rc);
  }
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(width_);
  p.iPicHeight = static_cast<int>(height_);
  p.iTargetBitrate = static_cast<int>(bitrate_);
  // Rate control in this mode goes by the pictures' timestamps, so the uiTimeStamp given in encode
  // has to follow real time.
  p.iRCMode = RC_TIMESTAMP_MODE;
  p.fMaxFrameRate = frame_rate_;
  // With a single layer, the layer's size, frame rate and bitrate below repeat those of the whole
  // stream.
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(width_);
  layer.iVideoHeight = static_cast<int>(height_);
  layer.fFrameRate = frame_rate_;
  layer.iSpatialBitrate = static_cast<int>(bitrate_);
  layer.iMaxSpatialBitrate = static_cast<int>(bitrate_);
  layer.uiProfileIdc = PRO_BASELINE;
  // OpenH264's threads share out the slices of a picture and nothing else:
  // a picture of one slice is encoded on one thread whatever it is given.
  const unsigned processors = std::thread::hardware_concurrency();
  const std::uint32_t slices = encoder_slices(height_, processors);
  layer.sSliceArgument.uiSliceMode = slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = slices;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.uiIntraPeriod = intra_period_frames(frame_rate_);
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // Lets the encoder drop a picture to hold the bitrate; encode then has no unit to return.
  p.bEnableFrameSkip = true;
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = static_cast<int>(encoder_threads(processors));
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = true;
  // Quiet before the initialisation too, which otherwise reports the
  // parameters it adjusts on standard error.
  int trace = 0;
  encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  if (const int rc = encoder_->InitializeExt(&p); rc != 0) return openh264_error("InitializeExt", rc);
  // The same option once more after the initialisation; here a refusal makes the whole
  // configuration fail.
  if (const int rc = encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0) {
    return openh264_error("SetOption(trace level)", rc);
  }
  int format = videoFormatI420;
  if (const int rc = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
    return openh264_error("SetOption(data format)", rc);
  }
  // Set last, so that after a failure in any step above the next encode starts the configuration
  // over.
  initialised_ = true;
  return {};
}

Result<void> OpenH264Encoder::apply_rate(std::uint32_t bitrate, float frame_rate) {
  if (bitrate > kMaxInt) return Error(fmt::format("bitrate {} is out of range", bitrate));
  // The maximum leaves a quarter of headroom: a target of 4,000,000 may peak at 5,000,000. From
  // about 1.72 billion the cap at kMaxInt cuts into that headroom.
  const std::uint32_t max = std::min<std::uint64_t>(std::uint64_t{bitrate} + bitrate / 4, kMaxInt);
  auto set_bitrate = [&](ENCODER_OPTION option, LAYER_NUM layer, std::uint32_t value) -> Result<void> {
    SBitrateInfo info{layer, static_cast<int>(value)};
    if (const int rc = encoder_->SetOption(option, &info); rc != 0) {
      return Error(fmt::format("OpenH264 SetOption({}, layer {}) failed: {}", static_cast<int>(option),
                               static_cast<int>(layer), rc));
    }
    return {};
  };
  // The order keeps the target from standing above the maximum between two calls: going down, the
  // target drops first; going up, the maximum rises first. From 4,000,000 to 8,000,000, setting
  // the target first would put it above the old maximum.
  if (bitrate < bitrate_) {
    TVX_CHECK(set_bitrate(ENCODER_OPTION_BITRATE, SPATIAL_LAYER_ALL, bitrate));
    TVX_CHECK(set_bitrate(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_0, max));
    TVX_CHECK(set_bitrate(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_ALL, max));
  } else {
    TVX_CHECK(set_bitrate(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_0, max));
    TVX_CHECK(set_bitrate(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_ALL, max));
    TVX_CHECK(set_bitrate(ENCODER_OPTION_BITRATE, SPATIAL_LAYER_ALL, bitrate));
  }
  float rate = frame_rate;
  if (const int rc = encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &rate); rc != 0) {
    return Error(fmt::format("OpenH264 SetOption({}) failed: {}",
                             static_cast<int>(ENCODER_OPTION_FRAME_RATE), rc));
  }
  // The intra period counts frames: keep it at 30 seconds' worth of the new
  // rate, or a lower rate would stretch the time between keyframes.
  if (frame_rate != frame_rate_) {
    // The option is read through an int pointer, hence the cap before the cast.
    int period = static_cast<int>(std::min(intra_period_frames(frame_rate), kMaxInt));
    if (const int rc = encoder_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &period); rc != 0) {
      return Error(fmt::format("OpenH264 SetOption({}) failed: {}",
                               static_cast<int>(ENCODER_OPTION_IDR_INTERVAL), rc));
    }
  }
  // Recorded only once the options have been accepted, so after a failure set_rate still compares
  // with the old pair and the same request can be made again.
  bitrate_ = bitrate;
  frame_rate_ = frame_rate;
  return {};
}

Result<std::optional<AccessUnit>> OpenH264Encoder::encode(const CapturedFrame& frame, bool keyframe,
                                                          std::chrono::steady_clock::time_point at) {
  // Has to come before the conversion, which reads the pixels by the encoder's size and not by the
  // frame's.
  TVX_CHECK(check_frame_for_encoder(frame, width_, height_));
  // A change asked for before the first picture waits until one has been encoded: initialise still
  // uses the rate given to create, and the next call applies the new one.
  if (encoded_once_ && pending_) {
    pending_ = false;
    // A refused rate is only logged and no longer waits; the picture is encoded all the same.
    if (auto applied = apply_rate(pending_bitrate_, pending_frame_rate_); !applied) {
      TVX_WARN(kEncodeLog, "encoder rate: {}", applied.error().to_string());
    }
  }
  convert_bgra_to_i420(frame.pixels.data(), width_, height_, picture_.data());
  if (keyframe) encoder_->ForceIntraFrame(true);
  if (!initialised_) TVX_CHECK(initialise());

  // The three planes lie back to back in picture_. For 1920x1080 luma is 2,073,600 bytes, so U
  // starts there and V at 2,592,000, each with a stride of 960.
  const std::size_t luma = std::size_t{width_} * height_;
  SSourcePicture source{};
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = static_cast<int>(width_);
  source.iPicHeight = static_cast<int>(height_);
  source.iStride[0] = static_cast<int>(width_);
  source.iStride[1] = static_cast<int>(width_ / 2);
  source.iStride[2] = static_cast<int>(width_ / 2);
  source.pData[0] = picture_.data();
  source.pData[1] = picture_.data() + luma;
  source.pData[2] = picture_.data() + luma + luma / 4;
  // Milliseconds since the first picture, rising by at least one a picture.
  if (!first_at_) first_at_ = at;
  // A time before the first picture's counts as 0 rather than going negative.
  const long long since_first =
      at > *first_at_ ? std::chrono::duration_cast<std::chrono::milliseconds>(at - *first_at_).count() : 0;
  // If the last stamp was 40 and this picture also falls at 40 ms, it gets 41; one at 73 ms keeps
  // 73.
  last_timestamp_ms_ = std::max(since_first, last_timestamp_ms_ + 1);
  source.uiTimeStamp = last_timestamp_ms_;
  SFrameBSInfo info{};
  if (const int rc = encoder_->EncodeFrame(&source, &info); rc != 0) {
    return openh264_error("EncodeFrame", rc);
  }
  encoded_once_ = true;

  AccessUnit unit;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t bytes = 0;
    // A layer's NAL units follow one another in pBsBuf, so the sum of their lengths is the size of
    // the whole run to copy.
    for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    unit.insert(unit.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  // No output is not an error: the caller gets an empty optional for a picture the encoder
  // skipped.
  if (unit.empty()) return std::optional<AccessUnit>{};
  return std::optional<AccessUnit>{std::move(unit)};
}

}  // namespace tolvexan::host
