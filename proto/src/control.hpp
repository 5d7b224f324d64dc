// The message of the data channel "control": input, keyframe and display
// requests, clipboard text, the PIN exchange and the host's descriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/records.hpp"

namespace tolvexan::proto {

// Compares member by member; the structs without members are equal whenever their types are.
// Doubles compare as numbers, so 0.0 equals -0.0 and a NaN makes two messages unequal. The macro
// is undefined again at the end of the header.
#define TVX_EQ(T) friend bool operator==(const T&, const T&) = default

namespace control {
struct PointerMove { double x = 0; double y = 0; TVX_EQ(PointerMove); };  // fractions 0..1
// Carries its own position, so a press does not depend on an earlier PointerMove.
struct PointerButton {
  MouseButton button = MouseButton::Left;
  bool down = false;
  double x = 0;
  double y = 0;
  TVX_EQ(PointerButton);
};
struct Wheel { double dx = 0; double dy = 0; TVX_EQ(Wheel); };
struct Key { std::string code; bool down = false; TVX_EQ(Key); };  // a KeyboardEvent.code name
struct Text { std::string text; TVX_EQ(Text); };
// No members: the tag alone is the message.
struct ReleaseAll { TVX_EQ(ReleaseAll); };
struct RequestKeyframe { TVX_EQ(RequestKeyframe); };
struct SelectDisplay { std::uint32_t id = 0; TVX_EQ(SelectDisplay); };
struct PinStart { std::string msg; TVX_EQ(PinStart); };
struct PinConfirm { std::string confirm; TVX_EQ(PinConfirm); };
struct Clipboard { std::string text; TVX_EQ(Clipboard); };
struct PinRequired { std::string device; TVX_EQ(PinRequired); };
// Holds both a msg and a confirm, where PinStart and PinConfirm hold one each.
struct PinReply { std::string msg; std::string confirm; TVX_EQ(PinReply); };
// A default-made result is a refusal: ok is false and no tries are left.
struct PinResult {
  bool ok = false;
  std::optional<std::string> message;  // left out when absent
  std::uint32_t tries_left = 0;        // always written; 0 when missing
  TVX_EQ(PinResult);
};
struct Screen {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string name;
  std::string os;
  TVX_EQ(Screen);
};
struct Displays { std::vector<DisplayInfo> displays; std::uint32_t current = 0; TVX_EQ(Displays); };
struct Abilities { bool shell = false; TVX_EQ(Abilities); };
struct Quality {
  std::uint32_t link_kbps = 0;
  std::uint32_t kbps = 0;
  std::uint32_t fps = 0;
  TVX_EQ(Quality);
};
}  // namespace control

// One JSON object tagged by "t"; each channel message holds one.
struct Control {
  using PointerMove = control::PointerMove;
  using PointerButton = control::PointerButton;
  using Wheel = control::Wheel;
  using Key = control::Key;
  using Text = control::Text;
  using ReleaseAll = control::ReleaseAll;
  using RequestKeyframe = control::RequestKeyframe;
  using SelectDisplay = control::SelectDisplay;
  using PinStart = control::PinStart;
  using PinConfirm = control::PinConfirm;
  using Clipboard = control::Clipboard;
  using PinRequired = control::PinRequired;
  using PinReply = control::PinReply;
  using PinResult = control::PinResult;
  using Screen = control::Screen;
  using Displays = control::Displays;
  using Abilities = control::Abilities;
  using Quality = control::Quality;

  using Value = std::variant<PointerMove, PointerButton, Wheel, Key, Text, ReleaseAll, RequestKeyframe, SelectDisplay,
                             PinStart, PinConfirm, Clipboard, PinRequired, PinReply, PinResult, Screen, Displays,
                             Abilities, Quality>;
  // Holds exactly one message. Made by default it is a PointerMove to 0, 0, the first alternative,
  // so reordering Value changes what an empty Control means.
  Value value;

  Control() = default;
  // Lets a message struct be passed where a Control is wanted, as in Control c = control::Wheel{0,
  // 1}. The second condition keeps a Control argument out of this template, so copies and moves go
  // to the ordinary constructors.
  template <class V>
    requires std::is_constructible_v<Value, V&&> && (!std::is_same_v<std::decay_t<V>, Control>)
  Control(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  // Null when another message is held, so the result must be tested before use. The pointer leads
  // into value and is good only until value is assigned another message or the Control ends.
  template <class V>
  const V* get() const { return std::get_if<V>(&value); }
  template <class V>
  V* get() { return std::get_if<V>(&value); }

  // Only declares the JSON functions; control.cpp defines them from its table.
  TVX_JSON_TAGGED(Control);
};

#undef TVX_EQ

}  // namespace tolvexan::proto
