// The face layer's own paths, each beside the path it must stay close to, in
// the same run (no independent program does these steps, so the ratios are
// to our own code):
//
//   BM_FreshOpen/<font>               open_face: the whole font parsed
//   BM_ReopenFromTemplate/<font>      open_face_sharing_tables from a per-thread
//                                     template face of the same bytes
//   BM_LoadGlyph                      load_glyph(NO_HINTING) on the face's core,
//                                     every DejaVuSans glyph at 32 px
//   BM_LoadGlyphByHandle              load_glyph_by_handle(NO_HINTING) of the
//                                     same glyphs: the slot with its copies
//   BM_Render                         render_glyph of every DejaVuSans glyph's
//                                     prepared render outline at 32 px
//   BM_StrokeAndRender                the same glyphs stroked 1 px wide through a
//                                     registered stroker, both borders exported
//                                     and the stroked outline rendered
//   BM_StrokeOnly, BM_RenderStrokedOnly its two halves: the stroke and export
//                                     alone, and the render of the stroked
//                                     outlines made beforehand
//   BM_LoadAndRender                  the glyphs as a caller renders them:
//                                     load_glyph_by_handle(NO_HINTING | RENDER)
//   BM_LoadStrokeAndRender            and as it strokes them: the outline
//                                     loaded, stroked, exported and rendered
//
// Each has an AllWorkers twin that spreads the same work over the pool's
// workers, every worker with its own faces, templates and strokers (they
// belong to the thread that made them). Fonts: 0 DejaVuSans, 1
// DroidSansFallbackFull, 2 LiberationSans-Regular. Run with
// MAVREL_NUM_THREADS=1 for the one-worker figures of the twins.
//
// The C library's heap is told to keep freed memory (no trimming, no mapping
// of its own for blocks under 64 MiB), as a long-running process's heap is
// once it has held a large font: otherwise whether a fresh open pays a page
// fault for every page of its table copies depends on which fonts were opened
// before, and on these machines that is most of its time.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "fontengine/handles/glyph_slot.hpp"
#include "fontengine/stroker/stroker.hpp"
#include "fontengine/render/render.hpp"
#include "fontengine/outline/outline_build.hpp"
#include "support/pool.hpp"

namespace {

using namespace mavrel::fontengine;

constexpr const char* kFonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
};
constexpr std::uint32_t kPpem = 32;

const bool heap_kept = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();
constexpr std::size_t kOpensPerPass = 64;  // the all-workers passes

const SharedBytes& font_bytes(std::size_t font) {
  static std::map<std::size_t, SharedBytes> cache;
  auto it = cache.find(font);
  if (it != cache.end()) return it->second;
  std::ifstream in(kFonts[font], std::ios::binary);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                                  std::istreambuf_iterator<char>());
  return cache[font] = bytes;
}

std::optional<FontFace> fresh_face(std::size_t font) {
  auto face = open_face(FontLibrary{}, font_bytes(font), 0, 0.0f);
  if (!face) return std::nullopt;
  return std::move(*face);
}

// This thread's template face of a font, as the text layer keeps one.
const FontFace* thread_template(std::size_t font) {
  thread_local std::map<std::size_t, std::optional<FontFace>> templates;
  auto& t = templates[font];
  if (!t) t = fresh_face(font);
  return t ? &*t : nullptr;
}

FontFace sized_face(std::uint32_t ppem) {
  std::optional<FontFace> face = fresh_face(0);
  {
    auto core = face->core.borrow_mut();
    request_size(*core, SizeRequest{0, std::int64_t{ppem} * 64, 72, 72, SizeRequestKind::EmSquare});
  }
  face->update_size_info();
  return std::move(*face);
}

std::uint32_t glyph_count(const FontFace& face) { return static_cast<std::uint32_t>(face.info.num_glyphs); }

void set_counters(benchmark::State& state, std::size_t items, const char* unit) {
  state.counters[unit] = static_cast<double>(items);
  state.counters[std::string(unit) + "/s"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["workers"] = static_cast<double>(mavrel::support::worker_count());
}

// --- Opening ------------------------------------------------------------------

void BM_FreshOpen(benchmark::State& state) {
  const auto font = static_cast<std::size_t>(state.range(0));
  if (!fresh_face(font)) return state.SkipWithError("the font does not open");
  for (auto _ : state) {
    auto face = open_face(FontLibrary{}, font_bytes(font), 0, 0.0f);
    benchmark::DoNotOptimize(face);
  }
  set_counters(state, 1, "faces");
}

void BM_ReopenFromTemplate(benchmark::State& state) {
  const auto font = static_cast<std::size_t>(state.range(0));
  const FontFace* tmpl = thread_template(font);
  const SharedBytes& bytes = font_bytes(font);
  if (!tmpl || !open_face_sharing_tables(FontLibrary{}, *tmpl, Bytes(bytes->data(), bytes->size()), 0)) {
    return state.SkipWithError("the template declines");
  }
  for (auto _ : state) {
    auto face = open_face_sharing_tables(FontLibrary{}, *tmpl, Bytes(bytes->data(), bytes->size()), 0);
    benchmark::DoNotOptimize(face);
  }
  set_counters(state, 1, "faces");
}

void BM_FreshOpenAllWorkers(benchmark::State& state) {
  const auto font = static_cast<std::size_t>(state.range(0));
  if (!fresh_face(font)) return state.SkipWithError("the font does not open");
  for (auto _ : state) {
    auto done = mavrel::support::parallel_for(kOpensPerPass, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        auto face = open_face(FontLibrary{}, font_bytes(font), 0, 0.0f);
        benchmark::DoNotOptimize(face);
      }
    });
    if (!done) state.SkipWithError("pool task failed");
  }
  set_counters(state, kOpensPerPass, "faces");
}

void BM_ReopenFromTemplateAllWorkers(benchmark::State& state) {
  const auto font = static_cast<std::size_t>(state.range(0));
  const SharedBytes& bytes = font_bytes(font);
  for (auto _ : state) {
    auto done = mavrel::support::parallel_for(kOpensPerPass, 1, [&](std::size_t begin, std::size_t end) {
      const FontFace* tmpl = thread_template(font);
      for (std::size_t i = begin; i < end; ++i) {
        auto face = open_face_sharing_tables(FontLibrary{}, *tmpl, Bytes(bytes->data(), bytes->size()), 0);
        benchmark::DoNotOptimize(face);
      }
    });
    if (!done) state.SkipWithError("pool task failed");
  }
  set_counters(state, kOpensPerPass, "faces");
}

// --- Glyph loading ------------------------------------------------------------

// This thread's DejaVuSans face at 32 px (faces belong to their thread).
FontFace& thread_face() {
  thread_local FontFace face = sized_face(kPpem);
  return face;
}

void load_range_core(FontFace& face, std::size_t begin, std::size_t end) {
  auto core = face.core.borrow_mut();
  for (std::size_t g = begin; g < end; ++g) {
    GlyphTransform none;
    auto r = load_glyph(*core, static_cast<std::uint32_t>(g), load_flag::NoHinting, none);
    benchmark::DoNotOptimize(r);
  }
}

void load_range_handle(FontFace& face, std::size_t begin, std::size_t end) {
  for (std::size_t g = begin; g < end; ++g) {
    auto slot = load_glyph_by_handle(face, static_cast<std::uint32_t>(g), public_load_flag::NoHinting);
    benchmark::DoNotOptimize(slot);
  }
}

void BM_LoadGlyph(benchmark::State& state) {
  FontFace& face = thread_face();
  const std::uint32_t n = glyph_count(face);
  for (auto _ : state) load_range_core(face, 0, n);
  set_counters(state, n, "glyphs");
}

void BM_LoadGlyphByHandle(benchmark::State& state) {
  FontFace& face = thread_face();
  const std::uint32_t n = glyph_count(face);
  for (auto _ : state) load_range_handle(face, 0, n);
  set_counters(state, n, "glyphs");
}

template <void (*Range)(FontFace&, std::size_t, std::size_t)>
void BM_LoadAllWorkers(benchmark::State& state) {
  const std::uint32_t n = glyph_count(thread_face());
  for (auto _ : state) {
    auto done = mavrel::support::parallel_for(n, 64, [&](std::size_t begin, std::size_t end) {
      Range(thread_face(), begin, end);
    });
    if (!done) state.SkipWithError("pool task failed");
  }
  set_counters(state, n, "glyphs");
}

// --- Stroking and rendering ---------------------------------------------------

struct Prepared {
  std::uint32_t glyph = 0;    // its index in the face
  FontOutline outline;        // scaled, in the glyph's own coordinates
  RenderOutline render;       // the loader's render form of it
};

const std::vector<Prepared>& prepared_glyphs() {
  static const std::vector<Prepared> glyphs = [] {
    std::vector<Prepared> out;
    FontFace face = sized_face(kPpem);
    for (std::uint32_t g = 0; g < glyph_count(face); ++g) {
      auto slot = load_glyph_by_handle(face, g, public_load_flag::NoHinting);
      if (!slot || !slot->loaded.outline || !slot->loaded.render_outline || slot->loaded.outline->points.empty()) {
        continue;
      }
      out.push_back({g, *slot->loaded.outline, *slot->loaded.render_outline});
    }
    return out;
  }();
  return glyphs;
}

void render_range(std::size_t begin, std::size_t end) {
  thread_local GrayCellPool pool;
  const auto& gs = prepared_glyphs();
  for (std::size_t i = begin; i < end; ++i) {
    auto b = render_glyph(gs[i].render, RenderMode::Normal, 0, pool);
    benchmark::DoNotOptimize(b);
  }
}

// The stroke of one prepared glyph 1 px wide as the text layer makes it: both
// borders counted and exported, the box the render places the bitmap by set
// from the points. Nothing when the stroke fails or is too large to render.
std::optional<RenderOutline> stroked_render_outline(StrokerHandle h, const FontOutline& glyph) {
  if (stroker_parse_outline(h, glyph) != 0) return std::nullopt;
  {
    StrokerAccess s = stroker_exclusive(h);
    if (!s->export_stored && (!border_counts(s->borders[0]) || !border_counts(s->borders[1]))) return std::nullopt;
  }
  FontOutline stroked;
  stroker_export_border(h, 0, stroked);
  stroker_export_border(h, 1, stroked);
  stroked.n_contours = static_cast<std::int32_t>(stroked.contours.size());
  if (!outline_points_fit(stroked.points.size())) return std::nullopt;
  stroked.box = outline_control_box(stroked.points);
  return render_outline_of(std::move(stroked));
}

void stroke_render_range(std::size_t begin, std::size_t end) {
  thread_local GrayCellPool pool;
  const auto& gs = prepared_glyphs();
  const StrokerHandle h = register_stroker(make_stroker(stroke_radius(1.0)));
  for (std::size_t i = begin; i < end; ++i) {
    auto ro = stroked_render_outline(h, gs[i].outline);
    if (!ro) continue;
    auto b = render_glyph(std::move(*ro), RenderMode::Normal, 0, pool);
    benchmark::DoNotOptimize(b);
  }
  stroker_done(h);
}

// The stroked outlines made once, for the row that renders them only.
const std::vector<RenderOutline>& stroked_glyphs() {
  static const std::vector<RenderOutline> glyphs = [] {
    std::vector<RenderOutline> out;
    const StrokerHandle h = register_stroker(make_stroker(stroke_radius(1.0)));
    for (const Prepared& g : prepared_glyphs()) {
      auto ro = stroked_render_outline(h, g.outline);
      out.push_back(ro ? std::move(*ro) : RenderOutline{});
    }
    stroker_done(h);
    return out;
  }();
  return glyphs;
}

void stroke_range(std::size_t begin, std::size_t end) {
  const auto& gs = prepared_glyphs();
  const StrokerHandle h = register_stroker(make_stroker(stroke_radius(1.0)));
  for (std::size_t i = begin; i < end; ++i) {
    auto ro = stroked_render_outline(h, gs[i].outline);
    benchmark::DoNotOptimize(ro);
  }
  stroker_done(h);
}

void render_stroked_range(std::size_t begin, std::size_t end) {
  thread_local GrayCellPool pool;
  const auto& gs = stroked_glyphs();
  for (std::size_t i = begin; i < end; ++i) {
    auto b = render_glyph(gs[i], RenderMode::Normal, 0, pool);
    benchmark::DoNotOptimize(b);
  }
}

// --- The same through glyph loading, as the text layer renders a glyph --------
//
// A caller of the face layer renders a glyph by loading it with the render
// flag, and strokes one by loading its outline, stroking, exporting and
// rendering that: the rows below time both paths from the sized face on, for
// the glyphs the rows above use.

void load_render_range(std::size_t begin, std::size_t end) {
  FontFace& face = thread_face();
  const auto& gs = prepared_glyphs();
  for (std::size_t i = begin; i < end; ++i) {
    auto slot = load_glyph_by_handle(face, gs[i].glyph, public_load_flag::NoHinting | public_load_flag::Render);
    benchmark::DoNotOptimize(slot);
  }
}

void load_stroke_render_range(std::size_t begin, std::size_t end) {
  thread_local GrayCellPool pool;
  FontFace& face = thread_face();
  const auto& gs = prepared_glyphs();
  const StrokerHandle h = register_stroker(make_stroker(stroke_radius(1.0)));
  for (std::size_t i = begin; i < end; ++i) {
    auto slot = load_glyph_by_handle(face, gs[i].glyph, public_load_flag::NoHinting);
    if (!slot || !slot->loaded.outline) continue;
    auto ro = stroked_render_outline(h, *slot->loaded.outline);
    if (!ro) continue;
    auto b = render_glyph(std::move(*ro), RenderMode::Normal, 0, pool);
    benchmark::DoNotOptimize(b);
  }
  stroker_done(h);
}

template <void (*Range)(std::size_t, std::size_t)>
void BM_OneWorker(benchmark::State& state) {
  const std::size_t n = prepared_glyphs().size();
  for (auto _ : state) Range(0, n);
  set_counters(state, n, "glyphs");
}

template <void (*Range)(std::size_t, std::size_t)>
void BM_AllWorkers(benchmark::State& state) {
  const std::size_t n = prepared_glyphs().size();
  for (auto _ : state) {
    auto done = mavrel::support::parallel_for(n, 64, [&](std::size_t begin, std::size_t end) { Range(begin, end); });
    if (!done) state.SkipWithError("pool task failed");
  }
  set_counters(state, n, "glyphs");
}

void BM_Render(benchmark::State& state) { BM_OneWorker<render_range>(state); }
void BM_StrokeAndRender(benchmark::State& state) { BM_OneWorker<stroke_render_range>(state); }
void BM_StrokeOnly(benchmark::State& state) {
  stroked_glyphs();
  BM_OneWorker<stroke_range>(state);
}
void BM_RenderStrokedOnly(benchmark::State& state) {
  stroked_glyphs();
  BM_OneWorker<render_stroked_range>(state);
}
void BM_LoadAndRender(benchmark::State& state) { BM_OneWorker<load_render_range>(state); }
void BM_LoadStrokeAndRender(benchmark::State& state) { BM_OneWorker<load_stroke_render_range>(state); }
void BM_RenderAllWorkers(benchmark::State& state) { BM_AllWorkers<render_range>(state); }
void BM_LoadAndRenderAllWorkers(benchmark::State& state) { BM_AllWorkers<load_render_range>(state); }
void BM_LoadStrokeAndRenderAllWorkers(benchmark::State& state) { BM_AllWorkers<load_stroke_render_range>(state); }
void BM_StrokeAndRenderAllWorkers(benchmark::State& state) { BM_AllWorkers<stroke_render_range>(state); }
void BM_LoadGlyphAllWorkers(benchmark::State& state) { BM_LoadAllWorkers<load_range_core>(state); }
void BM_LoadGlyphByHandleAllWorkers(benchmark::State& state) { BM_LoadAllWorkers<load_range_handle>(state); }

}  // namespace

BENCHMARK(BM_FreshOpen)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReopenFromTemplate)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FreshOpenAllWorkers)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReopenFromTemplateAllWorkers)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadGlyph)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LoadGlyphByHandle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LoadGlyphAllWorkers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LoadGlyphByHandleAllWorkers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StrokeAndRender)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StrokeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RenderStrokedOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LoadAndRender)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LoadStrokeAndRender)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RenderAllWorkers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StrokeAndRenderAllWorkers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LoadAndRenderAllWorkers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LoadStrokeAndRenderAllWorkers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
