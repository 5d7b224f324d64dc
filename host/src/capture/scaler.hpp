// Picture scaling for the width cap of the sources and the quality rungs.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "host/capture/frame.hpp"

namespace tolvexan::host {

// The widest frame a source publishes; wider captures are scaled down.
inline constexpr std::uint32_t kMaxFrameWidth = 1920;

// Ways to run the scaler; every one produces the same bytes.
enum class ScaleKernel { scalar, sse2, avx2, avx512 };

// The kernels this processor can run, scalar first.
std::vector<ScaleKernel> available_scale_kernels();
const char* scale_kernel_name(ScaleKernel kernel);

// Resizer of whole BGRA pictures by convolution with the triangle (bilinear)
// filter: support 1 pixel, widened by the reduction factor when shrinking, so
// that every source pixel counts. The fourth byte is alpha: colour is
// multiplied by it before filtering and divided by the filtered alpha after.
// Keeps its working buffers and filter weights from call to call.
class FrameScaler {
 public:
  // With the fastest kernel this processor runs.
  FrameScaler();
  // With a chosen kernel (for tests and benchmarks), one of
  // available_scale_kernels(); one this processor lacks gives way to the
  // fastest it has.
  explicit FrameScaler(ScaleKernel kernel);

  // Resizes `source` (w x h, tight rows) into `dest` (dw x dh, tight rows).
  Result<void> resize(const std::uint8_t* source, std::uint32_t w, std::uint32_t h,
                      std::uint8_t* dest, std::uint32_t dw, std::uint32_t dh);

  // The weights of one axis: for each output pixel the first source pixel
  // it reads and its fixed-point weights (summing to 1 << kWeightBits).
  struct Axis {
    std::uint32_t from = 0, to = 0;  // source and output lengths
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> offset;  // into weights, one more than outputs
    std::vector<std::int32_t> weights;
  };
  static constexpr int kWeightBits = 14;
  static void triangle_weights(Axis& axis, std::uint32_t from, std::uint32_t to);

  // The same weights laid out for the vector pass: every output pixel reads
  // the same even number of taps (2 x pairs) from `start`, the taps beyond
  // its filter weighing nothing, each pair of 16-bit weights repeated for
  // the four channels. No pairs when the source is narrower than the window.
  struct PairedTaps {
    std::uint32_t from = 0, to = 0;
    bool built = false;
    std::uint32_t pairs = 0;
    std::vector<std::uint32_t> start;
    std::vector<std::int32_t> weights;  // to x pairs x 4
  };
  static void pair_taps(PairedTaps& out, const Axis& axis);

  // The same for the wide vector pass: a multiple of four taps from
  // `start`, one 32-bit pair of 16-bit weights for each two taps. No quads
  // when the source is narrower than the window.
  struct QuadTaps {
    std::uint32_t from = 0, to = 0;
    bool built = false;
    std::uint32_t quads = 0;
    // The windows together read every pixel of the row.
    bool covers = false;
    std::vector<std::uint32_t> start;
    std::vector<std::int32_t> weights;  // to x quads x 2
  };
  static void quad_taps(QuadTaps& out, const Axis& axis);

  // The same for the 512-bit pass, which filters four output pixels at once
  // from one 16-pixel window of the row: for each group of four (the
  // outputs padded to a multiple of eight, the padding weighing nothing)
  // the window's first pixel, the byte of the window that each 16-bit lane
  // of the first tap pair takes (the later pairs' are 8 on), and for each
  // pair the weights of the four pixels' channels. No pairs when the source
  // is narrower than 16 pixels or some group's taps do not fit in its window.
  struct GroupTaps {
    // 64 bytes on a cache line of their own, so that one load reads them.
    struct alignas(64) Line {
      std::uint8_t bytes[64];
    };
    std::uint32_t from = 0, to = 0;
    bool built = false;
    std::uint32_t pairs = 0;
    std::uint32_t groups = 0;
    // The windows together read every pixel of the row.
    bool covers = false;
    std::vector<std::uint32_t> base;
    std::vector<Line> index;    // one for each group
    std::vector<Line> weights;  // groups x pairs, 16 32-bit weights each
  };
  static void group_taps(GroupTaps& out, const PairedTaps& paired);

 private:
  // Both passes; with `opaque_only`, false as soon as a row it reads holds
  // a pixel that is not opaque.
  bool filter(const std::uint8_t* input, std::uint32_t w, std::uint32_t h, std::uint8_t* dest, std::uint32_t dw,
              std::uint32_t dh, bool opaque_only);
  bool wide() const {
    return (kernel_ == ScaleKernel::avx2 || kernel_ == ScaleKernel::avx512) && quads_.quads > 0;
  }
  // With `opaque_only`, false when a row holds a pixel that is not opaque.
  bool filter_rows(const std::uint8_t* input, std::uint32_t w, std::uint32_t y, std::uint32_t count,
                   std::size_t stride, bool opaque_only);

  ScaleKernel kernel_;
  std::vector<std::uint8_t> premultiplied_;
  // The rows of the horizontal pass that the vertical pass still reads, each
  // source row y in slot y % ring_rows_, plus one spare row.
  std::vector<std::uint8_t> ring_;
  std::uint32_t ring_rows_ = 0;
  std::vector<const std::uint8_t*> taps_;  // the rows of one output row
  // The same for the wide kernel, whose rows hold 16-bit values.
  // Its rows start on cache lines (wide_rows_), so that the vector loads
  // and stores of a row do not straddle two.
  std::vector<std::uint16_t> wide_ring_;
  std::uint16_t* wide_rows_ = nullptr;
  std::vector<const std::uint16_t*> wide_taps_;
  std::vector<std::int32_t> sums_;          // one output row of the vertical pass
  Axis horizontal_;
  Axis vertical_;
  PairedTaps paired_;
  QuadTaps quads_;
  GroupTaps groups_;
};

// Nothing when the frame already has that size; otherwise a new frame of that
// size with the same sequence, or an error when the frame's buffer is not a
// picture of its stated size or the resize failed.
Result<std::optional<CapturedFrame>> scale_frame(FrameScaler& scaler, const CapturedFrame& frame,
                                                 std::uint32_t width, std::uint32_t height);

// The size a source publishes a capture of this size at: widths above 1920
// become 1920, the height following in proportion, rounded down to even.
std::pair<std::uint32_t, std::uint32_t> capped_frame_size(std::uint32_t width, std::uint32_t height);

}  // namespace tolvexan::host
