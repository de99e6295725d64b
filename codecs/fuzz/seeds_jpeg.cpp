// JPEG for the fuzzer: seed files from our encoder (grey, colour at each
// chroma sampling, CMYK, progressive, restart intervals, optimised tables,
// an EXIF segment; sizes off the block grid) and hand-built ones (a
// progressive file with restarts and every scan kind, a baseline file with a
// restart marker after every MCU, an Adobe segment); and mutations of the
// marker segments and of the entropy-coded data.
#include <algorithm>

#include "jpeg/jpeg_test_support.hpp"
#include "seeds.hpp"

namespace mavrel::codecs::fuzz {
namespace {

using jpeg::ChromaSubsampling;
using jpeg::JpegEncodeOptions;

Bytes encoded(PixelLayout layout, std::uint32_t w, std::uint32_t h, const JpegEncodeOptions& options) {
  return encoded_seed(seed_raster(layout, w, h), ImageFormat::Jpeg, EncodeOptions(options));
}

// The marker segments of a file: where each marker starts and where its
// segment (or, for a scan header, the entropy-coded data after it) ends.
struct Segment {
  std::size_t at;
  std::size_t end;
  std::uint8_t marker;
};
std::vector<Segment> segments_of(const Bytes& file) {
  std::vector<Segment> out;
  std::size_t at = 2;
  while (at + 1 < file.size() && file[at] == 0xFF) {
    const std::uint8_t marker = file[at + 1];
    if (marker == 0xD9 || marker == 0xFF || at + 4 > file.size()) break;
    const std::size_t length = (std::size_t{file[at + 2]} << 8) | file[at + 3];
    std::size_t end = at + 2 + length;
    if (length < 2 || end > file.size()) break;
    if (marker == 0xDA) {
      // Past the entropy-coded data: to the next marker that is neither a
      // stuffed zero nor a restart.
      while (end + 1 < file.size() && !(file[end] == 0xFF && file[end + 1] != 0 && (file[end + 1] & 0xF8) != 0xD0)) {
        ++end;
      }
    }
    out.push_back({at, end, marker});
    at = end;
  }
  return out;
}

}  // namespace

std::vector<Bytes> jpeg_seeds() {
  JpegEncodeOptions plain;
  JpegEncodeOptions fine;
  fine.quality = 95;
  fine.subsampling = ChromaSubsampling::Chroma444;
  fine.optimize_huffman = true;
  JpegEncodeOptions restarts;
  restarts.restart_interval = 1;
  restarts.subsampling = ChromaSubsampling::Chroma422;
  restarts.exif = Bytes{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
  JpegEncodeOptions progressive;
  progressive.progressive = true;
  progressive.quality = 90;
  JpegEncodeOptions coarse;
  coarse.quality = 10;

  std::vector<Bytes> seeds = {
      encoded(PixelLayout::L8, 16, 16, plain),        encoded(PixelLayout::Rgb8, 23, 17, plain),
      encoded(PixelLayout::Rgb8, 17, 9, fine),        encoded(PixelLayout::Rgb8, 33, 18, restarts),
      encoded(PixelLayout::Cmyk8, 9, 10, plain),      encoded(PixelLayout::Rgb8, 21, 14, progressive),
      encoded(PixelLayout::L8, 13, 7, progressive),   encoded(PixelLayout::Rgb8, 8, 8, coarse),
  };
  seeds.push_back(jpeg::testing::hand_made_progressive_jpeg());
  using jpeg::testing::FrameComponent;
  const auto blocks = [](std::size_t c, std::size_t row, std::size_t col) {
    std::array<int, 64> b{};
    b[0] = static_cast<int>(c * 40 + row * 7 + col * 3) - 60;
    b[1] = static_cast<int>(col % 3) - 1;
    b[9] = static_cast<int>(row % 2);
    return b;
  };
  jpeg::testing::BaselineOptions every_mcu;
  every_mcu.restart_interval = 1;
  seeds.push_back(jpeg::testing::make_baseline_jpeg(
      40, 9, std::vector<FrameComponent>{{1, 2, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, blocks, every_mcu));
  jpeg::testing::BaselineOptions adobe;
  adobe.adobe_transform = 2;
  seeds.push_back(jpeg::testing::make_baseline_jpeg(
      11, 6, std::vector<FrameComponent>{{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 0}}, blocks, adobe));
  return seeds;
}

bool jpeg_mutate(Bytes& file, Rng& rng) {
  const auto segments = segments_of(file);
  if (segments.empty()) return false;
  const Segment s = segments[rng.below(segments.size())];
  const auto at = [&](std::size_t offset) { return file.begin() + static_cast<std::ptrdiff_t>(offset); };
  // Where the segment's own bytes end (a scan's entropy-coded data follows).
  const std::size_t header_end = s.at + 2 + ((std::size_t{file[s.at + 2]} << 8) | file[s.at + 3]);
  switch (rng.below(6)) {
    case 0: {  // a field of the segment: small values are the interesting ones
      if (header_end <= s.at + 4) return false;
      const std::size_t p = s.at + 4 + static_cast<std::size_t>(rng.below(header_end - s.at - 4));
      file[p] = rng.chance(60) ? static_cast<std::uint8_t>(rng.below(18)) : static_cast<std::uint8_t>(rng.next());
      return true;
    }
    case 1:  // the length field off by a little
      file[s.at + 3] = static_cast<std::uint8_t>(file[s.at + 3] + rng.below(7) - 3);
      return true;
    case 2:  // the segment removed
      file.erase(at(s.at), at(s.end));
      return true;
    case 3: {  // the segment repeated
      const Bytes copy(at(s.at), at(s.end));
      file.insert(at(s.end), copy.begin(), copy.end());
      return true;
    }
    default: {  // the entropy-coded data of a scan: a restart marker or bytes changed
      if (s.marker != 0xDA || s.end <= header_end) return false;
      const std::size_t p = header_end + static_cast<std::size_t>(rng.below(s.end - header_end));
      if (rng.chance(40)) {
        const std::uint8_t rst[] = {0xFF, static_cast<std::uint8_t>(0xD0 + rng.below(8))};
        file.insert(at(p), std::begin(rst), std::end(rst));
      } else {
        const std::size_t n = std::min<std::size_t>(s.end - p, 1 + rng.below(8));
        for (std::size_t k = 0; k < n; ++k) file[p + k] = static_cast<std::uint8_t>(rng.next());
      }
      return true;
    }
  }
}

}  // namespace mavrel::codecs::fuzz
