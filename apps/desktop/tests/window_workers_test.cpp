// The main window's workers against a canned server: the events each posts,
// in order, and what they leave on disk.
#include "desktop/ui/main/workers.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>

#include "desktop/account.hpp"
#include "desktop/remote_settings.hpp"
#include "link_fixture.hpp"

namespace tolvexan::desktop::ui::main_window {
namespace {

using namespace std::chrono_literals;
using tolvexan::testing::CannedServer;
using tolvexan::testing::raw_reply;
using desktop::testing::link_started;
using desktop::testing::link_status;

class WindowWorkersTest : public desktop::testing::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    auto [tx, rx] = base::unbounded_channel<UiEvent>();
    notifier_ = Notifier{std::move(tx), nullptr};
    events_ = std::move(rx);
  }

  UiEvent next() {
    auto event = events_.recv_blocking(20s);
    EXPECT_TRUE(event) << "no event";
    return event ? std::move(*event) : UiEvent(ui_event::Quit{});
  }
  // The screen of the next event, which must be of kind E.
  template <class E>
  Screen next_screen() {
    UiEvent e = next();
    EXPECT_TRUE(std::holds_alternative<E>(e)) << e.index();
    if (!std::holds_alternative<E>(e)) return screen::Start{};
    return std::move(std::get<E>(e).screen);
  }

  base::Runtime runtime_{2};
  RuntimeWorkers workers_{runtime_};
  Notifier notifier_;
  base::Receiver<UiEvent> events_;
};

TEST_F(WindowWorkersTest, ASignInShowsItsCodeThenTheAccountOrWhyNot) {
  {
    CannedServer server({link_started(), link_status(R"({"status":"denied"})")});
    workers_.sign_in(notifier_, server.url(), "PC", base::CancellationToken());
    auto linking = next_screen<ui_event::AccountScreen>();
    ASSERT_TRUE(is<screen::SignInLinking>(linking));
    EXPECT_EQ(std::get<screen::SignInLinking>(linking).code, "ABCD2345");
    EXPECT_EQ(std::get<screen::SignInLinking>(linking).url, "http://127.0.0.1:1/link?code=ABCD2345");
    auto refused = next_screen<ui_event::AccountScreen>();
    ASSERT_TRUE(is<screen::ConnectSignedOut>(refused));
    EXPECT_EQ(std::get<screen::ConnectSignedOut>(refused).error,
              std::optional<std::string>("the code was refused in the browser"));
  }
  CannedServer server({link_started(),
                       link_status(R"({"status":"signed_in","token":"t","user":{"email":"ann@x","name":"Ann"}})")});
  workers_.sign_in(notifier_, server.url(), "PC", base::CancellationToken());
  (void)next_screen<ui_event::AccountScreen>();
  auto signed_in = next_screen<ui_event::AccountScreen>();
  ASSERT_TRUE(is<screen::Connect>(signed_in));
  EXPECT_EQ(std::get<screen::Connect>(signed_in).account, "ann@x");
  EXPECT_FALSE(std::get<screen::Connect>(signed_in).device_list);
  EXPECT_TRUE(in_config("account.json"));
  EXPECT_TRUE(first_opened().empty());  // the window opens the page only when asked
}

TEST_F(WindowWorkersTest, ACancelledSignInEndsWithoutAnErrorLine) {
  CannedServer server({raw_reply(200, "OK", R"({"code":"ABCD2345","poll":"p","url":"http://127.0.0.1:1/link",)"
                                            R"("expires_at":1,"interval":30})")});
  base::CancellationToken cancel;
  workers_.sign_in(notifier_, server.url(), "PC", cancel);
  (void)next_screen<ui_event::AccountScreen>();
  cancel.cancel();
  auto ended = next_screen<ui_event::AccountScreen>();
  ASSERT_TRUE(is<screen::ConnectSignedOut>(ended));
  EXPECT_EQ(std::get<screen::ConnectSignedOut>(ended).error, std::nullopt);
}

TEST_F(WindowWorkersTest, TheComputerListSignsOutOnA401AndShowsOtherFailures) {
  ASSERT_TRUE(save_account({"http://127.0.0.1:1", "ann@x", "Ann", "t"}).ok());
  CannedServer server({raw_reply(500, "Internal Server Error", R"({"error":"the store is broken"})"),
                       raw_reply(401, "Unauthorized", "")});
  const proto::account::Saved account{server.url(), "ann@x", "Ann", "t"};
  workers_.list_computers(notifier_, account);
  UiEvent failed = next();
  ASSERT_TRUE(std::holds_alternative<ui_event::Computers>(failed));
  const auto& text = std::get<std::string>(std::get<ui_event::Computers>(failed).result);
  EXPECT_EQ(text.rfind("Could not get your computers: ", 0), 0u) << text;
  EXPECT_TRUE(in_config("account.json"));

  workers_.list_computers(notifier_, account);
  auto signed_out = next_screen<ui_event::AccountScreen>();
  ASSERT_TRUE(is<screen::ConnectSignedOut>(signed_out));
  EXPECT_EQ(std::get<screen::ConnectSignedOut>(signed_out).error,
            std::optional<std::string>("This app was signed out of the account. Sign in again."));
  EXPECT_FALSE(in_config("account.json"));
}

TEST_F(WindowWorkersTest, LinkingThisComputerPostsEveryStepAndKeepsOnlyThePinKey) {
  CannedServer server({link_started(), link_status(R"({"status":"approved","device":"d_7","token":"tvd_x",)"
                                                   R"("owner":{"email":"ann@x","name":"Ann"}})")});
  workers_.link_computer(notifier_, server.url(), "Office", "246810", base::CancellationToken());
  EXPECT_TRUE(is<screen::RemoteLinking>(next_screen<ui_event::RemoteScreen>()));
  auto starting = next_screen<ui_event::RemoteScreen>();
  ASSERT_TRUE(is<screen::RemoteBusy>(starting));
  EXPECT_EQ(std::get<screen::RemoteBusy>(starting).text, "Starting\u2026");
  auto on = next_screen<ui_event::RemoteScreen>();
  ASSERT_TRUE(is<screen::RemoteOn>(on));
  const auto& remote_on = std::get<screen::RemoteOn>(on);
  EXPECT_EQ(remote_on.name, "Office");
  EXPECT_EQ(remote_on.owner, "ann@x");
  EXPECT_TRUE(remote_on.starts_at_login);
  EXPECT_FALSE(remote_on.running);
  EXPECT_EQ(remote_on.note, std::optional<std::string>("Could not start it at login: starting at login is not built yet"));
  std::ifstream in(dir_ / "config" / "remote.json");
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("\"d_7\""), std::string::npos);
  EXPECT_EQ(saved.find("246810"), std::string::npos);

  // On again: refused before the server is asked, the form left empty.
  workers_.link_computer(notifier_, server.url(), "Office", "246810", base::CancellationToken());
  auto again = next_screen<ui_event::RemoteScreen>();
  ASSERT_TRUE(is<screen::RemoteOff>(again));
  EXPECT_EQ(std::get<screen::RemoteOff>(again).error,
            std::optional<std::string>("remote access is already on: \"Office\" on ann@x's account"));
  EXPECT_EQ(std::get<screen::RemoteOff>(again).pin, "");
  EXPECT_EQ(server.requests().size(), 2u);

  // The remote-access screen reads what is on disk.
  auto shown = remote_access_screen();
  ASSERT_TRUE(is<screen::RemoteOn>(shown));
  EXPECT_EQ(std::get<screen::RemoteOn>(shown).note,
            std::optional<std::string>(
                "It doesn't start at login yet, so it's reachable only while tolvexan remote run runs in a terminal."));
  EXPECT_EQ(std::get<screen::RemoteOn>(shown).service, ServiceSetup::NoService);
}

TEST_F(WindowWorkersTest, TheRemoteAccessScreenSeesARunningRemoteAccessByItsPidFile) {
  proto::remote::Saved saved;
  saved.server = "http://127.0.0.1:1";
  saved.device = "d";
  saved.token = "t";
  saved.name = "Office";
  saved.owner = "ann@x";
  ASSERT_TRUE(save_remote_settings(saved).ok());
  // Another copy of this program stands in for `remote run`.
  const pid_t runner = ::fork();
  if (runner == 0) {
    ::pause();
    ::_exit(0);
  }
  std::ofstream(dir_ / "config" / "remote.pid") << runner;
  auto running = remote_access_screen();
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  ASSERT_TRUE(is<screen::RemoteOn>(running));
  EXPECT_TRUE(std::get<screen::RemoteOn>(running).running);
  EXPECT_EQ(std::get<screen::RemoteOn>(running).note, std::nullopt);
  auto stopped = remote_access_screen();  // the same pid, its process gone
  ASSERT_TRUE(is<screen::RemoteOn>(stopped));
  EXPECT_FALSE(std::get<screen::RemoteOn>(stopped).running);
}

TEST_F(WindowWorkersTest, TheRemoteAccessScreenShowsABrokenRemoteJsonAsTheFormWithItsError) {
  auto off = remote_access_screen();
  ASSERT_TRUE(is<screen::RemoteOff>(off));
  EXPECT_EQ(std::get<screen::RemoteOff>(off).error, std::nullopt);
  std::filesystem::create_directories(dir_ / "config");
  std::ofstream(dir_ / "config" / "remote.json") << "{ not json";
  auto broken = remote_access_screen();
  ASSERT_TRUE(is<screen::RemoteOff>(broken));
  ASSERT_TRUE(std::get<screen::RemoteOff>(broken).error);
  EXPECT_NE(std::get<screen::RemoteOff>(broken).error->find("remote.json"), std::string::npos);
}

TEST_F(WindowWorkersTest, AShareTheServerRefusesEndsWithItsErrorAndNoHostEvent) {
  CannedServer server({raw_reply(503, "Service Unavailable", "")});
  ShareOptions options;
  options.server = server.url();
  options.name = "PC";
  workers_.share(notifier_, options.host_config(), ask_consent_in_window(notifier_), base::CancellationToken());
  UiEvent ended = next();
  ASSERT_TRUE(std::holds_alternative<ui_event::ShareEnded>(ended)) << ended.index();
  const auto& error = std::get<ui_event::ShareEnded>(ended).error;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("the server refused a code: ", 0), 0u) << *error;
}

}  // namespace
}  // namespace tolvexan::desktop::ui::main_window
