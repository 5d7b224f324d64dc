// The strip shown while someone is connected: who it is and what they can
// do, on the window background, with the button that ends it. The window
// that shows it (600 x 56) can be dragged by the strip.
#pragma once

#include <string>
#include <string_view>

#include "proto/records.hpp"

namespace tolvexan::desktop::ui {

// "{helper} can see and control this computer" (or "can see this computer"
// while view-only); the helper's name, or the e-mail address when the name
// is blank.
std::string banner_text(const proto::Person& helper, bool view_only);

struct BannerResponse {
  bool button = false;          // the button was clicked this frame
  bool dragging = false;  // the strip is being dragged
};
// Draws the strip over the whole main viewport; `button` is its label.
BannerResponse draw_banner_strip(std::string_view text, const char* button);

}  // namespace tolvexan::desktop::ui
