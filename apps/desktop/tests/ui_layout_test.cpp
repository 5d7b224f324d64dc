// The windows' screens with awkward content, read back as they would be
// drawn: each screen is drawn by the program's own view at 96 and at 192
// dpi, its frame is rasterised here pixel for pixel (the toolkit's
// triangles, its font atlas and clip rectangles), and every control's ink
// is told apart by the vertices that it added. No two controls may put ink
// on the same pixel, none may be cut by the window or its own clip, and the
// controls of a screen with a long error must still answer a click.
//
// TOLVEXAN_UI_SHOTS=DIR also writes each drawn frame there as a PNG.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>
#include <stb/stb_image_write.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "desktop/ui/main/main_view.hpp"
#include "desktop/ui/theme.hpp"
#include "desktop/ui/viewer/viewer_ui.hpp"
#include "desktop/ui/widgets.hpp"

namespace tolvexan::desktop::ui {
namespace {

namespace mw = main_window;
namespace vw = viewer;

// 64 characters each.
std::string repeat_to_64(std::string_view piece) {
  std::string out;
  std::size_t n = 0;
  std::size_t at = 0;
  while (n < 64) {
    if (at >= piece.size()) at = 0;
    base::utf8::append(out, base::utf8::next(piece, at));
    ++n;
  }
  return out;
}

struct Name {
  const char* script;
  std::string text;
};

const std::vector<Name>& names() {
  static const std::vector<Name> all = {
      {"latin", repeat_to_64("Workstation-of-the-accounts-department ")},
      {"cyrillic", repeat_to_64("\u041a\u043e\u043c\u043f\u044c\u044e\u0442\u0435\u0440 \u0431\u0443\u0445\u0433\u0430\u043b\u0442\u0435\u0440\u0438\u0438 ")},
      {"greek", repeat_to_64("\u03a5\u03c0\u03bf\u03bb\u03bf\u03b3\u03b9\u03c3\u03c4\u03ae\u03c2 \u03bb\u03bf\u03b3\u03b9\u03c3\u03c4\u03b7\u03c1\u03af\u03bf\u03c5 ")},
      {"cjk", repeat_to_64("\u4f1a\u8ba1\u90e8\u7684\u529e\u516c\u5ba4\u7535\u8111")},
      {"hebrew", repeat_to_64("\u05de\u05d7\u05e9\u05d1 \u05d4\u05e0\u05d4\u05dc\u05ea \u05d7\u05e9\u05d1\u05d5\u05e0\u05d5\u05ea \u05e9\u05dc\u05d5\u05dd ")},
      {"arabic", repeat_to_64("\u062d\u0627\u0633\u0648\u0628 \u0642\u0633\u0645 \u0627\u0644\u0645\u062d\u0627\u0633\u0628\u0629 ")},
      {"emoji", repeat_to_64("\U0001F5A5\U0001F4BB\u2615\U0001F431")},
  };
  return all;
}

// One control's ink in a frame read back.
struct Ink {
  std::string what;
  bool clickable = false;
  const ImDrawList* list = nullptr;
  bool laid_out_past_clip = false;  // a control's place reaches past its clip
  int pixels = 0;
  ImVec2 min{FLT_MAX, FLT_MAX}, max{-FLT_MAX, -FLT_MAX};  // in points
  int cut_pixels = 0;  // ink that its clip rectangle or the window's edge takes away
};

struct ReadBack {
  std::vector<Ink> controls;
  std::vector<std::string> overlaps;  // "A over B at (x, y)"
};

float edge(ImVec2 a, ImVec2 b, ImVec2 p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

// The toolkit's draw data as pixels: who inked each pixel, and the picture.
ReadBack read_back(const ImDrawData& data, const std::vector<DrawnControl>& drawn, float ppp, const char* shot) {
  const int width = static_cast<int>(std::lround(data.DisplaySize.x * ppp));
  const int height = static_cast<int>(std::lround(data.DisplaySize.y * ppp));
  std::vector<int> owner(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), -1);
  std::vector<float> rgb(owner.size() * 3, 0.0f);
  unsigned char* atlas = nullptr;
  int aw = 0, ah = 0;
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&atlas, &aw, &ah);
  const ImTextureID font_texture = ImGui::GetIO().Fonts->TexID;

  ReadBack out;
  for (const DrawnControl& d : drawn) {
    // (The toolkit leaves out the lines of a text and the items that fall
    // outside the clip, so the places of the controls are looked at too.)
    const bool past = d.clickable && (d.place.x < d.clip.x - 1 || d.place.y < d.clip.y - 1 ||
                                      d.place.z > d.clip.z + 1 || d.place.w > d.clip.w + 1);
    out.controls.push_back({d.what, d.clickable, d.list, past});
  }
  std::map<std::pair<int, int>, bool> seen_pairs;

  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList* list = data.CmdLists[l];
    // The innermost control that owns a vertex of this list.
    auto owner_of = [&](int vertex) {
      int best = -1;
      for (std::size_t i = 0; i < drawn.size(); ++i) {
        const DrawnControl& d = drawn[i];
        if (d.list != list || vertex < d.vertex_begin || vertex >= d.vertex_end) continue;
        if (best < 0 || d.vertex_end - d.vertex_begin < drawn[static_cast<std::size_t>(best)].vertex_end -
                                                              drawn[static_cast<std::size_t>(best)].vertex_begin) {
          best = static_cast<int>(i);
        }
      }
      return best;
    };
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr) continue;
      const ImVec4 clip = cmd.ClipRect;
      for (unsigned e = 0; e + 2 < cmd.ElemCount + 0u; e += 3) {
        const ImDrawVert* v[3];
        int index[3];
        for (int k = 0; k < 3; ++k) {
          index[k] = static_cast<int>(cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + e + static_cast<unsigned>(k))]);
          v[k] = &list->VtxBuffer[index[k]];
        }
        const int who = owner_of(index[0]);
        float x0 = std::min({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}), x1 = std::max({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x});
        float y0 = std::min({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}), y1 = std::max({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y});
        const bool any_alpha = ((v[0]->col | v[1]->col | v[2]->col) & IM_COL32_A_MASK) != 0;
        if (who < 0 && shot == nullptr) continue;  // only the picture needs the rest
        // A control's triangles are rasterised whole, to see whether the
        // clip (or the window's edge) takes ink away from it.
        const bool whole = who >= 0 && any_alpha;
        const int px0 = static_cast<int>(std::floor((whole ? x0 : std::max(x0, clip.x)) * ppp));
        const int py0 = static_cast<int>(std::floor((whole ? y0 : std::max(y0, clip.y)) * ppp));
        const int px1 = static_cast<int>(std::ceil((whole ? x1 : std::min(x1, clip.z)) * ppp));
        const int py1 = static_cast<int>(std::ceil((whole ? y1 : std::min(y1, clip.w)) * ppp));
        const float area = edge(v[0]->pos, v[1]->pos, v[2]->pos);
        if (area == 0) continue;
        for (int py = py0; py < py1; ++py) {
          for (int px = px0; px < px1; ++px) {
            // (Just off the pixel's centre: a centre on the edge between two
            // triangles falls in one of them, not between.)
            const ImVec2 p{(static_cast<float>(px) + 0.5f + 1.0f / 64) / ppp, (static_cast<float>(py) + 0.5f + 1.0f / 64) / ppp};
            const bool clipped = p.x < clip.x || p.x >= clip.z || p.y < clip.y || p.y >= clip.w || px < 0 || py < 0 ||
                                 px >= width || py >= height;
            if (clipped && !whole) continue;
            const float w0 = edge(v[1]->pos, v[2]->pos, p) / area;
            const float w1 = edge(v[2]->pos, v[0]->pos, p) / area;
            const float w2 = 1.0f - w0 - w1;
            if (w0 < 0 || w1 < 0 || w2 < 0) continue;
            float alpha = 0, colour[3] = {0, 0, 0};
            for (int k = 0; k < 3; ++k) {
              const float w = k == 0 ? w0 : k == 1 ? w1 : w2;
              const ImU32 c = v[k]->col;
              alpha += w * static_cast<float>((c >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
              colour[0] += w * static_cast<float>((c >> IM_COL32_R_SHIFT) & 0xFF) / 255.0f;
              colour[1] += w * static_cast<float>((c >> IM_COL32_G_SHIFT) & 0xFF) / 255.0f;
              colour[2] += w * static_cast<float>((c >> IM_COL32_B_SHIFT) & 0xFF) / 255.0f;
            }
            if (cmd.TextureId == font_texture && atlas != nullptr) {
              const float u = w0 * v[0]->uv.x + w1 * v[1]->uv.x + w2 * v[2]->uv.x;
              const float t = w0 * v[0]->uv.y + w1 * v[1]->uv.y + w2 * v[2]->uv.y;
              const int tx = std::clamp(static_cast<int>(u * static_cast<float>(aw)), 0, aw - 1);
              const int ty = std::clamp(static_cast<int>(t * static_cast<float>(ah)), 0, ah - 1);
              alpha *= static_cast<float>(atlas[ty * aw + tx]) / 255.0f;
            }
            if (alpha <= 1.0f / 255.0f) continue;
            if (clipped) {
              // Ink that the clip takes away, more than a point past it (a
              // shape's soft edge along a window's side is not a loss).
              const bool far = p.x < clip.x - 1 || p.x > clip.z + 1 || p.y < clip.y - 1 || p.y > clip.w + 1 ||
                               p.x < -1 || p.y < -1 || p.x > data.DisplaySize.x + 1 || p.y > data.DisplaySize.y + 1;
              if (far && alpha >= 0.25f) ++out.controls[static_cast<std::size_t>(who)].cut_pixels;
              continue;
            }
            const std::size_t at = static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + static_cast<std::size_t>(px);
            for (int k = 0; k < 3; ++k) rgb[at * 3 + static_cast<std::size_t>(k)] = rgb[at * 3 + static_cast<std::size_t>(k)] * (1 - alpha) + colour[k] * alpha;
            if (who < 0) continue;
            Ink& ink = out.controls[static_cast<std::size_t>(who)];
            ++ink.pixels;
            ink.min = {std::min(ink.min.x, p.x), std::min(ink.min.y, p.y)};
            ink.max = {std::max(ink.max.x, p.x), std::max(ink.max.y, p.y)};
            const int before = owner[at];
            owner[at] = who;
            if (before >= 0 && before != who) {
              const auto key = std::minmax(before, who);
              if (!seen_pairs[key]) {
                seen_pairs[key] = true;
                out.overlaps.push_back(fmt::format("\"{}\" over \"{}\" at ({:.0f}, {:.0f})",
                                                   drawn[static_cast<std::size_t>(who)].what,
                                                   drawn[static_cast<std::size_t>(before)].what, p.x, p.y));
              }
            }
          }
        }
      }
    }
  }
  if (shot != nullptr) {
    std::vector<unsigned char> bytes(owner.size() * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) bytes[i] = static_cast<unsigned char>(std::clamp(rgb[i], 0.0f, 1.0f) * 255.0f + 0.5f);
    stbi_write_png(shot, width, height, 3, bytes.data(), width * 3);
  }
  return out;
}

// A toolkit context with the program's fonts at one density.
struct Toolkit {
  explicit Toolkit(float ppp) : ppp(ppp) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    install_fonts(io, ppp);
    // Every name in every font first, so that the atlas is built once for
    // all of them rather than again for each script and screen.
    frame({800, 600}, [] {
      ImGui::Begin("warm");
      for (int i = 0; i < ImGui::GetIO().Fonts->Fonts.Size; ++i) {
        ImGui::PushFont(ImGui::GetIO().Fonts->Fonts[i]);
        for (const Name& name : names()) ImGui::TextUnformatted(name.text.c_str());
        ImGui::TextUnformatted("\u041e\u0442\u043a\u0430\u0437 \u2026");
        ImGui::PopFont();
      }
      ImGui::End();
    }, 1);
  }
  ~Toolkit() {
    g_drawn_controls = nullptr;
    ImGui::DestroyContext();
  }
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  // `frames` frames of `draw` at `size` points, as the window draws them
  // one after the other (a window that sizes itself to its contents shows
  // from its second frame); a frame is drawn again while the atlas takes
  // characters that the text needed.
  template <class Draw>
  void frame(ImVec2 size, Draw&& draw, int frames = 2) {
    ImGuiIO& io = ImGui::GetIO();
    for (int tries = 0; tries < frames + 4; ++tries) {
      io.DisplaySize = size;
      io.DisplayFramebufferScale = {ppp, ppp};
      io.DeltaTime = 1.0f / 60;
      drawn.controls.clear();
      g_drawn_controls = &drawn;
      ImGui::NewFrame();
      draw();
      ImGui::Render();
      g_drawn_controls = nullptr;
      if (fonts_pending()) {
        refresh_fonts(io, ppp);
      } else if (--frames <= 0) {
        break;
      }
    }
  }

  ReadBack look(const std::string& shot_name) {
    std::string path;
    if (const char* dir = std::getenv("TOLVEXAN_UI_SHOTS"); dir != nullptr && *dir != '\0') {
      std::filesystem::create_directories(dir);
      path = (std::filesystem::path(dir) / (shot_name + ".png")).string();
    }
    return read_back(*ImGui::GetDrawData(), drawn.controls, ppp, path.empty() ? nullptr : path.c_str());
  }

  float ppp;
  DrawnControls drawn;
};

// The main window's body as the window draws it.
std::optional<mw::WindowCommand> draw_main(mw::Screen& screen, const mw::ViewContext& context) {
  begin_whole_window("body");
  auto command = mw::draw_window_body(screen, context, nullptr, nullptr);
  ImGui::End();
  return command;
}

// Problems of one frame read back: overlaps, cut controls, and the wanted
// controls that have no ink.
std::vector<std::string> faults(const ReadBack& r, const std::vector<std::string>& wanted,
                                const std::vector<const ImDrawList*>& scrolled = {}) {
  std::vector<std::string> out = r.overlaps;
  for (const Ink& ink : r.controls) {
    if (std::find(scrolled.begin(), scrolled.end(), ink.list) != scrolled.end()) continue;
    if (ink.laid_out_past_clip) out.push_back(fmt::format("\"{}\" lies past the edge of its window", ink.what));
    if (ink.cut_pixels > 2) out.push_back(fmt::format("\"{}\" is cut off ({} pixels)", ink.what, ink.cut_pixels));
  }
  for (const std::string& w : wanted) {
    // (A card's control scrolled out of its window is reached by scrolling.)
    const bool shown = std::any_of(r.controls.begin(), r.controls.end(), [&](const Ink& ink) {
      return ink.what == w &&
             (ink.pixels > 0 || std::find(scrolled.begin(), scrolled.end(), ink.list) != scrolled.end());
    });
    if (!shown) out.push_back(fmt::format("\"{}\" is not on the screen", w));
  }
  return out;
}

mw::Person person(const std::string& name) { return mw::Person{"helper@example.org", name}; }

struct MainCase {
  const char* screen;
  ImVec2 size;
  std::function<mw::Screen(const std::string&)> make;
  std::function<void(mw::ViewContext&, const std::string&)> context;
  std::vector<std::string> wanted;
};

std::vector<MainCase> main_cases() {
  const ImVec2 window{440, 460}, strip{600, 56};
  auto none = [](mw::ViewContext&, const std::string&) {};
  return {
      {"start", window, [](const std::string&) { return mw::Screen{mw::screen::Start{}}; },
       [](mw::ViewContext& c, const std::string& n) {
         c.shown_name = n;
         c.install_status = "Just for you (no administrator needed), with a Start menu entry";
       },
       {"Share this screen", "Install", "Remote access\u2026", "Connect to a computer\u2026"}},
      {"asking", window, [](const std::string& n) { return mw::Screen{mw::screen::Asking{std::nullopt, person(n)}}; },
       none, {"Decline", "Allow"}},
      {"connecting", window, [](const std::string& n) { return mw::Screen{mw::screen::Connecting{person(n)}}; }, none,
       {"Stop"}},
      {"remote-on", window,
       [](const std::string& n) {
         mw::screen::RemoteOn on;
         on.name = n;
         on.owner = "owner@example.org";
         on.running = true;
         return mw::Screen{on};
       },
       none, {"Reach it too\u2026", "Rename", "Back", "Turn off"}},
      {"live", strip, [](const std::string& n) { return mw::Screen{mw::screen::Live{person(n)}}; }, none,
       {"Stop sharing"}},
      {"remote-live", strip, [](const std::string& n) { return mw::Screen{mw::screen::RemoteLive{person(n)}}; }, none,
       {"Disconnect"}},
  };
}

class Awkward : public ::testing::TestWithParam<float> {};

TEST_P(Awkward, NamesInEveryScriptOverlapNothingInTheMainWindowAndTheBanners) {
  Toolkit toolkit(GetParam());
  const int dpi = static_cast<int>(96 * GetParam());
  for (const MainCase& c : main_cases()) {
    for (const Name& name : names()) {
      mw::Screen screen = c.make(name.text);
      mw::ViewContext context;
      context.version_text = "0.1.0 (build 202612161200)";
      c.context(context, name.text);
      toolkit.frame(c.size, [&] { (void)draw_main(screen, context); });
      const auto found = faults(toolkit.look(fmt::format("{}-{}-{}", c.screen, name.script, dpi)), c.wanted);
      EXPECT_TRUE(found.empty()) << c.screen << " with the " << name.script << " name at " << dpi
                                 << " dpi: " << fmt::format("{}", fmt::join(found, "; "));
    }
  }
}

// The characters of a control's text as drawn on its first line, from left
// to right (spaces draw nothing): each glyph's quad is told by the place of
// its glyph in the font atlas.
std::u32string drawn_characters(const DrawnControl& d) {
  std::map<std::pair<float, float>, ImWchar> glyph_at;
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts) {
    for (const ImFontGlyph& g : f->Glyphs) glyph_at[{g.U0, g.V0}] = static_cast<ImWchar>(g.Codepoint);
  }
  std::vector<std::pair<ImVec2, char32_t>> quads;
  for (int v = d.vertex_begin; v + 3 < d.vertex_end; v += 4) {
    const ImDrawVert& corner = d.list->VtxBuffer[v];
    const auto found = glyph_at.find({corner.uv.x, corner.uv.y});
    if (found != glyph_at.end()) quads.push_back({corner.pos, found->second});
  }
  if (quads.empty()) return {};
  float top = FLT_MAX;
  for (const auto& [at, c] : quads) top = std::min(top, at.y);
  std::sort(quads.begin(), quads.end(), [](const auto& a, const auto& b) { return a.first.x < b.first.x; });
  std::u32string out;
  for (const auto& [at, c] : quads) {
    if (at.y < top + 4) out.push_back(c);  // (a glyph hangs a little above or below its neighbours)
  }
  return out;
}

// A name in the window's own sentence keeps its own direction, and the
// sentence its own: a Hebrew helper (vav, mem, final mem: the first letter
// drawn at the right of the name) stands first in "… can see and control
// this computer", before the words, and the computer's name first in
// "“…” is one of ...".
TEST_P(Awkward, ANameInASentenceLeavesTheSentenceInItsOrder) {
  Toolkit toolkit(GetParam());
  const std::string hebrew = "\u05D5\u05DE\u05DD";
  auto remote_on = [&] {
    mw::screen::RemoteOn on;
    on.name = hebrew;
    on.owner = "owner@example.org";
    on.running = true;
    return mw::Screen{on};
  };
  struct Case {
    const char* screen;
    ImVec2 size;
    std::function<mw::Screen()> make;
    const char* sentence;  // a piece of the text drawn
    std::u32string drawn;  // how that text starts, left to right
  };
  const Case cases[] = {
      {"the share's strip", {600, 56}, [&] { return mw::Screen{mw::screen::Live{person(hebrew)}}; }, "can see and control",
       U"\u05DD\u05DE\u05D5cansee"},
      {"the remote session's strip", {600, 56}, [&] { return mw::Screen{mw::screen::RemoteLive{person(hebrew)}}; }, "is connected",
       U"\u05DD\u05DE\u05D5isconnected"},
      {"Remote access is on", {440, 460}, remote_on, "is one of", U"\u201C\u05DD\u05DE\u05D5\u201Disoneof"},
  };
  for (const Case& c : cases) {
    mw::Screen screen = c.make();
    mw::ViewContext context;
    toolkit.frame(c.size, [&] { (void)draw_main(screen, context); });
    const DrawnControl* text = nullptr;
    for (const DrawnControl& d : toolkit.drawn.controls) {
      if (d.what.find(c.sentence) != std::string::npos) text = &d;
    }
    ASSERT_NE(text, nullptr) << c.screen;
    const std::u32string drawn = drawn_characters(*text);
    std::string shown;
    for (char32_t ch : drawn) base::utf8::append(shown, ch);
    EXPECT_EQ(drawn.substr(0, c.drawn.size()), c.drawn) << c.screen << " at " << 96 * GetParam() << " dpi draws \"" << shown << "\"";
  }
}

// Presses and lets go of the primary button at `at` over three frames, as a
// person does; the command of the last frame.
std::optional<mw::WindowCommand> click(Toolkit& toolkit, ImVec2 size, mw::Screen& screen, const mw::ViewContext& context,
                                       ImVec2 at) {
  ImGuiIO& io = ImGui::GetIO();
  std::optional<mw::WindowCommand> got;
  for (int step = 0; step < 3; ++step) {
    io.MousePos = at;
    io.MouseDown[0] = step == 1;
    toolkit.frame(size, [&] { got = draw_main(screen, context); }, 1);
  }
  io.MousePos = {-FLT_MAX, -FLT_MAX};
  toolkit.frame(size, [&] { (void)draw_main(screen, context); });
  return got;
}

const Ink* ink_of(const ReadBack& r, std::string_view what) {
  for (const Ink& ink : r.controls) {
    if (ink.what == what && ink.pixels > 0) return &ink;
  }
  return nullptr;
}

ImVec2 centre(const Ink& ink) { return {(ink.min.x + ink.max.x) / 2, (ink.min.y + ink.max.y) / 2}; }

TEST_P(Awkward, ALongErrorLeavesEveryControlInReachAndCanBeReadWhole) {
  Toolkit toolkit(GetParam());
  const int dpi = static_cast<int>(96 * GetParam());
  std::string error = "Could not start: the server refused a code: ";
  while (base::utf8::count_scalars(error) < 440) error += "\u041e\u0442\u043a\u0430\u0437 service unavailable, try later ";
  using K = mw::CommandKind;
  struct Case {
    const char* screen;
    std::function<mw::Screen()> make;
    enum { installed, install_notice, both_notices } notices;
    std::vector<std::pair<std::string, K>> controls;
  };
  const Case cases[] = {
      {"start", [&] { return mw::Screen{mw::screen::Start{error}}; }, Case::install_notice,
       {{"Share this screen", K::Share}, {"Install", K::Install}, {"Remote access\u2026", K::RemoteAccess},
        {"Connect to a computer\u2026", K::Connect}}},
      {"start-both-notices", [&] { return mw::Screen{mw::screen::Start{error}}; }, Case::both_notices,
       {{"Share this screen", K::Share}, {"Install", K::Install}, {"Update and restart", K::Update},
        {"Remote access\u2026", K::RemoteAccess}, {"Connect to a computer\u2026", K::Connect}}},
      {"start-installed", [&] { return mw::Screen{mw::screen::Start{error}}; }, Case::installed,
       {{"Share this screen", K::Share}, {"Check for updates", K::CheckForUpdates},
        {"Remote access\u2026", K::RemoteAccess}, {"Connect to a computer\u2026", K::Connect}}},
      {"remote-off", [&] { return mw::Screen{mw::screen::RemoteOff{"", "", error}}; }, Case::installed,
       {{"Back", K::Back}, {"Turn on", K::TurnOn}}},
      {"connect-signed-out", [&] { return mw::Screen{mw::screen::ConnectSignedOut{error}}; }, Case::installed,
       {{"Sign in", K::SignIn}, {"Back", K::Back}}},
      {"connect", [&] { return mw::Screen{mw::screen::Connect{"owner@example.org", "", std::vector<mw::Device>{}, error}}; },
       Case::installed, {{"Sign out", K::SignOut}, {"Connect", K::ConnectCode}, {"Back", K::Back}}},
  };
  const ImVec2 size{440, 460};
  for (const Case& c : cases) {
    mw::Screen screen = c.make();
    mw::ViewContext context;
    context.shown_name = names()[0].text;
    if (c.notices == Case::installed) {
      context.installed = true;
    } else {
      context.install_status = "Just for you (no administrator needed), with a Start menu entry";
    }
    if (c.notices == Case::both_notices) context.offered_update = "0.1.1 (build 202612170900)";
    toolkit.frame(size, [&] { (void)draw_main(screen, context); });
    const ReadBack r = toolkit.look(fmt::format("error-{}-{}", c.screen, dpi));
    std::vector<std::string> wanted;
    for (const auto& [label, kind] : c.controls) wanted.push_back(label);
    const auto found = faults(r, wanted);
    EXPECT_TRUE(found.empty()) << c.screen << " at " << dpi << " dpi: " << fmt::format("{}", fmt::join(found, "; "));
    for (const auto& [label, kind] : c.controls) {
      const Ink* ink = ink_of(r, label);
      if (ink == nullptr) continue;
      const auto got = click(toolkit, size, screen, context, centre(*ink));
      EXPECT_TRUE(got && got->kind == kind) << c.screen << " at " << dpi << " dpi: a click on \"" << label
                                            << "\" gave " << (got ? static_cast<int>(got->kind) : -1);
    }
    // The error's start is on the screen, and the whole of it shows when
    // the pointer rests there.
    const Ink* start = nullptr;
    for (const Ink& ink : r.controls) {
      if (ink.pixels > 0 && ink.what.starts_with("Could not start")) start = &ink;
    }
    ASSERT_NE(start, nullptr) << c.screen << ": the error is not on the screen";
    ImGui::GetIO().MousePos = centre(*start);
    toolkit.frame(size, [&] { (void)draw_main(screen, context); });
    toolkit.frame(size, [&] { (void)draw_main(screen, context); });
    const ReadBack hovered = toolkit.look(fmt::format("error-{}-{}-hovered", c.screen, dpi));
    EXPECT_NE(ink_of(hovered, error), nullptr) << c.screen << " at " << dpi << " dpi: the whole error is out of reach";
    ImGui::GetIO().MousePos = {-FLT_MAX, -FLT_MAX};
  }
}

// The buttons of a row are one height, the painted one's glow shows on
// every side while the pointer is on it, and the settings card's dividers
// keep the card's margin at both ends.
TEST_P(Awkward, RowsGlowAndDividersLookEven) {
  Toolkit toolkit(GetParam());
  const int dpi = static_cast<int>(96 * GetParam());
  const ImVec2 size{440, 460};
  mw::ViewContext context;
  auto row = [&](const char* left, const char* right, mw::Screen screen) {
    toolkit.frame(size, [&] { (void)draw_main(screen, context); });
    const ReadBack still = toolkit.look(fmt::format("row-{}-{}", right, dpi));
    const Ink* l = ink_of(still, left);
    const Ink* r = ink_of(still, right);
    ASSERT_TRUE(l != nullptr && r != nullptr) << left << ", " << right;
    EXPECT_NEAR(l->max.y - l->min.y, r->max.y - r->min.y, 1.0f) << left << " and " << right << " at " << dpi << " dpi";
    EXPECT_NEAR(l->min.y, r->min.y, 1.0f) << left << " and " << right << " at " << dpi << " dpi";
    ImGui::GetIO().MousePos = centre(*r);
    toolkit.frame(size, [&] { (void)draw_main(screen, context); });
    const ReadBack hovered = toolkit.look(fmt::format("row-{}-{}-hovered", right, dpi));
    ImGui::GetIO().MousePos = {-FLT_MAX, -FLT_MAX};
    const Ink* glow = ink_of(hovered, right);
    ASSERT_NE(glow, nullptr);
    // 22 points of blur around a rectangle 4 points inside, 6 points lower.
    EXPECT_GT(glow->max.x, r->max.x + 3) << right << " at " << dpi << " dpi: no glow on the right";
    EXPECT_GT(glow->max.y, r->max.y + 10) << right << " at " << dpi << " dpi: no glow below";
    EXPECT_LT(glow->min.x, r->min.x - 3) << right << " at " << dpi << " dpi: no glow on the left";
  };
  row("Back", "Turn on", mw::Screen{mw::screen::RemoteOff{}});
  row("Decline", "Allow", mw::Screen{mw::screen::Asking{std::nullopt, person("Ann")}});
  mw::screen::RemoteOn on;
  on.name = "Office";
  on.owner = "owner@example.org";
  on.running = true;
  on.service = mw::ServiceSetup::VirtualMonitorAuto;
  mw::Screen screen{on};
  toolkit.frame(size, [&] { (void)draw_main(screen, context); });
  const ReadBack r = toolkit.look(fmt::format("dividers-{}", dpi));
  int dividers = 0;
  for (const Ink& ink : r.controls) {
    if (ink.what != "divider" || ink.pixels == 0) continue;
    ++dividers;
    // The card spans the screen's width (28 points in from each side of
    // the window) and holds its rows 12 points in from its sides.
    EXPECT_NEAR(ink.min.x, 28 + 12, 1.0f) << dpi << " dpi";
    EXPECT_NEAR(ink.max.x, 440 - 28 - 12, 1.0f) << dpi << " dpi";
  }
  EXPECT_EQ(dividers, 3);
}

// The viewer in the states whose header and card show the name.
struct ViewerCase {
  const char* state;
  std::function<void(vw::ViewerApp&)> set;
  std::vector<std::string> wanted;
};

TEST_P(Awkward, NamesInEveryScriptOverlapNothingInTheViewerAtAnySize) {
  Toolkit toolkit(GetParam());
  const float ppp = GetParam();
  const int dpi = static_cast<int>(96 * ppp);
  const vw::StatsLine stats{"h264 (software)", 20.0, 16.0, 0};
  const ViewerCase cases[] = {
      {"live",
       [&](vw::ViewerApp& app) {
         app.state = vw::state::Live{};
         app.stats = stats;
         app.quality = tolvexan::viewer::event::Quality{900, 850, 30};
       },
       {"Disconnect", "Full screen"}},
      {"reconnecting",
       [&](vw::ViewerApp& app) {
         app.state = vw::state::Live{};
         app.reconnecting = true;
         app.stats = stats;
       },
       {"Disconnect", "Full screen"}},
      {"pin", [](vw::ViewerApp& app) { app.state = vw::state::PinEntry{{}, std::nullopt, false, false}; },
       {"Disconnect", "Connect"}},
      {"ended", [](vw::ViewerApp& app) { app.state = vw::state::Ended{"The other computer ended the session."}; },
       {"Close"}},
  };
  // The default window (1280 x 800 points at 96 dpi, 1504 x 918 pixels at
  // 192) and a small one, 400 x 300 pixels.
  const ImVec2 sizes[] = {ppp > 1.5f ? ImVec2{1504 / ppp, 918 / ppp} : ImVec2{1280, 800}, {400 / ppp, 300 / ppp}};
  for (const ImVec2 size : sizes) {
    for (const ViewerCase& c : cases) {
      for (const Name& name : names()) {
        vw::ViewerApp app;
        app.peer_label = name.text;
        c.set(app);
        toolkit.frame(size, [&] { (void)vw::draw_viewer_frame(app, nullptr, vw::Clock::now()); });
        // A card taller than the window scrolls inside it: what it holds
        // below the window's edge is reached by scrolling, not cut.
        std::vector<const ImDrawList*> scrolled;
        for (const char* card : {"pin", "ended"}) {
          const ImGuiWindow* w = ImGui::FindWindowByName(card);
          if (w != nullptr && w->Active && w->ScrollMax.y > 0) scrolled.push_back(w->DrawList);
        }
        const auto found = faults(toolkit.look(fmt::format("viewer-{}-{}-{}x{}-{}", c.state, name.script,
                                                           static_cast<int>(size.x * ppp), static_cast<int>(size.y * ppp), dpi)),
                                  c.wanted, scrolled);
        EXPECT_TRUE(found.empty()) << "viewer " << c.state << " with the " << name.script << " name at " << dpi
                                   << " dpi in " << size.x * ppp << "x" << size.y * ppp << ": "
                                   << fmt::format("{}", fmt::join(found, "; "));
      }
    }
  }
}

// What the ended card and its header say, by what happened before the end:
// the card is "Disconnected" with the session's words as they are, and the
// header shows no figures of the session that is over.
TEST(ViewerEnd, TheCardSaysDisconnectedAndTheHeaderShowsNoFigures) {
  Toolkit toolkit(1.0f);
  namespace ev = tolvexan::viewer::event;
  struct Case {
    const char* what;
    std::vector<tolvexan::viewer::ViewerEvent> events;
    std::vector<std::string> shown;
  };
  const std::string no_code = "no such code, or it expired; ask for a new one";
  const Case cases[] = {
      {"a join that failed with 404", {ev::Ended{no_code}}, {"Disconnected", no_code, "Close"}},
      {"a session that ended",
       {ev::Live{"Desk"}, ev::Quality{900, 850, 30}, ev::Stats{"h264", 20.0, 16.0, 0},
        ev::Ended{"They stopped sharing their screen."}},
       {"Disconnected", "They stopped sharing their screen.", "Close"}},
      {"figures that come after the end",
       {ev::Live{"Desk"}, ev::Ended{"The session ended."}, ev::Stats{"h264", 20.0, 16.0, 0}, ev::Quality{900, 850, 30}},
       {"Disconnected", "The session ended."}},
      {"a PIN asked, then the end", {ev::PinRequired{"Desk", std::nullopt}, ev::Ended{"The session ended."}},
       {"Disconnected"}},
  };
  for (const Case& c : cases) {
    vw::ViewerApp app;
    app.peer_label = "the other computer";
    for (const auto& e : c.events) app.apply_event(e, vw::Clock::now());
    toolkit.frame({1280, 800}, [&] { (void)vw::draw_viewer_frame(app, nullptr, vw::Clock::now()); });
    const ReadBack r = toolkit.look(std::string("viewer-end-") + c.what);
    std::vector<std::string> texts;
    for (const Ink& ink : r.controls) {
      if (ink.pixels > 0) texts.push_back(ink.what);
    }
    for (const std::string& want : c.shown) {
      EXPECT_NE(std::find(texts.begin(), texts.end(), want), texts.end())
          << c.what << ": no \"" << want << "\" in " << fmt::format("{}", fmt::join(texts, " | "));
    }
    for (const std::string& t : texts) EXPECT_EQ(t.find("fps"), std::string::npos) << c.what << ": \"" << t << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(Dpi, Awkward, ::testing::Values(1.0f, 2.0f),
                         [](const auto& info) { return info.param > 1.5f ? "At192" : "At96"; });

}  // namespace
}  // namespace tolvexan::desktop::ui
