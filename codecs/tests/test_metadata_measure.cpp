/*
 * Checks the count of metadata bytes in a file, which for most formats is the file's length less
 * its compressed image data. Inputs are assembled byte by byte with the local helpers or produced
 * by cjpeg, then measured against a maximum. With a maximum of 0 the limit error reveals the exact
 * count, and with a very large one only parse faults can surface. The expected numbers come from
 * the layout of each input, so changing a helper's bytes shifts the offsets and totals in the
 * tables.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "codecs/measure.hpp"
#include "frontend_test_support.hpp"

using namespace mavrel::codecs;
using frontendtest::Bytes;
using pngtest::cat;
using pngtest::chunk;

namespace {

// RIFF and BMP store their sizes low byte first: 54 becomes 36 00 00 00 in hex.
void le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A literal's bytes, embedded NULs included.
template <std::size_t N>
Bytes ascii(const char (&s)[N]) {
  // N includes the literal's closing NUL, which is left out. Without this overload a literal like
  // "RIFF\4\0\0\0WEBP" would convert to a string_view and end after five bytes instead of twelve.
  return Bytes(s, s + N - 1);
}

// The metadata count of a file, read back from the limit failure at maximum 0.
std::uint64_t measured(const Bytes& data, ImageFormat format) {
  // A maximum of 0 turns any nonzero count into a LimitExceeded error whose observed value is that
  // count. Success can then only mean a count of zero.
  auto got = measure_metadata_bytes(0, data, format, CodecOperation::Inspection);
  if (got.has_value()) return 0;
  EXPECT_EQ(got.error().kind(), CodecError::Kind::LimitExceeded) << got.error().fmt();
  return got.error().observed();
}

// A RIFF/WEBP file from its chunks (already padded).
Bytes webp(std::initializer_list<Bytes> chunks) {
  Bytes body = ascii("WEBP");
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes out = ascii("RIFF");
  // The RIFF size covers the "WEBP" tag and the chunks but not the eight bytes before them, so the
  // file is this value plus 8.
  le32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes webp_chunk(std::string_view fourcc, std::size_t size) {
  Bytes out = ascii(fourcc);
  le32(out, static_cast<std::uint32_t>(size));
  // An odd payload gets one padding byte that the size field leaves out: a size of 7 takes 8 + 7 +
  // 1 = 16 bytes in the file.
  out.insert(out.end(), size + (size % 2), 0x11);
  return out;
}

// A GIF with a two-entry global table, a graphic control extension, one
// image with 3 bytes of image data, and the trailer.
Bytes small_gif() {
  // The parts add up to 44 bytes: 6 signature, 7 screen, 6 colour table, 8 graphic control, 10
  // image descriptor, 6 image data and 1 trailer. Image data therefore starts at 37 and the
  // trailer sits at 43, the offsets the fault table expects.
  Bytes g = ascii("GIF89a");
  g.insert(g.end(), {2, 0, 1, 0, 0x80, 0, 0});           // screen, packed (table of 2), background, aspect
  g.insert(g.end(), {0, 0, 0, 255, 255, 255});           // global colour table
  g.insert(g.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0});     // graphic control
  g.insert(g.end(), {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0});  // image descriptor, no local table
  g.insert(g.end(), {2, 3, 0xAA, 0xBB, 0xCC, 0});        // code size, one sub-block of 3, terminator
  g.push_back(0x3B);
  return g;
}

}  // namespace

TEST(MetadataMeasure, NoMaximumReadsNothing) {
  for (ImageFormat f : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Gif, ImageFormat::Bmp, ImageFormat::WebP,
                        ImageFormat::Tiff, ImageFormat::Ico, ImageFormat::Avif}) {
    // Without a maximum, empty input, junk bytes and even AVIF succeed, though all would be faults
    // if they were parsed.
    EXPECT_TRUE(measure_metadata_bytes(std::nullopt, Bytes{}, f, CodecOperation::Inspection).has_value());
    EXPECT_TRUE(measure_metadata_bytes(std::nullopt, Bytes(9, 0xFF), f, CodecOperation::StillDecode).has_value());
  }
}

TEST(MetadataMeasure, PngCountsEverythingButImageData) {
  // 8 + 25 + (12 + 31) + (12 + 900) + 12 = 1000 bytes, 900 of them image data.
  const Bytes file = cat({pngtest::signature(), pngtest::ihdr(30, 30, 8, 0), chunk("tEXt", Bytes(31, 'x')),
                          chunk("IDAT", Bytes(900, 0)), pngtest::iend()});
  ASSERT_EQ(file.size(), 1000u);
  // The maximum is inclusive: 100 bytes of metadata fit a limit of 100 and fail at 99.
  EXPECT_TRUE(measure_metadata_bytes(100, file, ImageFormat::Png, CodecOperation::Inspection).has_value());
  auto over = measure_metadata_bytes(99, file, ImageFormat::Png, CodecOperation::Inspection);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().resource(), LimitResource::MetadataBytes);
  EXPECT_EQ(over.error().fmt(), "Png Inspection exceeded MetadataBytes limit: observed 100, maximum 99");
  // The operation passed in changes only the name in the message; the count stays the same.
  auto decode = measure_metadata_bytes(99, file, ImageFormat::Png, CodecOperation::StillDecode);
  ASSERT_FALSE(decode.has_value());
  EXPECT_EQ(decode.error().fmt(), "Png StillDecode exceeded MetadataBytes limit: observed 100, maximum 99");

  // fdAT payloads count as image data after their 4-byte sequence number;
  // chunks after IEND are walked too; IDAT CRCs are not checked.
  const Bytes apng =
      cat({pngtest::signature(), pngtest::ihdr(2, 2, 8, 0), chunk("IDAT", Bytes(10, 0), true),
           chunk("fdAT", Bytes(10, 0)), chunk("fdAT", Bytes(3, 0)), pngtest::iend(), chunk("IDAT", Bytes(5, 0))});
  // Taken off are the first IDAT's 10 bytes, 10 - 4 = 6 from the first fdAT, and 5 from the IDAT
  // after IEND. The three-byte fdAT is shorter than its sequence number and so takes off nothing.
  EXPECT_EQ(measured(apng, ImageFormat::Png), apng.size() - 10 - 6 - 5);
}

TEST(MetadataMeasure, Faults) {
  const Bytes png = frontendtest::rgb_png(2, 2);
  struct Case {
    const char* name;
    Bytes data;
    ImageFormat format;
    // A null text stands for a message that is checked only by its prefix.
    const char* text;
    std::optional<std::uint64_t> offset;
    const char* identity;
  };
  // Dropping the trailer leaves 43 bytes, so the parser looks for the next block right at the end
  // of the input.
  Bytes gif_no_trailer = small_gif();
  gif_no_trailer.pop_back();
  Bytes gif_cut = small_gif();
  // This removes the trailer, the terminator and the last data byte, leaving a sub-block that
  // announces three bytes but holds two.
  gif_cut.resize(gif_cut.size() - 3);  // inside the image data
  Bytes gif_unknown = small_gif();
  gif_unknown.back() = 0x99;
  // Offsets name the place where the failed read began. A WebP file has 12 bytes of header and
  // then 8 + 4 for the VP8L chunk, so its second chunk is at 24. The BMP case has six bytes, but
  // the field it lacks is at 10. The TIFF header points to a directory at 8, exactly where the
  // input ends.
  const Case cases[] = {
      {"PNG signature", Bytes{0x89, 'P', 'N'}, ImageFormat::Png,
       "malformed Png image data: metadata measure: PNG signature is missing or invalid", std::nullopt, nullptr},
      {"bytes after IEND", cat({png, Bytes{1, 2, 3}}), ImageFormat::Png,
       "malformed Png image data: metadata measure: PNG chunk length is truncated", png.size(), "png_chunk"},
      {"BMP empty", Bytes{}, ImageFormat::Bmp,
       "malformed Bmp image data: metadata measure: truncated BMP file signature", 0, "bmp_signature"},
      {"BMP signature", ascii("BA"), ImageFormat::Bmp,
       "malformed Bmp image data: metadata measure: invalid BMP file signature", 0, "bmp_signature"},
      {"BMP header", ascii("BM1234"), ImageFormat::Bmp,
       "malformed Bmp image data: metadata measure: truncated BMP file signature", 10, "bmp_field"},
      {"ICO header", Bytes{0, 0, 1, 0, 1}, ImageFormat::Ico,
       "malformed Ico image data: metadata measure: truncated ICO header", 0, "ico_header"},
      {"RIFF short", ascii("RIF"), ImageFormat::WebP,
       "malformed WebP image data: metadata measure: invalid WebP RIFF signature", std::nullopt, nullptr},
      {"RIFF wrong", ascii("RIFX"), ImageFormat::WebP,
       "malformed WebP image data: metadata measure: invalid WebP RIFF signature", std::nullopt, nullptr},
      {"WEBP wrong", ascii("RIFF\4\0\0\0WEBQ"), ImageFormat::WebP,
       "malformed WebP image data: metadata measure: invalid WebP RIFF signature", std::nullopt, nullptr},
      {"RIFF size past the input", ascii("RIFF\x10\0\0\0WEBPVP8L"), ImageFormat::WebP,
       "malformed WebP image data: metadata measure: WebP RIFF size exceeds the input length", std::nullopt, nullptr},
      {"chunk past the RIFF size", webp({webp_chunk("VP8L", 4), ascii("EXIF\xFF\0\0\0")}), ImageFormat::WebP,
       "malformed WebP image data: metadata measure: WebP chunk exceeds the RIFF size", 24, "webp_chunk"},
      {"chunk header past the RIFF size", webp({webp_chunk("VP8L", 4), Bytes{1, 2, 3}}), ImageFormat::WebP,
       "malformed WebP image data: metadata measure: truncated WebP chunk header", 24, "webp_chunk"},
      {"GIF short", ascii("GIF89"), ImageFormat::Gif, "malformed Gif image data: metadata measure: truncated GIF field",
       std::nullopt, nullptr},
      {"GIF signature", ascii("GIF88a"), ImageFormat::Gif,
       "malformed Gif image data: metadata measure: invalid GIF signature", std::nullopt, nullptr},
      {"GIF screen cut", ascii("GIF89a\1\0\1\0"), ImageFormat::Gif,
       "malformed Gif image data: metadata measure: truncated GIF byte field", std::nullopt, nullptr},
      {"GIF no trailer", gif_no_trailer, ImageFormat::Gif,
       "malformed Gif image data: metadata measure: truncated GIF byte field", 43, "gif_block"},
      {"GIF image data cut", gif_cut, ImageFormat::Gif,
       "malformed Gif image data: metadata measure: truncated GIF field", 37, "gif_image_data"},
      {"GIF unknown block", gif_unknown, ImageFormat::Gif,
       "malformed Gif image data: metadata measure: unknown GIF block marker", std::nullopt, nullptr},
      {"JPEG parser", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, ImageFormat::Jpeg, nullptr, std::nullopt, nullptr},
      {"TIFF", ascii("II*\0\x08\0\0\0"), ImageFormat::Tiff,
       "malformed Tiff image data: metadata measure: TIFF directory entry count is truncated", 8, "tiff_ifd"},
      {"AVIF", Bytes{}, ImageFormat::Avif, "codec feature `avif` is disabled for Avif", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The maximum is far above the size of these inputs, so no row can fail through the limit
    // itself.
    auto got = measure_metadata_bytes(1'000'000, c.data, c.format, CodecOperation::StillDecode);
    ASSERT_FALSE(got.has_value());
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    if (c.text == nullptr) {
      // The marker parser's own fault, labelled.
      EXPECT_EQ(got.error().fmt().rfind("malformed Jpeg image data: metadata measure: ", 0), 0u) << got.error().fmt();
    } else {
      EXPECT_EQ(got.error().fmt(), c.text);
    }
    if (c.format != ImageFormat::Avif) {
      // The stage is Inspection although the operation is StillDecode, because it records where
      // the fault arose. The AVIF refusal is left out of this check.
      EXPECT_EQ(got.error().stage(), CodecStage::Inspection);
    }
    EXPECT_EQ(got.error().offset(), c.offset);
    // A null identity in a row leaves that field unchecked.
    if (c.identity != nullptr) {
      EXPECT_STREQ(got.error().identity(), c.identity);
    }
  }
}

TEST(MetadataMeasure, ContainerCounts) {
  Bytes bmp = ascii("BM");
  bmp.insert(bmp.end(), 8, 0);
  // The pixel data offset is stored at byte 10, after the two signature bytes and eight more. The
  // measure takes it as the count, since what comes before the pixels is metadata.
  le32(bmp, 54);
  EXPECT_EQ(measured(bmp, ImageFormat::Bmp), 54u);  // the offset lies past the 14-byte input

  // The count comes from the header alone: 6 bytes plus 16 for each of the 3 directory entries is
  // 54, although the input stops after the header.
  EXPECT_EQ(measured(Bytes{0, 0, 1, 0, 3, 0}, ImageFormat::Ico), 54u);
  EXPECT_EQ(measured(ascii("RIFF\4\0\0\0WEBP"), ImageFormat::WebP), 12u);

  // VP8L and ALPH payloads are image data; other chunks, their padding and
  // everything inside ANMF frames are metadata. Bytes past the RIFF size are
  // not counted.
  Bytes file = webp({webp_chunk("VP8X", 10), webp_chunk("ALPH", 7), webp_chunk("VP8L", 9), webp_chunk("EXIF", 5),
                     webp_chunk("ANMF", 30)});
  // Taken before the stray bytes are appended, so it is the end that the RIFF size declares.
  const std::uint64_t riff_end = file.size();
  file.insert(file.end(), {9, 9, 9});
  // Only the payloads of 7 and 9 bytes are removed. Their chunk headers and single padding bytes
  // still count, and so does the entire ANMF chunk.
  EXPECT_EQ(measured(file, ImageFormat::WebP), riff_end - 7 - 9);

  Bytes gif = small_gif();
  const std::uint64_t gif_size = gif.size();
  gif.insert(gif.end(), {1, 2, 3, 4});  // after the trailer: not read
  // Just the three data bytes drop out; the code size, the sub-block length and the terminator
  // remain metadata.
  EXPECT_EQ(measured(gif, ImageFormat::Gif), gif_size - 3);
}

TEST(MetadataMeasure, CjpegFiles) {
  if (!frontendtest::have_cjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
  // The three runs give a plain file, a progressive one with several scans, and one with restart
  // markers inside the entropy-coded data.
  for (const char* options : {"", "-progressive", "-restart 1"}) {
    SCOPED_TRACE(options);
    auto file = frontendtest::cjpeg(40, 24, 3, options);
    ASSERT_TRUE(file.has_value());
    // Sum the entropy-coded bytes of every scan: from the end of the SOS
    // header to the next marker that is neither stuffing nor a restart.
    const Bytes& f = *file;
    std::uint64_t entropy = 0;
    // Skips the two-byte start marker, which has no length field.
    std::size_t pos = 2;
    while (pos + 4 <= f.size()) {
      ASSERT_EQ(f[pos], 0xFF);
      const std::uint8_t code = f[pos + 1];
      if (code == 0xD9) break;
      // The length is big-endian and includes its own two bytes but not the marker, hence the
      // extra 2 in the next step.
      const std::size_t length = (std::size_t{f[pos + 2]} << 8) | f[pos + 3];
      pos += 2 + length;
      // Only a scan header (0xDA) is followed by entropy-coded bytes; after other segments the
      // next marker comes at once.
      if (code != 0xDA) continue;
      const std::size_t start = pos;
      while (!(f[pos] == 0xFF && f[pos + 1] != 0x00 && (f[pos + 1] < 0xD0 || f[pos + 1] > 0xD7))) ++pos;
      // `pos` now rests on the marker that ended the scan, so the outer loop carries on there and
      // picks up any later scan.
      entropy += pos - start;
    }
    // Shows that the walk reached the end marker and that it closes the file, so the sum has
    // missed no scan.
    ASSERT_EQ(pos + 2, f.size());  // cjpeg ends the file with EOI
    EXPECT_EQ(measured(f, ImageFormat::Jpeg), f.size() - entropy);
    // Trailing bytes after EOI are not counted.
    Bytes longer = f;
    longer.insert(longer.end(), 10, 0);
    EXPECT_EQ(measured(longer, ImageFormat::Jpeg), f.size() - entropy);
  }
}
