// Font-unit outlines of every glyph: the Type 2 interpreter over
// NimbusSans-Regular.otf and Cantarell-Regular.otf (fonts-urw-base35,
// fonts-cantarell) and a CFF2 font made by the font tests (cff2.otf), and the
// Type 1 interpreter over NimbusSans-Regular.pfb (also made by the font tests
// from fonts-urw-base35's raw .t1). Faces are opened once; each pass loads
// every glyph's record, on one worker (the calling thread) and on all workers
// (glyphs spread over the pool).
//
// The peer is fontTools in Debian's Python, timed in the same run by a script
// that times itself (interpreter start-up excluded): each pass makes a fresh
// glyph set of the opened font and draws every glyph into a RecordingPen.
// BM_FontOutlinesVsFontTools reports both per-pass times and their ratio; on
// all workers the peer is as many Python processes drawing passes at once
// (the wall time of the batch over its passes).
//
// The made fonts come from the font tests' folder: MAVREL_TEST_FONTS, else
// build/fontengine/test-fonts (run the font tests once to make them).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_data.hpp"

#include "fontengine/font/detect.hpp"
#include "fontengine/font/type1_charstring.hpp"
#include "fontengine/tt/cff.hpp"
#include "support/pool.hpp"

namespace {

using namespace mavrel::fontengine;

enum class Kind { Cff, Cff2, Type1 };

struct FontFile {
  const char* name;
  const char* path;  // absolute, or relative to the made fonts' folder
  bool made;
  Kind kind;
};

const FontFile kFonts[] = {
    {"NimbusSans-Regular.otf", "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf", false, Kind::Cff},
    {"Cantarell-Regular.otf", "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf", false, Kind::Cff},
    {"cff2.otf", "cff2.otf", true, Kind::Cff2},
    {"NimbusSans-Regular.pfb", "NimbusSans-Regular.pfb", true, Kind::Type1},
};

std::string font_path(const FontFile& f) {
  if (!f.made) return f.path;
  const char* dir = std::getenv("MAVREL_TEST_FONTS");
  return std::string(dir && *dir ? dir : "build/fontengine/test-fonts") + "/" + f.path;
}

struct OpenFont {
  std::optional<FaceTables> face;
  std::size_t glyphs = 0;
  Kind kind = Kind::Cff;
};

OpenFont open_font(const FontFile& f) {
  OpenFont out;
  out.kind = f.kind;
  const auto bytes = mavrel::bench::read_file(font_path(f));
  if (bytes.empty()) return out;
  auto face = open_face_from_bytes(bytes, 0, 12.0f);
  if (!face) return out;
  out.face = std::move(*face);
  const FaceTables& t = *out.face;
  if (f.kind == Kind::Cff && t.parsed_tables->cff) out.glyphs = t.parsed_tables->cff->charstrings.size();
  if (f.kind == Kind::Cff2 && t.parsed_tables->cff2) out.glyphs = t.parsed_tables->cff2->charstrings.size();
  if (f.kind == Kind::Type1 && t.type1) out.glyphs = t.type1->glyphs.size();
  return out;
}

// The outline of glyph g in font units; its point count.
std::size_t load_outline(const OpenFont& f, std::size_t g) {
  const auto glyph = static_cast<std::uint16_t>(g);
  const ParsedTables& t = *f.face->parsed_tables;
  switch (f.kind) {
    case Kind::Cff: {
      auto r = load_cff_glyph(*t.cff, glyph);
      return r ? r->points.size() : 0;
    }
    case Kind::Cff2: {
      auto r = load_cff2_glyph(*t.cff2, glyph, t.normalized_f2dot14);
      return r ? r->points.size() : 0;
    }
    case Kind::Type1: {
      auto r = run_type1_charstring(*f.face->type1, glyph);
      return r ? r->points.size() : 0;
    }
  }
  return 0;
}

std::size_t pass(const OpenFont& f, bool all_workers) {
  std::atomic<std::size_t> points{0};
  auto body = [&](std::size_t begin, std::size_t end) {
    std::size_t n = 0;
    for (std::size_t g = begin; g < end; ++g) n += load_outline(f, g);
    points.fetch_add(n, std::memory_order_relaxed);
  };
  if (all_workers) {
    (void)mavrel::support::parallel_for(f.glyphs, 16, body);
  } else {
    body(0, f.glyphs);
  }
  return points.load();
}

void BM_FontOutlines(benchmark::State& state, const FontFile& font, bool all_workers) {
  const OpenFont f = open_font(font);
  if (f.glyphs == 0) {
    state.SkipWithError("font missing (scripts/common.sh installs it; the font tests make the made ones)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(pass(f, all_workers));
  state.counters["glyphs"] = static_cast<double>(f.glyphs);
  state.counters["workers"] = all_workers ? static_cast<double>(mavrel::support::worker_count()) : 1.0;
}

// The fontTools peer's mean seconds per pass over `runs` passes.
double fonttools_seconds(const std::string& path, Kind kind, int runs) {
  const std::string script =
      "import sys, time\n"
      "from fontTools.pens.recordingPen import RecordingPen\n"
      "path, kind, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
      "total = 0.0\n"
      "for _ in range(runs):\n"
      "    if kind == 'type1':\n"
      "        from fontTools.t1Lib import T1Font\n"
      "        font = T1Font(path)\n"
      "        font.parse()\n"
      "        t0 = time.perf_counter()\n"
      "        gs = font.getGlyphSet()\n"
      "    else:\n"
      "        from fontTools.ttLib import TTFont\n"
      "        font = TTFont(path)\n"
      "        font['CFF ' if 'CFF ' in font else 'CFF2']\n"
      "        t0 = time.perf_counter()\n"
      "        gs = font.getGlyphSet()\n"
      "    for name in list(gs.keys()):\n"
      "        gs[name].draw(RecordingPen())\n"
      "    total += time.perf_counter() - t0\n"
      "print(total / runs)\n";
  return mavrel::bench::python_peer_seconds(
      "mavrel_bench_font_outlines_peer", script,
      "'" + path + "' " + (kind == Kind::Type1 ? "type1" : "sfnt") + " " + std::to_string(runs));
}

// The same drawing in `processes` Python processes at once: wall seconds per
// pass of `runs` passes in each (processes started and warmed first).
double fonttools_all_seconds(const std::string& path, Kind kind, int runs, std::size_t processes) {
  const std::string script =
      "import sys, time\n"
      "from multiprocessing import Pool\n"
      "from fontTools.pens.recordingPen import RecordingPen\n"
      "def one(args):\n"
      "    path, kind = args\n"
      "    if kind == 'type1':\n"
      "        from fontTools.t1Lib import T1Font\n"
      "        font = T1Font(path)\n"
      "        font.parse()\n"
      "    else:\n"
      "        from fontTools.ttLib import TTFont\n"
      "        font = TTFont(path)\n"
      "        font['CFF ' if 'CFF ' in font else 'CFF2']\n"
      "    t0 = time.perf_counter()\n"
      "    gs = font.getGlyphSet()\n"
      "    for name in list(gs.keys()):\n"
      "        gs[name].draw(RecordingPen())\n"
      "    return time.perf_counter() - t0\n"
      "if __name__ == '__main__':\n"
      "    path, kind, runs, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])\n"
      "    with Pool(n) as pool:\n"
      "        pool.map(one, [(path, kind)] * n, chunksize=1)\n"
      "        t0 = time.perf_counter()\n"
      "        pool.map(one, [(path, kind)] * (n * runs), chunksize=1)\n"
      "        print((time.perf_counter() - t0) / (n * runs))\n";
  return mavrel::bench::python_peer_seconds(
      "mavrel_bench_font_outlines_peer_all", script,
      "'" + path + "' " + (kind == Kind::Type1 ? "type1" : "sfnt") + " " + std::to_string(runs) + " " +
          std::to_string(processes));
}

void BM_FontOutlinesVsFontTools(benchmark::State& state, const FontFile& font) {
  const OpenFont f = open_font(font);
  if (f.glyphs == 0) {
    state.SkipWithError("font missing (scripts/common.sh installs it; the font tests make the made ones)");
    return;
  }
  double one = 0, all = 0, peer = 0, peer_all = 0;
  const std::size_t workers = mavrel::support::worker_count();
  for (auto _ : state) {
    constexpr int kPasses = 20;
    auto time_passes = [&](bool all_workers) {
      pass(f, all_workers);  // warm
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kPasses; ++i) benchmark::DoNotOptimize(pass(f, all_workers));
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kPasses;
    };
    one = time_passes(false);
    all = time_passes(true);
    peer = fonttools_seconds(font_path(font), font.kind, 3);
    peer_all = fonttools_all_seconds(font_path(font), font.kind, 1, workers);
    state.SetIterationTime(one);
  }
  state.counters["ours_one_worker_ms"] = one * 1e3;
  state.counters["ours_all_workers_ms"] = all * 1e3;
  state.counters["fonttools_ms"] = peer * 1e3;
  state.counters["ratio_one_worker"] = peer > 0 ? one / peer : 0;
  state.counters["fonttools_all_ms"] = peer_all * 1e3;
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["ratio_all_workers"] = peer_all > 0 ? all / peer_all : 0;
}

const bool registered = [] {
  for (const FontFile& f : kFonts) {
    benchmark::RegisterBenchmark((std::string("BM_FontOutlines/one_worker/") + f.name).c_str(), BM_FontOutlines, f,
                                 false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_FontOutlines/all_workers/") + f.name).c_str(), BM_FontOutlines, f,
                                 true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_FontOutlinesVsFontTools/") + f.name).c_str(),
                                 BM_FontOutlinesVsFontTools, f)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
