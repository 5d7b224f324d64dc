// Records shared by several messages: account members, the host, ICE servers
// and candidates, displays and pointer buttons.
#pragma once

#include <cstdint>
#include <map>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "proto/json.hpp"
#include "proto/value.hpp"

namespace tolvexan::proto {

// An account holder as the service names them.
struct Person {
  std::string email;
  std::string name;  // empty when the account has none
  TVX_JSON_RECORD(Person);
};

// "{name} <{email}>", or the e-mail address alone when the name is empty.
std::string person_label(const Person& p);
// The name, or the e-mail address when the name is blank.
std::string_view person_short_label(const Person& p);

// The host computer, as the service describes it to the viewer.
struct HostInfo {
  std::string name;
  std::string os;
  TVX_JSON_RECORD(HostInfo);
};

// One STUN or TURN server.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  TVX_JSON_RECORD(IceServer);
};

// The URLs of an entry usable over UDP: "turns:", "stuns:" and
// "transport=tcp" URLs are dropped. An entry left without URLs is not used.
std::vector<std::string> udp_urls(const IceServer& server);

// One ICE candidate, with the key names of the WebRTC candidate object.
struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  TVX_JSON_RECORD(IceCandidate);
};

// One monitor of the host.
struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool main = false;
  TVX_JSON_RECORD(DisplayInfo);
  // A generic JSON object (keys sorted when printed).
  json::Value to_json_value() const;
};

json::Value to_json_value(const std::vector<DisplayInfo>& displays);

// The number that follows "\\.\DISPLAY" in a display device name: the
// prefix stripped (repeatedly, should it repeat), trailing NULs dropped, an
// optional leading '+'; nothing when the rest is empty, holds any other
// character or does not fit 32 bits.
std::optional<std::uint32_t> display_device_number(std::string_view device_name);
// A monitor's id: its device number, else its 1-based place in the
// enumeration (`collected` monitors came before it).
std::uint32_t display_id(std::string_view device_name, std::size_t collected);

// What the host knows of one monitor, in its enumeration's order.
struct MonitorFacts {
  std::uint32_t id = 0;  // display_id
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool primary = false;
  friend bool operator==(const MonitorFacts&, const MonitorFacts&) = default;
};
// The places of the monitors in the host's display order: the primary first,
// then by left edge, then by top edge (stable).
std::vector<std::size_t> display_order(const std::vector<MonitorFacts>& monitors);
// The display list in that order: "Main display" and "Display {n}" (n the
// 1-based place in the list), sizes clamped at 0.
std::vector<DisplayInfo> describe_displays(const std::vector<MonitorFacts>& monitors);
// The one display of the synthetic test pattern.
DisplayInfo test_pattern_display();

enum class MouseButton : std::uint8_t { Left, Middle, Right, Back, Forward };

std::string_view wire_name(MouseButton b);
void serialize(json::Writer& w, MouseButton b);
bool deserialize_content(const json::Content& c, MouseButton& out, std::string& err);

}  // namespace tolvexan::proto
