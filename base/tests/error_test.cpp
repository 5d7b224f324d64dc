/*
 * Checks how an error gathers contexts, prints itself and travels through Result. Each context
 * becomes the new outermost message and pushes the earlier ones down the list of causes, while
 * kind and code stay with the error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tolvexan::base {
namespace {

TEST(Error, OneLineFormJoinsContextsBeforeCauses) {
  Error e = Error("connection refused").context("could not open the socket").context("could not reach the server");
  EXPECT_EQ(e.to_string(), "could not reach the server: could not open the socket: connection refused");
  EXPECT_EQ(e.message(), "could not reach the server");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"could not open the socket", "connection refused"}));
}

TEST(Error, ReportForms) {
  struct Case {
    Error error;
    const char* report;
  };
  // A single cause is printed without a number, and two or more are numbered from 0. Further lines
  // of a numbered cause are indented to line up with its text.
  const Case cases[] = {
      {Error("M"), "Error: M\n"},
      {Error("C").context("M"), "Error: M\n\nCaused by:\n    C\n"},
      {Error("C2").context("C1").context("M"), "Error: M\n\nCaused by:\n    0: C1\n    1: C2\n"},
      {Error("line one\nline two").context("M"), "Error: M\n\nCaused by:\n    line one\n    line two\n"},
      {Error("b\nc").context("a").context("M"), "Error: M\n\nCaused by:\n    0: a\n    1: b\n       c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(Error, ElevenCausesKeepTheFieldWidth) {
  Error e("c10");
  // Contexts are added innermost first, so counting down makes cause number i read "c" followed by
  // i.
  for (int i = 9; i >= 0; --i) e = std::move(e).context("c" + std::to_string(i));
  e = std::move(e).context("M");
  std::string report = e.report();
  // The number is right-aligned, so 10 takes one of the leading spaces that 9 has.
  EXPECT_NE(report.find("\n    9: c9\n   10: c10\n"), std::string::npos) << report;
}

TEST(Error, KindSurvivesContext) {
  Error e = Error("the app was signed out; sign in again", "signed_out").context("could not list computers");
  EXPECT_TRUE(e.is("signed_out"));
  EXPECT_FALSE(Error("x").is("signed_out"));
  Error refused = Error("not found", "api_failure").with_code(404).context("could not join");
  EXPECT_TRUE(refused.is("api_failure"));
  EXPECT_EQ(refused.code(), 404u);
  EXPECT_EQ(Error("x").code(), 0u);
}

Result<int> half(int v) {
  if (v % 2) return Error("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  // Declares h on success, otherwise returns the error from quarter at once. For 6, half gives 3
  // and the second call fails with "odd".
  TVX_TRY(int h, half(v));
  TVX_TRY(int q, half(h));
  return q;
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = std::move(quarter(6)).context("quartering 6");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "quartering 6: odd");
}

}  // namespace
}  // namespace tolvexan::base
