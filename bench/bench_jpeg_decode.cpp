// JPEG decoding speed on a 4000 x 3000 4:2:0 file, baseline and progressive,
// made by cjpeg at start-up from generated pixels (smooth shading, edges and
// fine texture, roughly like a photograph). For comparison the same files are
// decoded by `djpeg -dct int` (process start-up included, output discarded).
// Needs cjpeg/djpeg (libjpeg-turbo-progs); without them the benchmarks skip.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/jpeg/decode/decode.hpp"

#include "bench_data.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Times decode_jpeg and the djpeg program on the same two generated files, one baseline and one
// progressive. files() prepares them once, keeping the bytes for the in-process decoder and the
// paths for djpeg. Both decode() and djpeg() check its ok flag before doing any work, since a
// failed set-up leaves the other members empty or incomplete.
constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;

struct Files {
  std::string dir;
  std::string baseline_path;
  std::string progressive_path;
  Bytes baseline;
  Bytes progressive;
  // Stays false on every early return from the set-up and becomes true only after both files have
  // been read back non-empty.
  bool ok = false;
};

const Files& files() {
  static const Files f = [] {
    Files out;
    // Making the files takes cjpeg alone, but both programs are required here, so a missing djpeg
    // also skips the decode_jpeg benchmarks.
    if (std::system("command -v cjpeg >/dev/null 2>&1 && command -v djpeg >/dev/null 2>&1") != 0) return out;
    out.dir = mavrel::bench::make_temp_dir("jpeg");
    if (out.dir.empty()) return out;
    const std::string ppm = out.dir + "/in.ppm";
    mavrel::bench::write_ppm(ppm, kWidth, kHeight, mavrel::bench::photo_like_rgb(kWidth, kHeight));
    out.baseline_path = out.dir + "/baseline.jpg";
    out.progressive_path = out.dir + "/progressive.jpg";
    // Sampling 2x2 gives luma twice the chroma resolution in each direction, which is 4:2:0: the
    // chroma planes here cover 2000 x 1500 samples.
    const std::string b = "cjpeg -sample 2x2 -outfile " + out.baseline_path + " " + ppm;
    const std::string p = "cjpeg -progressive -sample 2x2 -outfile " + out.progressive_path + " " + ppm;
    if (std::system(b.c_str()) != 0 || std::system(p.c_str()) != 0) return out;
    // The PPM is only an intermediate, while the two JPEG files must stay on disk because djpeg
    // reads them by path.
    std::filesystem::remove(ppm);
    out.baseline = mavrel::bench::read_file(out.baseline_path);
    out.progressive = mavrel::bench::read_file(out.progressive_path);
    out.ok = !out.baseline.empty() && !out.progressive.empty();
    return out;
  }();
  return f;
}

// The callers bind the file reference before the ok check runs; after a failed set-up it refers to
// an empty vector that is never decoded.
void decode(benchmark::State& state, const Bytes& file) {
  if (!files().ok) {
    state.SkipWithError("cjpeg/djpeg not available");
    return;
  }
  for (auto _ : state) {
    auto decoded = mavrel::codecs::jpeg::decode_jpeg(file, nullptr);
    if (!decoded) {
      state.SkipWithError(decoded.error().debug().c_str());
      return;
    }
    benchmark::DoNotOptimize(decoded->image.pixels.data());
  }
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void djpeg(benchmark::State& state, const std::string& path) {
  if (!files().ok) {
    state.SkipWithError("cjpeg/djpeg not available");
    return;
  }
  const std::string cmd = "djpeg -dct int -outfile /dev/null " + path;
  // On failure the function returns before setting a rate, so no MP/s figure appears for a command
  // that did not work.
  if (!mavrel::bench::time_command(state, cmd, "djpeg failed")) return;
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_JpegDecodeBaseline420(benchmark::State& state) { decode(state, files().baseline); }
void BM_JpegDecodeProgressive420(benchmark::State& state) { decode(state, files().progressive); }
void BM_DjpegBaseline420(benchmark::State& state) { djpeg(state, files().baseline_path); }
void BM_DjpegProgressive420(benchmark::State& state) { djpeg(state, files().progressive_path); }

BENCHMARK(BM_JpegDecodeBaseline420)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JpegDecodeProgressive420)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// djpeg runs in a child process, whose CPU time the library's own timer does not see, so these two
// entries use manually reported times.
BENCHMARK(BM_DjpegBaseline420)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_DjpegProgressive420)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
