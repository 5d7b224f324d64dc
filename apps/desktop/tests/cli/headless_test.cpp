// The headless vocabulary: command lines to session commands, events to JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/cli/connect.hpp"
#include "desktop/cli/headless.hpp"

namespace tolvexan::desktop {
namespace {

namespace ev = viewer::event;
namespace cmd = viewer::command;
using C = proto::Control;

// A compact text of the items, to compare whole results in a table.
std::string describe(const std::vector<viewer::ViewerCommand>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += " | ";
    if (const auto* pin = std::get_if<cmd::Pin>(&item)) {
      out += "pin " + pin->text;
    } else if (const auto* control = std::get_if<cmd::Control>(&item)) {
      // Control messages are compared as their JSON, so the table also pins field names and number
      // forms, such as 2 becoming 2.0.
      out += control->message.to_json();
    } else if (std::holds_alternative<cmd::End>(item)) {
      out += "end";
    } else {
      // An unexpected kind of item shows up as "?" and breaks the comparison instead of vanishing
      // from the text.
      out += "?";
    }
  }
  return out;
}

// Words are split at blanks, Unicode ones such as U+00A0 and U+2003 included, command names match
// by case, and surplus words are ignored. `key` expands to a press and a release, and `click` to a
// move, a press and a release at the same point. `text` is different: it needs one space and keeps
// everything after it as typed.
TEST(HeadlessCommands, LinesToCommands) {
  struct Row {
    std::string line;
    const char* items;  // nullptr: not a command
  };
  // Coordinates are not clamped to 0..1, so "move 2 -1" passes as it is. Numbers need a complete
  // decimal form: "1." and "+.5" are read, "1e", "0x10" and "1,5" are not. A display id is an
  // unsigned 32-bit number, so 4294967295 is the last one accepted.
  const Row rows[] = {
      {"", nullptr},
      {" \t\u3000 ", nullptr},
      {"pin 123456", "pin 123456"},
      {"pin", nullptr},
      {"PIN 123456", nullptr},
      {"KEY KeyA", nullptr},
      {"key KeyA", R"({"t":"key","code":"KeyA","down":true} | {"t":"key","code":"KeyA","down":false})"},
      {"\u00a0key\u2003Enter extra", R"({"t":"key","code":"Enter","down":true} | {"t":"key","code":"Enter","down":false})"},
      {"key", nullptr},
      {"click 0.5 0.5",
       R"({"t":"pointer_move","x":0.5,"y":0.5} | {"t":"pointer_button","button":"left","down":true,"x":0.5,"y":0.5} | {"t":"pointer_button","button":"left","down":false,"x":0.5,"y":0.5})"},
      {"click 0.5 x", nullptr},
      {"move 2 -1", R"({"t":"pointer_move","x":2.0,"y":-1.0})"},
      {"move 1e-1 +.5", R"({"t":"pointer_move","x":0.1,"y":0.5})"},
      {"move 0.5", nullptr},
      {"move 0.5 x", nullptr},
      {"move 1,5 0", nullptr},
      {"move 1. 0", R"({"t":"pointer_move","x":1.0,"y":0.0})"},
      {"move 1e 0", nullptr},
      {"move 0x10 0", nullptr},
      {"wheel 0 -120", R"({"t":"wheel","dx":0.0,"dy":-120.0})"},
      {"wheel Infinity 0", R"({"t":"wheel","dx":null,"dy":0.0})"},
      {"text hello  world\t!", R"({"t":"text","text":"hello  world\t!"})"},
      {"text ", R"({"t":"text","text":""})"},
      {"text", nullptr},
      {"text\tword", nullptr},
      {"hangup now please", "end"},
      {"display +2", R"({"t":"select_display","id":2})"},
      {"display 4294967295", R"({"t":"select_display","id":4294967295})"},
      {"display 4294967296", nullptr},
      {"display -1", nullptr},
      {"display two", nullptr},
      {"display", nullptr},
      {"keyframe", R"({"t":"request_keyframe"})"},
      {"close", nullptr},
  };
  for (const auto& row : rows) {
    auto items = parse_headless_command(row.line);
    if (row.items == nullptr) {
      // The streamed text is evaluated just when the check fails, which is when `items` holds a
      // value, so reading it here is valid.
      EXPECT_FALSE(items.has_value()) << "'" << row.line << "' gave " << describe(*items);
    } else {
      // ASSERT, since the next line reads the optional.
      ASSERT_TRUE(items.has_value()) << row.line;
      EXPECT_EQ(describe(*items), row.items) << row.line;
    }
  }
}

// NaN can't be checked through the table: JSON has no form for it and would show null, as it does
// for Infinity. So the message itself is opened, and isnan is used because NaN never equals
// itself.
TEST(HeadlessCommands, NanPassesUnchanged) {
  auto items = parse_headless_command("move nan 0.25");
  ASSERT_TRUE(items);
  const auto* move = std::get<cmd::Control>((*items)[0]).message.get<C::PointerMove>();
  ASSERT_NE(move, nullptr);
  EXPECT_TRUE(std::isnan(move->x));
  EXPECT_EQ(move->y, 0.25);
}

TEST(HeadlessEvents, EventsToJsonLines) {
  struct Row {
    viewer::ViewerEvent event;
    const char* json;
  };
  // The expected texts have their keys in alphabetical order, so "event" is often not the first
  // one, and an absent optional is written as null, not left out. A reader of these lines must go
  // by key, not by position.
  std::vector<Row> rows;
  rows.push_back({ev::Waiting{"Checking the code…"}, R"({"event":"waiting","text":"Checking the code…"})"});
  rows.push_back({ev::Connecting{"pc"}, R"({"event":"connecting","host":"pc"})"});
  rows.push_back({ev::PinRequired{"pc", std::nullopt}, R"({"error":null,"event":"pin_required","host":"pc"})"});
  rows.push_back({ev::PinRequired{"pc", std::string("Wrong PIN. 2 tries left.")},
                  R"({"error":"Wrong PIN. 2 tries left.","event":"pin_required","host":"pc"})"});
  rows.push_back({ev::Live{"pc"}, R"({"event":"live","host":"pc"})"});
  rows.push_back({ev::Interrupted{}, R"({"event":"interrupted"})"});
  rows.push_back({ev::Screen{1920, 1080, "Main display", "linux"},
                  R"({"event":"screen","height":1080,"name":"Main display","os":"linux","width":1920})"});
  rows.push_back({ev::Displays{{}, 7}, R"({"current":7,"displays":[],"event":"displays"})"});
  rows.push_back({ev::Displays{{proto::DisplayInfo{2, "Display 2", 800, 600, false}}, 2},
                  R"({"current":2,"displays":[{"height":600,"id":2,"main":false,"name":"Display 2","width":800}],"event":"displays"})"});
  rows.push_back({ev::Quality{4000, 2500, 30}, R"({"event":"quality","fps":30,"kbps":2500,"link_kbps":4000})"});
  rows.push_back({ev::Stats{"OpenH264", 29.5, 1234.25, 3},
                  R"({"decoder":"OpenH264","event":"stats","fps":29.5,"kbps":1234.25,"lost":3})"});
  // JSON has no NaN or infinity, so both become null and the line stays valid JSON.
  rows.push_back({ev::Stats{"OpenH264", std::nan(""), INFINITY, 0},
                  R"({"decoder":"OpenH264","event":"stats","fps":null,"kbps":null,"lost":0})"});
  rows.push_back({ev::Clipboard{}, R"({"event":"clipboard"})"});
  rows.push_back({ev::ShellOpen{}, R"({"event":"shell_open"})"});
  // Shell output is raw bytes, while JSON needs valid text: 0xFF can't occur in UTF-8 and becomes
  // the replacement character.
  rows.push_back({ev::ShellOutput{{'o', 'k', 0xFF}}, R"({"event":"shell_output","text":"ok�"})"});
  rows.push_back({ev::ShellExit{std::nullopt, std::nullopt}, R"({"code":null,"event":"shell_exit","message":null})"});
  rows.push_back({ev::ShellExit{-2, std::string("bye")}, R"({"code":-2,"event":"shell_exit","message":"bye"})"});
  rows.push_back({ev::Ended{"You ended the session."}, R"({"event":"ended","reason":"You ended the session."})"});
  for (const auto& row : rows) EXPECT_EQ(viewer_event_to_json(row.event).to_json(), row.json);
}

// The co_return after the throw is never reached, but it makes this a coroutine. The exception is
// then raised inside the task, where the runner can take it up, and not in the call that creates
// the task.
base::Task<void> session_that_fails(viewer::ViewerSessionArgs) {
  throw std::runtime_error("the session broke");
  co_return;
}

// Sends Ended through the sink before it finishes, as the runner's normal way to a good result.
base::Task<void> session_that_ends(viewer::ViewerSessionArgs args) {
  (*args.sink)(ev::Ended{"done"});
  co_return;
}

// The runner ends on the session's Ended event, and also when the session
// task fails before it sends one: then with the task's error.
TEST(HeadlessRunner, EndsOnEndedAndOnAFailedSessionTask) {
  {
    base::Runtime runtime(2);
    // The session is passed in as a function, so the runner is tested without a server or a real
    // viewer.
    auto result = run_headless_session(runtime, {}, session_that_fails);
    // ASSERT, since error() is read next and belongs to a failed result.
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().to_string().find("the session broke"), std::string::npos) << result.error().to_string();
  }
  {
    base::Runtime runtime(2);
    EXPECT_TRUE(run_headless_session(runtime, {}, session_that_ends).ok());
  }
}

}  // namespace
}  // namespace tolvexan::desktop
