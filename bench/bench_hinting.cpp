// Hinted glyph loads beside the unhinted ones of the same run, and the
// auto-hinter's style coverage beside opening the face it is computed for.
// No independent peer exists for these: the ratios are to our own loads.
//
//   BM_LoadUnhinted/<ppem>          load_glyph(NO_HINTING) of every DejaVuSans glyph
//   BM_LoadAutohinted/<ppem>        load_glyph(FORCE_AUTOHINT) of every glyph, the
//                                   face's style metrics measured before the timing
//   BM_LoadAutohintedAllWorkers/<ppem>  the same glyphs spread over the pool's
//                                   workers, one face per worker chunk
//   BM_OpenNotoSansMono             opening NotoSansMono-Regular from its bytes
//   BM_StyleCoverageNotoSansMono    compute_style_coverage of the opened face
//
// Run with MAVREL_NUM_THREADS=1 for the one-worker figures of the pool row.
#include <benchmark/benchmark.h>

#include <cstdint>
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

void BM_LoadAutohintedAllWorkers(benchmark::State& state) {
  const auto ppem = static_cast<std::uint32_t>(state.range(0));
  const std::size_t workers = mavrel::support::worker_count();
  std::vector<FaceTables> faces;
  for (std::size_t i = 0; i < workers; ++i) faces.push_back(open_face(dejavu_bytes(), ppem));
  const std::uint16_t n = faces[0].parsed_tables->maxp.num_glyphs;
  GlyphTransform none;
  for (FaceTables& f : faces) {
    for (std::uint16_t g = 0; g < n; ++g) (void)load_glyph(f, g, load_flag::ForceAutohint, none);
  }
  for (auto _ : state) {
    auto r = mavrel::support::parallel_for(workers, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t w = begin; w < end; ++w) {
        const std::size_t from = n * w / workers, to = n * (w + 1) / workers;
        GlyphTransform t;
        for (std::size_t g = from; g < to; ++g) {
          auto x = load_glyph(faces[w], static_cast<std::uint32_t>(g), load_flag::ForceAutohint, t);
          benchmark::DoNotOptimize(x);
        }
      }
    });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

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

BENCHMARK(BM_LoadUnhinted)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAutohinted)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAutohintedAllWorkers)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenNotoSansMono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StyleCoverageNotoSansMono)->Unit(benchmark::kMillisecond);

}  // namespace
