/*
 * Decides which log lines pass and writes them to standard error. A filter text becomes a default
 * level plus directives sorted by target length; enabled() first compares the level with a cached
 * maximum and then asks the current filter. set_filter() swaps in a new filter while other threads
 * may be reading the old one. write() does not consult the filter, so that question is left to its
 * caller.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/text.hpp"

namespace tolvexan::base::log {

std::optional<Level> parse_level(std::string_view text) {
  std::string lower = text::to_ascii_lower(text);
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

// Names are padded on the left to five characters so that the targets line up.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "  OFF";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  for (std::string_view part : text::split(text, ',')) {
    part = text::trim_ascii(part);
    // Empty parts are skipped, so "info,,": is just "info"; a text with nothing but commas and
    // blanks is refused below.
    if (part.empty()) continue;
    any = true;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare level name is taken as the default, never as a target; of several, the last one
      // wins.
      if (auto level = parse_level(part)) {
        f.default_level_ = *level;
        continue;
      }
      // A bare target lets everything of that target through.
      if (part.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
      f.directives_.push_back({std::string(part), Level::trace});
      continue;
    }
    std::string_view target = text::trim_ascii(part.substr(0, eq));
    auto level = parse_level(text::trim_ascii(part.substr(eq + 1)));
    // One bad directive refuses the whole text, not just its own part.
    if (target.empty() || !level || target.find_first_of(" \t") != std::string_view::npos) {
      return std::nullopt;
    }
    f.directives_.push_back({std::string(target), *level});
  }
  if (!any) return std::nullopt;
  // Longest target first; for equal targets the later directive wins.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  for (auto& d : f.directives_) {
    auto same = std::find_if(unique.begin(), unique.end(), [&](const Directive& u) { return u.target == d.target; });
    if (same == unique.end()) {
      unique.push_back(d);
    } else {
      // The stable sort kept equal targets in their written order, so overwriting lets the last
      // one win: "a=info,a=debug" ends as debug.
      same->level = d.level;
    }
  }
  f.directives_ = std::move(unique);
  return f;
}

// Dereferenced without a check, so kStandardFilter must be a text that parse() accepts.
Filter Filter::standard() { return *parse(kStandardFilter); }

Filter Filter::from_env() {
  const char* value = std::getenv(kFilterVariable);
  if (value == nullptr) return standard();
  auto parsed = parse(value);
  // A value that does not parse is treated like an unset variable, without a message.
  return parsed ? *parsed : standard();
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::off) return false;
  for (const auto& d : directives_) {
    // The first match decides, and the sort makes it the longest one. This is a plain prefix test:
    // a directive for "net" also covers "network".
    if (target.substr(0, d.target.size()) == d.target) return level <= d.level;
  }
  return level <= default_level_;
}

// The most verbose level that the default or some directive lets through; enabled() uses it to
// turn messages away early.
Level Filter::max_level() const {
  Level max = default_level_;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

namespace {

// The atomics are read without the lock. The mutex guards the retired filters and also keeps the
// lines of write() from mixing between threads.
struct State {
  std::mutex mutex;
  // Filters are replaced only at start-up and in tests; an old one is kept
  // alive so that a reader on another thread never sees it freed.
  std::atomic<const Filter*> filter{new Filter(Filter::standard())};
  std::vector<std::unique_ptr<const Filter>> retired;  // guarded by mutex
  std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::info)};
  std::atomic<bool> colour{false};
};

State& state() {
  static State* s = new State();  // lives until the process ends; never destroyed under a late logger
  return *s;
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
    case Level::off: break;
  }
  return "";
}

void timestamp(std::string& out) {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  // The time is UTC with six digits of microseconds, 27 characters for a four-digit year.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros % 1000000));
  out += buf;
}

void build_line(std::string& out, Level level, std::string_view target, std::string_view message, bool colour) {
  timestamp(out);
  out += ' ';
  if (colour) out += colour_of(level);
  out += level_name(level);
  if (colour) out += "\x1b[0m";
  out += ' ';
  if (colour) out += "\x1b[2m";
  out += target;
  out += ':';
  if (colour) out += "\x1b[0m";
  out += ' ';
  out += message;
}

}  // namespace

void set_filter(Filter filter) {
  auto& s = state();
  auto* fresh = new Filter(std::move(filter));
  s.max_level.store(static_cast<std::uint8_t>(fresh->max_level()), std::memory_order_relaxed);
  // The exchange publishes the finished filter; it pairs with the acquire load in enabled(), so a
  // reader that gets the new pointer sees its full contents.
  const Filter* old = s.filter.exchange(fresh, std::memory_order_acq_rel);
  std::lock_guard lock(s.mutex);
  // The old filter is stored, not deleted, because a reader may have loaded its pointer just
  // before the exchange. Each call therefore keeps one more filter in memory.
  s.retired.emplace_back(old);
}

void init() {
  // Colour codes are used only when standard error is a terminal, so redirected output stays plain
  // text.
  state().colour.store(::isatty(STDERR_FILENO) == 1, std::memory_order_relaxed);
  set_filter(Filter::from_env());
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  // A quick refusal without walking the directives. Passing it is not enough, since the maximum
  // may come from another target's directive.
  if (static_cast<std::uint8_t>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
  return s.filter.load(std::memory_order_acquire)->enabled(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  std::string out;
  build_line(out, level, target, message, false);
  return out;
}

void write(Level level, std::string_view target, std::string_view message) {
  std::string line;
  // 64 covers the fixed parts: with colour they take 54 bytes including the line break, so the
  // line is normally built with one allocation.
  line.reserve(64 + target.size() + message.size());
  build_line(line, level, target, message, state().colour.load(std::memory_order_relaxed));
  line += '\n';
  // One write per line keeps lines whole between threads and processes
  // that share the same file.
  std::lock_guard lock(state().mutex);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // An interrupted write is tried again from the same place; after another error the rest of
      // the line is dropped and the caller is not told.
      if (errno == EINTR) continue;
      return;
    }
    // write() may accept only part of the line, so the loop goes on with the remainder while still
    // holding the lock.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tolvexan::base::log
