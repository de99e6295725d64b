#pragma once
// Checks of the BMP and ICO tests: faults taken apart, records against
// rasters, ImageMagick's decoding of files, and a check that a call fails
// without a large allocation. The files themselves are built by
// bmp/bmp_files.hpp.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bmp/bmp_files.hpp"
#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/info.hpp"
#include "png/png_test_support.hpp"

namespace bmptest {

using mavrel::codecs::CodecFault;
using mavrel::codecs::DecodedImage;
using mavrel::codecs::PixelLayout;

// The fault inside any `At` wrappers, and the outermost wrapper's location.
using pngtest::innermost;

struct FaultView {
  CodecFault::Kind kind;
  std::string message;
  std::uint64_t minimum = 0;
  std::optional<std::uint64_t> offset;
  std::string identity;
};

inline FaultView view(const CodecFault& f) {
  const CodecFault& in = innermost(f);
  FaultView v{in.kind(), in.message(), in.minimum(), std::nullopt, ""};
  if (f.kind() == CodecFault::Kind::At) {
    v.offset = f.offset();
    v.identity = f.identity();
  }
  return v;
}

// A fault a test expects: the innermost fault's kind and message (and
// minimum, for NeedMore), the outermost wrapper's offset and label.
struct ExpectedFault {
  const char* name;
  Bytes file;
  CodecFault::Kind kind;
  std::string message;
  std::uint64_t offset;
  std::string identity;
  std::uint64_t minimum = 0;
};

inline void expect_fault(const CodecFault& fault, const ExpectedFault& e) {
  const FaultView v = view(fault);
  EXPECT_EQ(v.kind, e.kind);
  EXPECT_EQ(v.message, e.message);
  EXPECT_EQ(v.offset, e.offset);
  EXPECT_EQ(v.identity, e.identity);
  if (e.kind == CodecFault::Kind::NeedMore) {
    EXPECT_EQ(v.minimum, e.minimum);
  }
}

// A probe's record describes the raster the reader produced.
inline void expect_record_describes(const mavrel::codecs::CoreImageInfo& record, const DecodedImage& image) {
  EXPECT_EQ(record.width, image.width);
  EXPECT_EQ(record.height, image.height);
  EXPECT_EQ(record.layout, image.layout);
  EXPECT_EQ(record.palette, image.palette);
  EXPECT_EQ(record.hotspot, image.hotspot);
}

// The pixels of a decoded raster as RGBA, through its palette and layout.
inline Bytes to_rgba(const DecodedImage& im) {
  Bytes out;
  const std::size_t n = std::size_t{im.width} * im.height;
  out.reserve(n * 4);
  for (std::uint32_t y = 0; y < im.height; ++y) {
    for (std::uint32_t x = 0; x < im.width; ++x) {
      const std::size_t i = std::size_t{y} * im.width + x;
      std::uint8_t r = 0, g = 0, b = 0, a = 255;
      switch (im.layout) {
        case PixelLayout::L1: {
          const std::uint8_t byte = im.pixels[std::size_t{y} * ((im.width + 7) / 8) + x / 8];
          r = g = b = ((byte >> (7 - x % 8)) & 1) ? 255 : 0;
          break;
        }
        case PixelLayout::L8: r = g = b = im.pixels[i]; break;
        case PixelLayout::P8: {
          const std::uint8_t k = im.pixels[i];
          r = im.palette->rgb[3 * k], g = im.palette->rgb[3 * k + 1], b = im.palette->rgb[3 * k + 2];
          break;
        }
        case PixelLayout::Rgb8: r = im.pixels[3 * i], g = im.pixels[3 * i + 1], b = im.pixels[3 * i + 2]; break;
        case PixelLayout::Rgba8:
          r = im.pixels[4 * i], g = im.pixels[4 * i + 1], b = im.pixels[4 * i + 2], a = im.pixels[4 * i + 3];
          break;
        default: ADD_FAILURE() << "layout without an RGBA view"; return out;
      }
      out.insert(out.end(), {r, g, b, a});
    }
  }
  return out;
}

// ImageMagick's decoding of each file (or of one frame of it) as 8-bit RGBA,
// all in one run of convert; none for every file when the run fails.
struct MagickSource {
  std::filesystem::path file;
  std::optional<int> frame;
};

inline std::vector<std::optional<Bytes>> magick_rgba(const std::vector<MagickSource>& sources) {
  std::string command = "/usr/bin/convert";
  std::vector<std::filesystem::path> outputs;
  for (const MagickSource& s : sources) {
    outputs.push_back(pngtest::temp_path(s.file.filename().string() + ".rgba"));
    command += " '" + s.file.string() + (s.frame ? "[" + std::to_string(*s.frame) + "]" : "") +
               "' -depth 8 -write rgba:" + outputs.back().string() + " +delete";
  }
  command += " xc:none null:";
  std::vector<std::optional<Bytes>> result(sources.size());
  if (pngtest::run(command) != 0) return result;
  for (std::size_t i = 0; i < sources.size(); ++i) result[i] = pngtest::read_file(outputs[i]);
  return result;
}

// Runs `call` in a child process whose address space may grow by at most
// `budget` bytes, and reports whether it returned true there: a call that
// allocates more than the budget is ended by the failed allocation.
inline bool succeeds_within(std::uint64_t budget, const std::function<bool()>& call) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + budget;
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    bool ok = false;
    try {
      ok = call();
    } catch (...) {
      ok = false;
    }
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bmptest
