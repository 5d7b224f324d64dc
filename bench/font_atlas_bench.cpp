// The windows' font set-up at start-up: building the atlas of every font
// size the windows draw, at 96 dpi and at twice the density, with the first
// set of characters only and once names in other scripts were drawn (the
// fallback fonts then take part). Counters: the texture's size in pixels
// and in bytes as uploaded (four a pixel), and the glyphs over all sizes.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <string_view>

#include "desktop/ui/theme.hpp"

namespace {

namespace ui = tolvexan::desktop::ui;

constexpr std::string_view kNames[] = {
    "\u0141\u00f3d\u017a \u041a\u0430\u0431\u0438\u043d\u0435\u0442",            // Łódź Кабинет
    "\u0393\u03c1\u03b1\u03c6\u03b5\u03af\u03bf",                                // Γραφείο
    "\u529e\u516c\u5ba4\u7535\u8111 \u5317\u4eac",                               // 办公室电脑 北京
    "\u0645\u0643\u062a\u0628 \u05de\u05e9\u05e8\u05d3",                         // مكتب משרד
    "\u0915\u093e\u0930\u094d\u092f\u093e\u0932\u092f \u0e2a\u0e33\u0e19\u0e31\u0e01",  // कार्यालय สำนัก
};

void report(benchmark::State& state) {
  const ui::FontAtlasFigures f = ui::font_atlas_figures();
  state.counters["atlas_w"] = f.width;
  state.counters["atlas_h"] = f.height;
  state.counters["atlas_bytes"] = static_cast<double>(f.width) * f.height * 4;
  state.counters["glyphs"] = f.glyphs;
  state.counters["characters"] = f.characters;
}

void build_fonts(benchmark::State& state, float density) {
  for (auto _ : state) {
    ImGui::CreateContext();
    ui::install_fonts(ImGui::GetIO(), density);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);  // what the renderer uploads
    benchmark::DoNotOptimize(pixels);
    ImGui::DestroyContext();
  }
  report(state);
}

// Registered first: the names below stay in the atlas for the rest of the run.
void BM_FontAtlasFirstSet(benchmark::State& state) { build_fonts(state, static_cast<float>(state.range(0))); }
BENCHMARK(BM_FontAtlasFirstSet)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_FontAtlasWithNames(benchmark::State& state) {
  ImGui::CreateContext();
  ui::install_fonts(ImGui::GetIO(), 1.0f);
  for (std::string_view name : kNames) {
    ui::note_drawn_text(ui::font(ui::Family::medium, 13.5f), name.data(), name.data() + name.size());
  }
  ui::refresh_fonts(ImGui::GetIO(), 1.0f);
  ImGui::DestroyContext();
  build_fonts(state, static_cast<float>(state.range(0)));
}
BENCHMARK(BM_FontAtlasWithNames)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
