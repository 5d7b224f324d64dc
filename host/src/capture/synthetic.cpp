/*
 * Draws numbered test pictures at a steady rate and publishes them to a frame slot as a real
 * capture source would. start launches a thread that draws each frame from its size and number
 * alone, adds noise blocks when asked, publishes it and sleeps until the next is due. The
 * destructor raises the stop flag shared with that thread and joins it. The picture size and the
 * noise can be chosen through environment variables.
 */
#include "host/capture/synthetic.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/log.hpp"

namespace tolvexan::host {
namespace {

struct Bgr {
  std::uint8_t b, g, r;
};

constexpr Bgr kBars[7] = {{192, 192, 192}, {0, 192, 192}, {192, 192, 0}, {0, 192, 0},
                          {192, 0, 192},   {0, 0, 192},   {192, 0, 0}};

inline void put(std::uint8_t* p, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  p[0] = b;
  p[1] = g;
  p[2] = r;
  p[3] = 255;
}

}  // namespace

// Rounds to the nearest nanosecond by adding half the divisor first: 30 fps gives 33,333,333 and
// 60 fps gives 16,666,667. A rate of 0 counts as 1, which avoids a division by zero.
std::chrono::nanoseconds synthetic_frame_interval(std::uint32_t fps) {
  const std::uint64_t per_second = fps == 0 ? 1 : fps;
  return std::chrono::nanoseconds((1'000'000'000ull + per_second / 2) / per_second);
}

bool busy_test_pattern_from_env() {
  const char* value = std::getenv("TOLVEXAN_TEST_PATTERN");
  return value != nullptr && std::string_view(value) == "busy";
}

std::optional<PatternSize> parse_test_pattern_size(std::string_view text) {
  const auto side = [](std::string_view digits) -> std::optional<std::uint32_t> {
    // Four digits at most keep v below 10,000, so the sum can't overflow; "00016" is refused for
    // its length.
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v < 16 || v > 8192) return std::nullopt;
    return v;
  };
  // Split at the first x, so a second one lands in the height and fails there as a non-digit.
  // "640x480" passes, while "640x" and "640X480" give nothing.
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = side(text.substr(0, x));
  auto h = side(text.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return PatternSize{*w, *h};
}

PatternSize test_pattern_size_from_env() {
  const char* value = std::getenv("TOLVEXAN_TEST_PATTERN_SIZE");
  // Unset is the ordinary case and stays silent; only a value that doesn't parse is warned about.
  if (value == nullptr) return {};
  if (auto size = parse_test_pattern_size(value)) return *size;
  TVX_WARN("tolvexan_host::capture", "TOLVEXAN_TEST_PATTERN_SIZE is not a size like 1920x1080; using 1280x720");
  return {};
}

std::vector<std::uint8_t> draw_test_pattern(std::uint32_t width, std::uint32_t height,
                                            std::uint64_t frame) {
  const std::size_t stride = std::size_t{width} * 4;
  std::vector<std::uint8_t> pixels(stride * height, 0);
  // Returns before the remainder by width below could divide by zero.
  if (width == 0 || height == 0) return pixels;

  // The binary strip: one row drawn, then copied.
  const std::uint32_t strip_rows = height < 16 ? height : 16;
  for (std::uint32_t x = 0; x < width; ++x) {
    // Shows the low 32 bits of the frame number, highest at the left. At 640 wide a cell is 20
    // pixels, so frame 5 lights cells 29 and 31: pixels 580 to 599 and 620 to 639.
    const std::uint64_t cell = 32ull * x / width;
    const bool one = ((frame >> (31 - cell)) & 1) != 0;
    const std::uint8_t v = one ? 255 : 16;
    put(&pixels[std::size_t{x} * 4], v, v, v);
  }
  for (std::uint32_t y = 1; y < strip_rows; ++y) {
    std::memcpy(&pixels[stride * y], pixels.data(), stride);
  }

  // The bars and the stripe: every row below the strip is the same.
  if (height > 16) {
    // The stripe moves 8 pixels a frame and wraps round: at 1280 wide, frame 161 puts it at 1288 -
    // 1280 = 8.
    const std::int64_t offset = static_cast<std::int64_t>((8 * frame) % width);
    std::uint8_t* row = &pixels[stride * 16];
    for (std::uint32_t x = 0; x < width; ++x) {
      // Signed, as x may lie left of the stripe's centre. The stripe covers 11 pixels, from offset
      // - 5 to offset + 5, and is cut at the edges: offset 0 leaves pixels 0 to 5.
      const std::int64_t d = std::int64_t{x} - offset;
      if (d > -6 && d < 6) {
        put(row + std::size_t{x} * 4, 255, 255, 255);
      } else {
        // x is below width, so the index is at most 6.
        const Bgr c = kBars[7ull * x / width];
        put(row + std::size_t{x} * 4, c.b, c.g, c.r);
      }
    }
    for (std::uint32_t y = 17; y < height; ++y) std::memcpy(&pixels[stride * y], row, stride);
  }
  return pixels;
}

// Fills the middle of the picture with 16-pixel blocks of one colour each. At 1280 x 720 that is x
// 320 to 959 and y 176 to 539, where the last row of blocks is cut to 12 lines.
void draw_busy_noise(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                     std::uint64_t frame) {
  const std::uint32_t x0 = 16 * (width / 64), x1 = static_cast<std::uint32_t>(3ull * width / 4);
  const std::uint32_t y0 = 16 * (height / 64), y1 = static_cast<std::uint32_t>(3ull * height / 4);
  if (x1 <= x0 || y1 <= y0) return;
  // Seeded by the frame number alone, so a frame looks the same in every run. The lowest bit is
  // forced on because the xorshift steps below would keep a zero state at zero.
  std::uint64_t state = (frame * 0x9E3779B97F4A7C15ull) | 1;
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t by = y0; by < y1; by += 16) {
    const std::uint32_t ey = by + 16 < y1 ? by + 16 : y1;
    for (std::uint32_t bx = x0; bx < x1; bx += 16) {
      const std::uint32_t ex = bx + 16 < x1 ? bx + 16 : x1;
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      const auto b = static_cast<std::uint8_t>(state);
      const auto g = static_cast<std::uint8_t>(state >> 8);
      const auto r = static_cast<std::uint8_t>(state >> 16);
      for (std::uint32_t y = by; y < ey; ++y) {
        std::uint8_t* p = pixels + stride * y + std::size_t{bx} * 4;
        for (std::uint32_t x = bx; x < ex; ++x, p += 4) {
          // The fourth byte keeps the 255 that the test pattern wrote.
          p[0] = b;
          p[1] = g;
          p[2] = r;
        }
      }
    }
  }
}

void run_synthetic_capture_thread(SyntheticCaptureInputs in) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t i = 0;
  // Looked at once a frame, so a stop may take about one interval to be noticed, a second at 1
  // fps.
  while (!in.stop->load(std::memory_order_acquire)) {
    ++i;
    CapturedFrame frame;
    frame.pixels = draw_test_pattern(in.width, in.height, i);
    if (in.busy) draw_busy_noise(frame.pixels.data(), in.width, in.height, i);
    frame.width = in.width;
    frame.height = in.height;
    // The instant of each frame on the monotonic clock, which every process
    // of this computer shares: what glass-to-glass measurements start from.
    TVX_TRACE("tolvexan_host::capture", "synthetic frame {} at {} us", i,
              std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now().time_since_epoch()).count());
    in.frames->publish(std::move(frame));
    // Paced against the start: a late thread catches up without skipping.
    const auto deadline = start + in.interval * static_cast<std::uint32_t>(i);
    if (deadline > std::chrono::steady_clock::now()) std::this_thread::sleep_until(deadline);
  }
}

Result<std::unique_ptr<SyntheticCapture>> SyntheticCapture::start(std::shared_ptr<FrameSlot> frames,
                                                                  std::uint32_t width,
                                                                  std::uint32_t height,
                                                                  std::uint32_t fps, bool busy) {
  std::unique_ptr<SyntheticCapture> capture(new SyntheticCapture);
  // Made before the thread, because the destructor stores through it even when the thread can't be
  // created.
  capture->stop_ = std::make_shared<std::atomic<bool>>(false);
  // The masks round odd sides down to even: 1281 x 721 becomes 1280 x 720.
  SyntheticCaptureInputs inputs{synthetic_frame_interval(fps), capture->stop_, std::move(frames),
                                width & ~1u, height & ~1u, busy};
  try {
    capture->thread_ = std::thread([inputs = std::move(inputs)]() mutable {
      pthread_setname_np(pthread_self(), "capture-synthetic");
      run_synthetic_capture_thread(std::move(inputs));
    });
  } catch (const std::system_error& e) {
    return Error::from_error_code(e.code()).context("capture-synthetic thread");
  }
  return capture;
}

SyntheticCapture::~SyntheticCapture() {
  stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolvexan::host
