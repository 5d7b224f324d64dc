// The two settings files: remote.json (remote::Saved) and account.json
// (account::Saved). Written indented by two spaces; the service set-up's
// hand-off file is a remote::Saved written compact.
#pragma once

#include <string>

#include "proto/json.hpp"

namespace tolvexan::proto {

namespace remote {
struct Saved {
  std::string server;
  std::string device;
  std::string token;  // left out when empty
  std::string pin_key;
  std::string name;
  std::string owner;
  bool shell = false;               // written only when true
  bool no_virtual_monitor = false;  // written only when true
  TVX_JSON_RECORD(Saved);
};
}  // namespace remote

namespace account {
struct Saved {
  std::string server;
  std::string email;
  std::string name;   // always written
  std::string token;  // left out when empty
  TVX_JSON_RECORD(Saved);
};
}  // namespace account

// The server URL with every trailing "/" removed (how saved files are matched
// to the current server).
std::string_view trim_server_url(std::string_view url);

}  // namespace tolvexan::proto
