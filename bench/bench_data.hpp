#pragma once
// Test data shared by the benchmarks: a synthetic photograph-like image
// (gradients, texture, noise and flat areas) with every row filtered the way PNG
// writers usually choose, the same kind of image as plain RGB pixels, and
// reading a whole file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace mavrel::bench {

// Rows of width * channels bytes, each preceded by its PNG filter byte; every
// flat_block × flat_block block in five is free of noise.
inline std::vector<std::uint8_t> png_like_filtered_rows(int kWidth, int kHeight, int kChannels, int flat_block) {
  const std::size_t stride = static_cast<std::size_t>(kWidth) * static_cast<std::size_t>(kChannels);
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
        const int a = i >= static_cast<std::size_t>(kChannels) ? row[i - kChannels] : 0;
        const int b = up[i];
        const int c = i >= static_cast<std::size_t>(kChannels) ? up[i - kChannels] : 0;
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

// A photograph-like RGB image, 3 bytes per pixel: smooth shading, rings,
// fine texture from a fixed generator and hard-edged bright blocks.
inline std::vector<std::uint8_t> photo_like_rgb(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> px(std::size_t{width} * height * 3);
  std::uint32_t state = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const double fx = x / static_cast<double>(width);
      const double fy = y / static_cast<double>(height);
      const double shade = 0.5 + 0.35 * std::sin(6.0 * fx + 2.0 * fy) * std::cos(4.0 * fy - fx);
      const double ring = std::sin(std::hypot(x - 1800.0, y - 1300.0) / 23.0);
      const int texture = static_cast<int>((state >> 26) & 15) - 8;
      const bool edge = ((x / 211) + (y / 157)) % 5 == 0;
      for (int c = 0; c < 3; ++c) {
        double v = 255.0 * shade + 30.0 * ring * (c + 1) / 3.0 + texture + (edge ? 60.0 : 0.0);
        v += 20.0 * std::sin((x + 37.0 * c) / 17.0);
        px[(std::size_t{y} * width + x) * 3 + static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
      }
    }
  }
  return px;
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

// Times `cmd` as a whole process per iteration (manual time); a failing run
// ends the benchmark with `failure` and answers false.
inline bool time_command(benchmark::State& state, const std::string& cmd, const char* failure) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(failure);
      return false;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return true;
}

// A fresh directory below the system's temporary directory, removed with all
// it holds when the process ends; "" when it cannot be made.
inline std::string make_temp_dir(const std::string& tag) {
  struct Made {
    std::vector<std::string> dirs;
    ~Made() {
      for (const auto& d : dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    }
  };
  static Made made;
  std::string pattern = (std::filesystem::temp_directory_path() / ("mavrel-bench-" + tag + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  made.dirs.push_back(pattern);
  return pattern;
}

// Writes w x h RGB pixels as a binary PPM at `path`.
inline void write_ppm(const std::string& path, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& px) {
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << w << " " << h << "\n255\n";
  f.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
}

// Runs a Python peer script with Debian's interpreter (the script is written
// to /tmp/<name>.py) and returns the number it prints, its self-timed seconds;
// 0 when it cannot run.
inline double python_peer_seconds(const std::string& name, const std::string& script, const std::string& args) {
  const std::string script_path = "/tmp/" + name + ".py";
  {
    std::ofstream out(script_path, std::ios::trunc);
    out << script;
  }
  const std::string command = "/usr/bin/python3 " + script_path + " " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  double seconds = 0;
  if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = 0;
  pclose(pipe);
  return seconds;
}

}  // namespace mavrel::bench
