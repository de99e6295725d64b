// Damaged TIFF input: every truncation point of small strip and tiled files,
// directory loops and offsets past the end of the input. Each must end in a
// clear fault (never a crash, a hang or a read outside the input). Also built
// under AddressSanitizer and UndefinedBehaviorSanitizer; the metadata
// measurement of the same files is tested in test_tiff_measure.cpp.
#include <gtest/gtest.h>

#include <random>

#include "codecs/tiff/decode.hpp"
#include "codecs/tiff/directory.hpp"
#include "codecs/tiff/encode.hpp"
#include "codecs/tiff/inspect.hpp"
#include "codecs/tiff/lzw.hpp"
#include "tiff/tiff_test_support.hpp"

namespace {

using namespace mavrel::codecs;
using namespace mavrel::codecs::tiff;
using tifftest::Bytes;
using tifftest::longs;
using tifftest::shorts;
using tifftest::TiffBuilder;
using tifftest::rgb_image;
using tifftest::tiled_file;

TEST(TiffRobustness, EveryTruncationPointFails) {
  const DecodedImage image = rgb_image(5, 4);
  const std::pair<const char*, Bytes> files[] = {
      {"uncompressed strip", tifftest::owned(*encode_tiff(image, 2, 0, nullptr))},  // directory first, pixels last
      {"LZW strip", tifftest::owned(*encode_tiff(image, 1, 1, nullptr))},           // strip first, directory last
      {"PackBits strip", tifftest::owned(*encode_tiff(image, 2, 3, nullptr))},
      {"Deflate strip", tifftest::owned(*encode_tiff(image, 1, 2, nullptr))},
      {"LZW tiles", tiled_file()},
  };
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(decode_tiff(file, nullptr).has_value());
    for (std::size_t keep = 0; keep < file.size(); ++keep) {
      SCOPED_TRACE(keep);
      const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep));
      auto decoded = decode_tiff(cut, nullptr);
      ASSERT_FALSE(decoded.has_value());
      const std::string message = tifftest::view(decoded.error()).message;
      EXPECT_EQ(message.rfind("TIFF ", 0) == 0 || message.rfind("decode TIFF Deflate stream: ", 0) == 0, true)
          << message;
      // Inspection reads the same prefix without harm.
      (void)inspect_tiff(cut);
    }
  }
}

// Seeded corruptions of the small files: random bytes overwritten, decoded,
// and inspected. Any outcome but a crash or a raster of the wrong
// size is acceptable; what matters is that nothing reads outside the input.
TEST(TiffRobustness, SeededCorruptions) {
  const DecodedImage image = rgb_image(9, 7);
  const Bytes files[] = {tifftest::owned(*encode_tiff(image, 2, 0, nullptr)),
                         tifftest::owned(*encode_tiff(image, 1, 1, nullptr)),
                         tifftest::owned(*encode_tiff(image, 2, 3, nullptr)),
                         tifftest::owned(*encode_tiff(image, 1, 2, nullptr)), tiled_file()};
  std::mt19937 rng(2028);
  for (const Bytes& file : files) {
    for (int round = 0; round < 400; ++round) {
      Bytes damaged = file;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
      auto decoded = decode_tiff(damaged, nullptr);
      if (decoded) {
        EXPECT_TRUE(validate_decoded_raster(decoded->image).has_value());
      }
      (void)inspect_tiff(damaged);
    }
  }
}

TEST(TiffRobustness, LoopsAndOffsetsPastTheEnd) {
  // A directory whose next offset is itself.
  TiffBuilder self;
  self.add(longs(256, {1})).add(longs(257, {1})).add(longs(273, {8})).next_ifd(8);
  const Bytes looped = self.build();
  auto info = inspect_tiff(looped);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->frame_count, 1u);
  EXPECT_TRUE(info->complete);

  struct Case {
    const char* name;
    Bytes file;
    const char* error;
  };
  const auto offset_file = [](std::uint32_t first) {
    Bytes f = {'I', 'I', 42, 0, 0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) f[4 + k] = static_cast<std::uint8_t>(first >> (8 * k));
    return f;
  };
  const Case cases[] = {
      {"first directory past the end", offset_file(0xFFFFFFF0u), "TIFF directory entry count is truncated"},
      {"first directory at the last byte", offset_file(7), "TIFF directory entry count is truncated"},
      {"value offset past the end", TiffBuilder().add({40000, 7, {}, Bytes{}, 100u, 0xFFFFFF00u}).build(),
       "TIFF directory value is out of bounds"},
      {"strip past the end",
       TiffBuilder().add(longs(256, {4})).add(longs(257, {4})).add(longs(273, {0xFFFFFFF0u})).build(),
       "TIFF strip payload is out of bounds"},
      {"compressed strip count past the end",
       TiffBuilder().add(longs(256, {4})).add(longs(257, {4})).add(shorts(259, {5})).add(longs(273, {8}))
           .add(longs(279, {0xFFFFFFFFu})).build(),
       "TIFF strip payload is out of bounds"},
      {"tile past the end",
       TiffBuilder().add(longs(256, {4})).add(longs(257, {4})).add(shorts(258, {8})).add(shorts(322, {16}))
           .add(shorts(323, {16}))
           .add(longs(324, {0xFFFFFFFFu})).add(longs(325, {1})).build(),
       "TIFF tile payload is out of bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tifftest::decode_error(c.file), c.error);
    (void)inspect_tiff(c.file);
  }

  // A long chain of distinct directories that ends in a loop is walked once.
  Bytes chain = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const std::uint32_t pages = 3000;
  for (std::uint32_t p = 0; p < pages; ++p) {
    const std::uint32_t next = p + 1 < pages ? 8 + 6 * (p + 1) : 8;
    chain.insert(chain.end(), {0, 0});
    for (int k = 0; k < 4; ++k) chain.push_back(static_cast<std::uint8_t>(next >> (8 * k)));
  }
  const TiffDirectoryCount count = count_tiff_directories(chain, 8, ByteOrder::LittleEndian);
  EXPECT_EQ(count.count, pages);
  EXPECT_TRUE(count.complete);
}

}  // namespace
