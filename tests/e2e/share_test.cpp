// `tolvexan share` against tolvexan-server, with a helper driven from here.
#include <regex>

#include "e2e_support.hpp"

namespace tolvexan::e2e {
namespace {

// Runs the share command as a child process against a live server and plays the helper through a
// Viewer, checking both the text the child prints and the signals the helper gets. The usual path
// is to start the child, read the code from its output, join with that code, wait for the question
// and then answer it over standard input or with SIGINT. Each step waits for the output of the one
// before, because the child, the server and the viewer run independently. The fixture supplies the
// server, the runtime and a linked helper's token.
const std::string kHelper = "helper@example.com";

class Share : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so a server that did not come up is
  // reported at once. The name and address linked here are the ones the question later prints.
  void SetUp() override {
    ASSERT_FALSE(server_.url().empty());
    helper_token_ = rt_.block_on(link(server_.port(), false, kHelper, "Hanna")).token;
    ASSERT_FALSE(helper_token_.empty());
  }

  // The extra arguments go after the subcommand, so "--view-only" gives `--server URL share
  // --view-only`.
  std::unique_ptr<Child> start_share(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{TOLVEXAN_BIN, "--server", server_.url(), "share"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv, test_env());
  }

  // The code as printed: "Your code:  dddd dddd dddd".
  std::string code_of(Child& share) {
    // This text is printed after the code, so once it has come the whole code block is in the
    // output. A timeout or a mismatch gives an empty string, which a size check against 12
    // catches.
    if (!share.wait_for("(Ctrl+C to stop)\n")) return {};
    std::smatch m;
    static const std::regex line("\nYour code:  (\\d{4}) (\\d{4}) (\\d{4})\n\n");
    if (!std::regex_search(share.out(), m, line)) return {};
    // The spaces are dropped: "1234 5678 9012" comes back as "123456789012", the form join_code is
    // given.
    return m[1].str() + m[2].str() + m[3].str();
  }

  // Viewers are locals of the test bodies, so they are gone before this runtime and the server are
  // destroyed.
  base::Runtime rt_{2};
  Server server_;
  std::string helper_token_;
};

TEST_F(Share, PrintsTheCodeInFoursAndTheDecline) {
  auto share = start_share();
  const std::string code = code_of(*share);
  ASSERT_EQ(code.size(), 12u) << share->out() << share->err();
  EXPECT_NE(share->out().find("Read it to the person helping you. It works once, for 5 minutes.\n"
                              "Waiting for them to connect\u2026 (Ctrl+C to stop)\n"),
            std::string::npos);

  Viewer viewer(rt_, server_.port(), helper_token_);
  ASSERT_TRUE(viewer.join_code(code));
  ASSERT_TRUE(share->wait_for("Allow? [y/N] ")) << share->out();
  EXPECT_NE(share->out().find("\nHanna <helper@example.com> wants to see this screen and use the mouse and "
                              "keyboard.\nAllow? [y/N] "),
            std::string::npos);
  // The padding, the capital and the carriage return must not keep this from being taken as a no.
  share->write_stdin("  No \r\n");
  auto declined = viewer.next_signal();
  ASSERT_TRUE(declined);
  auto* d = declined->get<proto::Signal::Declined>();
  ASSERT_TRUE(d) << declined->to_json();
  // The helper is told only that they were declined; no reason goes with it.
  EXPECT_FALSE(d->reason.has_value());
  // Declining is a normal end for the command, not an error, so the exit code is 0.
  EXPECT_EQ(share->wait_exit(), 0) << share->err();
  EXPECT_NE(share->out().find("Session over: You declined the connection.\n"), std::string::npos) << share->out();
}

TEST_F(Share, AcceptedHelperSeesTheScreenUntilTheyLeave) {
  auto share = start_share();
  const std::string code = code_of(*share);
  ASSERT_EQ(code.size(), 12u) << share->err();
  Viewer viewer(rt_, server_.port(), helper_token_);
  ASSERT_TRUE(viewer.join_code(code));
  ASSERT_TRUE(share->wait_for("Allow? [y/N] "));
  // The whole word in capitals must count as a yes, just as the "y" in the next test does.
  share->write_stdin("YES\n");
  auto accepted = viewer.next_signal();
  ASSERT_TRUE(accepted && accepted->get<proto::Signal::Accepted>()) << (accepted ? accepted->to_json() : "");
  EXPECT_EQ(accepted->get<proto::Signal::Accepted>()->host.name, "Test PC");

  // The offer comes only after the Accepted signal has been read.
  ASSERT_TRUE(viewer.offer(true));
  ASSERT_TRUE(viewer.wait_connected()) << share->out() << share->err();
  // Without --view-only the line says "and control it"; the next test expects it without those
  // words.
  ASSERT_TRUE(share->wait_for("helper@example.com can now see this screen and control it. Press Ctrl+C to stop.\n"))
      << share->out() << share->err();
  EXPECT_NE(share->out().find("Connecting to helper@example.com\u2026\n"), std::string::npos);

  // The reason sent here must reappear in the child's closing line, which shows that the helper's
  // own text gets through.
  viewer.send(proto::Signal::Bye{viewer.session(), std::string("Done, thanks.")});
  EXPECT_EQ(share->wait_exit(), 0) << share->err();
  EXPECT_NE(share->out().find("Session over: Done, thanks.\n"), std::string::npos) << share->out();
}

TEST_F(Share, CtrlCDuringTheSessionSaysGoodbyeToTheHelper) {
  auto share = start_share({"--view-only"});
  const std::string code = code_of(*share);
  ASSERT_EQ(code.size(), 12u) << share->err();
  Viewer viewer(rt_, server_.port(), helper_token_);
  ASSERT_TRUE(viewer.join_code(code));
  ASSERT_TRUE(share->wait_for("Allow? [y/N] "));
  share->write_stdin("y\n");
  // Reads the reply to the "y" first, so that the next_signal after SIGINT gives the Bye.
  ASSERT_TRUE(viewer.next_signal());
  ASSERT_TRUE(viewer.offer(true));
  ASSERT_TRUE(viewer.wait_connected()) << share->err();
  ASSERT_TRUE(share->wait_for("helper@example.com can now see this screen. Press Ctrl+C to stop.\n"))
      << share->out() << share->err();

  // SIGINT is what a terminal sends on Ctrl+C.
  share->signal(SIGINT);
  auto bye = viewer.next_signal();
  ASSERT_TRUE(bye);
  auto* b = bye->get<proto::Signal::Bye>();
  ASSERT_TRUE(b) << bye->to_json();
  // The two sides get different words for the same event: "They stopped..." for the helper, "You
  // stopped sharing." on the child's own output.
  EXPECT_EQ(b->reason, std::optional<std::string>("They stopped sharing their screen."));
  EXPECT_EQ(share->wait_exit(), 0) << share->err();
  EXPECT_NE(share->out().find("\nStopping\u2026\nSession over: You stopped sharing.\n"), std::string::npos)
      << share->out();
}

TEST_F(Share, CtrlCBeforeAnyoneCameAndWhileThePromptWaits) {
  {
    // The scope ends this child before the second one starts.
    auto share = start_share();
    ASSERT_EQ(code_of(*share).size(), 12u) << share->err();
    share->signal(SIGINT);
    EXPECT_EQ(share->wait_exit(), 0) << share->err();
    EXPECT_NE(share->out().find("\nStopping\u2026\nSession over: You stopped sharing.\n"), std::string::npos);
  }
  // The unanswered prompt does not hold the exit up; the helper is declined.
  auto share = start_share();
  const std::string code = code_of(*share);
  Viewer viewer(rt_, server_.port(), helper_token_);
  ASSERT_TRUE(viewer.join_code(code));
  ASSERT_TRUE(share->wait_for("Allow? [y/N] "));
  share->signal(SIGINT);
  auto declined = viewer.next_signal();
  ASSERT_TRUE(declined && declined->get<proto::Signal::Declined>()) << (declined ? declined->to_json() : "");
  // Standard input is neither written nor closed in this case, so the exit has to come from the
  // signal alone.
  EXPECT_EQ(share->wait_exit(5s), 0) << share->err();
  EXPECT_NE(share->out().find("Session over: You stopped sharing.\n"), std::string::npos);
}

TEST_F(Share, EndOfInputRefuses) {
  auto share = start_share();
  const std::string code = code_of(*share);
  // Input ends before anyone joins, so the question can get no answer, and that must count as a
  // refusal.
  share->close_stdin();
  Viewer viewer(rt_, server_.port(), helper_token_);
  ASSERT_TRUE(viewer.join_code(code));
  auto declined = viewer.next_signal();
  ASSERT_TRUE(declined && declined->get<proto::Signal::Declined>());
  EXPECT_EQ(share->wait_exit(), 0);
  EXPECT_NE(share->out().find("Session over: You declined the connection.\n"), std::string::npos);
}

// A helper's name with the characters that set the direction of text (an
// override, an isolate, marks) could turn the question around in a terminal
// that orders text both ways: it is asked without them.
TEST_F(Share, TheQuestionShowsTheHelpersNameWithoutDirectionCharacters) {
  const std::string token =
      rt_.block_on(link(server_.port(), false, "mallory@example.com",
                        "Ha\u202Enna\u202C \u2067x\u2069\u200E\u200F\u061C\u202A\u202B\u202D\u2066\u2068"))
          .token;
  auto share = start_share();
  const std::string code = code_of(*share);
  ASSERT_EQ(code.size(), 12u) << share->err();
  Viewer viewer(rt_, server_.port(), token);
  ASSERT_TRUE(viewer.join_code(code));
  ASSERT_TRUE(share->wait_for("Allow? [y/N] ")) << share->out();
  EXPECT_NE(share->out().find("\nHanna x <mallory@example.com> wants to see this screen"), std::string::npos)
      << share->out();
  // End of input declines the question, so the child ends without a typed answer.
  share->close_stdin();
  EXPECT_EQ(share->wait_exit(), 0) << share->err();
}

TEST_F(Share, NoServerFailsWithTheErrorAndNoCode) {
  // Starting a server and stopping it again gives a well-formed URL that no longer has this server
  // behind it. The URL is read before the stop.
  Server gone;
  const std::string url = gone.url();
  gone.stop();
  Child share({TOLVEXAN_BIN, "--server", url, "share"}, test_env());
  // Failing to reach the server exits with 1, unlike a declined or stopped session, which exits
  // with 0.
  EXPECT_EQ(share.wait_exit(), 1);
  EXPECT_EQ(share.out().find("Your code"), std::string::npos);
  EXPECT_NE(share.err().find("Error: "), std::string::npos) << share.err();
}

}  // namespace
}  // namespace tolvexan::e2e
