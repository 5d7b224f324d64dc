#include "desktop/build_info.hpp"

namespace tolvexan::desktop {

const std::string& version_text() {
  // Made from the stamp itself, so the text that --version shows and the one
  // that another copy reads from this file cannot disagree.
  static const std::string text = [] {
    std::string out;
    for (const char16_t* p = kVersionStamp; *p != 0; ++p) out.push_back(static_cast<char>(*p));
    return out;
  }();
  return text;
}

}  // namespace tolvexan::desktop
