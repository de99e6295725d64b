// Decoding a 4000 x 3000 RGB PNG: a synthetic photograph-like image
// (gradients, texture, noise and flat areas), each row filtered with the
// filter of least absolute residual as PNG writers usually choose, the rows
// compressed once by Python's zlib module at level 6 and cut into 64 KiB
// IDAT chunks.
//
// The zlib stream of the image data is kept at $TMPDIR/mavrel_bench_png_idat.zlib
// (default /tmp), so that inflating the same data can be timed with
//   python3 -m timeit -s 'import zlib; d = open("/tmp/mavrel_bench_png_idat.zlib", "rb").read()' 'zlib.decompress(d)'
#include <benchmark/benchmark.h>

#include "bench_data.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "codecs/common.hpp"
#include "codecs/limits.hpp"
#include "codecs/png/decode.hpp"

namespace {

using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using mavrel::codecs::png::decode_png;

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr int kChannels = 3;


void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t n) {
  put32(out, static_cast<std::uint32_t>(n));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + n);
  put32(out, mavrel::codecs::crc32(std::span(out).subspan(start)));
}

struct Input {
  std::vector<std::uint8_t> png;
  std::size_t idat_bytes = 0;
};

const Input& input() {
  static const Input in = [] {
    Input i;
    const std::vector<std::uint8_t> raw = mavrel::bench::png_like_filtered_rows(kWidth, kHeight, kChannels, 500);
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    const std::string raw_path = dir + "/mavrel_bench_png_rows.raw";
    const std::string z_path = dir + "/mavrel_bench_png_idat.zlib";
    if (FILE* f = std::fopen(raw_path.c_str(), "wb")) {
      std::fwrite(raw.data(), 1, raw.size(), f);
      std::fclose(f);
    }
    const std::string command =
        "/usr/bin/python3 -c 'import sys, zlib; open(sys.argv[2], \"wb\").write("
        "zlib.compress(open(sys.argv[1], \"rb\").read(), 6))' " +
        raw_path + " " + z_path;
    std::vector<std::uint8_t> z;
    if (std::system(command.c_str()) == 0) z = mavrel::bench::read_file(z_path);
    std::remove(raw_path.c_str());
    if (z.empty()) return i;
    i.idat_bytes = z.size();
    i.png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, kWidth);
    put32(ihdr, kHeight);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    put_chunk(i.png, "IHDR", ihdr.data(), ihdr.size());
    for (std::size_t pos = 0; pos < z.size(); pos += 65536)
      put_chunk(i.png, "IDAT", z.data() + pos, std::min<std::size_t>(65536, z.size() - pos));
    put_chunk(i.png, "IEND", nullptr, 0);
    return i;
  }();
  return in;
}

void run(benchmark::State& state, bool with_controller) {
  const Input& in = input();
  if (in.png.empty()) {
    state.SkipWithError("compressing the image data with /usr/bin/python3 failed");
    return;
  }
  for (auto _ : state) {
    std::optional<LimitsController> controller;
    if (with_controller)
      controller = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
    auto out = decode_png(in.png, controller ? &*controller : nullptr);
    if (!out || out->image.pixels.size() != std::size_t{kWidth} * kHeight * kChannels) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(out->image.pixels.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::size_t{kWidth} * kHeight * kChannels));
  state.counters["png_MB"] = static_cast<double>(in.png.size()) / 1e6;
  state.counters["idat_MB"] = static_cast<double>(in.idat_bytes) / 1e6;
}

void BM_DecodePngRgb4000x3000(benchmark::State& state) { run(state, false); }
void BM_DecodePngRgb4000x3000WithController(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_DecodePngRgb4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodePngRgb4000x3000WithController)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
