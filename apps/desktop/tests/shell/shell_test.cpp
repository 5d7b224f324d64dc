#include "desktop/shell/shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvexan::desktop {
namespace {

struct Filtered {
  std::vector<std::string> sent;  // per chunk
  bool disconnect = false;
};

// Feeds the chunks one after another through one filter.
Filtered run(const std::vector<std::string>& chunks) {
  EscapeFilter filter;
  Filtered out;
  for (const auto& chunk : chunks) {
    std::vector<std::uint8_t> bytes(chunk.begin(), chunk.end());
    auto outcome = filter.filter(bytes);
    out.sent.emplace_back(outcome.bytes.begin(), outcome.bytes.end());
    if (outcome.disconnect) {
      out.disconnect = true;
      break;
    }
  }
  return out;
}

TEST(EscapeFilter, TildeAtLineStart) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> sent;
    bool disconnect;
  };
  const Case cases[] = {
      {{"~."}, {""}, true},                          // the very first input is at a line start
      {{"ls\r~.rest"}, {"ls\r"}, true},              // the rest of the chunk is dropped
      {{"ls\n~."}, {"ls\n"}, true},
      {{"~~"}, {"~"}, false},                        // one tilde
      {{"~~."}, {"~."}, false},                      // after "~~" the line has started
      {{"a~."}, {"a~."}, false},                     // inside a line a tilde goes at once
      {{"~x"}, {"~x"}, false},                       // a tilde and another key: both
      {{"~\r~."}, {"~\r"}, true},                    // the held tilde, a line end, then the escape
      {{"~", "."}, {"", ""}, true},                  // a held tilde waits for the next chunk
      {{"~", "a"}, {"", "~a"}, false},
      {{"\x03", "~."}, {"\x03", "~."}, false},       // Ctrl+C is a plain byte, not a line end
      {{"x\r", "~", "~", "~."}, {"x\r", "", "~", "~."}, false},
  };
  for (const auto& c : cases) {
    auto got = run(c.chunks);
    EXPECT_EQ(got.sent, c.sent) << c.chunks.front();
    EXPECT_EQ(got.disconnect, c.disconnect) << c.chunks.front();
  }
}

}  // namespace
}  // namespace tolvexan::desktop
