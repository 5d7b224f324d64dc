// Golden bytes, readings and error texts of every record family.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "proto/codes.hpp"
#include "proto/control.hpp"
#include "proto/rest.hpp"
#include "proto/settings.hpp"
#include "proto/shell.hpp"
#include "proto/signal.hpp"
#include "proto/status.hpp"

namespace tolvexan::proto {
namespace {

// Reads `text` as T; nullptr error: must read and write back as `rewrite`
// (when given). Otherwise the error text must begin with `error`.
struct Case {
  // Returns the error text, or an empty string when the text was read and survived the round trip.
  // The output string is filled only after a successful read, so a refused text leaves it empty.
  std::function<std::string(std::string_view, std::string*)> read;
  // Turned into a string_view at the call, which measures it up to the first NUL, so a row cannot
  // carry an embedded NUL byte.
  const char* text;
  // Compared as a prefix, so a row may stop before "at line ... column ..." when the position is
  // not what it checks.
  const char* error;
  // When left out, the written text is not compared, but the round trip inside `as` still runs.
  const char* rewrite = nullptr;
};

// Wraps the reading of one record type in a std::function, so that a single table can mix types. T
// needs from_json, to_json and operator==.
template <class T>
std::function<std::string(std::string_view, std::string*)> as() {
  return [](std::string_view text, std::string* written) -> std::string {
    auto r = T::from_json(text);
    // A refused text ends here with the reader's own message, before anything is written.
    if (!r.ok()) return r.error().message();
    *written = r->to_json();
    // decode(encode(x)) == x
    auto again = T::from_json(*written);
    // Compares the records and not their texts: the input may differ in key order, spacing or
    // array form, yet what is written must read back as an equal record. The text returned here is
    // not empty, so a row that expects success fails with it.
    if (!again.ok() || !(*again == *r)) return "(round trip failed)";
    return {};
  };
}

// Uses EXPECT throughout, so a failing row does not stop the rows after it. Each message carries
// the row's input, since the reported source line is the same for the whole table.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Fresh for each row, so a failed read cannot be compared with the output of the row before.
    std::string written;
    std::string err = c.read(c.text, &written);
    if (!c.error) {
      EXPECT_EQ(err, "") << c.text;
      if (c.rewrite) {
        EXPECT_EQ(written, c.rewrite) << c.text;
      }
    } else {
      // Any string starts with an empty prefix, even the empty result of a successful read. The
      // second condition therefore makes a row with "" as its error fail instead of passing on
      // everything.
      EXPECT_TRUE(err.starts_with(c.error) && !std::string_view(c.error).empty()) << c.text << "\n got: " << err;
    }
  }
}

TEST(Shared, Readings) {
  // A missing `name` becomes empty, while an explicit null is refused: a default covers absence
  // only. Arrays are read by position under the same defaults, so four DisplayInfo elements leave
  // `main` false, but HostInfo needs both of its elements. Columns count from 1 and point at the
  // last character consumed: the duplicate `email` is noticed at the closing quote of the second
  // key, column 20. The 65535 and 65536 rows sit on either side of the u16 limit.
  run({
      {as<Person>(), R"({"email":"a@b"})", nullptr, R"({"email":"a@b","name":""})"},
      {as<Person>(), R"({"email":"a@b","name":null})", "invalid type: null, expected a string"},
      {as<Person>(), R"(["a@b"])", nullptr, R"({"email":"a@b","name":""})"},
      {as<Person>(), R"([])", "invalid length 0, expected struct Person with 2 elements at line 1 column 2"},
      {as<Person>(), R"({"name":"x"})", "missing field `email` at line 1 column 12"},
      {as<Person>(), R"("x")", "invalid type: string \"x\", expected struct Person at line 1 column 3"},
      {as<Person>(), R"({"email":"a","email":"b"})", "duplicate field `email` at line 1 column 20"},
      {as<HostInfo>(), R"(["pc"])", "invalid length 1, expected struct HostInfo with 2 elements"},
      {as<IceServer>(), R"({"urls":["stun:x"],"username":null})", nullptr, R"({"urls":["stun:x"]})"},
      {as<IceServer>(), R"({"urls":"stun:x"})", "invalid type: string \"stun:x\", expected a sequence"},
      {as<IceServer>(), R"({"urls":[]})", nullptr, R"({"urls":[]})"},
      {as<IceCandidate>(), R"({"candidate":"candidate:1","sdpMLineIndex":65535})", nullptr,
       R"({"candidate":"candidate:1","sdpMLineIndex":65535})"},
      {as<IceCandidate>(), R"({"candidate":"c","sdpMLineIndex":65536})", "invalid value: integer `65536`, expected u16"},
      {as<IceCandidate>(), R"({"candidate":"c","sdpMLineIndex":-1})", "invalid value: integer `-1`, expected u16"},
      {as<DisplayInfo>(), R"([1,"d",2,3])", nullptr, R"({"id":1,"name":"d","width":2,"height":3,"main":false})"},
      {as<DisplayInfo>(), R"({"id":1,"name":"d","width":2,"height":3,"main":null})", "invalid type: null, expected a boolean"},
  });
}

TEST(Shared, Labels) {
  EXPECT_EQ(person_label({"a@b", "Ann"}), "Ann <a@b>");
  // Without a name the address stands alone, with no angle brackets.
  EXPECT_EQ(person_label({"a@b", ""}), "a@b");
  // A name of nothing but spaces counts as no name here, so the address is used.
  EXPECT_EQ(person_short_label({"a@b", "  "}), "a@b");
  EXPECT_EQ(person_short_label({"a@b", "Ann"}), "Ann");
}

TEST(Shared, IceUrlFilter) {
  // Hides the file's own Case inside this test; these rows go through udp_urls and not through
  // `run`.
  struct Case {
    const char* url;
    bool kept;
  };
  // The filter drops what it recognises and keeps the rest: a bare "turn" and an empty string
  // stay. Matching the scheme is case sensitive, which is why "TURNS:" stays while "turns:" goes.
  const Case cases[] = {{"stun:s.example:3478", true},           {"turn:t.example?transport=udp", true},
                        {"turns:t.example", false},              {"stuns:s.example", false},
                        {"turn:t.example?transport=tcp", false}, {"TURNS:t.example", true},
                        {"turn", true},                          {"", true}};
  for (const auto& c : cases) {
    // One URL per server, so the size of the result, 1 or 0, tells whether that URL was kept.
    IceServer one{{c.url}, {}, {}};
    EXPECT_EQ(udp_urls(one).size(), c.kept ? 1u : 0u) << c.url;
  }
  // A mixed list shows that the filter works on each URL, not on the server as a whole, and that
  // the kept ones stay in order.
  IceServer s{{"stun:a:3478", "turn:b?transport=udp", "turn:c?transport=tcp", "turns:d", "stuns:e"}, {}, {}};
  EXPECT_EQ(udp_urls(s), (std::vector<std::string>{"stun:a:3478", "turn:b?transport=udp"}));
}

TEST(Shared, DisplayIdsOrderAndNames) {
  struct IdCase {
    // A view with its own length, so that a row can include the NUL padding after a name. The
    // DISPLAY5 row gives 14: twelve characters and two NULs.
    std::string_view device_name;
    // Feeds the fallback: a name that yields no number gets this count plus one, so "DISPLAY" with
    // nothing after it and 2 collected becomes 3.
    std::size_t collected;
    std::uint32_t id;
  };
  // The number must fill the rest of the name and fit in 32 bits. "2x", "-2" and 4294967296 fall
  // back to the count, while 4294967295 is still taken. A repeated prefix and a leading plus sign
  // are accepted, giving 7. "DISPLAY3" lacks the leading backslashes and dot, so its 3 is not used
  // and the count of 1 gives 2.
  const IdCase ids[] = {
      {"\\\\.\\DISPLAY12", 0, 12},
      {std::string_view("\\\\.\\DISPLAY5\0\0", 14), 0, 5},
      {"\\\\.\\DISPLAY\\\\.\\DISPLAY+7", 0, 7},
      {"\\\\.\\DISPLAY", 2, 3},
      {"\\\\.\\DISPLAY2x", 0, 1},
      {"\\\\.\\DISPLAY-2", 4, 5},
      {"\\\\.\\DISPLAY4294967296", 0, 1},
      {"\\\\.\\DISPLAY4294967295", 0, 4294967295u},
      {"DISPLAY3", 1, 2},
  };
  for (const auto& c : ids) EXPECT_EQ(display_id(c.device_name, c.collected), c.id) << c.device_name;

  // Primary first, then by left edge, then by top edge; ids kept.
  const std::vector<MonitorFacts> monitors = {
      {2, 0, 0, 1280, 1024, false}, {1, 1280, 0, 3200, 1080, true}, {7, 0, -900, 1600, 0, false},
      {9, -1920, 0, -3000, 1080, false}};
  // Gives indexes into `monitors`, not ids. Index 1 is the primary; index 3 has the left edge
  // -1920; indexes 2 and 0 share the left edge 0, so their top edges, -900 and 0, decide.
  EXPECT_EQ(display_order(monitors), (std::vector<std::size_t>{1, 3, 2, 0}));
  auto list = describe_displays(monitors);
  // Fatal on purpose: the lines below index the list and must not run if it is shorter.
  ASSERT_EQ(list.size(), 4u);
  // Sizes are differences of edges: 3200 - 1280 = 1920 wide.
  EXPECT_EQ(list[0], (DisplayInfo{1, "Main display", 1920, 1080, true}));
  // The right edge lies left of the left one, -3000 - (-1920) = -1080, and the width becomes 0
  // instead of wrapping around. The number in the name is the place in the sorted list, so id 9 is
  // called "Display 2".
  EXPECT_EQ(list[1], (DisplayInfo{9, "Display 2", 0, 1080, false}));
  // The top edge is negative, so the height is 0 - (-900) = 900.
  EXPECT_EQ(list[2], (DisplayInfo{7, "Display 3", 1600, 900, false}));
  EXPECT_EQ(list[3], (DisplayInfo{2, "Display 4", 1280, 1024, false}));
  EXPECT_EQ(test_pattern_display().to_json(), R"({"id":1,"name":"Test pattern","width":1280,"height":720,"main":true})");
}

TEST(Signal, Readings) {
  // The tag may stand anywhere in an object but comes first in an array, and the lengths in array
  // errors leave it out: ["candidate","s"] has length 1. An absent optional field is accepted in
  // an object and written as null, yet the same gap in an array is an error. Unknown keys, such as
  // `reason` in `accept`, are skipped and not written back, whereas a second `type` is refused
  // even when it repeats the same value.
  run({
      {as<Signal>(), R"({"type":"bye","session":"s"})", nullptr, R"({"type":"bye","session":"s"})"},
      {as<Signal>(), R"(["bye","s"])", nullptr, R"({"type":"bye","session":"s"})"},
      {as<Signal>(), R"({"type":"welcome"})", nullptr, R"({"type":"welcome","code":null,"expires_at":null})"},
      {as<Signal>(), R"(["welcome"])", "invalid length 0, expected struct variant Signal::Welcome with 2 elements"},
      {as<Signal>(), R"({"session":"s","sdp":"v=0","type":"offer"})", nullptr, R"({"type":"offer","session":"s","sdp":"v=0"})"},
      {as<Signal>(), R"({"type":"ping"})",
       "unknown variant `ping`, expected one of `welcome`, `host_name`, `connect_request`, `accept`, `decline`, "
       "`accepted`, `declined`, `offer`, `answer`, `candidate`, `bye`, `error` at line 1 column 14"},
      {as<Signal>(), R"({"type":"Welcome"})", "unknown variant `Welcome`"},
      {as<Signal>(), R"({"type":"bye","type":"bye","session":"s"})", "duplicate field `type`"},
      {as<Signal>(), R"({"session":"s"})", "missing field `type` at line 1 column 15"},
      {as<Signal>(), R"({"type":"accept","session":"s","reason":"x"})", nullptr, R"({"type":"accept","session":"s"})"},
      {as<Signal>(), R"({"type":"candidate","session":"s","candidate":null})", nullptr,
       R"({"type":"candidate","session":"s","candidate":null})"},
      {as<Signal>(), R"({"type":"candidate","session":"s"})", nullptr, R"({"type":"candidate","session":"s","candidate":null})"},
      {as<Signal>(), R"(["candidate","s"])", "invalid length 1, expected struct variant Signal::Candidate with 2 elements"},
      {as<Signal>(), R"({"type":"decline","session":"s","reason":""})", nullptr, R"({"type":"decline","session":"s","reason":""})"},
      {as<Signal>(), R"({"type":"welcome","code":"1","expires_at":-5})", nullptr, R"({"type":"welcome","code":"1","expires_at":-5})"},
      {as<Signal>(), R"({"type":"welcome","expires_at":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {as<Signal>(), R"({"type":"connect_request","session":"s","helper":{"email":"e"},"ice_servers":[]})", nullptr,
       R"({"type":"connect_request","session":"s","helper":{"email":"e","name":""},"ice_servers":[]})"},
      {as<Signal>(), R"({"type":"accepted","session":"s","host":["pc","Windows","x"]})",
       "invalid length 3, expected 2 elements in sequence"},
      {as<Signal>(), R"(5)", "invalid type: integer `5`, expected internally tagged enum Signal at line 1 column 1"},
      {as<Signal>(), R"([])", "missing field `type`"},
  });
}

// Checks writing alone, starting from built values, so that a mistake shared by reader and writer
// cannot cancel itself out. Key order is part of what is compared.
TEST(Control, GoldenBytes) {
  // Both numbers are exact binary fractions, so their shortest decimal text leaves no room for
  // rounding.
  EXPECT_EQ(Control(Control::PointerMove{0.5, 0.25}).to_json(), R"({"t":"pointer_move","x":0.5,"y":0.25})");
  EXPECT_EQ(Control(Control::PointerButton{MouseButton::Left, true, 0.5, 0.25}).to_json(),
            R"({"t":"pointer_button","button":"left","down":true,"x":0.5,"y":0.25})");
  EXPECT_EQ(Control(Control::Key{"KeyA", false}).to_json(), R"({"t":"key","code":"KeyA","down":false})");
  EXPECT_EQ(Control(Control::ReleaseAll{}).to_json(), R"({"t":"release_all"})");
  EXPECT_EQ(Control(Control::RequestKeyframe{}).to_json(), R"({"t":"request_keyframe"})");
  // An absent `message` is left out altogether and not written as null, unlike the optional fields
  // of Signal.
  EXPECT_EQ(Control(Control::PinResult{true, {}, 2}).to_json(), R"({"t":"pin_result","ok":true,"tries_left":2})");
  EXPECT_EQ(Control(Control::PinResult{false, "Wrong PIN.", 1}).to_json(),
            R"({"t":"pin_result","ok":false,"message":"Wrong PIN.","tries_left":1})");
  // JSON has no NaN, so null takes its place. The reader refuses null for `x`, as the table in the
  // next test shows, so such a message does not survive a round trip.
  EXPECT_EQ(Control(Control::PointerMove{std::nan(""), 0.25}).to_json(), R"({"t":"pointer_move","x":null,"y":0.25})");
  // A false flag is still written here, although the reader would supply false for a missing one.
  EXPECT_EQ(Control(Control::Abilities{false}).to_json(), R"({"t":"abilities","shell":false})");
  EXPECT_EQ(Control(Control::Displays{{DisplayInfo{1, "Main display", 1920, 1080, true}}, 1}).to_json(),
            R"({"t":"displays","displays":[{"id":1,"name":"Main display","width":1920,"height":1080,"main":true}],"current":1})");
}

TEST(Control, Readings) {
  // Spells out the whole message, so adding, renaming or reordering a variant shows up here. The
  // tag "Key" also shows that variant names are case sensitive.
  const char* all =
      "unknown variant `Key`, expected one of `pointer_move`, `pointer_button`, `wheel`, `key`, `text`, "
      "`release_all`, `request_keyframe`, `select_display`, `pin_start`, `pin_confirm`, `clipboard`, "
      "`pin_required`, `pin_reply`, `pin_result`, `screen`, `displays`, `abilities`, `quality`";
  // Whole numbers are accepted for f64 and written with a fraction, 1 becoming 1.0, but 1.0 is
  // refused for u32. The button may be a string or a map with exactly one key whose value is null
  // or {}; two keys, none, or a value such as 1 fail. Array lengths again leave out the tag, so
  // ["pin_result",false,null,2,1] counts as 4. White space after the record is allowed, but
  // another character is not: the "x" after the 24 characters of the keyframe message is reported
  // at column 25.
  run({
      {as<Control>(), R"({"x":0.5,"t":"pointer_move","y":0.25})", nullptr, R"({"t":"pointer_move","x":0.5,"y":0.25})"},
      {as<Control>(), R"(["pointer_move",0.5,0.25])", nullptr, R"({"t":"pointer_move","x":0.5,"y":0.25})"},
      {as<Control>(), R"({"t":"pointer_move","x":1,"y":0})", nullptr, R"({"t":"pointer_move","x":1.0,"y":0.0})"},
      {as<Control>(), R"({"t":"release_all","x":1})", nullptr, R"({"t":"release_all"})"},
      {as<Control>(), R"(["release_all"])", nullptr, R"({"t":"release_all"})"},
      {as<Control>(), R"(["release_all",1])", "invalid length 1, expected 0 elements in sequence"},
      {as<Control>(), R"({"t":"pointer_move","x":0.5})", "missing field `y`"},
      {as<Control>(), R"({"t":"pointer_move","x":0.5,"x":1,"y":0})", "duplicate field `x`"},
      {as<Control>(), R"({"t":"pointer_move","t":"pointer_move","x":0.5,"y":0})", "duplicate field `t`"},
      {as<Control>(), R"({"x":0.5})", "missing field `t`"},
      {as<Control>(), R"({"t":5})", "invalid type: integer `5`, expected variant identifier"},
      {as<Control>(), R"({"t":"Key"})", all},
      {as<Control>(), R"(["pointer_move",0.5])", "invalid length 1, expected struct variant Control::PointerMove with 2 elements"},
      {as<Control>(), R"({"t":"pin_result","ok":false})", nullptr, R"({"t":"pin_result","ok":false,"tries_left":0})"},
      {as<Control>(), R"(["pin_result",false])", nullptr, R"({"t":"pin_result","ok":false,"tries_left":0})"},
      {as<Control>(), R"(["pin_result",false,null,2,1])", "invalid length 4, expected 3 elements in sequence"},
      {as<Control>(), R"({"t":"pin_result","ok":true,"message":null,"tries_left":2})", nullptr,
       R"({"t":"pin_result","ok":true,"tries_left":2})"},
      {as<Control>(), R"({"t":"pin_result","tries_left":2})", "missing field `ok`"},
      {as<Control>(), R"({"t":"abilities"})", nullptr, R"({"t":"abilities","shell":false})"},
      {as<Control>(), R"(["abilities"])", nullptr, R"({"t":"abilities","shell":false})"},
      {as<Control>(), R"({"t":"abilities","shell":null})", "invalid type: null, expected a boolean"},
      {as<Control>(), R"({"t":"select_display","id":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {as<Control>(), R"({"t":"select_display","id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {as<Control>(), R"({"t":"pointer_move","x":null,"y":0})", "invalid type: null, expected f64"},
      {as<Control>(), R"({"t":"pointer_button","button":"back","down":true,"x":0,"y":0})", nullptr},
      {as<Control>(), R"({"t":"pointer_button","button":{"back":null},"down":true,"x":0,"y":0})", nullptr},
      {as<Control>(), R"({"t":"pointer_button","button":{"back":{}},"down":true,"x":0,"y":0})", nullptr},
      {as<Control>(), R"({"t":"pointer_button","button":{"back":1},"down":true,"x":0,"y":0})",
       "invalid type: integer `1`, expected unit"},
      {as<Control>(), R"({"t":"pointer_button","button":{},"down":true,"x":0,"y":0})",
       "invalid value: map, expected map with a single key"},
      {as<Control>(), R"({"t":"pointer_button","button":{"left":null,"right":null},"down":true,"x":0,"y":0})",
       "invalid value: map, expected map with a single key"},
      {as<Control>(), R"({"t":"pointer_button","button":"Left","down":true,"x":0,"y":0})",
       "unknown variant `Left`, expected one of `left`, `middle`, `right`, `back`, `forward`"},
      {as<Control>(), R"({"t":"pointer_button","button":3,"down":true,"x":0,"y":0})",
       "invalid type: integer `3`, expected string or map"},
      {as<Control>(), "{\"t\":\"request_keyframe\"}\r\n", nullptr},
      {as<Control>(), "{\"t\":\"request_keyframe\"}x", "trailing characters at line 1 column 25"},
  });
}

TEST(Shell, Readings) {
  EXPECT_EQ(Shell(Shell::Open{80, 24}).to_json(), R"({"t":"open","cols":80,"rows":24})");
  EXPECT_EQ(Shell(Shell::Resize{80, 24}).to_json(), R"({"t":"resize","cols":80,"rows":24})");
  // No code and no message: both keys vanish and only the tag is left.
  EXPECT_EQ(Shell(Shell::Exit{}).to_json(), R"({"t":"exit"})");
  // A code of 0 is a value and is written, which keeps it apart from an exit without a code.
  EXPECT_EQ(Shell(Shell::Exit{0, {}}).to_json(), R"({"t":"exit","code":0})");
  // For `exit`, null and absent mean the same, and both keys are dropped when it is written again.
  // Columns and rows are u16, so 70000 is refused, while the exit code is signed and takes -1. The
  // last row has a second object after the first: one text holds one record.
  run({
      {as<Shell>(), R"({"cols":80,"rows":24,"t":"open"})", nullptr, R"({"t":"open","cols":80,"rows":24})"},
      {as<Shell>(), R"(["open",80,24])", nullptr},
      {as<Shell>(), R"({"t":"exit","code":null,"message":null})", nullptr, R"({"t":"exit"})"},
      {as<Shell>(), R"(["exit"])", nullptr, R"({"t":"exit"})"},
      {as<Shell>(), R"([])", "missing field `t`"},
      {as<Shell>(), R"({"t":"open","cols":80})", "missing field `rows`"},
      {as<Shell>(), R"({"t":"open","cols":80,"rows":24,"rows":25})", "duplicate field `rows`"},
      {as<Shell>(), R"({"t":"open","cols":70000,"rows":24})", "invalid value: integer `70000`, expected u16"},
      {as<Shell>(), R"({"t":"exit","code":-1})", nullptr, R"({"t":"exit","code":-1})"},
      {as<Shell>(), R"({"t":1})", "invalid type: integer `1`, expected variant identifier"},
      {as<Shell>(), R"({"t":"OPEN"})", "unknown variant `OPEN`, expected one of `open`, `resize`, `exit`"},
      {as<Shell>(), R"(["open",80])", "invalid length 1, expected struct variant Shell::Open with 2 elements"},
      {as<Shell>(), R"(["exit",1,"m",2])", "invalid length 3, expected 2 elements in sequence"},
      {as<Shell>(), R"({"t":"open","cols":80,"rows":24} {})", "trailing characters"},
  });
}

TEST(Rest, BodiesAndReplies) {
  // Only the name is given; the other two values come from the defaults of the type.
  EXPECT_EQ(ClientInfo{"DESK"}.to_json(), R"({"name":"DESK","os":"Windows","protocol":1})");
  EXPECT_EQ(JoinRequest{"123456789012"}.to_json(), R"({"code":"123456789012"})");
  EXPECT_EQ(LinkPoll{"p"}.to_json(), R"({"poll":"p"})");
  // Each LinkStatus variant looks only at its own fields: `pending` accepts a `token` of the wrong
  // type because it skips it. Device reads from six array elements, the last two falling back to
  // null and 0, but not from five. The largest u64 is accepted for `build`, while 2.0 is refused
  // although it is whole. `signature` may be absent but not null.
  run({
      {as<NewSupportCode>(), R"({"code":"1","expires_at":5})", "missing field `ticket`"},
      {as<LinkStarted>(), R"(["c","p"])", "invalid length 2, expected struct LinkStarted with 5 elements"},
      {as<LinkStarted>(), R"({"code":"c","poll":"p","url":"u","url":"v"})", "duplicate field `url`"},
      {as<LinkStarted>(), R"({"code":"c","poll":"p","url":"u","expires_at":1,"interval":-1})",
       "invalid value: integer `-1`, expected u32"},
      {as<LinkStatus>(), R"({"poll":"x","status":"pending","token":1})", nullptr, R"({"status":"pending"})"},
      {as<LinkStatus>(), R"({"status":"approved","token":"t","owner":{"email":"e"}})", "missing field `device`"},
      {as<LinkStatus>(), R"({"user":{"email":"e"},"token":"t","status":"signed_in"})", nullptr,
       R"({"status":"signed_in","token":"t","user":{"email":"e","name":""}})"},
      {as<LinkStatus>(), R"({"status":"gone"})",
       "unknown variant `gone`, expected one of `pending`, `approved`, `signed_in`, `denied`, `expired`"},
      {as<LinkStatus>(), R"({"status":1})", "invalid type: integer `1`, expected variant identifier"},
      {as<LinkStatus>(), R"({})", "missing field `status`"},
      {as<LinkStatus>(), R"(["approved","d","t"])", "invalid length 2, expected struct variant LinkStatus::Approved with 3 elements"},
      {as<Device>(), R"({"id":"i","name":"n","os":"o","online":true,"created_at":1,"last_seen_at":null})", nullptr,
       R"({"id":"i","name":"n","os":"o","online":true,"created_at":1,"last_seen_at":null,"shared_by":null,"shared_with":0})"},
      {as<Device>(), R"(["i","n","o",true,1,null])", nullptr},
      {as<Device>(), R"(["i","n","o",true,1])", "invalid length 5, expected struct Device with 8 elements"},
      {as<Device>(), R"({"id":"i","name":"n","os":"o","online":"yes","created_at":1})", "invalid type: string \"yes\", expected a boolean"},
      {as<Device>(), R"({"id":"i","name":"n","os":"o","online":true,"created_at":1,"shared_with":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {as<UpdateManifest>(), R"({"version":"v","build":18446744073709551615,"file":"f","sha256":"h","size":1})", nullptr},
      {as<UpdateManifest>(), R"({"version":"v","build":2.0,"file":"f","sha256":"h","size":1})", "invalid type: floating point `2.0`, expected u64"},
      {as<UpdateManifest>(), R"({"version":"v","build":1,"file":"f","sha256":"h","size":1,"signature":null})", "invalid type: null, expected a string"},
      {as<ApiError>(), R"([])", "invalid length 0, expected struct ApiError with 1 element"},
      {as<ApiError>(), R"( {"error":"nope","code":7} )", nullptr, R"({"error":"nope"})"},
  });
  auto list = Device::list_from_json("[]");
  // Stops the test before the result is dereferenced, which is valid only when it holds a list.
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  // The list must be the outermost value; an object that wraps it is refused, and so is null
  // below.
  auto bad = Device::list_from_json(R"({"devices":[]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_FALSE(Device::list_from_json("null").ok());
}

// Builds a reply in which only the interval is set, for the checks of poll_wait_seconds below.
LinkStarted link(std::uint32_t interval) {
  LinkStarted l;
  l.interval = interval;
  return l;
}

TEST(Rest, ErrorTextsAndPaths) {
  // An `error` text in a JSON body wins over anything derived from the status.
  EXPECT_EQ(rest_error_text(500, R"({"error":"broken"})"), "broken");
  EXPECT_EQ(rest_error_text(404, ""), "not found");
  // The body is not JSON, so it is passed over and the fixed text for 429 is used.
  EXPECT_EQ(rest_error_text(429, "slow down"), "too many tries; wait a few minutes");
  // Valid JSON without an `error` key counts as no text, which leaves the status number and its
  // standard reason.
  EXPECT_EQ(rest_error_text(502, R"({"message":"x"})"), "502 Bad Gateway");
  EXPECT_EQ(rest_error_text(599, ""), "599 <unknown status code>");
  // The same status and body gave "not found" above; this function keeps the plain status line
  // instead.
  EXPECT_EQ(host_rest_error_text(404, ""), "404 Not Found");
  EXPECT_TRUE(signed_out_error().is(kSignedOutKind));
  EXPECT_EQ(device_connect_path("abc-1_2~"), "/api/devices/abc-1_2~/connect");
  // Everything outside the characters kept in the line above is percent-encoded, dots included. A
  // raw slash would start a new path segment, a question mark the query and a hash sign the
  // fragment.
  EXPECT_EQ(device_connect_path("../x y/?#"), "/api/devices/%2E%2E%2Fx%20y%2F%3F%23/connect");
  // The wait is held between 1 and 30 seconds: 0 becomes 1, so polling never runs without a pause,
  // 30 stays and 45 is cut to 30.
  EXPECT_EQ(poll_wait_seconds(link(0)), 1u);
  EXPECT_EQ(poll_wait_seconds(link(30)), 30u);
  EXPECT_EQ(poll_wait_seconds(link(45)), 30u);
}

TEST(Status, Lines) {
  // The line functions end the record with a newline, which is what LineReader splits on; to_json
  // alone adds none.
  EXPECT_EQ(status_line(Status{"PC", State::Online{}}), "{\"name\":\"PC\",\"state\":\"online\"}\n");
  // The state's own fields sit beside `name` in the same object and are not nested under `state`.
  EXPECT_EQ(Status({"PC", State::Connected{{"e", "N"}}}).to_json(),
            R"({"name":"PC","state":"connected","helper":{"email":"e","name":"N"}})");
  EXPECT_EQ(command_line(Command{CommandKind::CheckUpdates}), "{\"cmd\":\"check_updates\"}\n");
  // A state can also be given by its index, counted from 0: 3 reads as `connected` and is written
  // back by name, and 7 is out of range for five states. `helper` is required for `connected` and
  // dropped for `paused`. Status refuses an array, but Command accepts one with a single element,
  // and a second element there is reported as trailing characters, not as a wrong length.
  run({
      {as<Status>(), R"({"state":"online","name":"PC"})", nullptr, R"({"name":"PC","state":"online"})"},
      {as<Status>(), R"({"name":"PC","state":"connected"})", "missing field `helper` at line 1 column 33"},
      {as<Status>(), R"({"name":"PC","state":"paused","helper":{"email":"e"}})", nullptr, R"({"name":"PC","state":"paused"})"},
      {as<Status>(), R"({"name":"PC","state":3,"helper":{"email":"e"}})", nullptr,
       R"({"name":"PC","state":"connected","helper":{"email":"e","name":""}})"},
      {as<Status>(), R"({"name":"PC","state":7})", "invalid value: integer `7`, expected variant index 0 <= i < 5"},
      {as<Status>(), R"({"name":"PC","state":"x"})",
       "unknown variant `x`, expected one of `starting`, `online`, `offline`, `connected`, `paused`"},
      {as<Status>(), R"({"name":"PC"})", "missing field `state`"},
      {as<Status>(), R"({"state":"online"})", "missing field `name`"},
      {as<Status>(), R"({"name":"PC","name":"X","state":"online"})", "duplicate field `name`"},
      {as<Status>(), R"({"name":"PC","state":"online","state":"online"})", "duplicate field `state`"},
      {as<Status>(), R"(["PC","online"])", "invalid type: sequence, expected struct Status at line 1 column 0"},
      {as<Command>(), R"({"cmd":"pause"})", nullptr, R"({"cmd":"pause"})"},
      {as<Command>(), R"({"cmd":{"pause":null}})", nullptr, R"({"cmd":"pause"})"},
      {as<Command>(), R"(["pause"])", nullptr, R"({"cmd":"pause"})"},
      {as<Command>(), R"(["pause","x"])", "trailing characters"},
      {as<Command>(), R"([])", "invalid length 0, expected struct Command with 1 element"},
      {as<Command>(), R"({"x":1,"cmd":"resume"})", nullptr},
      {as<Command>(), "{\"cmd\":\"resume\"}\r\n", nullptr},
      {as<Command>(), R"({"cmd":"stop"})",
       "unknown variant `stop`, expected one of `disconnect`, `pause`, `resume`, `check_updates` at line 1 column 13"},
      {as<Command>(), R"({})", "missing field `cmd`"},
      {as<Command>(), R"({"cmd":"pause","cmd":"pause"})", "duplicate field `cmd`"},
  });
}

TEST(Status, LineFraming) {
  // The limit is 16 bytes; the first line with its CR and LF takes 13.
  LineReader lines(16);
  // One chunk carries a complete line and the start of the next, as a read from a stream may.
  lines.feed("{\"cmd\":\"a\"}\r\n{\"c");
  // There are three outcomes to tell apart: an error, success without a value (no complete line
  // yet), and success with a line. Hence the double dereference below.
  auto first = lines.next_line();
  ASSERT_TRUE(first.ok() && first->has_value());
  // Both the CR and the LF are gone from the result.
  EXPECT_EQ(**first, "{\"cmd\":\"a\"}");
  // The three characters left over are not handed out, but stay buffered for the next feed.
  auto none = lines.next_line();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  lines.feed("md\"}");
  // At the end of input, finish hands out what is buffered without waiting for a newline: the two
  // pieces join into one line. The text is not valid JSON, which does not matter at this level.
  auto last = lines.finish();
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ(**last, "{\"cmd\"}");

  LineReader capped(16);
  // Twenty bytes without a newline already exceed the limit, so the reader reports an error
  // instead of waiting for the line to end.
  capped.feed(std::string(20, 'x'));
  EXPECT_FALSE(capped.next_line().ok());
  LineReader bad;
  // The byte 0xFF never occurs in UTF-8, so the line is refused although it is complete and short.
  bad.feed("\xff\n");
  EXPECT_FALSE(bad.next_line().ok());
}

TEST(Settings, Files) {
  // The empty token and the two false flags are missing from the text below: they are written only
  // when set. The pretty form has no newline at its end.
  remote::Saved r{"http://s", "d", "", "ab", "PC", "o@x", false, false};
  EXPECT_EQ(r.to_json_pretty(),
            "{\n  \"server\": \"http://s\",\n  \"device\": \"d\",\n  \"pin_key\": \"ab\",\n  \"name\": \"PC\",\n"
            "  \"owner\": \"o@x\"\n}");
  // Once set, both values appear at their fixed places: the token between `device` and `pin_key`,
  // the flag at the end.
  r.shell = true;
  r.token = "t";
  EXPECT_EQ(r.to_json(),
            R"({"server":"http://s","device":"d","token":"t","pin_key":"ab","name":"PC","owner":"o@x","shell":true})");
  // An empty `name` is written here, while the empty fourth value is left out.
  account::Saved a{"http://s", "e", "", ""};
  EXPECT_EQ(a.to_json_pretty(), "{\n  \"server\": \"http://s\",\n  \"email\": \"e\",\n  \"name\": \"\"\n}");
  // Absent and null differ again: `shell` and `token` may be missing but not null. A duplicate key
  // is reported as soon as it is met, before the missing `device` is noticed. ["s","d"] is
  // reported as length 3 because the absent token at index 2 takes its default and reading stops
  // at `pin_key`, index 3. Six elements suffice, as both flags have defaults. A byte order mark
  // before the object is not skipped.
  run({
      {as<remote::Saved>(), R"({"server":"s","device":"d","pin_key":"k","name":"n","owner":"o","shell":false,"version":2})",
       nullptr, R"({"server":"s","device":"d","pin_key":"k","name":"n","owner":"o"})"},
      {as<remote::Saved>(), R"({"server":"s","device":"d","pin_key":"k","name":"n","owner":"o","shell":null})",
       "invalid type: null, expected a boolean"},
      {as<remote::Saved>(), R"({"server":"s","device":"d","token":null,"pin_key":"k","name":"n","owner":"o"})",
       "invalid type: null, expected a string"},
      {as<remote::Saved>(), R"({"server":"s","device":"d","pin_key":"k","name":"n"})", "missing field `owner`"},
      {as<remote::Saved>(), R"({"server":"s","name":"n","name":"n"})", "duplicate field `name`"},
      {as<remote::Saved>(), R"(["s","d","","k","n"])", "invalid length 5, expected struct Saved with 8 elements"},
      {as<remote::Saved>(), R"(["s","d"])", "invalid length 3, expected struct Saved with 8 elements"},
      {as<remote::Saved>(), R"(["s","d","t","k","n","o"])", nullptr},
      {as<remote::Saved>(), R"(["s","d","t","k","n","o",true,true,1])", "trailing characters"},
      {as<remote::Saved>(), "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {as<account::Saved>(), "{\"server\":\"s\",\"email\":\"e\"}\n  ", nullptr, R"({"server":"s","email":"e","name":""})"},
      {as<account::Saved>(), R"(["s"])", "invalid length 1, expected struct Saved with 4 elements"},
      {as<account::Saved>(), R"({"server":"s","email":"e"}{})", "trailing characters"},
  });
  // All trailing slashes go, not just the last one.
  EXPECT_EQ(trim_server_url("http://s//"), "http://s");
}

TEST(Codes, Helpers) {
  EXPECT_EQ(group_support_code(""), "");
  EXPECT_EQ(group_support_code("123456789012"), "1234 5678 9012");
  EXPECT_EQ(group_support_code("12345"), "1234 5");
  EXPECT_EQ(group_support_code("1234"), "1234");
  // Groups are four bytes long, not four characters: "é" takes two bytes in UTF-8, so each group
  // holds two of them.
  EXPECT_EQ(group_support_code("éééééé"), "éé éé éé");
  // Each euro sign is three bytes, so the cut after byte 4 splits the second one. Its first byte
  // becomes one replacement character, and the two left in the next group become one each.
  EXPECT_EQ(group_support_code("€€"), "€\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(format_link_code("ABCDEFGH"), "ABCD-EFGH");
  // Only a code of exactly eight bytes gets its dash; seven pass through unchanged.
  EXPECT_EQ(format_link_code("ABCDEFG"), "ABCDEFG");
  // Four characters of two bytes make eight bytes, so this is split in the middle, while the
  // sixteen bytes of the next line are not.
  EXPECT_EQ(format_link_code("éééé"), "éé-éé");
  EXPECT_EQ(format_link_code("éééééééé"), "éééééééé");
  EXPECT_EQ(format_link_code("\xF0\x9F\x98\x80\xF0\x9F\x98\x81"), "\xF0\x9F\x98\x80-\xF0\x9F\x98\x81");
  // A name that is blank after trimming gives no value at all, not an empty string.
  EXPECT_EQ(clean_device_name(" \t "), std::nullopt);
  EXPECT_EQ(clean_device_name(""), std::nullopt);
  // Runs of white space shrink to one space and the ends are trimmed. The no-break space (C2 A0)
  // and the ideographic space (E3 80 80) count as white space too.
  EXPECT_EQ(clean_device_name("  my\t\n pc\xC2\xA0one\xE3\x80\x80 "), "my pc one");
  EXPECT_EQ(clean_device_name(std::string(100, 'a')), std::string(64, 'a'));
  // The cut at 64 characters leaves 63 letters and a space, and that space is then trimmed, so the
  // result has 63.
  EXPECT_EQ(clean_device_name(std::string(63, 'a') + " b"), std::string(63, 'a'));
  std::string accents;
  for (int k = 0; k < 70; ++k) accents += "é";
  // The limit counts characters, not bytes: 64 of the 70 remain, at two bytes each.
  EXPECT_EQ(clean_device_name(accents)->size(), 128u);
  EXPECT_EQ(digits_only("1234-5678 9012"), "123456789012");
  // Full-width and Arabic-Indic digits are not ASCII digits and are dropped like letters.
  EXPECT_EQ(digits_only("１２٣abc"), "");
  // The length is explicit because the first byte is NUL and would otherwise end the text. Each
  // byte gives two digits, so 0x0a keeps its leading zero.
  EXPECT_EQ(hex_lower(std::string_view("\x00\x0a\xff", 3)), "000aff");

  // Whether the cut above takes anything away.
  EXPECT_TRUE(device_name_fits(std::string(64, 'a')));
  // Measured after white space is collapsed: 32 letters, one space and 31 letters make exactly 64.
  EXPECT_TRUE(device_name_fits("  " + std::string(32, 'a') + " \t\n " + std::string(31, 'b') + "   "));
  EXPECT_FALSE(device_name_fits(std::string(65, 'a')));
  // Collapsed, this is 65 characters, so the cut would take the "b" away.
  EXPECT_FALSE(device_name_fits(std::string(63, 'a') + " b"));
  EXPECT_FALSE(device_name_fits(std::string(2000, 'x')));
  EXPECT_TRUE(device_name_fits(accents.substr(0, 128)));  // 64 characters of two bytes
  EXPECT_FALSE(device_name_fits(accents));
  // A blank name loses nothing to the cut, so it fits, even though clean_device_name gives no
  // value for it. Callers have to check for a blank name separately.
  EXPECT_TRUE(device_name_fits(" \t "));
}

}  // namespace
}  // namespace tolvexan::proto
