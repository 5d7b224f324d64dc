#include "proto/records.hpp"

#include <algorithm>
#include <array>

#include "proto/json_kit.hpp"

namespace tolvexan::proto {

namespace j = json;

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

std::vector<std::string> udp_urls(const IceServer& server) {
  std::vector<std::string> out;
  for (const auto& url : server.urls) {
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

std::vector<DisplayInfo> describe_displays(const std::vector<MonitorFacts>& monitors) {
  struct Item {
    const MonitorFacts* m;
    std::uint32_t id;
  };
  std::vector<Item> items;
  for (std::size_t k = 0; k < monitors.size(); ++k) {
    const auto& m = monitors[k];
    std::uint32_t id = static_cast<std::uint32_t>(k + 1);
    constexpr std::string_view prefix = "\\\\.\\DISPLAY";
    std::string_view name = m.device_name;
    if (name.starts_with(prefix)) {
      std::string_view digits = name.substr(prefix.size());
      std::size_t n = 0;
      while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
      if (n > 0 && n <= 9) {
        std::uint32_t v = 0;
        for (std::size_t d = 0; d < n; ++d) v = v * 10 + static_cast<std::uint32_t>(digits[d] - '0');
        id = v;
      }
    }
    items.push_back({&m, id});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.m->primary != b.m->primary) return a.m->primary;
    if (a.m->left != b.m->left) return a.m->left < b.m->left;
    return a.m->top < b.m->top;
  });
  std::vector<DisplayInfo> out;
  for (std::size_t k = 0; k < items.size(); ++k) {
    const auto& m = *items[k].m;
    DisplayInfo d;
    d.id = items[k].id;
    d.name = m.primary ? "Main display" : "Display " + std::to_string(k + 1);
    auto span = [](std::int32_t lo, std::int32_t hi) {
      std::int64_t v = static_cast<std::int64_t>(hi) - lo;
      return v < 0 ? 0u : static_cast<std::uint32_t>(v);
    };
    d.width = span(m.left, m.right);
    d.height = span(m.top, m.bottom);
    d.main = m.primary;
    out.push_back(std::move(d));
  }
  return out;
}

DisplayInfo test_pattern_display() { return DisplayInfo{1, "Test pattern", 1280, 720, true}; }

namespace {
constexpr std::array<std::string_view, 5> kButtons = {"left", "middle", "right", "back", "forward"};
}

std::string_view wire_name(MouseButton b) { return kButtons[static_cast<std::size_t>(b)]; }

void serialize(j::Writer& w, MouseButton b) { w.string(wire_name(b)); }

bool deserialize_content(const j::Content& c, MouseButton& out, std::string& err) {
  std::size_t idx = 0;
  if (!j::unit_enum_from_content(c, kButtons.data(), kButtons.size(), idx, err)) return false;
  out = static_cast<MouseButton>(idx);
  return true;
}

}  // namespace tolvexan::proto
