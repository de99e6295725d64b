// Rendering every glyph of DejaVuSans, unhinted, at 16 and 64 px, beside
// OpenCV's anti-aliased polygon filler on the same flattened contours in the
// same run.
//
//   BM_RenderGlyphs/<ppem>            render_glyph (8-bit coverage) of each
//                                     glyph's prepared render outline, one worker
//   BM_RenderGlyphsAllWorkers/<ppem>  the same glyphs spread over the pool's workers
//   BM_LoadAndRenderGlyphs/<ppem>     load_glyph(NO_HINTING | RENDER): scaling and
//                                     rendering as the text layer asks for them
//   BM_OpenCvFillPoly/<ppem>/<threads> cv2.fillPoly(img, contours, 255,
//                                     lineType=cv2.LINE_AA, shift=8) into each
//                                     glyph's own zeroed image, timed by Debian's
//                                     Python itself (best of 7 passes); threads 0
//                                     means one per pool worker
//
// The contours handed to OpenCV are the render outlines with every curve cut
// into the chords the coverage rasterizer draws (conics by their deviation,
// cubics by halving), in 1/256 pixel. Run with MAVREL_NUM_THREADS=1 for the
// one-worker figures of the pool benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fontengine/api/load.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/grays/gray_raster.hpp"
#include "fontengine/render/render.hpp"
#include "support/pool.hpp"

namespace {

using namespace mavrel::fontengine;

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// If the file can't be opened, the stream yields no characters and the result is an empty vector,
// not an error.
std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FaceTables open_face(std::uint32_t ppem) {
  // Read once and kept until the program ends, so opening the font at another size doesn't touch
  // the disk again.
  static const std::vector<std::uint8_t> bytes = read_file(kFont);
  auto face = assemble_sfnt_face(bytes, 0, 12.0f, 0, std::nullopt, 0);
  if (!face) return {};
  // The metrics are derived from the parsed tables first. The same value then goes to both the
  // scaler and the face, so the two agree on the size.
  const SizeMetrics m = pixel_size_metrics(ppem, ppem, *face->parsed_tables);
  apply_size_to_scaler(*face->parsed_tables, m);
  face->size_metrics = m;
  return std::move(*face);
}

using Contour = std::vector<std::array<std::int32_t, 2>>;  // 1/256 pixel, y down

// One glyph in both forms: the outline that render_glyph takes and the polygons that the OpenCV
// script fills.
struct Job {
  RenderOutline outline;
  std::vector<Contour> contours;
};

// The chords of a render outline, as the coverage rasterizer walks it.
std::vector<Contour> chords(const FontOutline& o, std::int32_t height) {
  std::vector<Contour> out;
  // As the walk below uses it, kind 1 is a point on the curve, 0 a conic control, and anything
  // else a cubic control.
  auto kind = [&](std::size_t i) { return outline_point_kind(o.tags, o.points, i); };
  using P = std::array<std::int64_t, 2>;
  // Outline units are 1/64 pixel with y up, so times 4 gives 1/256 pixel, and subtracting from the
  // height flips y. With height 3, a y of 64 becomes 768 - 256 = 512, two pixels below the top.
  auto put = [&](Contour& c, P p) { c.push_back({static_cast<std::int32_t>(p[0] * 4), static_cast<std::int32_t>(height * 256 - p[1] * 4)}); };
  auto pt = [&](std::size_t i) { return P{o.points[i].x, o.points[i].y}; };
  auto mid = [](P a, P b) { return P{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2}; };
  std::size_t first = 0;
  // Each entry is the index of a contour's last point, so a contour spans first to end inclusive.
  for (std::int16_t end16 : o.contours) {
    const auto end = static_cast<std::size_t>(end16);
    Contour c;
    std::size_t last = end, i;
    P start, cur;
    // A contour that opens on a conic control needs a start on the curve. An on-curve last point
    // serves and is dropped from the walk by the decrement; otherwise the midpoint of first and
    // last is used. i stays at first so that the control is still drawn.
    if (kind(first) == 0) {
      start = kind(last) == 1 ? pt(last--) : mid(pt(first), pt(last));
      i = first;
    } else {
      start = pt(first);
      i = first + 1;
    }
    cur = start;
    put(c, start);
    auto conic = [&](P ctl, P to) {
      // The second difference of the three points, in 1/256 pixel on the larger axis, sets the
      // number of chords. For (0,0), (64,64), (128,0), x gives 0 and y gives 128 * 4 = 512, so dev
      // is 512.
      const std::int64_t dev = std::max(std::llabs((cur[0] + to[0] - 2 * ctl[0]) * 4), std::llabs((cur[1] + to[1] - 2 * ctl[1]) * 4));
      const int n = gray_conic_lines(dev);
      // k starts at 1 because the curve's start is already in the contour, and k = n lands exactly
      // on its end. cur may move only after the loop, since each sample is computed from the old
      // start.
      for (int k = 1; k <= n; ++k) {
        const double t = double(k) / n, u = 1 - t;
        put(c, P{std::llround(u * u * cur[0] + 2 * u * t * ctl[0] + t * t * to[0]),
                 std::llround(u * u * cur[1] + 2 * u * t * ctl[1] + t * t * to[1])});
      }
      cur = to;
    };
    auto cubic = [&](P c1, P c2, P to) {
      // Eight equal steps in t whatever the cubic's size, unlike the conic, whose count follows
      // its deviation.
      for (int k = 1; k <= 8; ++k) {
        const double t = k / 8.0, u = 1 - t;
        put(c, P{std::llround(u * u * u * cur[0] + 3 * u * u * t * c1[0] + 3 * u * t * t * c2[0] + t * t * t * to[0]),
                 std::llround(u * u * u * cur[1] + 3 * u * u * t * c1[1] + 3 * u * t * t * c2[1] + t * t * t * to[1])});
      }
      cur = to;
    };
    // Set when a curve has run back to start. It ends the walk, as i isn't advanced in those
    // branches.
    bool closed = false;
    while (i <= last && !closed) {
      if (kind(i) == 1) {
        cur = pt(i);
        put(c, cur);
        ++i;
      } else if (kind(i) == 0) {
        P ctl = pt(i);
        std::size_t j = i + 1;
        // Takes a whole run of conic controls. Two in a row imply an on-curve point halfway
        // between them: controls (0,64) and (64,64) end the first curve at (32,64), and the second
        // control then opens the next one.
        for (;;) {
          // The contour ended on a control, so its last curve closes on the start point.
          if (j > last) {
            conic(ctl, start);
            closed = true;
            break;
          }
          if (kind(j) == 0) {
            conic(ctl, mid(ctl, pt(j)));
            ctl = pt(j);
            ++j;
          } else {
            conic(ctl, pt(j));
            i = j + 1;
            break;
          }
        }
      } else {
        // A cubic uses controls i and i + 1 and an end point. When the end would lie past the
        // contour's last point, the curve closes on start.
        if (i + 2 <= last) {
          cubic(pt(i), pt(i + 1), pt(i + 2));
          i += 3;
        } else {
          cubic(pt(i), pt(i + 1), start);
          closed = true;
        }
      }
    }
    out.push_back(std::move(c));
    // Steps from end, not last, because last may have been lowered above.
    first = end + 1;
  }
  return out;
}

// Built on the first call for a size and cached, so callers that fetch it before their timing loop
// keep loading out of the figures. References stay valid when other sizes are added, as map nodes
// don't move.
const std::vector<Job>& jobs(std::uint32_t ppem) {
  static std::map<std::uint32_t, std::vector<Job>> cache;
  auto it = cache.find(ppem);
  if (it != cache.end()) return it->second;
  std::vector<Job> out;
  FaceTables face = open_face(ppem);
  for (std::uint32_t g = 0; g < face.parsed_tables->maxp.num_glyphs; ++g) {
    GlyphTransform none;
    auto r = load_glyph(face, g, load_flag::NoHinting, none);
    // Glyphs that fail to load or have no points are left out, so the glyph count covers only
    // those with something to draw.
    if (!r || !r->render_outline || r->render_outline->outline.points.empty()) continue;
    Job j;
    j.outline = *r->render_outline;
    j.contours = chords(j.outline.outline, j.outline.outline.box[3]);
    out.push_back(std::move(j));
  }
  return cache[ppem] = std::move(out);
}

void set_counters(benchmark::State& state, std::size_t glyphs) {
  state.counters["glyphs"] = static_cast<double>(glyphs);
  // The value is glyphs per pass; the library multiplies it by the iterations and divides by the
  // elapsed time.
  state.counters["glyphs/s"] =
      benchmark::Counter(static_cast<double>(glyphs), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["workers"] = static_cast<double>(mavrel::support::worker_count());
}

void BM_RenderGlyphs(benchmark::State& state) {
  const auto& js = jobs(static_cast<std::uint32_t>(state.range(0)));
  // Lives outside the loop, so every glyph and pass reuses the same pool.
  GrayCellPool pool;
  for (auto _ : state) {
    for (const Job& j : js) {
      auto b = render_glyph(j.outline, RenderMode::Normal, 0, pool);
      benchmark::DoNotOptimize(b);
    }
  }
  set_counters(state, js.size());
}

void BM_RenderGlyphsAllWorkers(benchmark::State& state) {
  const auto& js = jobs(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto done = mavrel::support::parallel_for(js.size(), 64, [&](std::size_t begin, std::size_t end) {
      // One pool per thread, kept across chunks and passes, so concurrent chunks never share one.
      thread_local GrayCellPool pool;
      for (std::size_t i = begin; i < end; ++i) {
        auto b = render_glyph(js[i].outline, RenderMode::Normal, 0, pool);
        benchmark::DoNotOptimize(b);
      }
    });
    if (!done) state.SkipWithError("pool task failed");
  }
  set_counters(state, js.size());
}

void BM_LoadAndRenderGlyphs(benchmark::State& state) {
  FaceTables face = open_face(static_cast<std::uint32_t>(state.range(0)));
  // Counts every glyph in the font, including empty ones that jobs() leaves out, so this glyph
  // counter can be higher than in the render benchmarks.
  const std::uint32_t n = face.parsed_tables->maxp.num_glyphs;
  for (auto _ : state) {
    for (std::uint32_t g = 0; g < n; ++g) {
      GlyphTransform none;
      auto r = load_glyph(face, g, load_flag::NoHinting | load_flag::Render, none);
      benchmark::DoNotOptimize(r);
    }
  }
  set_counters(state, n);
}

// Writes the chords of every glyph for the Python side: per glyph its width,
// height and contours of (x, y) pairs, as text.
std::string write_contours(std::uint32_t ppem) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") + "/mavrel_bench_glyphs_" + std::to_string(ppem) + ".txt";
  std::FILE* f = std::fopen(path.c_str(), "w");
  // With an empty path the script gets one argument too few and prints no time, so the benchmark
  // is reported as skipped.
  if (!f) return {};
  for (const Job& j : jobs(ppem)) {
    std::fprintf(f, "g %d %d %zu\n", j.outline.outline.box[2], j.outline.outline.box[3], j.contours.size());
    for (const Contour& c : j.contours) {
      // The leading point count is dropped by the script, which takes the pairs from the rest of
      // the line.
      std::fprintf(f, "%zu", c.size());
      for (const auto& p : c) std::fprintf(f, " %d %d", p[0], p[1]);
      std::fprintf(f, "\n");
    }
  }
  std::fclose(f);
  return path;
}

// Parsing happens before the clock starts, while clearing each image is timed. OpenCV's own
// threading is set to 1 so that only the script's threads add parallelism. Slicing deals glyphs
// out in turn: with 3 threads the first gets 0, 3, 6 and so on. The only output is the best time
// in seconds, which the C++ side parses.
constexpr const char* kPeer = R"PY(
import sys, time, threading, cv2, numpy as np
from concurrent.futures import ThreadPoolExecutor
path, threads = sys.argv[1], int(sys.argv[2])
glyphs = []
with open(path) as f:
    lines = iter(f.read().splitlines())
    for line in lines:
        _, w, h, n = line.split()
        polys = []
        for _ in range(int(n)):
            v = np.array(next(lines).split()[1:], dtype=np.int32).reshape(-1, 1, 2)
            polys.append(v)
        glyphs.append((np.zeros((int(h), int(w)), np.uint8), polys))
def run(part):
    for img, polys in part:
        img[:] = 0
        cv2.fillPoly(img, polys, 255, lineType=cv2.LINE_AA, shift=8)
cv2.setNumThreads(1)
parts = [glyphs[i::threads] for i in range(threads)] if threads > 1 else [glyphs]
pool = ThreadPoolExecutor(threads) if threads > 1 else None
best = 1e9
for _ in range(7):
    t0 = time.perf_counter()
    if pool:
        list(pool.map(run, parts))
    else:
        run(glyphs)
    best = min(best, time.perf_counter() - t0)
print(best)
)PY";

void BM_OpenCvFillPoly(benchmark::State& state) {
  const auto ppem = static_cast<std::uint32_t>(state.range(0));
  std::size_t threads = static_cast<std::size_t>(state.range(1));
  if (threads == 0) threads = mavrel::support::worker_count();
  const std::string data = write_contours(ppem);
  const char* tmp = std::getenv("TMPDIR");
  const std::string script = std::string(tmp ? tmp : "/tmp") + "/mavrel_bench_glyphs_peer.py";
  if (std::FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(kPeer, f);
    std::fclose(f);
  }
  const std::string cmd = "/usr/bin/python3 " + script + " " + data + " " + std::to_string(threads);
  // Stays negative if the script can't be started or prints no number, which leads to the skip
  // below.
  double seconds = -1;
  if (std::FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    pclose(p);
  }
  if (seconds <= 0) {
    state.SkipWithError("the OpenCV peer did not run (/usr/bin/python3 with cv2 and numpy)");
    return;
  }
  // No work is done here; the time measured by the script is handed over as the iteration's time.
  for (auto _ : state) state.SetIterationTime(seconds);
  set_counters(state, jobs(ppem).size());
  // Must follow set_counters, which stores the pool's worker count under the same name.
  state.counters["workers"] = static_cast<double>(threads);
}

}  // namespace

// Seven repetitions each, with their minimum beside the mean: the peer
// reports its best of seven passes, and on a loaded machine the two compare
// only best against best.
static double minimum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_RenderGlyphs)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)
    ->Repetitions(7)->ComputeStatistics("min", minimum);
// Wall-clock time matters here, since the main thread's CPU time would miss work done on other
// threads.
BENCHMARK(BM_RenderGlyphsAllWorkers)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)
    ->Repetitions(7)->ComputeStatistics("min", minimum);
BENCHMARK(BM_LoadAndRenderGlyphs)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)
    ->Repetitions(7)->ComputeStatistics("min", minimum);
// Manual time makes the library use the script's figure, and one iteration is enough because the
// script already repeats its passes.
BENCHMARK(BM_OpenCvFillPoly)
    ->Args({16, 1})
    ->Args({64, 1})
    ->Args({16, 0})
    ->Args({64, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
