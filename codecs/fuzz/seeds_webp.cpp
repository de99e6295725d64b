// WebP for the fuzzer. This library has no WebP writer, so the seeds are
// small files made by cwebp (kept under codecs/tests/data/fuzz-seeds/webp,
// see the README there: lossless with every transform and a palette, lossy
// with segments, both loop filters and alpha planes) and hand-built ones
// (lossless and lossy bitstreams of our test writers, extended files with
// metadata chunks and a raw alpha plane, and animations whose frames are
// the cwebp bitstreams); the RIFF size put right after a mutation;
// mutations of the chunk list, of the extended header and of frame fields;
// and every frame of an animation drawn.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "codecs/webp/native/decoder.hpp"
#include "seeds.hpp"
#include "webp/webp_test_support.hpp"

namespace mavrel::codecs::fuzz {
namespace {

namespace wt = webp::testing;

Bytes seed_file(const char* name) {
  const std::filesystem::path path = std::filesystem::path(MAVREL_FUZZ_SEEDS) / "webp" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fuzz seed " + path.string());
  return Bytes{std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// The chunks after "WEBP": where each header starts and where its padded
// payload ends; stops at the first chunk that does not fit.
struct RiffChunkAt {
  std::size_t at;
  std::size_t end;
};
std::vector<RiffChunkAt> riff_chunks_of(const Bytes& file, std::size_t from = 12, std::size_t to = SIZE_MAX) {
  std::vector<RiffChunkAt> out;
  to = std::min(to, file.size());
  std::size_t at = from;
  while (at + 8 <= to) {
    const std::size_t size = le32(file, at + 4);
    if (size > to - at - 8) break;
    const std::size_t end = std::min(at + 8 + size + (size & 1), to);
    out.push_back({at, end});
    at = end;
  }
  return out;
}

bool is_kind(const Bytes& file, const RiffChunkAt& c, const char* fourcc) {
  return std::equal(fourcc, fourcc + 4, file.begin() + static_cast<std::ptrdiff_t>(c.at));
}

// The first chunk of `fourcc` of a file, header included.
Bytes chunk_of(const Bytes& file, const char* fourcc) {
  for (const RiffChunkAt& c : riff_chunks_of(file)) {
    if (is_kind(file, c, fourcc)) {
      return Bytes(file.begin() + static_cast<std::ptrdiff_t>(c.at), file.begin() + static_cast<std::ptrdiff_t>(c.end));
    }
  }
  throw std::runtime_error(std::string("fuzz seed without a ") + fourcc + " chunk");
}

void put24(Bytes& file, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 3 && at + i < file.size(); ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<Bytes> webp_seeds() {
  std::vector<Bytes> seeds;
  for (const char* name : {"lossless-transforms.webp", "lossless-palette.webp", "lossless-rgb-fast.webp",
                           "lossy-rgb.webp", "lossy-alpha.webp", "lossy-simple-filter.webp",
                           "lossy-uncompressed-alpha.webp"}) {
    seeds.push_back(seed_file(name));
  }
  using wt::cat;
  using wt::chunk;
  using wt::riff;
  seeds.push_back(riff(chunk("VP8L", wt::solid_vp8l(7, 5, 0x80FF2040))));
  {
    // A lossy frame of three token partitions with coefficients in every
    // block, the normal loop filter.
    wt::Vp8FrameParams params;
    params.width = 20;
    params.height = 18;
    params.filter_level = 20;
    params.sharpness = 2;
    params.partitions_log2 = 2;
    params.base_q = 30;
    params.deltas = {1, -2, 3, 0, -1};
    params.coefficients = [](int mb, int block) {
      std::array<int, 16> c{};
      c[0] = (mb * 7 + block * 3) % 11 - 5;
      c[1 + block % 5] = block % 3 - 1;
      if (block == 24) c[2] = 9;
      return c;
    };
    seeds.push_back(riff(chunk("VP8 ", wt::vp8_frame(params))));
    // Extended: profile, EXIF and XMP around the frame, an unknown chunk,
    // and a raw alpha plane with the gradient filter.
    Bytes alpha = {0x08};  // filtering 2 (gradient), no compression
    for (int i = 0; i < 20 * 18; ++i) alpha.push_back(static_cast<std::uint8_t>(i * 5));
    seeds.push_back(riff(cat({wt::vp8x(0x2C | 0x10, 20, 18), chunk("ICCP", Bytes(24, 7)), chunk("ALPH", alpha),
                              chunk("VP8 ", wt::vp8_frame(params)), chunk("EXIF", Bytes{'M', 'M', 0, 42, 0, 0, 0, 8}),
                              chunk("XMP ", Bytes{'<', 'x', '/', '>'}), chunk("ZZZZ", Bytes{1, 2, 3})})));
  }
  {
    // Animations: a lossless frame and a lossy frame with alpha on a
    // canvas larger than both, blended and disposed; and one of solid
    // frames, the second reaching the canvas's edge.
    const Bytes palette = chunk_of(seed_file("lossless-palette.webp"), "VP8L");
    const Bytes lossy_alpha = seed_file("lossy-alpha.webp");
    const Bytes lossy_frame = cat({chunk_of(lossy_alpha, "ALPH"), chunk_of(lossy_alpha, "VP8 ")});
    seeds.push_back(riff(cat({wt::vp8x(0x12, 40, 30), wt::anim(10, 20, 30, 255, 2),
                              wt::anmf(1, 2, 21, 13, 0x01, palette, 80), wt::anmf(5, 3, 19, 22, 0x02, lossy_frame, 40)})));
    seeds.push_back(riff(cat({wt::vp8x(0x12, 9, 8), wt::anim(0, 0, 0, 0),
                              wt::anmf(0, 0, 9, 8, 0, chunk("VP8L", wt::solid_vp8l(9, 8, 0xFF00FF00)), 10),
                              wt::anmf(2, 1, 5, 6, 0x03, chunk("VP8L", wt::solid_vp8l(5, 6, 0x7F0000FF)), 10)})));
  }
  return seeds;
}

void webp_repair(Bytes& file) {
  if (file.size() >= 12 && std::equal(file.begin(), file.begin() + 4, "RIFF")) {
    const std::uint32_t size = static_cast<std::uint32_t>(file.size() - 8);
    for (int i = 0; i < 4; ++i) file[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  }
}

bool webp_mutate(Bytes& file, Rng& rng) {
  // The top-level chunks, or those inside an animation frame.
  std::vector<RiffChunkAt> chunks = riff_chunks_of(file);
  std::vector<RiffChunkAt> frames;
  for (const RiffChunkAt& c : chunks) {
    if (is_kind(file, c, "ANMF")) frames.push_back(c);
  }
  if (chunks.empty()) return false;
  const auto at = [&](std::size_t offset) { return file.begin() + static_cast<std::ptrdiff_t>(offset); };
  switch (rng.below(7)) {
    case 0: {  // the extended header: flags and canvas size
      const RiffChunkAt& c = chunks.front();
      if (!is_kind(file, c, "VP8X") || c.at + 18 > file.size()) return false;
      if (rng.chance(40)) {
        file[c.at + 8] ^= static_cast<std::uint8_t>(1u << rng.below(8));
      } else {
        const std::uint32_t v = rng.chance(50) ? static_cast<std::uint32_t>(rng.below(64))
                                               : static_cast<std::uint32_t>(rng.next() & 0xFFFFFF);
        put24(file, c.at + 12 + 3 * static_cast<std::size_t>(rng.below(2)), v);
      }
      return true;
    }
    case 1: {  // an animation frame's position, size, duration or flags
      if (frames.empty()) return false;
      const RiffChunkAt& f = frames[rng.below(frames.size())];
      if (f.at + 24 > file.size()) return false;
      const std::size_t field = static_cast<std::size_t>(rng.below(6));
      if (field == 5) {
        file[f.at + 23] = static_cast<std::uint8_t>(rng.below(256));
      } else {
        put24(file, f.at + 8 + 3 * field,
              rng.chance(60) ? static_cast<std::uint32_t>(rng.below(48)) : static_cast<std::uint32_t>(rng.next()));
      }
      return true;
    }
    case 2: {  // a chunk's size field off by a little, or far off
      std::vector<RiffChunkAt> all = chunks;
      for (const RiffChunkAt& f : frames) {
        const auto inner = riff_chunks_of(file, f.at + 24, f.end);
        all.insert(all.end(), inner.begin(), inner.end());
      }
      const RiffChunkAt& c = all[rng.below(all.size())];
      const std::uint32_t size = le32(file, c.at + 4);
      const std::uint32_t v = rng.chance(70) ? size + static_cast<std::uint32_t>(rng.below(9)) - 4
                                             : static_cast<std::uint32_t>(rng.next());
      for (int i = 0; i < 4; ++i) file[c.at + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
      return true;
    }
    case 3: {  // a chunk removed
      const RiffChunkAt c = chunks[rng.below(chunks.size())];
      file.erase(at(c.at), at(c.end));
      return true;
    }
    case 4: {  // a chunk repeated or moved
      const RiffChunkAt c = chunks[rng.below(chunks.size())];
      const Bytes copy(at(c.at), at(c.end));
      const RiffChunkAt to = chunks[rng.below(chunks.size())];
      const bool move = rng.chance(50);
      std::size_t where = to.at;
      if (move) {
        file.erase(at(c.at), at(c.end));
        if (where > c.at) where -= std::min(where - c.at, copy.size());
      }
      file.insert(at(std::min(where, file.size())), copy.begin(), copy.end());
      return true;
    }
    case 5: {  // a chunk's kind changed to another known one
      static constexpr const char* KINDS[] = {"VP8 ", "VP8L", "VP8X", "ALPH", "ANIM", "ANMF", "ICCP", "EXIF"};
      const RiffChunkAt& c = chunks[rng.below(chunks.size())];
      const char* k = KINDS[rng.below(std::size(KINDS))];
      std::copy(k, k + 4, at(c.at));
      return true;
    }
    default: {  // bytes inside the first bitstream's header: sizes, flags, transforms
      for (const RiffChunkAt& c : chunks) {
        if (!is_kind(file, c, "VP8L") && !is_kind(file, c, "VP8 ")) continue;
        const std::size_t n = std::min<std::size_t>(c.end - c.at - 8, 16);
        if (n == 0) return false;
        const std::size_t p = c.at + 8 + static_cast<std::size_t>(rng.below(n));
        file[p] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        return true;
      }
      return false;
    }
  }
}

// Every frame of an animation drawn, as a caller stepping through it does:
// the frames the container counts either draw or fail cleanly, and asking
// past the last one fails.
void webp_every_frame(std::span<const std::uint8_t> input, std::vector<std::string>& findings) {
  auto decoder = webp::validate_webp_container(input, 0);
  if (!decoder || !decoder->animated()) return;
  if (std::uint64_t{decoder->width} * decoder->height > (std::uint64_t{1} << 22)) return;
  std::vector<std::uint8_t> canvas(std::size_t{decoder->width} * decoder->height * (decoder->has_alpha ? 4 : 3));
  std::uint32_t drawn = 0;
  for (; drawn < decoder->frame_count; ++drawn) {
    if (!webp::read_animation_frame(*decoder, canvas)) return;
  }
  if (webp::read_animation_frame(*decoder, canvas)) {
    findings.push_back("a frame was drawn past the " + std::to_string(drawn) + " the container counts");
  }
}

}  // namespace mavrel::codecs::fuzz
