#pragma once
// Test data shared by the benchmarks: a synthetic photograph-like image
// (gradients, texture, noise and flat areas) with every row filtered the way PNG
// writers usually choose, and reading a whole file.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace mavrel::bench {

// Rows of width * channels bytes, each preceded by its PNG filter byte; every
// flat_block × flat_block block in five is free of noise.
inline std::vector<std::uint8_t> png_like_filtered_rows(int kWidth, int kHeight, int kChannels, int flat_block) {
  const std::size_t stride = std::size_t{kWidth} * kChannels;
  std::vector<std::uint8_t> image(stride * kHeight);
  std::uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 29);  // 0..7
  };
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool flat = ((x / flat_block) + (y / flat_block)) % 5 == 0;
      for (int c = 0; c < kChannels; ++c) {
        double v = 128 + 60 * std::sin((x * (c + 1)) / 700.0) * std::cos(y / 900.0) + (x + 2 * y) / 64.0;
        v += 10 * std::sin(x / 9.0 + c) * std::sin(y / 13.0);
        int value = static_cast<int>(v);
        if (!flat) value += noise();
        image[y * stride + std::size_t(x) * kChannels + c] = static_cast<std::uint8_t>(value & 0xFF);
      }
    }
  }
  // Each row gets the filter (None, Sub, Up, Average, Paeth) with the smallest
  // sum of absolute residuals, as PNG writers usually choose.
  std::vector<std::uint8_t> out;
  out.reserve((stride + 1) * kHeight);
  std::vector<std::uint8_t> zero(stride, 0), candidate(stride), best(stride);
  for (int y = 0; y < kHeight; ++y) {
    const std::uint8_t* row = &image[y * stride];
    const std::uint8_t* up = y ? &image[(y - 1) * stride] : zero.data();
    long best_sum = std::numeric_limits<long>::max();
    int best_filter = 0;
    for (int f = 0; f < 5; ++f) {
      long sum = 0;
      for (std::size_t i = 0; i < stride; ++i) {
        const int a = i >= kChannels ? row[i - kChannels] : 0;
        const int b = up[i];
        const int c = i >= kChannels ? up[i - kChannels] : 0;
        int pred = 0;
        if (f == 1) pred = a;
        if (f == 2) pred = b;
        if (f == 3) pred = (a + b) / 2;
        if (f == 4) {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        }
        candidate[i] = static_cast<std::uint8_t>(row[i] - pred);
        sum += std::abs(static_cast<std::int8_t>(candidate[i]));
      }
      if (sum < best_sum) {
        best_sum = sum;
        best_filter = f;
        best.swap(candidate);
      }
    }
    out.push_back(static_cast<std::uint8_t>(best_filter));
    out.insert(out.end(), best.begin(), best.end());
  }
  return out;
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::vector<std::uint8_t> data;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::uint8_t buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
  }
  return data;
}

}  // namespace mavrel::bench
