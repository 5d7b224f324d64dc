/*
 * Checks which log lines a filter lets through, which filter texts are refused, and how a printed
 * line is laid out. A filter comes from directive text, from the environment or from the built-in
 * standard, and is then asked about pairs of level and target.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tolvexan::base::log {
namespace {

TEST(LogFilter, Directives) {
  struct Case {
    const char* directives;  // nullptr: the standard filter
    Level level;
    const char* target;
    bool enabled;
  };
  // Targets are compared as plain text prefixes, so the directive for tolvexan::ui also silences
  // tolvexan::uix. A bare level applies to targets that no other directive matches, and a bare
  // target enables even trace.
  const Case cases[] = {
      {nullptr, Level::info, "tolvexan::ui", true},
      {nullptr, Level::info, "tolvexan_host::peer", true},  // prefix match, not module match
      {nullptr, Level::debug, "tolvexan::ui", false},
      {nullptr, Level::warn, "libnice", true},
      {nullptr, Level::info, "libnice", false},
      {"debug", Level::debug, "anything", true},
      {"debug", Level::trace, "anything", false},
      {"error,tolvexan_host=trace", Level::trace, "tolvexan_host::capture::dxgi", true},
      {"error,tolvexan_host=trace", Level::warn, "tolvexan::ui", false},
      {"tolvexan=info,tolvexan::ui=off", Level::error, "tolvexan::ui", false},  // longest match wins
      {"tolvexan=info,tolvexan::ui=off", Level::info, "tolvexan::uix", false},
      {"tolvexan=info,tolvexan::ui=off", Level::info, "tolvexan::viewer", true},
      {"tolvexan=warn,tolvexan=debug", Level::debug, "tolvexan", true},  // later directive wins
      {"INFO", Level::info, "x", true},
      {"off", Level::error, "x", false},
      {" warn , tolvexan = debug ", Level::debug, "tolvexan::x", true},
      {"tolvexan", Level::trace, "tolvexan::x", true},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each directive text in the table must be one
    // that parses.
    Filter f = c.directives ? *Filter::parse(c.directives) : Filter::standard();
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << (c.directives ? c.directives : "(standard)") << " " << c.target << " " << static_cast<int>(c.level);
  }
}

TEST(LogFilter, UnparsableValuesAreRejected) {
  for (const char* bad : {"", "tolvexan=loud", "=info", "a b", ",,", "x=info=debug"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

TEST(LogFilter, FromEnvFallsBackToTheStandardFilter) {
  // The variable belongs to the whole process, so it is removed at the end to keep it from later
  // tests.
  setenv(kFilterVariable, "tolvexan=nonsense", 1);
  Filter f = Filter::from_env();
  EXPECT_TRUE(f.enabled(Level::info, "tolvexan::ui"));
  EXPECT_FALSE(f.enabled(Level::debug, "tolvexan::ui"));
  unsetenv(kFilterVariable);
}

TEST(LogLine, PlainLayout) {
  std::string line = format_line(Level::info, "tolvexan::ui", "window: screen home");
  // The level is right-aligned in five columns, which puts two spaces before INFO and one before
  // ERROR.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tolvexan::ui: window: screen home)")))
      << line;
  EXPECT_NE(format_line(Level::error, "t", "m").find("Z ERROR t: m"), std::string::npos);
}

}  // namespace
}  // namespace tolvexan::base::log
