// Opening a font and reading what a text layout reads first: SFNT face
// assembly of DejaVuSans, DroidSansFallbackFull and Inter-roman.var (Debian's
// fonts-dejavu-core, fonts-droid-fallback, fonts-inter-variable), then every
// mapping of the face's Unicode character map and every glyph's advance.
//
// The peer is fontTools in Debian's Python, timed in the same run by a
// script that times itself (interpreter start-up excluded): TTFont(path),
// getBestCmap() and the hmtx advance of every glyph. BM_FontOpenVsFontTools
// reports both per-open times and their ratio, on one worker (the calling
// thread against one Python process) and on all workers (opens spread over
// the pool's workers against as many Python processes opening at once; the
// time per open is the wall time of the whole batch over its opens).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_data.hpp"

#include "fontengine/font/sfnt_face.hpp"
#include "support/pool.hpp"

namespace {

using namespace mavrel::fontengine;

struct FontFile {
  const char* name;
  const char* path;
};

const FontFile kFonts[] = {
    {"DejaVuSans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
    {"DroidSansFallbackFull", "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"},
    {"Inter-roman.var", "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf"},
};

// Every (code, glyph) of the record's subtable, walked segment by segment
// or group by group.
std::size_t read_every_mapping(const CmapTable& cmap, const CmapRecord& rec, std::uint64_t& checksum) {
  std::size_t n = 0;
  const auto take = [&](std::uint32_t code, std::uint32_t glyph) {
    checksum += code * 31u + glyph;
    ++n;
  };
  if (rec.kind == static_cast<std::uint64_t>(CmapKind::Format12)) {
    const CmapFormat12& f = cmap.format12[rec.index];
    for (std::size_t i = 0; i < f.start_codes.size(); ++i) {
      for (std::uint64_t c = f.start_codes[i]; c <= f.end_codes[i]; ++c) {
        take(static_cast<std::uint32_t>(c), f.start_glyph_ids[i] + static_cast<std::uint32_t>(c - f.start_codes[i]));
      }
    }
  } else if (rec.kind == static_cast<std::uint64_t>(CmapKind::Format4)) {
    const CmapFormat4& f = cmap.format4[rec.index];
    for (std::size_t s = 0; s < f.start_codes.size(); ++s) {
      for (std::uint32_t c = f.start_codes[s]; c <= f.end_codes[s]; ++c) {
        if (auto g = cmap4_segment_lookup(f, s, c); g && *g != 0) take(c, *g);
      }
    }
  }
  return n;
}

std::uint64_t open_and_read(const std::vector<std::uint8_t>& bytes) {
  auto face = assemble_sfnt_face(bytes, 0, 12.0f, 0, std::nullopt, 0);
  if (!face) return 0;
  const ParsedTables& t = *face->parsed_tables;
  std::uint64_t checksum = 0;
  if (face->unicode_charmap >= 0) read_every_mapping(t.cmap, t.cmap->records[face->unicode_charmap], checksum);
  for (std::uint32_t g = 0; g < t.maxp.num_glyphs; ++g) checksum += glyph_advance(t.hmtx, g);
  return checksum;
}

void BM_FontOpen(benchmark::State& state, const FontFile& font) {
  const auto bytes = mavrel::bench::read_file(font.path);
  if (bytes.empty()) {
    state.SkipWithError("font missing (scripts/common.sh installs it)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(open_and_read(bytes));
}

// The font's path as a quoted shell argument of the peer script.
std::string peer_path_argument(const char* path) {
  std::string out = "'";
  out.append(path).append("'");
  return out;
}

// Our wall seconds per open of `opens` opens spread over the pool's workers.
double all_workers_seconds(const std::vector<std::uint8_t>& bytes, std::size_t opens) {
  const auto t0 = std::chrono::steady_clock::now();
  (void)mavrel::support::parallel_for(opens, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) benchmark::DoNotOptimize(open_and_read(bytes));
  });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / static_cast<double>(opens);
}

// The fontTools peer's wall seconds per open of `runs` opens in each of
// `processes` Python processes working at once (the processes started and
// warmed before the clock starts).
double fonttools_all_seconds(const char* path, int runs, std::size_t processes) {
  const std::string script =
      "import sys, time\n"
      "from multiprocessing import Pool\n"
      "from fontTools.ttLib import TTFont\n"
      "def one(path):\n"
      "    f = TTFont(path)\n"
      "    cmap = f.getBestCmap()\n"
      "    metrics = f['hmtx'].metrics\n"
      "    return len([metrics[g][0] for g in f.getGlyphOrder()]) + len(cmap)\n"
      "if __name__ == '__main__':\n"
      "    path, runs, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
      "    with Pool(n) as pool:\n"
      "        pool.map(one, [path] * n, chunksize=1)\n"
      "        t0 = time.perf_counter()\n"
      "        pool.map(one, [path] * (n * runs), chunksize=1)\n"
      "        print((time.perf_counter() - t0) / (n * runs))\n";
  std::string args = peer_path_argument(path);
  args.append(" ").append(std::to_string(runs)).append(" ").append(std::to_string(processes));
  return mavrel::bench::python_peer_seconds("mavrel_bench_font_open_peer_all", script, args);
}

// The fontTools peer's mean seconds per open over `runs` opens.
double fonttools_seconds(const char* path, int runs) {
  const std::string script =
      "import sys, time\n"
      "from fontTools.ttLib import TTFont\n"
      "path, runs = sys.argv[1], int(sys.argv[2])\n"
      "total = 0.0\n"
      "for _ in range(runs):\n"
      "    t0 = time.perf_counter()\n"
      "    f = TTFont(path)\n"
      "    cmap = f.getBestCmap()\n"
      "    metrics = f['hmtx'].metrics\n"
      "    advances = [metrics[g][0] for g in f.getGlyphOrder()]\n"
      "    total += time.perf_counter() - t0\n"
      "print(total / runs)\n";
  std::string args = peer_path_argument(path);
  args.append(" ").append(std::to_string(runs));
  return mavrel::bench::python_peer_seconds("mavrel_bench_font_open_peer", script, args);
}

void BM_FontOpenVsFontTools(benchmark::State& state, const FontFile& font) {
  const auto bytes = mavrel::bench::read_file(font.path);
  if (bytes.empty()) {
    state.SkipWithError("font missing (scripts/common.sh installs it)");
    return;
  }
  double ours = 0, ours_all = 0;
  double peer = 0, peer_all = 0;
  const std::size_t workers = mavrel::support::worker_count();
  for (auto _ : state) {
    constexpr int kOurs = 50;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kOurs; ++i) benchmark::DoNotOptimize(open_and_read(bytes));
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kOurs;
    ours_all = all_workers_seconds(bytes, 8 * workers);
    peer = fonttools_seconds(font.path, 5);
    peer_all = fonttools_all_seconds(font.path, 2, workers);
    state.SetIterationTime(ours);
  }
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["fonttools_ms"] = peer * 1e3;
  state.counters["ratio"] = peer > 0 ? ours / peer : 0;
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["ours_all_workers_ms"] = ours_all * 1e3;
  state.counters["fonttools_all_ms"] = peer_all * 1e3;
  state.counters["ratio_all_workers"] = peer_all > 0 ? ours_all / peer_all : 0;
}

const bool registered = [] {
  for (const FontFile& f : kFonts) {
    benchmark::RegisterBenchmark((std::string("BM_FontOpen/") + f.name).c_str(), BM_FontOpen, f)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_FontOpenVsFontTools/") + f.name).c_str(), BM_FontOpenVsFontTools, f)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
