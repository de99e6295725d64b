#pragma once
// Helpers of the JPEG encoder tests: generated rasters, a controller without
// a budget (which sends every encode down the general road), a bit-at-a-time
// reference writer, and djpeg as a black-box reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "codecs/decoded.hpp"
#include "codecs/limits.hpp"
#include "jpeg/jpeg_test_support.hpp"

namespace mavrel::codecs::jpeg::encode_testing {

using Bytes = std::vector<std::uint8_t>;

// A photo-like pattern: smooth shading and colour, edges and a little fine
// texture, the edges and the texture shared by all channels (as in a
// photograph, where chroma varies slowly).
inline std::uint8_t photo_sample(std::uint64_t x, std::uint64_t y, int channel, std::uint32_t seed = 1) {
  const double fx = static_cast<double>(x), fy = static_cast<double>(y);
  double v = 120 + 60 * std::sin(fx / 37.0 + channel) * std::cos(fy / 29.0 - channel * 0.5);
  v += 25 * std::sin((fx + 2 * fy) / 9.0 + seed);
  if (((x / 13) + (y / 11)) % 7 == 0) v += 40;
  const std::uint32_t h = static_cast<std::uint32_t>(x * 73856093u ^ y * 19349663u ^ seed * 83492791u);
  v += static_cast<double>(h % 7) - 3;
  return static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
}

inline DecodedImage make_raster(PixelLayout layout, std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  image.layout = layout;
  image.color_type = layout_color_type(layout);
  const std::size_t bpp = layout_bytes_per_pixel(layout);
  if (layout == PixelLayout::L1) {
    const std::size_t stride = (width + 7) / 8;
    image.pixels.resize(stride * height);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 37 + seed);
    return image;
  }
  image.pixels.resize(std::size_t{width} * height * bpp);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < bpp; ++c) {
        image.pixels[(std::size_t{y} * width + x) * bpp + c] = photo_sample(x, y, static_cast<int>(c), seed);
      }
    }
  }
  return image;
}

// A controller with no work budget: checkpoints always pass, but its presence
// sends the encoder down the general road.
inline LimitsController unlimited_controller() {
  return *LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::EncodeWorkUnits);
}

inline LimitsController budget_controller(std::uint64_t budget) {
  return *LimitsController::create(budget, LimitResource::EncodeWorkUnits);
}

// Bits appended one at a time, most significant first; stuffing and 1-bit
// padding as in a JPEG scan.
class ReferenceBits {
 public:
  void put(std::uint64_t bits, unsigned n) {
    for (unsigned i = n; i-- > 0;) put_bit(static_cast<unsigned>((bits >> i) & 1));
  }
  Bytes finish() {
    while (count_ != 0) put_bit(1);
    return bytes_;
  }

 private:
  void put_bit(unsigned bit) {
    current_ = static_cast<std::uint8_t>(current_ << 1 | bit);
    if (++count_ == 8) {
      bytes_.push_back(current_);
      if (current_ == 0xFF) bytes_.push_back(0x00);
      current_ = 0;
      count_ = 0;
    }
  }
  Bytes bytes_;
  std::uint8_t current_ = 0;
  unsigned count_ = 0;
};

// ---------------------------------------------------------------------------
// djpeg as a black box.

inline bool have_djpeg() { return std::system("command -v djpeg >/dev/null 2>&1") == 0; }
inline bool have_cjpeg() { return std::system("command -v cjpeg >/dev/null 2>&1") == 0; }

#define MAVREL_REQUIRE_DJPEG()                                                        \
  do {                                                                                \
    if (!::mavrel::codecs::jpeg::encode_testing::have_djpeg()) {                      \
      GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed";                 \
    }                                                                                 \
  } while (0)

#define MAVREL_REQUIRE_CJPEG()                                                        \
  do {                                                                                \
    if (!::mavrel::codecs::jpeg::encode_testing::have_cjpeg()) {                      \
      GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";                 \
    }                                                                                 \
  } while (0)

// Scratch directories and whole-file I/O are shared with the decoder tests.
using ::mavrel::codecs::jpeg::testing::read_file;
using ::mavrel::codecs::jpeg::testing::TempDir;
using ::mavrel::codecs::jpeg::testing::write_file;

// A decoded PNM (P5 grey, P6 RGB) as djpeg writes it.
struct Pnm {
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  Bytes pixels;
};

inline std::optional<Pnm> parse_pnm(const Bytes& data) {
  std::size_t pos = 0;
  auto token = [&]() -> std::string {
    while (pos < data.size()) {
      if (data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
      } else if (std::isspace(data[pos])) {
        ++pos;
      } else {
        break;
      }
    }
    std::string t;
    while (pos < data.size() && !std::isspace(data[pos])) t.push_back(static_cast<char>(data[pos++]));
    return t;
  };
  const std::string magic = token();
  Pnm pnm;
  if (magic == "P5") {
    pnm.channels = 1;
  } else if (magic == "P6") {
    pnm.channels = 3;
  } else {
    return std::nullopt;
  }
  pnm.width = static_cast<std::uint32_t>(std::stoul(token()));
  pnm.height = static_cast<std::uint32_t>(std::stoul(token()));
  if (token() != "255") return std::nullopt;
  ++pos;  // the single whitespace byte after the maximum value
  const std::size_t n = std::size_t{pnm.width} * pnm.height * static_cast<std::size_t>(pnm.channels);
  if (data.size() < pos + n) return std::nullopt;
  pnm.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                    data.begin() + static_cast<std::ptrdiff_t>(pos + n));
  return pnm;
}

struct DjpegResult {
  int status = -1;
  std::string warnings;  // everything djpeg wrote to stderr
  std::optional<Pnm> image;
};

// Decodes a JPEG file with djpeg (accurate integer IDCT). CMYK files come out
// as djpeg's CMYK "PNM"; callers read them as raw bytes.
inline DjpegResult run_djpeg(std::span<const std::uint8_t> jpeg, const std::string& extra_options = "") {
  TempDir dir;
  const std::string in = dir.file("in.jpg"), out = dir.file("out.pnm"), err = dir.file("err.txt");
  write_file(in, jpeg);
  const std::string cmd = "djpeg -dct int " + extra_options + " -outfile '" + out + "' '" + in + "' 2>'" + err + "'";
  DjpegResult r;
  r.status = std::system(cmd.c_str());
  const Bytes e = read_file(err);
  r.warnings.assign(e.begin(), e.end());
  if (r.status == 0) r.image = parse_pnm(read_file(out));
  return r;
}

// Encodes an L8 or Rgb8 raster with cjpeg (written as PGM or PPM); empty on failure.
inline Bytes run_cjpeg(const DecodedImage& image, const std::string& options) {
  TempDir dir;
  const std::string in = dir.file("in.pnm"), out = dir.file("out.jpg");
  const bool grey = image.layout == PixelLayout::L8;
  const std::string header =
      std::string(grey ? "P5\n" : "P6\n") + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
  Bytes pnm(header.begin(), header.end());
  pnm.insert(pnm.end(), image.pixels.begin(), image.pixels.end());
  write_file(in, pnm);
  const std::string cmd = "cjpeg " + options + " -outfile '" + out + "' '" + in + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  return read_file(out);
}

// Peak signal-to-noise ratio of two equally long sample vectors.
inline double psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99.0;
  const double mse = se / static_cast<double>(a.size());
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace mavrel::codecs::jpeg::encode_testing
