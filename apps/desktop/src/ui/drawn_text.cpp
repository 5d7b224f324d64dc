// The toolkit's two text calls, wrapped: the draw list's AddText (every
// label, button, field and painted text ends there) and the font's
// CalcTextSizeA (every measure). See text_order.hpp.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/ui/text_order.hpp"
#include "desktop/ui/theme.hpp"

namespace tolvexan::desktop::ui {
namespace {

int g_as_typed = 0;
std::size_t g_made = 0;

// The lines of one drawn text, left to right, from the top: one line per
// paragraph unwrapped, the wrapped lines of each paragraph when wrapping.
using Lines = std::vector<std::string>;

// Bounded: a window draws a few dozen texts a frame; names that come and
// go (a list that changes, a text being typed beside a label) start it over.
constexpr std::size_t kMostKept = 512;
std::unordered_map<std::string, Lines> g_drawn;
std::unordered_map<std::string, std::string> g_measured;

template <typename Value>
void keep(std::unordered_map<std::string, Value>& kept) {
  if (kept.size() >= kMostKept) kept.clear();
}

std::string key_of(std::string_view text, const ImFont* font, float size, float wrap) {
  std::string key(text);
  if (wrap > 0) {
    key.push_back('\0');
    key.append(reinterpret_cast<const char*>(&font), sizeof font);
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(reinterpret_cast<const char*>(&wrap), sizeof wrap);
  }
  return key;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The lines as the toolkit's own wrapping makes them (the font's word-wrap
// position over the shaped text, the blanks after a wrap skipped), each put
// in visual order after the wrap.
Lines lay_out(std::string_view text, const ImFont* font, float size, float wrap) {
  ++g_made;
  Lines lines;
  for (std::size_t at = 0;;) {
    const std::size_t eol = std::min(text.find('\n', at), text.size());
    const VisualParagraph p(text.substr(at, eol - at));
    const std::string& s = p.shaped();
    if (wrap <= 0 || s.empty()) {
      lines.push_back(p.line(0, s.size()));
    } else {
      const float scale = size / font->FontSize;
      for (std::size_t from = 0; from < s.size();) {
        const char* end = font->CalcWordWrapPositionA(scale, s.data() + from, s.data() + s.size(), wrap);
        auto to = static_cast<std::size_t>(end - s.data());
        if (to <= from) {  // not even one character fits: one goes on the line anyway
          to = from + 1;
          while (to < s.size() && (static_cast<unsigned char>(s[to]) & 0xC0) == 0x80) ++to;
        }
        std::size_t cut = to;
        while (cut > from && blank(s[cut - 1])) --cut;  // the blanks at a wrap stand at neither end
        lines.push_back(p.line(from, cut));
        from = to;
        while (from < s.size() && blank(s[from])) ++from;
      }
    }
    if (eol == text.size()) break;
    at = eol + 1;
  }
  return lines;
}

}  // namespace

void forget_text_layouts() {
  g_drawn.clear();
  g_measured.clear();
}

TextAsTyped::TextAsTyped() { ++g_as_typed; }
TextAsTyped::~TextAsTyped() { --g_as_typed; }

std::size_t text_layouts_made() { return g_made; }

}  // namespace tolvexan::desktop::ui

extern "C" {
void __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(ImDrawList* self, const ImFont* font,
                                                                          float size, const ImVec2& pos, ImU32 col,
                                                                          const char* begin, const char* end,
                                                                          float wrap, const ImVec4* clip);
ImVec2 __real__ZNK6ImFont13CalcTextSizeAEfffPKcS1_PS1_(const ImFont* self, float size, float max_width,
                                                        float wrap_width, const char* begin, const char* end,
                                                        const char** remaining);

// Every text that the toolkit draws (labels, buttons, fields, tooltips, and
// the windows' own painted text) goes through this one call of the draw
// list; the link puts this wrapper in front of it. A character that the
// atlas lacks is noted on its way to the screen.
void __wrap__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(ImDrawList* self, const ImFont* font,
                                                                          float size, const ImVec2& pos, ImU32 col,
                                                                          const char* begin, const char* end,
                                                                          float wrap, const ImVec4* clip) {
  using namespace tolvexan::desktop::ui;
  if (font == nullptr && self->_Data != nullptr) font = self->_Data->Font;
  if (size == 0.0f && self->_Data != nullptr) size = self->_Data->FontSize;
  if (begin == nullptr || font == nullptr) return;
  if (end == nullptr) end = begin + std::strlen(begin);
  const std::string_view text(begin, static_cast<std::size_t>(end - begin));
  if (g_as_typed > 0 || !needs_visual_order(text)) {
    note_drawn_text(font, begin, end);
    __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(self, font, size, pos, col, begin, end, wrap,
                                                                        clip);
    return;
  }
  std::string key = key_of(text, font, size, wrap);
  auto found = g_drawn.find(key);
  if (found == g_drawn.end()) {
    keep(g_drawn);
    found = g_drawn.emplace(std::move(key), lay_out(text, font, size, wrap)).first;
  }
  ImVec2 at = pos;
  for (const std::string& line : found->second) {
    if (!line.empty()) {
      note_drawn_text(font, line.data(), line.data() + line.size());
      __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(self, font, size, at, col, line.data(),
                                                                          line.data() + line.size(), 0.0f, clip);
    }
    at.y += size;
  }
}

// The draw list's shorter AddText (the current font at its size) calls the
// one above inside the toolkit, where the link does not see it: wrapped as
// well, it goes to the wrapper above.
void __wrap__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(ImDrawList* self, const ImVec2& pos, ImU32 col, const char* begin,
                                                     const char* end) {
  __wrap__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(self, nullptr, 0.0f, pos, col, begin, end, 0.0f,
                                                                      nullptr);
}

// Every measure of a text: a text that is drawn shaped is measured shaped.
// A caller that wants to know where the measure stopped in its own bytes
// gets the measure of the bytes as they are.
ImVec2 __wrap__ZNK6ImFont13CalcTextSizeAEfffPKcS1_PS1_(const ImFont* self, float size, float max_width,
                                                        float wrap_width, const char* begin, const char* end,
                                                        const char** remaining) {
  using namespace tolvexan::desktop::ui;
  if (end == nullptr && begin != nullptr) end = begin + std::strlen(begin);
  if (remaining != nullptr || begin == nullptr || g_as_typed > 0 ||
      !needs_visual_order({begin, static_cast<std::size_t>(end - begin)})) {
    return __real__ZNK6ImFont13CalcTextSizeAEfffPKcS1_PS1_(self, size, max_width, wrap_width, begin, end, remaining);
  }
  const std::string_view text(begin, static_cast<std::size_t>(end - begin));
  auto found = g_measured.find(std::string(text));
  if (found == g_measured.end()) {
    keep(g_measured);
    ++g_made;
    found = g_measured.emplace(std::string(text), shaped_text(text)).first;
  }
  const std::string& s = found->second;
  return __real__ZNK6ImFont13CalcTextSizeAEfffPKcS1_PS1_(self, size, max_width, wrap_width, s.data(),
                                                          s.data() + s.size(), nullptr);
}
}
