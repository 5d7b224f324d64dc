#include "desktop/ui/viewer/viewer_ui.hpp"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "desktop/ui/keyboard_focus.hpp"
#include "desktop/ui/text_fit.hpp"
#include "desktop/ui/text_order.hpp"
#include "desktop/ui/theme.hpp"
#include "desktop/ui/widgets.hpp"
#include "desktop/ui/viewer/fit.hpp"

namespace tolvexan::desktop::ui::viewer {
namespace {

// What the helper asked in this frame; the first request of a frame stands.
using Pending = std::optional<WindowCommand>;

// The command is built in place, and only when it stands: GCC 12 at -O2
// takes a moved variant temporary's string for uninitialised.
template <typename Command>
void ask(Pending& pending, Command&& command) {
  if (!pending) pending.emplace(std::forward<Command>(command));
}

constexpr ImGuiWindowFlags kPanel = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoScrollWithMouse;
constexpr ImGuiWindowFlags kFloating = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoBackground;

// `width` 0: as wide as the contents. An area too small for the contents
// keeps them inside itself, to be scrolled.
void centred_area(const char* id, Rect area, float width, ImVec2 padding = {0, 0}) {
  ImGui::SetNextWindowPos({(area.min.x + area.max.x) / 2, (area.min.y + area.max.y) / 2}, ImGuiCond_Always,
                          {0.5f, 0.5f});
  const float room_y = std::max(1.0f, area.max.y - area.min.y);
  if (width > 0) ImGui::SetNextWindowSizeConstraints({width, 0}, {width, room_y});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin(id, nullptr, kFloating);
  ImGui::PopStyleVar(2);
}

// The room for a message's line in `area`.
float message_room(Rect area) { return std::max(40.0f, area.max.x - area.min.x - 32.0f); }

void viewer_message_label(Rect area, std::string_view text) {
  centred_area("message", area, 0);
  ImGui::BeginGroup();
  status_message_body(true, text, message_room(area));
  ImGui::EndGroup();
  ImGui::End();
}

// The card around an overlay's contents: a cut-corner gradient with a glow
// outline. The area's window has the card's inner margins as its padding
// (16 left and right, 14 at the top; the bottom's 12 are added here).
const ImVec2 kCardMargin{16, 14};
constexpr float kCardWidth = 360;
constexpr float kPickerWidth = 180;

// The card's width in an area: 360 points, less in a narrower window.
float card_width(Rect area) { return std::clamp(area.max.x - area.min.x - 16.0f, 120.0f, kCardWidth); }

template <class F>
auto overlay_card(F contents) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImDrawListSplitter places;
  places.Split(painter, 2);
  places.SetCurrentChannel(painter, 1);
  const float card = ImGui::GetWindowWidth();
  const float width = card - 2 * kCardMargin.x;
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  auto result = contents(width);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // Scrolled, the card stays the window's: its contents move inside it.
  const ImVec2 window = ImGui::GetWindowPos();
  const float x0 = window.x, y0 = window.y;
  const float x1 = x0 + card, y1 = std::min(ImGui::GetItemRectMax().y + 12, window.y + ImGui::GetWindowHeight());
  const ImVec2 octagon[] = {{x0 + 14, y0}, {x1 - 14, y0}, {x1, y0 + 14}, {x1, y1 - 6},
                            {x1 - 6, y1},  {x0 + 6, y1},  {x0, y1 - 6},  {x0, y0 + 14}};
  places.SetCurrentChannel(painter, 0);
  // The card covers the window's padding too, which the window's own clip leaves out.
  painter->PushClipRect({x0, y0}, {x1 + 1, y1 + 1}, false);
  card_frame(painter, octagon, CARD_STOPS, glow_colour_at);
  painter->PopClipRect();
  places.Merge(painter);
  return result;
}

void space(float points) { ImGui::Dummy({0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y)}); }

// The PIN field takes the keyboard once each time the card comes (again).
// The toolkit carries a request out in the next frame, and takes the
// keyboard and the pointer's press of that frame from the control the press
// is on: a click on the header bar would be lost. So the field asks only
// while no pointer button is down and no request of its own is on its way, a
// request that would be carried out with a button down is dropped
// (keep_press_for_its_control), and `focus_pin` stays set until the field
// holds the keyboard.
bool pin_field_may_ask(ImGuiID field) {
  return !ImGui::IsAnyMouseDown() && ImGui::GetCurrentContext()->NavActivateInputId != field;
}

// Before anything of a frame is drawn.
void keep_press_for_its_control() {
  if (ImGui::IsAnyMouseDown()) ImGui::GetCurrentContext()->NavActivateInputId = 0;
}

// Returns the PIN as typed, if the helper submitted one.
std::optional<std::string> draw_pin_card(const std::string& peer_label, state::PinEntry& pin, float width) {
  std::optional<std::string> result;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 8});
  space(4);
  app_icon_heading(std::nullopt);
  space(6);
  // A long name wraps, and the card grows to hold it (a card taller than
  // the window scrolls inside it).
  screen_title(fmt::format("Enter the PIN for {}", isolated(peer_label)));
  body_text("The PIN set on that computer. It is checked there, never sent.");
  space(6);
  if (pin.submitted) ImGui::BeginDisabled();
  if (pin.focus_pin && pin_field_may_ask(ImGui::GetID("##pin"))) ImGui::SetKeyboardFocusHere();
  const FieldResponse field = text_field("##pin", pin.typed, "PIN", true, true, width);
  if (field.has_focus) pin.focus_pin = false;
  if (pin.submitted) ImGui::EndDisabled();
  const bool enter = field.entered && !pin.submitted;
  if (pin.error) error_text(*pin.error);
  space(4);
  if (pin.submitted) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (width - 20) / 2);
    spinner(20, palette::kAccent);
  } else if (accent_button("Connect") || enter) {
    result = pin.typed;
  }
  space(4);
  ImGui::PopStyleVar();
  return result;
}

bool draw_ended_card(const state::Ended& ended) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 8});
  space(4);
  app_icon_heading(std::nullopt);
  space(6);
  screen_title("Disconnected");
  body_text(ended.reason);
  space(8);
  const bool close = text_button("Close") || escape_pressed();
  space(4);
  ImGui::PopStyleVar();
  return close;
}

bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key)); }

// The display list. From the keyboard, Return or Space on the box opens it
// at the current display; the arrows move through its rows, Return or Space
// chooses one, and Escape or Tab closes it.
void show_display_picker(ViewerApp& app, Pending& pending) {
  std::uint32_t selection = app.current_display;
  std::string closed;
  int current_row = 0;
  for (std::size_t i = 0; i < app.displays.size(); ++i) {
    if (app.displays[i].id == app.current_display) {
      closed = app.displays[i].name;
      current_row = static_cast<int>(i);
      break;
    }
  }
  // The box's place in the keyboard's order is taken before it is drawn,
  // since an open box draws its list as a window of its own.
  const ImGuiID box = ImGui::GetID("##display");
  const ImGuiID list = ImHashStr("##ComboPopup", 0, box);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool pressed =
      focus_stop_at(box, at, {at.x + kPickerWidth, at.y + ImGui::GetFrameHeight()}, ImGui::GetStyle().FrameRounding);
  // The key that opens the list is not one for its rows as well.
  const bool opened_now = pressed && !ImGui::IsPopupOpen(list, ImGuiPopupFlags_None);
  if (opened_now) {
    ImGui::OpenPopupEx(list);
    app.picker_row = current_row;
  }
  ImGui::SetNextItemWidth(kPickerWidth);
  std::optional<ControlMark> mark(std::in_place, "display picker", true);
  const bool open = ImGui::BeginCombo("##display", closed.c_str());
  mark.reset();
  if (open) {
    const int rows = static_cast<int>(app.displays.size());
    const bool keyed_list = app.picker_row >= 0 && !opened_now;
    if (keyed_list) {
      if (key_pressed(ImGuiKey_DownArrow)) app.picker_row = std::min(rows - 1, app.picker_row + 1);
      if (key_pressed(ImGuiKey_UpArrow)) app.picker_row = std::max(0, app.picker_row - 1);
    }
    const bool choose = keyed_list && (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter) ||
                                       key_pressed(ImGuiKey_Space));
    for (int i = 0; i < rows; ++i) {
      const auto& d = app.displays[static_cast<std::size_t>(i)];
      const std::string row = fmt::format("{} ({}\u00D7{})##{}", d.name, d.width, d.height, i);
      const bool keyed = i == app.picker_row;
      if (keyed) ImGui::PushStyleColor(ImGuiCol_Header, ImGui::GetStyleColorVec4(ImGuiCol_HeaderHovered));
      if (ImGui::Selectable(row.c_str(), d.id == selection || keyed) && d.id != selection) selection = d.id;
      if (keyed) ImGui::PopStyleColor();
      if (keyed && choose) {
        selection = d.id;
        ImGui::CloseCurrentPopup();
      }
    }
    if (!opened_now && (escape_pressed() || key_pressed(ImGuiKey_Tab))) ImGui::CloseCurrentPopup();
    ImGui::EndCombo();
  } else {
    app.picker_row = -1;
  }
  if (selection != app.current_display) ask(pending, window_command::ChooseDisplay{selection});
}

// The header's pieces, measured before anything is drawn, so that the
// buttons get their room first and the rest shares what is left.
struct HeaderLayout {
  float pad_x = 0;            // the buttons' horizontal padding
  bool disconnect = false;    // shown
  bool full_screen = false;   // shown
  bool word = false, picker = false, ctrl_box = false, stats = false;
  std::string name;           // the peer's name as it fits ("" for none)
  std::string stats_text;
};


float text_width_in(Family family, float size, std::string_view text) {
  ImGui::PushFont(font(family, size));
  const float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  ImGui::PopFont();
  return w;
}

const char* full_screen_label(const ViewerApp& app) { return app.full_screen ? "Exit full screen" : "Full screen"; }

float ctrl_box_width() {
  ImGui::PushFont(font(Family::proportional, 12.5f));
  const float w = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize("Ctrl as \u2318").x;
  ImGui::PopFont();
  return w;
}

// `room`: the width between the dot and the right margin.
HeaderLayout lay_out_header(const ViewerApp& app, const std::string& word, float room) {
  HeaderLayout out;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float disconnect_text = app.ended() ? 0.0f : text_width_in(Family::medium, 12.5f, "Disconnect");
  const float full_text = text_width_in(Family::medium, 12.5f, full_screen_label(app));
  auto buttons = [&](float pad, bool full) {
    float w = 0;
    if (!app.ended()) w += disconnect_text + 2 * pad + gap;
    if (full) w += full_text + 2 * pad + gap;
    return w;
  };
  // The buttons first: at the theme's padding, else at a narrower one, else
  // without "Full screen" (the session's own end stays).
  out.disconnect = !app.ended();
  out.full_screen = true;
  out.pad_x = ImGui::GetStyle().FramePadding.x;
  if (buttons(out.pad_x, true) > room) out.pad_x = 6.0f;
  if (buttons(out.pad_x, true) > room && out.disconnect) out.full_screen = false;
  float left = room - buttons(out.pad_x, out.full_screen);
  // Then the name keeps a start of itself, and the others come in turn while
  // they fit beside that.
  const float name_width = text_width_in(Family::medium, 13.5f, app.peer_label);
  const float name_keeps = std::min(name_width, text_width_in(Family::medium, 13.5f, "\u2026") + 40.0f);
  auto take = [&](bool wanted, float width) {
    if (!wanted || width + gap > left - name_keeps) return false;
    left -= width + gap;
    return true;
  };
  out.word = take(!word.empty(), text_width_in(Family::proportional, 12.5f, word));
  out.picker = take(app.displays.size() > 1, kPickerWidth);
  out.ctrl_box = take(app.remote_os == std::optional<std::string>("macOS"), ctrl_box_width());
  if (app.stats) {
    out.stats_text = stats_text(*app.stats, app.quality);
    out.stats = take(true, text_width_in(Family::proportional, 11.5f, out.stats_text));
  }
  out.name = fit_text(app.peer_label, Family::medium, 13.5f, std::max(0.0f, left));
  if (out.name == "\u2026" && left < text_width_in(Family::medium, 13.5f, "\u2026")) out.name.clear();
  return out;
}

void viewer_toolbar_menu(const ViewerApp& app, const HeaderLayout& layout, float right, float centre_y,
                         Pending& pending) {
  // Each item is measured and placed from the right edge leftwards, then
  // drawn from left to right, so that the keyboard's order reads as the bar.
  struct Item {
    float x = 0, height = 0;
    std::function<void()> draw;
  };
  std::vector<Item> items;
  float x = right;
  auto place = [&](float width, float height, std::function<void()> draw) {
    x -= width;
    items.push_back({x, height, std::move(draw)});
    x -= ImGui::GetStyle().ItemSpacing.x;
  };
  if (layout.disconnect) {
    ImGui::PushFont(font(Family::medium, 12.5f));
    const ImVec2 text = ImGui::CalcTextSize("Disconnect");
    ImGui::PopFont();
    const float pad_y = std::max(ImGui::GetStyle().FramePadding.y, (26.0f - text.y) / 2);
    place(text.x + 2 * layout.pad_x, text.y + 2 * pad_y, [&layout, &pending, pad_y] {
      ImGui::PushFont(font(Family::medium, 12.5f));
      ImGui::PushStyleColor(ImGuiCol_Text, draw_colour(palette::kError));
      ImGui::PushStyleColor(ImGuiCol_Button, draw_colour({20, 11, 10, 20}));
      ImGui::PushStyleColor(ImGuiCol_ButtonHovered, draw_colour({40, 22, 20, 40}));
      ImGui::PushStyleColor(ImGuiCol_ButtonActive, draw_colour({60, 33, 30, 60}));
      ImGui::PushStyleColor(ImGuiCol_Border, draw_colour({89, 48, 45, 89}));
      ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
      ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {layout.pad_x, pad_y});
      {
        const ControlMark mark("Disconnect", true);
        if (ImGui::Button("Disconnect")) ask(pending, window_command::Disconnect{});
        if (focus_stop(8.0f)) ask(pending, window_command::Disconnect{});
      }
      ImGui::PopStyleVar(3);
      ImGui::PopStyleColor(5);
      ImGui::PopFont();
    });
  }
  if (layout.full_screen) {
    const char* text = full_screen_label(app);
    ImGui::PushFont(font(Family::medium, 12.5f));
    const ImVec2 t = ImGui::CalcTextSize(text);
    ImGui::PopFont();
    const float h = std::max(28.0f, t.y + 2 * ImGui::GetStyle().FramePadding.y);
    place(t.x + 2 * layout.pad_x, h, [&app, &layout, &pending, text] {
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {layout.pad_x, ImGui::GetStyle().FramePadding.y});
      if (small_button(text, true, "full screen")) ask(pending, window_command::FullScreen{!app.full_screen});
      ImGui::PopStyleVar();
    });
  }
  if (layout.ctrl_box) {
    ImGui::PushFont(font(Family::proportional, 12.5f));
    const float box = ImGui::GetFrameHeight();
    ImGui::PopFont();
    place(ctrl_box_width(), box, [&app, &pending] {
      ImGui::PushFont(font(Family::proportional, 12.5f));
      bool ticked = !app.ctrl_as_cmd_off;
      {
        const ControlMark mark("Ctrl as \u2318", true);
        bool changed = ImGui::Checkbox("Ctrl as \u2318", &ticked);
        if (focus_stop(ImGui::GetStyle().FrameRounding)) {
          ticked = !ticked;
          changed = true;
        }
        if (changed) ask(pending, window_command::CtrlAsCmd{ticked});
      }
      ImGui::PopFont();
      if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("The left Ctrl works as Cmd over there (Ctrl+C copies); the right Ctrl stays Ctrl (Ctrl+C in a Terminal)");
      }
    });
  }
  if (layout.stats) {
    ImGui::PushFont(font(Family::proportional, 11.5f));
    const ImVec2 t = ImGui::CalcTextSize(layout.stats_text.c_str());
    ImGui::PopFont();
    place(t.x, t.y, [&app, &layout] {
      label(layout.stats_text, Family::proportional, 11.5f, palette::kMuted, false);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", stats_hover_text(*app.stats, app.quality).c_str());
    });
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    ImGui::SetCursorScreenPos({it->x, centre_y - it->height / 2});
    it->draw();
  }
}

void show_viewer_header_bar(ViewerApp& app, Pending& pending) {
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(view->Pos);
  ImGui::SetNextWindowSize({view->Size.x, kBarHeight});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {12, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, draw_colour(palette::kField));
  ImGui::Begin("bar", nullptr, kPanel);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float left = view->Pos.x + 12, right = view->Pos.x + view->Size.x - 12;
  const float bottom = view->Pos.y + kBarHeight;
  painter->AddLine({left, bottom - 0.5f}, {right, bottom - 0.5f}, draw_colour({23, 23, 23, 23}), 1.0f);

  const float centre_y = view->Pos.y + kBarHeight / 2;
  const HeaderState header = header_state(app.state, app.reconnecting);
  ImGui::SetCursorScreenPos({left, centre_y - 6});
  status_dot(header.dot);
  const float after_dot = left + 12 + ImGui::GetStyle().ItemSpacing.x;
  const HeaderLayout layout = lay_out_header(app, header.word, right - after_dot);
  ImGui::SetCursorScreenPos({after_dot, centre_y});
  if (!layout.name.empty()) {
    ImFont* name_font = font(Family::medium, 13.5f);
    ImGui::SetCursorScreenPos({after_dot, centre_y - name_font->FontSize / 2});
    label(layout.name, Family::medium, 13.5f, palette::kTitle, false);
    if (layout.name != app.peer_label && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app.peer_label.c_str());
    ImGui::SameLine();
  }
  if (layout.word) {
    ImFont* word_font = font(Family::proportional, 12.5f);
    ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, centre_y - word_font->FontSize / 2});
    label(header.word, Family::proportional, 12.5f, palette::kBody, false);
    ImGui::SameLine();
  }
  if (layout.picker) {
    ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, centre_y - ImGui::GetFrameHeight() / 2});
    show_display_picker(app, pending);
  }
  viewer_toolbar_menu(app, layout, right, centre_y, pending);
  ImGui::End();
}

// Fills `area` outside `hole` (which lies inside it) with one colour.
void fill_around(ImDrawList* painter, const Rect& area, const Rect& hole, ImU32 colour) {
  const auto fill = [&](float x0, float y0, float x1, float y1) {
    if (x1 > x0 && y1 > y0) painter->AddRectFilled({x0, y0}, {x1, y1}, colour);
  };
  const float top = std::clamp(hole.min.y, area.min.y, area.max.y);
  const float bottom = std::clamp(hole.max.y, top, area.max.y);
  fill(area.min.x, area.min.y, area.max.x, top);
  fill(area.min.x, bottom, area.max.x, area.max.y);
  fill(area.min.x, top, std::clamp(hole.min.x, area.min.x, area.max.x), bottom);
  fill(std::clamp(hole.max.x, area.min.x, area.max.x), top, area.max.x, bottom);
}

void draw_viewer_picture(ViewerApp& app, YuvPipeline* pipeline, Rect area, Pending& pending) {
  ImDrawList* painter = ImGui::GetBackgroundDrawList();
  // Live, the area is black; the picture's own rectangle is left to the
  // picture, which covers it (a software renderer pays for every pixel
  // painted twice).
  if (!app.live()) paint_background_gradient(painter, area);
  if (auto* progress = std::get_if<state::Progress>(&app.state)) {
    viewer_message_label(area, progress->text);
  } else if (auto* pin = std::get_if<state::PinEntry>(&app.state)) {
    centred_area("pin", area, card_width(area), kCardMargin);
    auto submitted = overlay_card([&](float width) { return draw_pin_card(app.peer_label, *pin, width); });
    ImGui::End();
    if (submitted) ask(pending, window_command::SubmitPin{std::move(*submitted)});
  } else if (auto* ended = std::get_if<state::Ended>(&app.state)) {
    app.picture_rect.reset();
    centred_area("ended", area, card_width(area), kCardMargin);
    const bool close = overlay_card([&](float) { return draw_ended_card(*ended); });
    ImGui::End();
    if (close) ask(pending, window_command::Close{});
  } else {
    app.picture_rect.reset();
    auto latest = app.frame_slot ? app.frame_slot->latest_frame_with_serial() : std::nullopt;
    if (!latest) {
      painter->AddRectFilled(to_im(area.min), to_im(area.max), IM_COL32(0, 0, 0, 255));
      // The name gives way, so that the sentence stays whole.
      const std::string sentence = "Connected to . Waiting for the picture\u2026";
      const float name_room = message_room(area) - text_width_in(Family::proportional, 14.0f, sentence);
      viewer_message_label(area, fmt::format("Connected to {}. Waiting for the picture\u2026",
                                             isolated(fit_text(app.peer_label, Family::proportional, 14.0f, name_room))));
      return;
    }
    const std::uint32_t w = latest->frame->width, h = latest->frame->height;
    // Asked again in each frame until it is carried out: a request of the
    // helper's that took the frame comes first.
    if (!app.sized_to_picture && !app.full_screen) ask(pending, window_command::SizeToPicture{w, h});
    const float ppp = ImGui::GetIO().DisplayFramebufferScale.x > 0 ? ImGui::GetIO().DisplayFramebufferScale.x : 1.0f;
    const Rect rect = fit_picture(area, w, h, ppp);
    fill_around(painter, area, rect, IM_COL32(0, 0, 0, 255));
    if (pipeline != nullptr) add_video_callback(painter, *pipeline, latest->frame, latest->serial, to_im(rect.min), to_im(rect.max));
    app.painted_serial = latest->serial;
    app.picture_rect = rect;
  }
}

void show_toast(const std::string& text) {
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos({view->Pos.x + view->Size.x / 2, view->Pos.y + view->Size.y - 24}, ImGuiCond_Always,
                          {0.5f, 1.0f});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {14, 8});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, ImGui::GetStyle().PopupRounding);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, draw_colour(palette::kField));
  ImGui::Begin("toast", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs |
                   ImGuiWindowFlags_NoFocusOnAppearing);
  label(text, Family::proportional, 13.5f, palette::kTitle, false);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

// Where this frame's windows that take input lie: the bar and an open list,
// not the notice or a hover text, which let the pointer through.
std::vector<Rect> input_window_rects() {
  std::vector<Rect> out;
  for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (!w->Active || w->Hidden || w->IsFallbackWindow || (w->Flags & ImGuiWindowFlags_NoInputs) != 0) continue;
    out.push_back({{w->Pos.x, w->Pos.y}, {w->Pos.x + w->Size.x, w->Pos.y + w->Size.y}});
  }
  return out;
}

}  // namespace

std::optional<WindowCommand> draw_viewer_frame(ViewerApp& app, YuvPipeline* pipeline, Clock::time_point) {
  Pending pending;
  // While the picture holds the keyboard the keys go to the other computer
  // and never reach the toolkit: the focus moves only over the overlays and
  // the bar while there is no picture to type into.
  // F8 gave the bar the keys: its first control takes the focus, and the
  // keys that came after F8 act from there.
  begin_keyboard_frame(std::exchange(app.bar_keys_new, false) && app.bar_keys);
  keep_press_for_its_control();
  if (app.live() && !app.bar_keys) {
    focus_clear();
  } else if (app.bar_keys) {
    // Escape (unless it closes the display list) gives the keys back, as
    // F8 does.
    const bool list_open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
    if (escape_pressed() && !list_open) ask(pending, window_command::KeysToPicture{});
  }
  show_viewer_header_bar(app, pending);
  const ImGuiViewport* view = ImGui::GetMainViewport();
  const Rect area{{view->Pos.x, view->Pos.y + kBarHeight}, {view->Pos.x + view->Size.x, view->Pos.y + view->Size.y}};
  draw_viewer_picture(app, pipeline, area, pending);
  if (app.toast) show_toast(app.toast->text);
  app.widget_rects = input_window_rects();
  return pending;
}

}  // namespace tolvexan::desktop::ui::viewer
