// Hinted glyph loads beside the unhinted ones of the same run, and the
// auto-hinter's style coverage beside opening the face it is computed for.
// No independent peer exists for these: the ratios are to our own loads.
//
//   BM_LoadUnhinted/<ppem>          load_glyph(NO_HINTING) of every DejaVuSans glyph
//   BM_LoadAutohinted/<ppem>        load_glyph(FORCE_AUTOHINT) of every glyph, the
//                                   face's style metrics measured before the timing
//   BM_LoadAutohintedAllWorkers/<ppem>  the same glyphs spread over the pool's
//                                   workers, one face per worker chunk
//   BM_LoadBytecodeHinted/<ppem>    load_glyph with the default flags (the font's own
//                                   bytecode), the hinter instance made before the timing
//   BM_LoadBytecodeHintedAllWorkers/<ppem>  the same spread over the pool's workers
//   BM_HintingVsUnhinted            per-pass times of unhinted, bytecode-hinted and
//                                   auto-hinted passes in one run and their ratios, on
//                                   one worker and on all (one face per worker)
//   BM_OpenNotoSansMono             opening NotoSansMono-Regular from its bytes
//   BM_StyleCoverageNotoSansMono    compute_style_coverage of the opened face
//
// Run with MAVREL_NUM_THREADS=1 for the one-worker figures of the pool row.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "fontengine/api/load.hpp"
#include "fontengine/autohint/globals.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "support/pool.hpp"

namespace {

using namespace mavrel::fontengine;

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kNotoMono = "/usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf";

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<std::uint8_t>& dejavu_bytes() {
  static const std::vector<std::uint8_t> bytes = read_file(kDejaVu);
  return bytes;
}

FaceTables open_face(const std::vector<std::uint8_t>& bytes, std::uint32_t ppem) {
  auto face = assemble_sfnt_face(bytes, 0, 12.0f, 0, std::nullopt, 0);
  if (!face) return {};
  const SizeMetrics m = pixel_size_metrics(ppem, ppem, *face->parsed_tables);
  apply_size_to_scaler(*face->parsed_tables, m);
  face->size_metrics = m;
  return std::move(*face);
}

void load_all(benchmark::State& state, LoadFlags flags) {
  FaceTables face = open_face(dejavu_bytes(), static_cast<std::uint32_t>(state.range(0)));
  const std::uint16_t n = face.parsed_tables->maxp.num_glyphs;
  GlyphTransform none;
  for (std::uint16_t g = 0; g < n; ++g) (void)load_glyph(face, g, flags, none);  // metrics measured, caches warm
  for (auto _ : state) {
    for (std::uint16_t g = 0; g < n; ++g) {
      auto r = load_glyph(face, g, flags, none);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void BM_LoadUnhinted(benchmark::State& state) { load_all(state, load_flag::NoHinting); }
void BM_LoadAutohinted(benchmark::State& state) { load_all(state, load_flag::ForceAutohint); }

void BM_LoadBytecodeHinted(benchmark::State& state) { load_all(state, 0); }

void load_all_workers(benchmark::State& state, LoadFlags flags) {
  const auto ppem = static_cast<std::uint32_t>(state.range(0));
  const std::size_t workers = mavrel::support::worker_count();
  std::vector<FaceTables> faces;
  for (std::size_t i = 0; i < workers; ++i) faces.push_back(open_face(dejavu_bytes(), ppem));
  const std::uint16_t n = faces[0].parsed_tables->maxp.num_glyphs;
  GlyphTransform none;
  for (FaceTables& f : faces) {
    for (std::uint16_t g = 0; g < n; ++g) (void)load_glyph(f, g, flags, none);
  }
  for (auto _ : state) {
    auto r = mavrel::support::parallel_for(workers, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t w = begin; w < end; ++w) {
        const std::size_t from = n * w / workers, to = n * (w + 1) / workers;
        GlyphTransform t;
        for (std::size_t g = from; g < to; ++g) {
          auto x = load_glyph(faces[w], static_cast<std::uint32_t>(g), flags, t);
          benchmark::DoNotOptimize(x);
        }
      }
    });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void BM_LoadAutohintedAllWorkers(benchmark::State& state) { load_all_workers(state, load_flag::ForceAutohint); }
void BM_LoadBytecodeHintedAllWorkers(benchmark::State& state) { load_all_workers(state, 0); }

void BM_OpenNotoSansMono(benchmark::State& state) {
  static const std::vector<std::uint8_t> bytes = read_file(kNotoMono);
  for (auto _ : state) {
    auto face = assemble_sfnt_face(bytes, 0, 12.0f, 0, std::nullopt, 0);
    benchmark::DoNotOptimize(face);
  }
}

void BM_StyleCoverageNotoSansMono(benchmark::State& state) {
  static const std::vector<std::uint8_t> bytes = read_file(kNotoMono);
  auto face = assemble_sfnt_face(bytes, 0, 12.0f, 0, std::nullopt, 0);
  for (auto _ : state) {
    face->shared_state->coverage.reset();
    compute_style_coverage(*face->shared_state);
    benchmark::DoNotOptimize(face->shared_state->coverage);
  }
}

std::optional<FaceTables> open_at_16() {
  static const std::vector<std::uint8_t> bytes = read_file(kDejaVu);
  if (bytes.empty()) return std::nullopt;
  auto face = assemble_sfnt_face(bytes, 0, 16.0f, 0, std::nullopt, 0);
  if (!face) return std::nullopt;
  const SizeMetrics m = pixel_size_metrics(16, 16, *face->parsed_tables);
  apply_size_to_scaler(*face->parsed_tables, m);
  face->size_metrics = m;
  face->hinter_cells = new_face_state_cells();
  return std::move(*face);
}

// Loads glyphs [first, last) with `flags`; the number that loaded.
std::size_t load_range(FaceTables& face, std::uint32_t first, std::uint32_t last, LoadFlags flags) {
  std::size_t ok = 0;
  for (std::uint32_t g = first; g < last; ++g) {
    GlyphTransform none;
    auto r = load_glyph(face, g, flags, none);
    ok += r.has_value() ? 1 : 0;
    benchmark::DoNotOptimize(r);
  }
  return ok;
}

struct Workers {
  std::vector<FaceTables> faces;
  std::uint32_t glyphs = 0;
};

Workers make_workers(std::size_t n) {
  Workers w;
  for (std::size_t i = 0; i < n; ++i) {
    auto f = open_at_16();
    if (!f) return {};
    w.glyphs = f->parsed_tables->maxp.num_glyphs;
    w.faces.push_back(std::move(*f));
  }
  return w;
}

// One pass over every glyph, split over the workers' faces.
double pass_seconds(Workers& w, LoadFlags flags) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t n = w.faces.size();
  if (n == 1) {
    load_range(w.faces[0], 0, w.glyphs, flags);
  } else {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
      const auto first = static_cast<std::uint32_t>(w.glyphs * i / n);
      const auto last = static_cast<std::uint32_t>(w.glyphs * (i + 1) / n);
      threads.emplace_back([&w, i, first, last, flags] { load_range(w.faces[i], first, last, flags); });
    }
    for (std::thread& t : threads) t.join();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_HintingVsUnhinted(benchmark::State& state) {
  const std::size_t workers = state.range(0) == 0 ? 1 : mavrel::support::worker_count();
  Workers w = make_workers(workers);
  if (w.faces.empty()) {
    state.SkipWithError("DejaVuSans.ttf is missing (fonts-dejavu-core)");
    return;
  }
  // Warm: the per-target hinter instances and the auto-hinter's styles are
  // made once per face, as in use.
  pass_seconds(w, 0);
  pass_seconds(w, load_flag::ForceAutohint);
  double unhinted = 0, bytecode = 0, autohint = 0;
  std::size_t passes = 0;
  for (auto _ : state) {
    unhinted += pass_seconds(w, load_flag::NoHinting);
    bytecode += pass_seconds(w, 0);
    autohint += pass_seconds(w, load_flag::ForceAutohint);
    ++passes;
  }
  if (passes == 0) return;
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["glyphs"] = w.glyphs;
  state.counters["unhinted_ms"] = 1e3 * unhinted / passes;
  state.counters["bytecode_ms"] = 1e3 * bytecode / passes;
  state.counters["autohint_ms"] = 1e3 * autohint / passes;
  state.counters["bytecode_ratio"] = bytecode / unhinted;
  state.counters["autohint_ratio"] = autohint / unhinted;
}
BENCHMARK(BM_HintingVsUnhinted)->Arg(0)->Arg(1)->ArgNames({"all_workers"})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_LoadUnhinted)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBytecodeHinted)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBytecodeHintedAllWorkers)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadAutohinted)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAutohintedAllWorkers)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenNotoSansMono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StyleCoverageNotoSansMono)->Unit(benchmark::kMillisecond);

}  // namespace
