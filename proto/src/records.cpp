/*
 * Ties the shared records to their JSON keys and derives what is shown or sent from them: person
 * labels, UDP server URLs, the display list and button names. For displays, a device name becomes
 * an id through display_device_number and display_id, while display_order decides the sequence in
 * which describe_displays names and measures the monitors. Button names live in one table that
 * both writing and reading index by the enum's value.
 */
#include "proto/records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>

#include "base/text.hpp"
#include "proto/json_kit.hpp"

namespace tolvexan::proto {

namespace j = json;

// The quoted keys are the wire format and the member pointers say where the values live. Renaming
// a C++ member leaves the JSON alone, but changing a string here does not.
constexpr auto kPerson = j::record<Person>("Person",  //
                                           j::field("email", &Person::email),
                                           j::field("name", &Person::name, j::kDefault));
TVX_JSON_IMPL_RECORD(Person, kPerson)

constexpr auto kHostInfo = j::record<HostInfo>("HostInfo",  //
                                               j::field("name", &HostInfo::name),
                                               j::field("os", &HostInfo::os));
TVX_JSON_IMPL_RECORD(HostInfo, kHostInfo)

constexpr auto kIceServer = j::record<IceServer>("IceServer",  //
                                                 j::field("urls", &IceServer::urls),
                                                 j::field("username", &IceServer::username, j::kDefault | j::kSkip),
                                                 j::field("credential", &IceServer::credential, j::kDefault | j::kSkip));
TVX_JSON_IMPL_RECORD(IceServer, kIceServer)

constexpr auto kIceCandidate = j::record<IceCandidate>(
    "IceCandidate",  //
    j::field("candidate", &IceCandidate::candidate),
    j::field("sdpMid", &IceCandidate::sdp_mid, j::kDefault | j::kSkip),
    j::field("sdpMLineIndex", &IceCandidate::sdp_mline_index, j::kDefault | j::kSkip),
    j::field("usernameFragment", &IceCandidate::username_fragment, j::kDefault | j::kSkip));
TVX_JSON_IMPL_RECORD(IceCandidate, kIceCandidate)

constexpr auto kDisplayInfo = j::record<DisplayInfo>("DisplayInfo",  //
                                                     j::field("id", &DisplayInfo::id),
                                                     j::field("name", &DisplayInfo::name),
                                                     j::field("width", &DisplayInfo::width),
                                                     j::field("height", &DisplayInfo::height),
                                                     j::field("main", &DisplayInfo::main, j::kDefault));
TVX_JSON_IMPL_RECORD(DisplayInfo, kDisplayInfo)

std::string person_label(const Person& p) {
  if (p.name.empty()) return p.email;
  return p.name + " <" + p.email + ">";
}

// The result is a view into p, so p must outlive it. Blankness is judged on the trimmed name, yet
// the name itself is returned untrimmed.
std::string_view person_short_label(const Person& p) {
  return base::text::trim_ascii(p.name).empty() ? std::string_view(p.email) : std::string_view(p.name);
}

std::vector<std::string> udp_urls(const IceServer& server) {
  std::vector<std::string> out;
  for (const auto& url : server.urls) {
    // The prefixes and the parameter are matched case-sensitively, the parameter anywhere in the
    // URL. A "turn:" URL without a transport parameter is kept.
    if (url.starts_with("turns:") || url.starts_with("stuns:") || url.find("transport=tcp") != std::string::npos) {
      continue;
    }
    out.push_back(url);
  }
  return out;
}

j::Value DisplayInfo::to_json_value() const {
  j::Value::Object o;
  o.emplace("id", j::Value(id));
  o.emplace("name", j::Value(name));
  o.emplace("width", j::Value(width));
  o.emplace("height", j::Value(height));
  o.emplace("main", j::Value(main));
  return j::Value(std::move(o));
}

j::Value to_json_value(const std::vector<DisplayInfo>& displays) {
  j::Value::Array a;
  for (const auto& d : displays) a.push_back(d.to_json_value());
  return j::Value(std::move(a));
}

// For example, "\\.\DISPLAY2" followed by a NUL gives 2. The NULs must go first, because the final
// check demands that the number reach the end of the text.
std::optional<std::uint32_t> display_device_number(std::string_view name) {
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  constexpr std::string_view prefix = "\\\\.\\DISPLAY";
  while (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  // std::from_chars does not accept a plus sign itself. Only one is removed, so "++2" still yields
  // nothing.
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  // from_chars stops quietly at the first character that is no digit, so "2a" would pass as 2
  // without the comparison of end.
  if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  return value;
}

std::uint32_t display_id(std::string_view device_name, std::size_t collected) {
  return display_device_number(device_name).value_or(static_cast<std::uint32_t>(collected + 1));
}

// Returns indices into monitors and leaves the vector itself untouched. The key starts with
// !primary because false sorts before true: a primary at left 0 precedes another monitor at left
// -1920.
std::vector<std::size_t> display_order(const std::vector<MonitorFacts>& monitors) {
  std::vector<std::size_t> order(monitors.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = monitors[a];
    const auto& y = monitors[b];
    return std::tuple(!x.primary, x.left, x.top) < std::tuple(!y.primary, y.left, y.top);
  });
  return order;
}

std::vector<DisplayInfo> describe_displays(const std::vector<MonitorFacts>& monitors) {
  // The subtraction is done in 64 bits, as hi - lo can overflow 32 signed bits. The widest span,
  // from -2147483648 to 2147483647, is 4294967295 and still fits the unsigned result.
  auto span = [](std::int32_t lo, std::int32_t hi) {
    const std::int64_t v = std::int64_t{hi} - lo;
    return v < 0 ? 0u : static_cast<std::uint32_t>(v);
  };
  std::vector<DisplayInfo> out;
  out.reserve(monitors.size());
  for (std::size_t k : display_order(monitors)) {
    const auto& m = monitors[k];
    DisplayInfo d;
    d.id = m.id;
    // out.size() is read before the push, so the number is the place in the list and not the id:
    // the monitor after the primary is "Display 2" whatever its device number.
    d.name = m.primary ? "Main display" : "Display " + std::to_string(out.size() + 1);
    d.width = span(m.left, m.right);
    d.height = span(m.top, m.bottom);
    d.main = m.primary;
    out.push_back(std::move(d));
  }
  return out;
}

DisplayInfo test_pattern_display() { return DisplayInfo{1, "Test pattern", 1280, 720, true}; }

namespace {
// The order must follow the enumerators of MouseButton, because values are cast to indices and
// back: Back is 3 and so is "back". A new button needs an entry at the same place.
constexpr std::array<std::string_view, 5> kButtons = {"left", "middle", "right", "back", "forward"};
}

std::string_view wire_name(MouseButton b) { return kButtons[static_cast<std::size_t>(b)]; }

void serialize(j::Writer& w, MouseButton b) { w.string(wire_name(b)); }

// On success idx is below the table's size, so the cast gives a declared button. On failure out
// keeps its value and err holds the reason.
bool deserialize_content(const j::Content& c, MouseButton& out, std::string& err) {
  std::size_t idx = 0;
  if (!j::unit_enum_from_content(c, kButtons.data(), kButtons.size(), idx, err)) return false;
  out = static_cast<MouseButton>(idx);
  return true;
}

}  // namespace tolvexan::proto
