/*
 * Decodes H.264 access units with OpenH264 and publishes the pictures to a slot.
 * run_decoder_thread opens a decoder, takes units from a channel and passes them in order to
 * decode, which yields a frame, no frame yet, or an error. Before decoding, split_nal_units and
 * parse_sps_colour look for a sequence parameter set (SPS), whose colour flags are kept for the
 * frames that follow. After an error, units are skipped until a keyframe arrives.
 */
#include "viewer/decode.hpp"

#include <wels/codec_api.h>

#include <chrono>
#include <cstring>

#include "base/log.hpp"

namespace tolvexan::viewer {

namespace {

constexpr std::string_view log_target = "tolvexan_viewer::session";
constexpr std::string_view frames_log_target = "tolvexan_viewer::frames";

std::int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  void seek(std::size_t bit) { pos_ = bit; }

  // Reads the highest bit of each byte first. A read past the end fails without moving the
  // position; a width of zero fails as well, which read_ue has to allow for.
  std::optional<std::uint32_t> read_bits(unsigned n) {
    if (n == 0 || n > 32 || pos_ + n > bytes_.size() * 8) return std::nullopt;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++pos_) v = v << 1 | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    return v;
  }
  bool skip(unsigned n) { return read_bits(n).has_value(); }

  // Reads an unsigned Exp-Golomb number: n zeros, a one, then n more bits, giving 2^n - 1 plus
  // those bits. For 00101, n is 2 and the last bits are 01, so the result is 3 + 1 = 4. With n
  // held to 31 the result fits 32 bits.
  std::optional<std::uint32_t> read_ue() {
    unsigned zeros = 0;
    for (;;) {
      auto bit = read_bits(1);
      if (!bit) return std::nullopt;
      if (*bit) break;
      if (++zeros > 31) return std::nullopt;
    }
    if (zeros == 0) return 0u;
    auto v = read_bits(zeros);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *v);
  }
  bool skip_ue() { return read_ue().has_value(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Declares a value or leaves the function with nullopt when the read fails. It expands to several
// statements, so it cannot be the unbraced body of an if, and its temporary is named by line,
// which allows one use per line.
#define SPS_TRY(decl, expr) \
  auto TVX_CONCAT(sps_, __LINE__) = (expr); \
  if (!TVX_CONCAT(sps_, __LINE__)) return std::nullopt; \
  decl = *TVX_CONCAT(sps_, __LINE__)
#define SPS_SKIP(expr) \
  if (!(expr)) return std::nullopt

}  // namespace

// Returns views into the caller's bytes, valid only as long as those are. Bytes before the first
// start code are ignored, and input without one gives no units.
std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> b) {
  std::vector<std::size_t> starts;   // first byte after each start code
  std::vector<std::size_t> code_at;  // where each start code begins
  for (std::size_t i = 0; i + 3 <= b.size();) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // A zero just before 00 00 01 is counted as part of a four-byte start code, unless it lies
      // before the current unit's first byte. In 00 00 00 01 67 00 00 01 68 the codes begin at 0
      // and 5, so the units are 67 and 68.
      code_at.push_back(i > 0 && b[i - 1] == 0 && (code_at.empty() || i - 1 >= starts.back()) ? i - 1 : i);
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  std::vector<std::span<const std::uint8_t>> units;
  for (std::size_t n = 0; n < starts.size(); ++n) {
    std::size_t end = n + 1 < starts.size() ? code_at[n + 1] : b.size();
    // Keeps the length below from wrapping. Start codes with nothing between them give an empty
    // unit, which callers have to check for.
    if (end < starts[n]) end = starts[n];
    units.push_back(b.subspan(starts[n], end - starts[n]));
  }
  return units;
}

// Walks the SPS field by field, because the variable-length fields leave no other way to find the
// colour data. nullopt means it could not be read; default flags mean it was read and says nothing
// about colour.
std::optional<ColourFlags> parse_sps_colour(std::span<const std::uint8_t> nal) {
  if (nal.size() < 2 || (nal[0] & 0x1F) != 7) return std::nullopt;
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(nal.size());
  unsigned zeros = 0;
  for (std::size_t i = 1; i < nal.size(); ++i) {
    std::uint8_t c = nal[i];
    // Removes the escape byte that keeps start codes out of the data: 00 00 03 01 becomes 00 00
    // 01. Left in, it would shift every field after it.
    if (c == 3 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  if (rbsp.size() <= 3) return std::nullopt;
  BitReader r(rbsp);
  std::uint32_t profile = rbsp[0];
  // Passes the profile, constraint and level bytes; the size check above ensures that something
  // follows them.
  r.seek(24);
  SPS_SKIP(r.skip_ue());
  // These profiles carry extra chroma and bit-depth fields, and treating them like the others
  // would misalign all later reads.
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135: {
      SPS_TRY(auto chroma, r.read_ue());
      if (chroma == 3) SPS_SKIP(r.skip(1));
      SPS_SKIP(r.skip_ue());
      SPS_SKIP(r.skip_ue());
      SPS_SKIP(r.skip(1));
      SPS_TRY(auto scaling, r.read_bits(1));
      // Scaling lists are not parsed, so the position of the later fields is unknown and the
      // search ends here.
      if (scaling) return std::nullopt;
      break;
    }
    default:
      break;
  }
  SPS_SKIP(r.skip_ue());
  SPS_TRY(auto poc_type, r.read_ue());
  if (poc_type == 0) {
    SPS_SKIP(r.skip_ue());
  } else if (poc_type == 1) {
    SPS_SKIP(r.skip(1));
    SPS_SKIP(r.skip_ue());
    SPS_SKIP(r.skip_ue());
    SPS_TRY(auto cycle, r.read_ue());
    // A huge count still ends early, since each step uses at least one bit and fails when the data
    // runs out.
    for (std::uint32_t i = 0; i < cycle; ++i) SPS_SKIP(r.skip_ue());
  }
  SPS_SKIP(r.skip_ue());
  SPS_SKIP(r.skip(1));
  SPS_SKIP(r.skip_ue());
  SPS_SKIP(r.skip_ue());
  SPS_TRY(auto frame_mbs_only, r.read_bits(1));
  if (!frame_mbs_only) SPS_SKIP(r.skip(1));
  SPS_SKIP(r.skip(1));
  SPS_TRY(auto cropping, r.read_bits(1));
  if (cropping) {
    for (int i = 0; i < 4; ++i) SPS_SKIP(r.skip_ue());
  }
  SPS_TRY(auto vui, r.read_bits(1));
  if (!vui) return ColourFlags{};
  SPS_TRY(auto aspect, r.read_bits(1));
  if (aspect) {
    SPS_TRY(auto idc, r.read_bits(8));
    // The value 255 announces an explicit aspect ratio, two 16-bit numbers.
    if (idc == 255) SPS_SKIP(r.skip(32));
  }
  SPS_TRY(auto overscan, r.read_bits(1));
  if (overscan) SPS_SKIP(r.skip(1));
  SPS_TRY(auto signal_type, r.read_bits(1));
  if (!signal_type) return ColourFlags{};
  SPS_SKIP(r.skip(3));
  SPS_TRY(auto full, r.read_bits(1));
  SPS_TRY(auto described, r.read_bits(1));
  // The range flag can be present without a colour description, so it is kept on its own.
  if (!described) return ColourFlags{false, full != 0};
  // Colour primaries and transfer function are passed over; the matrix alone decides, with 1
  // standing for BT.709.
  SPS_SKIP(r.skip(16));
  SPS_TRY(auto matrix, r.read_bits(8));
  return ColourFlags{matrix == 1, full != 0};
}

namespace {

// Takes ownership of a decoder that is already initialised, and shuts it down before destroying
// it. Copying is disabled because two owners would destroy it twice.
class OpenH264Decoder final : public H264Decoder {
 public:
  explicit OpenH264Decoder(ISVCDecoder* d) : decoder_(d) {}
  ~OpenH264Decoder() override {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }
  OpenH264Decoder(const OpenH264Decoder&) = delete;
  OpenH264Decoder& operator=(const OpenH264Decoder&) = delete;

  std::string_view name() const override { return "OpenH264"; }

  Result<std::shared_ptr<const DecodedFrame>> decode(std::span<const std::uint8_t> unit) override {
    for (auto nal : split_nal_units(unit)) {
      if (!nal.empty() && (nal[0] & 0x1F) == 7) {
        // An SPS that cannot be read leaves the flags of the previous one in force.
        if (auto c = parse_sps_colour(nal)) colour_ = *c;
      }
    }
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    DECODING_STATE state =
        decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
    if (state != dsErrorFree) return Error(describe(state), "decode");
    // No picture came out, but the decoder may still hold a finished one. Asking for it now avoids
    // showing it only with the next unit. The info is cleared again because the flush fills it
    // afresh.
    if (info.iBufferStatus != 1) {
      int remaining = 0;
      decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
      if (remaining > 0) {
        std::memset(&info, 0, sizeof(info));
        state = decoder_->FlushFrame(planes, &info);
        if (state != dsErrorFree) return Error(describe(state), "decode");
      }
    }
    if (info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2]) {
      // A null frame is a success without a picture, for example after a unit that holds only
      // parameter sets.
      return std::shared_ptr<const DecodedFrame>{};
    }
    const auto w = static_cast<std::uint32_t>(info.UsrData.sSystemBuffer.iWidth);
    const auto h = static_cast<std::uint32_t>(info.UsrData.sSystemBuffer.iHeight);
    const auto ys = static_cast<std::size_t>(info.UsrData.sSystemBuffer.iStride[0]);
    const auto cs = static_cast<std::size_t>(info.UsrData.sSystemBuffer.iStride[1]);
    auto frame = std::make_shared<DecodedFrame>();
    frame->width = w;
    frame->height = h;
    frame->bt709 = colour_.bt709;
    frame->full_range = colour_.full_range;
    frame->y.resize(std::size_t{w} * h);
    // Rows in the decoder's buffer are a stride apart, which can exceed the width, so they are
    // copied one by one into a tightly packed plane. The copy is needed because the frame outlives
    // the decoder's buffers.
    for (std::uint32_t row = 0; row < h; ++row) std::memcpy(frame->y.data() + std::size_t{row} * w, planes[0] + row * ys, w);
    // Chroma has half the size, rounded up so that odd edges keep their colour: a 5x3 picture has
    // 3x2 chroma samples, 12 bytes once Cb and Cr are interleaved.
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    frame->uv.assign(2 * cw * ch, 0);
    for (std::size_t j = 0; j < ch; ++j) {
      const std::uint8_t* cb = planes[1] + j * cs;
      const std::uint8_t* cr = planes[2] + j * cs;
      std::uint8_t* out = frame->uv.data() + j * 2 * cw;
      for (std::size_t k = 0; k < cw; ++k) {
        out[2 * k] = cb[k];
        out[2 * k + 1] = cr[k];
      }
    }
    return std::shared_ptr<const DecodedFrame>(std::move(frame));
  }

 private:
  // The state is a set of bits, so several causes may be joined with commas; a state with none of
  // the known bits is given as its number.
  static std::string describe(DECODING_STATE s) {
    std::string text;
    auto add = [&](int bit, const char* what) {
      if (s & bit) text += (text.empty() ? "" : ", ") + std::string(what);
    };
    add(dsFramePending, "frame pending");
    add(dsRefLost, "reference lost");
    add(dsBitstreamError, "bitstream error");
    add(dsDepLayerLost, "dependency layer lost");
    add(dsNoParamSets, "no parameter sets");
    add(dsDataErrorConcealed, "data error concealed");
    add(dsRefListNullPtrs, "reference list broken");
    add(dsInvalidArgument, "invalid argument");
    add(dsInitialOptExpected, "decoder not initialised");
    add(dsOutOfMemory, "out of memory");
    add(dsDstBufNeedExpan, "destination buffer too small");
    if (text.empty()) text = "decoder state " + std::to_string(static_cast<int>(s));
    return text;
  }

  ISVCDecoder* decoder_;
  ColourFlags colour_;
};

}  // namespace

Result<std::unique_ptr<H264Decoder>> open_openh264_decoder() {
  ISVCDecoder* d = nullptr;
  if (WelsCreateDecoder(&d) != 0 || !d) return Error("OpenH264 could not create a decoder");
  SDecodingParam param;
  std::memset(&param, 0, sizeof(param));
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
  if (d->Initialize(&param) != 0) {
    // No wrapper owns the decoder yet, so it has to be destroyed here.
    WelsDestroyDecoder(d);
    return Error("OpenH264 could not initialise its decoder");
  }
  return std::unique_ptr<H264Decoder>(std::make_unique<OpenH264Decoder>(d));
}

// Runs until the channel has no more units to give. If no decoder can be opened, it logs that and
// returns without calling a notice.
void run_decoder_thread(base::Receiver<AssembledUnit> frames, DecoderNotices notices,
                        std::shared_ptr<DecodedFrameSlot> slot,
                        std::function<Result<std::unique_ptr<H264Decoder>>()> open) {
  auto opened = open();
  if (!opened.ok()) {
    TVX_ERROR(log_target, "no H.264 decoder: {}", opened.error().to_string());
    return;
  }
  auto decoder = std::move(opened).value();
  TVX_INFO(log_target, "decoder ready decoder={}", decoder->name());
  if (notices.ready) notices.ready(decoder->name());
  bool skip_to_keyframe = false;
  for (;;) {
    auto first = frames.recv_blocking();
    if (!first) break;
    // Takes whatever else is queued along with the first unit. All of it is still decoded in
    // order, since later pictures build on earlier ones, and the units' holds are released
    // together when the batch ends.
    std::vector<AssembledUnit> batch;
    batch.push_back(std::move(*first));
    while (auto more = frames.try_recv()) batch.push_back(std::move(*more));
    for (auto& unit : batch) {
      // Pictures after a failed one may refer to it, so they are passed over without asking for a
      // keyframe again.
      if (skip_to_keyframe && !unit.keyframe) continue;
      const std::int64_t decode_from = monotonic_us();
      auto r = decoder->decode(unit.data);
      if (!r.ok()) {
        TVX_DEBUG(log_target, "decoding: {}", r.error().to_string());
        if (notices.keyframe_wanted) notices.keyframe_wanted();
        skip_to_keyframe = true;
        continue;
      }
      // Without a picture there is nothing to publish, and any skipping stays in force until a
      // frame does come out.
      if (*r) {
        // Stage timestamps of the glass-to-glass measurement, on the
        // monotonic clock that every process of this computer shares.
        const std::int64_t decoded_at = monotonic_us();
        TVX_TRACE(frames_log_target, "frame {} decoded at {} us decode_us={} bytes={}", slot->serial() + 1,
                  decoded_at, decoded_at - decode_from, unit.data.size());
        slot->publish(std::move(*r));
        skip_to_keyframe = false;
      }
    }
  }
}

}  // namespace tolvexan::viewer
