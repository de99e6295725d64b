// Inflating a ~50 MB PNG-like zlib stream: filtered RGB rows of a synthetic
// photograph-like image (gradients, texture, noise and flat areas),
// compressed once by Python's zlib module at level 6.
//
// The compressed stream is kept at $TMPDIR/mavrel_bench_inflate.zlib (default
// /tmp) so that the same file can be timed with
//   python3 -m timeit -s 'import zlib; d = open("/tmp/mavrel_bench_inflate.zlib", "rb").read()' 'zlib.decompress(d)'
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "codecs/compression/deflate.hpp"
#include "codecs/limits.hpp"

namespace {

using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using mavrel::codecs::compression::inflate_zlib;

// Times inflate_zlib on one large stream, with and without a limits controller. input() generates
// the rows, has Python compress them through temporary files and caches both forms for the whole
// process. run() fetches that pair before its timed loop, skips if compression failed, and checks
// the size of each result.
constexpr int kWidth = 4096;
constexpr int kHeight = 4096;
constexpr int kChannels = 3;


// The raw bytes serve as the source for compression and then give the expected output size; an
// empty compressed vector marks a failed set-up.
struct Input {
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> compressed;
};

const Input& input() {
  static const Input in = [] {
    Input i;
    i.raw = mavrel::bench::png_like_filtered_rows(kWidth, kHeight, kChannels, 512);
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    const std::string raw_path = dir + "/mavrel_bench_inflate.raw";
    const std::string z_path = dir + "/mavrel_bench_inflate.zlib";
    if (FILE* f = std::fopen(raw_path.c_str(), "wb")) {
      std::fwrite(i.raw.data(), 1, i.raw.size(), f);
      std::fclose(f);
    }
    // With python3 -c, sys.argv[0] is "-c", so the raw path arrives as argv[1] and the output path
    // as argv[2].
    const std::string command = "/usr/bin/python3 -c 'import sys, zlib; open(sys.argv[2], \"wb\").write("
                                "zlib.compress(open(sys.argv[1], \"rb\").read(), 6))' " +
                                raw_path + " " + z_path;
    if (std::system(command.c_str()) == 0) i.compressed = mavrel::bench::read_file(z_path);
    std::remove(raw_path.c_str());
    return i;
  }();
  return in;
}

void run(benchmark::State& state, bool with_controller) {
  const Input& in = input();
  if (in.compressed.empty()) {
    state.SkipWithError("compressing the input with /usr/bin/python3 failed");
    return;
  }
  for (auto _ : state) {
    // A new controller for each iteration keeps work charged by one pass from carrying over to the
    // next. Its creation is therefore part of the timed work.
    std::optional<LimitsController> controller;
    if (with_controller)
      controller = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
    auto out = inflate_zlib(in.compressed, in.raw.size(), controller ? &*controller : nullptr);
    // Only the length and the truncated flag are checked, not the contents, so a wrong byte in an
    // output of the right size would go unnoticed.
    if (!out || out->truncated || out->data.size() != in.raw.size()) {
      state.SkipWithError("inflate failed");
      return;
    }
    benchmark::DoNotOptimize(out->data.data());
  }
  // Throughput counts decompressed bytes, so it does not shift with the compression ratio.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.raw.size()));
  state.counters["compressed_MB"] = static_cast<double>(in.compressed.size()) / 1e6;
  state.counters["raw_MB"] = static_cast<double>(in.raw.size()) / 1e6;
}

void BM_InflatePngLike(benchmark::State& state) { run(state, false); }
void BM_InflatePngLikeWithController(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_InflatePngLike)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InflatePngLikeWithController)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
