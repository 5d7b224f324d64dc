// The log facility: events with a target and a level, one process-wide
// filter, one plain line per event on standard error.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvexan::base::log {

// Ordered by verbosity: an event passes when its level is at most the
// threshold that the filter gives its target.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);  // "ERROR", " WARN", ...

class Filter {
 public:
  // Comma-separated directives: a bare level sets the default, target=level
  // the level of every target that begins with that text (the longest
  // matching target wins). Returns nothing when a directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  // "warn,tolvexan=info"
  static Filter standard();
  // TOLVEXAN_LOG when it is set and parses, else the standard filter.
  static Filter from_env();

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level that any target can reach.
  Level max_level() const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level default_level_ = Level::off;
  std::vector<Directive> directives_;  // longest target first
};

inline constexpr const char* kFilterVariable = "TOLVEXAN_LOG";
inline constexpr std::string_view kStandardFilter = "warn,tolvexan=info";

// Installs the process-wide filter from the environment and decides colour
// by whether standard error is a terminal now. Safe to call again.
void init();
void set_filter(Filter filter);
bool enabled(Level level, std::string_view target);

// Writes one event line (no filtering).
void write(Level level, std::string_view target, std::string_view message);
// The line as it is written, without colour and line feed (for tests).
std::string format_line(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tolvexan::base::log

#define TVX_LOG(level, target, ...)                                                            \
  do {                                                                                         \
    if (::tolvexan::base::log::enabled(level, target))                                         \
      ::tolvexan::base::log::write(level, target, ::fmt::format(__VA_ARGS__));                 \
  } while (0)
#define TVX_ERROR(target, ...) TVX_LOG(::tolvexan::base::log::Level::error, target, __VA_ARGS__)
#define TVX_WARN(target, ...) TVX_LOG(::tolvexan::base::log::Level::warn, target, __VA_ARGS__)
#define TVX_INFO(target, ...) TVX_LOG(::tolvexan::base::log::Level::info, target, __VA_ARGS__)
#define TVX_DEBUG(target, ...) TVX_LOG(::tolvexan::base::log::Level::debug, target, __VA_ARGS__)
#define TVX_TRACE(target, ...) TVX_LOG(::tolvexan::base::log::Level::trace, target, __VA_ARGS__)
