/*
 * Checks how leading bytes are matched to an image format, and how formats map to their names and
 * byte codes. Table rows are built with small byte helpers and passed through one wrapper, which
 * checks the error kind and turns a refusal into an empty optional, so a row can expect either
 * outcome. Brand matching is also tested on its own, without a box around it. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/format.hpp"

using namespace mavrel::codecs;

namespace {

// A plain literal converts to a string_view that stops at its first NUL, so input with embedded
// zeros has to come in as a std::string built with an explicit length.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// An ISO base media file-type box: size (big-endian), "ftyp", major brand,
// minor version 0, compatible brands; padded or cut to `total` bytes.
std::vector<std::uint8_t> ftyp(std::uint32_t size, std::string_view major, std::vector<std::string_view> compatible,
                               std::size_t total) {
  // High byte first: 0x100 becomes 00 00 01 00. The size is written as given and is not tied to
  // `total`, so a row can claim more or fewer bytes than it holds.
  std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                 static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  for (std::string_view part : {std::string_view("ftyp"), major}) b.insert(b.end(), part.begin(), part.end());
  // These four zero bytes put the first compatible brand at offset 16 and the second at 20.
  b.insert(b.end(), 4, 0);
  for (auto brand : compatible) b.insert(b.end(), brand.begin(), brand.end());
  b.resize(total, 0);
  return b;
}

std::optional<ImageFormat> detect(const std::vector<std::uint8_t>& input) {
  auto r = detect_format(input);
  if (!r) {
    // EXPECT rather than ASSERT, because the fatal macros can only be used in functions returning
    // void.
    EXPECT_EQ(r.error().kind(), CodecError::Kind::UnknownFormat);
    return std::nullopt;
  }
  return *r;
}

}  // namespace

TEST(ImageFormatNames, ValuesAndBothNames) {
  // Row order matters: the index is used as the enum value and as the byte code, so Jpeg must be 0
  // and Avif 7.
  const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"Jpeg", "JPEG"}, {"Png", "PNG"},   {"Gif", "GIF"}, {"Bmp", "BMP"},
      {"WebP", "WEBP"}, {"Tiff", "TIFF"}, {"Ico", "ICO"}, {"Avif", "AVIF"}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto f = static_cast<ImageFormat>(i);
    EXPECT_EQ(format_name(f), names[i].first);
    EXPECT_EQ(format_upper_name(f), names[i].second);
    EXPECT_EQ(format_byte(f), i);
    EXPECT_EQ(format_from_byte(static_cast<std::uint8_t>(i)), std::optional(f));
  }
  // Byte 8, one past the last format, stands for no format in both directions.
  EXPECT_EQ(format_byte(std::nullopt), 8);
  EXPECT_EQ(format_from_byte(8), std::nullopt);
}

TEST(DetectFormat, Signatures) {
  // The explicit length 15 keeps the four NUL size bytes. It ends after "VP8", so the rows can
  // append the fourth tag character that decides the result.
  const std::string webp_prefix = std::string("RIFF\x00\x00\x00\x00WEBPVP8", 15);
  struct Case {
    std::vector<std::uint8_t> input;
    std::optional<ImageFormat> expected;
  };
  // Most signatures appear whole and then one byte short or one value off. TIFF is looser than its
  // byte-order mark suggests: 2A is accepted in both byte orders under II and MM, while 2B passes
  // only in the order that matches the mark.
  const Case cases[] = {
      {{}, std::nullopt},
      {bytes("B"), std::nullopt},
      {bytes("BM"), ImageFormat::Bmp},
      {bytes("BMx"), ImageFormat::Bmp},
      {bytes("BN"), std::nullopt},
      {{0xFF, 0xD8}, std::nullopt},
      {{0xFF, 0xD8, 0xFF}, ImageFormat::Jpeg},
      {{0xFF, 0xD8, 0xFE, 0x00}, std::nullopt},
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ImageFormat::Png},
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, std::nullopt},
      {bytes("GIF87a"), ImageFormat::Gif},
      {bytes("GIF89a"), ImageFormat::Gif},
      {bytes("GIF87"), std::nullopt},
      {bytes("GIF88a"), std::nullopt},
      {bytes(webp_prefix), std::nullopt},
      {bytes(webp_prefix + "L"), ImageFormat::WebP},
      {bytes(webp_prefix + " "), ImageFormat::WebP},
      {bytes(webp_prefix + "X"), ImageFormat::WebP},
      {bytes(webp_prefix + "Z"), std::nullopt},
      {{0, 0, 1, 0}, ImageFormat::Ico},
      {{0, 0, 2, 0}, ImageFormat::Ico},
      {{0, 0, 3, 0}, std::nullopt},
      {{0, 0, 1, 1}, std::nullopt},
      {{'I', 'I', 0x2A, 0x00}, ImageFormat::Tiff},
      {{'I', 'I', 0x2B, 0x00}, ImageFormat::Tiff},
      {{'I', 'I', 0x00, 0x2A}, ImageFormat::Tiff},
      {{'I', 'I', 0x00, 0x2B}, std::nullopt},
      {{'M', 'M', 0x00, 0x2A}, ImageFormat::Tiff},
      {{'M', 'M', 0x00, 0x2B}, ImageFormat::Tiff},
      {{'M', 'M', 0x2A, 0x00}, ImageFormat::Tiff},
      {{'M', 'M', 0x2B, 0x00}, std::nullopt},
      {{'I', 'M', 0x2A, 0x00}, std::nullopt},
      {{'M', 'M', 0x00}, std::nullopt},  // three bytes: no rule past the BMP one applies
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect(c.input), c.expected) << std::string(c.input.begin(), c.input.end());
  }
}

TEST(DetectFormat, FileTypeBoxes) {
  struct Case {
    std::vector<std::uint8_t> input;
    std::optional<ImageFormat> expected;
    const char* what;
  };
  // A non-AVIF major brand such as mif1 needs a box size that is a multiple of 4, at least 20 and
  // within the input. Compatible brands are then read from offset 16 up to that size, so a size of
  // 20 covers one brand and hides a second. With a major brand of avif or avis, even size 0
  // passes.
  const Case cases[] = {
      {ftyp(0x100, "mif1", {"avis"}, 24), ImageFormat::Ico, "size bytes 00 00 01 00 read as an icon header"},
      {ftyp(24, "mif1", {"mif1", "avis"}, 24), ImageFormat::Avif, "avis at offset 20"},
      {ftyp(24, "msf1", {"avif"}, 24), ImageFormat::Avif, "avif at offset 16 under msf1"},
      {ftyp(28, "mif1", {"miaf", "avis", "MA1B"}, 28), ImageFormat::Avif, "size 0x1C reaches the ftyp rule"},
      {ftyp(22, "mif1", {"mif1", "avis"}, 24), std::nullopt, "size not a multiple of 4"},
      {ftyp(28, "mif1", {"mif1", "avis"}, 24), std::nullopt, "size larger than the input"},
      {ftyp(16, "mif1", {}, 24), std::nullopt, "size below 20"},
      {ftyp(24, "mif1", {"mif1", "heic"}, 24), std::nullopt, "no AVIF brand"},
      {ftyp(20, "mif1", {"mif1", "avif"}, 24), std::nullopt, "brand beyond the box size is ignored"},
      {ftyp(0, "avif", {}, 12), ImageFormat::Avif, "major avif, size not consulted"},
      {ftyp(0, "avis", {}, 16), ImageFormat::Avif, "major avis"},
      {ftyp(24, "heic", {"avif"}, 24), std::nullopt, "other major brand"},
      {ftyp(0, "avif", {}, 11), std::nullopt, "eleven bytes are too short for the ftyp rule"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.input), c.expected) << c.what;
}

TEST(DetectFormat, ShortInputsNeverReadPastTheEnd) {
  // Every prefix of every signature is handled without reading beyond it
  // (this file also runs under AddressSanitizer, in mavrel_codecs_asan_tests,
  // which catches a stray read here).
  const std::vector<std::vector<std::uint8_t>> full = {
      bytes(std::string("RIFF\x00\x00\x00\x00WEBPVP8L", 16)), ftyp(24, "mif1", {"mif1", "avis"}, 24),
      {'I', 'I', 0x2A, 0x00, 8, 0, 0, 0}, bytes("GIF89a")};
  for (const auto& f : full) {
    for (std::size_t n = 0; n < f.size(); ++n) {
      // A separate vector for each length makes the heap block end where the prefix does. A view
      // into the full buffer would let a read past `n` land on valid memory and go unnoticed.
      const std::vector<std::uint8_t> prefix(f.begin(), f.begin() + n);
      (void)detect(prefix);
    }
  }
}

TEST(DetectFormat, UnknownFormatDisplay) {
  auto r = detect_format(std::vector<std::uint8_t>{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "unknown image format");
  EXPECT_EQ(r.error().debug(), "UnknownFormat");
}

// Groups are counted from the start of the list, and a tail shorter than four bytes is no brand:
// "mif1avi" leaves only "avi" after its first group. An empty list has no brand either.
TEST(HasAvifBrand, LooksAtWholeFourByteGroupsOnly) {
  EXPECT_TRUE(has_avif_brand(bytes("mif1avis")));
  EXPECT_TRUE(has_avif_brand(bytes("avif")));
  EXPECT_FALSE(has_avif_brand(bytes("xavif")));  // not on a 4-byte boundary
  EXPECT_FALSE(has_avif_brand(bytes("mif1avi")));
  EXPECT_FALSE(has_avif_brand({}));
}
