/*
 * Describes how each Control message maps to a JSON object, in one constant table from which the
 * macro at the end makes Control's JSON functions. Each row ties a value of the tag "t" to one
 * alternative of Control::Value and lists its members under their JSON names. A new message needs
 * its struct, alias and place in Value in control.hpp, and its row here.
 */
#include "proto/control.hpp"

#include "proto/json_kit.hpp"

namespace tolvexan::proto {

namespace j = json;
using C = Control;

// The first text of a row is the tag value the other side sees, so changing it or a field name
// breaks the exchange with peers that use the old one. A wheel message, for example, has "t" set
// to "wheel" beside "dx" and "dy"; a row without fields, such as release_all, has only its tag.
// For tries_left and shell, kDefault lets a message without the field still be read, giving 0 and
// false; kSkip beside it on message leaves the field out when there is no text.
constexpr auto kControl = j::tagged(
    "Control", "t",
    j::variant<C::PointerMove>("pointer_move", "PointerMove", j::field("x", &C::PointerMove::x),
                               j::field("y", &C::PointerMove::y)),
    j::variant<C::PointerButton>("pointer_button", "PointerButton", j::field("button", &C::PointerButton::button),
                                 j::field("down", &C::PointerButton::down), j::field("x", &C::PointerButton::x),
                                 j::field("y", &C::PointerButton::y)),
    j::variant<C::Wheel>("wheel", "Wheel", j::field("dx", &C::Wheel::dx), j::field("dy", &C::Wheel::dy)),
    j::variant<C::Key>("key", "Key", j::field("code", &C::Key::code), j::field("down", &C::Key::down)),
    j::variant<C::Text>("text", "Text", j::field("text", &C::Text::text)),
    j::variant<C::ReleaseAll>("release_all", "ReleaseAll"),
    j::variant<C::RequestKeyframe>("request_keyframe", "RequestKeyframe"),
    j::variant<C::SelectDisplay>("select_display", "SelectDisplay", j::field("id", &C::SelectDisplay::id)),
    j::variant<C::PinStart>("pin_start", "PinStart", j::field("msg", &C::PinStart::msg)),
    j::variant<C::PinConfirm>("pin_confirm", "PinConfirm", j::field("confirm", &C::PinConfirm::confirm)),
    j::variant<C::Clipboard>("clipboard", "Clipboard", j::field("text", &C::Clipboard::text)),
    j::variant<C::PinRequired>("pin_required", "PinRequired", j::field("device", &C::PinRequired::device)),
    j::variant<C::PinReply>("pin_reply", "PinReply", j::field("msg", &C::PinReply::msg),
                            j::field("confirm", &C::PinReply::confirm)),
    j::variant<C::PinResult>("pin_result", "PinResult", j::field("ok", &C::PinResult::ok),
                             j::field("message", &C::PinResult::message, j::kDefault | j::kSkip),
                             j::field("tries_left", &C::PinResult::tries_left, j::kDefault)),
    j::variant<C::Screen>("screen", "Screen", j::field("width", &C::Screen::width),
                          j::field("height", &C::Screen::height), j::field("name", &C::Screen::name),
                          j::field("os", &C::Screen::os)),
    j::variant<C::Displays>("displays", "Displays", j::field("displays", &C::Displays::displays),
                            j::field("current", &C::Displays::current)),
    j::variant<C::Abilities>("abilities", "Abilities", j::field("shell", &C::Abilities::shell, j::kDefault)),
    j::variant<C::Quality>("quality", "Quality", j::field("link_kbps", &C::Quality::link_kbps),
                           j::field("kbps", &C::Quality::kbps), j::field("fps", &C::Quality::fps)));

// Must come after kControl, and pairs with TVX_JSON_TAGGED(Control) in the struct.
TVX_JSON_IMPL_TAGGED(Control, kControl)

}  // namespace tolvexan::proto
