// The TIFF decode route on files built entry by entry.
#include <gtest/gtest.h>

#include "codecs/tiff/decode.hpp"
#include "codecs/tiff/lzw.hpp"
#include "codecs/tiff/predictor.hpp"
#include "tiff/tiff_test_support.hpp"

namespace {

using namespace mavrel::codecs;
using namespace mavrel::codecs::tiff;
using tifftest::Bytes;
using tifftest::decode;
using tifftest::decode_error;
using tifftest::Entry;
using tifftest::longs;
using tifftest::shorts;
using tifftest::strip_image;
using tifftest::TiffBuilder;
using tifftest::view;

Bytes ramp(std::size_t n, unsigned step = 1) {
  Bytes out(n);
  // The cast keeps the low byte, so values wrap: with step 7, index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * step);
  return out;
}

// Returns plain bytes, whose size the callers need to work out the offset of the next strip or
// tile.
Bytes lzw_of(const Bytes& data) { return *tiff_lzw_compress(data, nullptr); }

TEST(TiffDecode, UncompressedStripsIgnoreByteCounts) {
  const Bytes pixels = ramp(4 * 3 * 3);
  // The strip holds 36 bytes, so a count of 1 is wrong and an empty list leaves the tag out. Both
  // must decode, since the size of uncompressed data follows from width, height and samples.
  for (std::vector<std::uint64_t> counts : {std::vector<std::uint64_t>{1}, std::vector<std::uint64_t>{}}) {
    TiffBuilder b;
    b.payload(pixels);
    b.add(longs(256, {4})).add(longs(257, {3})).add(shorts(258, {8, 8, 8})).add(shorts(262, {2}));
    // The builder puts the payload right after the 8-byte header, hence offset 8 for the first
    // strip throughout these tests.
    b.add(longs(273, {8})).add(shorts(277, {3}));
    if (!counts.empty()) b.add(longs(279, counts));
    auto got = decode(b.build());
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->layout, PixelLayout::Rgb8);
    EXPECT_EQ(got->pixels, pixels);
  }
  // Fewer strips than the height needs: zero rows at the bottom.
  TiffBuilder b;
  b.payload(ramp(4, 3));
  // One row per strip and a height of 4 call for four strips, and this entry names one.
  b.add(longs(256, {2})).add(longs(257, {4})).add(shorts(258, {8})).add(longs(273, {8})).add(longs(278, {1}));
  b.add(longs(273, {8, 10}));  // only the first entry of a tag counts
  auto partial = decode(b.build());
  ASSERT_TRUE(partial.has_value()) << partial.error().debug();
  // Row 0 is 0, 3. Had the second entry for tag 273 counted, row 1 would hold 6, 9.
  EXPECT_EQ(partial->pixels, (Bytes{0, 3, 0, 0, 0, 0, 0, 0}));
}

TEST(TiffDecode, StripOrganisationFaults) {
  const Bytes data = ramp(40);
  // A 4 x 10 grey image that still lacks its strip offsets. Each case adds the tags it needs, so
  // that one thing is wrong at a time.
  const auto base = [&](std::uint64_t compression) {
    TiffBuilder b;
    b.payload(data);
    b.add(longs(256, {4})).add(longs(257, {10})).add(shorts(258, {8})).add(shorts(259, {compression}));
    return b;
  };
  struct Case {
    const char* name;
    TiffBuilder file;
    const char* error;
  };
  std::vector<Case> cases;
  // Five rows per strip and ten rows allow two strips; three are given.
  cases.push_back({"too many strips", base(1).add(longs(273, {8, 20, 30})).add(longs(278, {5})),
                   "TIFF contains more strips than its geometry permits"});
  cases.push_back({"no offsets", base(1), "TIFF strip offsets are missing"});
  // Type 4 is LONG. A tag that is present without values has its own message, apart from a tag
  // that is absent.
  cases.push_back({"empty offsets", base(1).add({273, 4, {}}), "TIFF strip offsets are empty"});
  // Type 2 is ASCII, which cannot hold an offset.
  cases.push_back({"ascii offsets", base(1).add({273, 2, {}, Bytes{'1', 0}}),
                   "TIFF tag 273 has an unsupported field type"});
  cases.push_back({"rows per strip 0", base(1).add(longs(273, {8})).add(longs(278, {0})),
                   "TIFF rows per strip must be nonzero"});
  // Planar layout 2, predictor 3 and a sample count of 0 share one message, so the case name is
  // what tells them apart in a failure.
  cases.push_back({"planar 2", base(1).add(longs(273, {8})).add(shorts(284, {2})),
                   "TIFF sample, strip, planar, or predictor fields are invalid"});
  cases.push_back({"predictor 3", base(1).add(longs(273, {8})).add(shorts(317, {3})),
                   "TIFF sample, strip, planar, or predictor fields are invalid"});
  cases.push_back({"samples 0", base(1).add(longs(273, {8})).add(shorts(277, {0})),
                   "TIFF sample, strip, planar, or predictor fields are invalid"});
  // LZW is used here because byte counts are ignored for uncompressed strips. Two offsets then
  // need two counts.
  cases.push_back({"byte counts differ", base(5).add(longs(273, {8, 28})).add(longs(278, {5})).add(longs(279, {20})),
                   "TIFF strip offset and byte-count lengths differ"});
  // Compressed strips without byte counts need rising offsets, and 50 after 100 is refused.
  cases.push_back({"offsets not monotonic", base(5).add(longs(273, {100, 50})).add(longs(278, {5})),
                   "TIFF strip offsets are not monotonic"});
  cases.push_back({"payload beyond input", base(1).add(longs(273, {1000})), "TIFF strip payload is out of bounds"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.file.build()), c.error);
  }
  // The payload check comes before the method check.
  EXPECT_EQ(decode_error(base(7).add(longs(273, {30})).add(longs(279, {1000})).build()),
            "TIFF strip payload is out of bounds");
  // All samples of a pixel must have the same depth. The call below shows that three equal depths
  // pass, with 2 x 2 x 3 = 12 bytes.
  EXPECT_EQ(decode_error(strip_image(4, 10, data, {8, 16, 8}, 2).build()), "TIFF bits-per-sample values are invalid");
  EXPECT_TRUE(decode(strip_image(2, 2, Bytes(12, 1), {8, 8, 8}, 2).build()).has_value());
}

TEST(TiffDecode, DepthBeyondLimits) {
  TiffBuilder b;
  b.add(longs(256, {1})).add(longs(257, {1})).add(shorts(258, {300})).add(longs(273, {8}));
  // The message must show the full value; cut to 8 bits, 300 would read as 44.
  EXPECT_EQ(decode_error(b.build()), "TIFF bit depth exceeds format limits: 300");
}

TEST(TiffDecode, UnsupportedCompressionNamesItsStrip) {
  Bytes file = strip_image(2, 2, ramp(4), {8}, 1, 7).build();
  // The decoder is called directly, since the position and identity of the fault are checked here
  // as well as its text.
  auto got = decode_tiff(file, nullptr);
  ASSERT_FALSE(got.has_value());
  const auto v = view(got.error());
  EXPECT_EQ(v.message, "TIFF compression method is unsupported");
  // The offset is where the strip's data starts in the file, not where its tag is stored.
  EXPECT_EQ(v.offset, 8u);
  EXPECT_EQ(v.identity, "tiff_strip");
}

TEST(TiffDecode, LzwStripsWithPredictorInBothByteOrders) {
  // 5 x 4 RGB in two strips of 2 rows, differenced, LZW, no byte counts.
  const std::uint32_t w = 5, h = 4;
  const Bytes pixels = ramp(w * h * 3, 7);
  for (bool big : {false, true}) {
    SCOPED_TRACE(big);
    // A strip is 2 rows of 15 bytes, so the 60 bytes split at 30.
    Bytes first(pixels.begin(), pixels.begin() + 30), second(pixels.begin() + 30, pixels.end());
    // Differencing has to come before LZW, because the decoder expands first and then sums. The
    // distance is 3 samples and restarts with every row.
    ASSERT_TRUE(apply_tiff_predictor(first, 15, 3, 8, nullptr).has_value());
    ASSERT_TRUE(apply_tiff_predictor(second, 15, 3, 8, nullptr).has_value());
    const Bytes a = lzw_of(first), b = lzw_of(second);
    Bytes payload = a;
    payload.insert(payload.end(), b.begin(), b.end());
    TiffBuilder t(big);
    t.payload(payload);
    t.add(shorts(256, {w})).add(shorts(257, {h})).add(shorts(258, {8, 8, 8})).add(shorts(259, {5}));
    // The second strip starts where the coded first one ends, so its offset depends on the
    // compressed size, not on 30.
    t.add(shorts(262, {2})).add(longs(273, {8, 8 + a.size()})).add(shorts(277, {3})).add(shorts(278, {2}));
    // Predictor 2 is horizontal differencing.
    t.add(shorts(317, {2}));
    auto got = decode(t.build());
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->pixels, pixels);
    EXPECT_EQ(got->byte_order, big ? ByteOrder::BigEndian : ByteOrder::LittleEndian);
  }
}

TEST(TiffDecode, PredictorIgnoredWithoutLzwOrDeflate) {
  // Summing would turn this row into 10, 11, 12, 13, so unchanged output proves that the predictor
  // tag was ignored.
  const Bytes data = {10, 1, 1, 1};
  for (std::uint64_t compression : {1u, 32773u}) {
    // PackBits header 0x03 copies the next four bytes, which gives the same row as the
    // uncompressed case.
    const Bytes payload = compression == 1 ? data : Bytes{0x03, 10, 1, 1, 1};
    auto got = decode(strip_image(4, 1, payload, {8}, 1, compression).add(shorts(317, {2})).build());
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->pixels, data);
  }
}

TEST(TiffDecode, ShortDeflateStripIsAnError) {
  // Two rows expected, one inflated: the next strip would otherwise shift up.
  const Bytes z = pngtest::zlib_stored(Bytes{1, 2, 3});
  // A 3 x 2 grey strip needs 6 bytes and the stream inflates to 3.
  auto got = decode_tiff(strip_image(3, 2, z, {8}, 1, 8).build(), nullptr);
  ASSERT_FALSE(got.has_value());
  const auto v = view(got.error());
  EXPECT_EQ(v.message, "TIFF Deflate stream ended before the expected output");
  EXPECT_EQ(v.identity, "tiff_strip");
  // The whole strip decodes.
  auto whole = decode(strip_image(3, 2, pngtest::zlib_stored(ramp(6)), {8}, 1, 32946).build());
  // The same geometry with all 6 bytes passes, here under the second Deflate code.
  ASSERT_TRUE(whole.has_value()) << whole.error().debug();
  EXPECT_EQ(whole->pixels, ramp(6));
}

TEST(TiffDecode, GreyDepthsAndWhiteIsZero) {
  // 2-bit grey: 0, 1, 2, 3 -> 0, 85, 170, 255; WhiteIsZero flips them.
  auto two = decode(strip_image(4, 1, Bytes{0b00011011}, {2}, 1).build());
  ASSERT_TRUE(two.has_value()) << two.error().debug();
  EXPECT_EQ(two->layout, PixelLayout::L8);
  // Two bits hold 0 to 3, so each value is scaled by 255 / 3 = 85.
  EXPECT_EQ(two->pixels, (Bytes{0, 85, 170, 255}));
  auto two_wiz = decode(strip_image(4, 1, Bytes{0b00011011}, {2}, 0).build());
  ASSERT_TRUE(two_wiz.has_value());
  EXPECT_EQ(two_wiz->pixels, (Bytes{255, 170, 85, 0}));

  // 4-bit rows start on byte boundaries: width 3 takes 2 bytes a row.
  auto four = decode(strip_image(3, 2, Bytes{0x0F, 0x80, 0x12, 0x30}, {4}, 1).build());
  ASSERT_TRUE(four.has_value());
  // The nibbles are 0, 15, 8 and then 1, 2, 3, each times 17. The last nibble of each row is
  // padding and gives no pixel.
  EXPECT_EQ(four->pixels, (Bytes{0, 255, 136, 17, 34, 51}));

  // 1-bit WhiteIsZero, width 3: inverted, the five padding bits cleared.
  auto one = decode(strip_image(3, 2, Bytes{0b10100101, 0b01011010}, {1}, 0).build());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->layout, PixelLayout::L1);
  // Row 0 starts with 101, which becomes 010, and row 1 goes from 010 to 101. One-bit images stay
  // packed at eight pixels a byte, so the padding has to be cleared in the output too.
  EXPECT_EQ(one->pixels, (Bytes{0b01000000, 0b10100000}));

  auto eight = decode(strip_image(2, 1, Bytes{0, 200}, {8}, 0).build());
  ASSERT_TRUE(eight.has_value());
  // Inversion is 255 minus the value: 200 becomes 55.
  EXPECT_EQ(eight->pixels, (Bytes{255, 55}));

  // 16-bit big-endian becomes little-endian; WhiteIsZero is not applied.
  auto sixteen = decode(strip_image(2, 1, Bytes{0x12, 0x34, 0xAB, 0xCD}, {16}, 0, 1, true).build());
  ASSERT_TRUE(sixteen.has_value());
  EXPECT_EQ(sixteen->layout, PixelLayout::L16);
  EXPECT_EQ(sixteen->pixels, (Bytes{0x34, 0x12, 0xCD, 0xAB}));

  // Sample format 3 marks IEEE floats. The big-endian bytes 3F 80 00 00 are 1.0 and come out
  // reversed.
  auto floats = decode(strip_image(1, 1, Bytes{0x3F, 0x80, 0, 0}, {32}, 1, 1, true).add(shorts(339, {3})).build());
  ASSERT_TRUE(floats.has_value());
  EXPECT_EQ(floats->layout, PixelLayout::F32);
  EXPECT_EQ(floats->color_type, CodecColorType::L32F);
  EXPECT_EQ(floats->pixels, (Bytes{0, 0, 0x80, 0x3F}));
  // Without a sample format tag, 32-bit samples are taken as integers. The file is little-endian,
  // so the bytes stay in order.
  auto ints = decode(strip_image(1, 1, Bytes{1, 2, 3, 4}, {32}, 1, 1, false).build());
  ASSERT_TRUE(ints.has_value());
  EXPECT_EQ(ints->layout, PixelLayout::I32);
  EXPECT_EQ(ints->pixels, (Bytes{1, 2, 3, 4}));
}

TEST(TiffDecode, PalettesAndAlpha) {
  // Four-bit indices need 16 colours, and TIFF stores all reds, then all greens, then all blues:
  // 48 values of 16 bits. The shift puts i in the high byte, the part that survives in an 8-bit
  // palette.
  std::vector<std::uint64_t> map(48);
  for (std::size_t i = 0; i < 48; ++i) map[i] = i << 8;
  auto indexed = decode(strip_image(3, 1, Bytes{0x1F, 0x20}, {4}, 3).add(shorts(320, map)).build());
  ASSERT_TRUE(indexed.has_value()) << indexed.error().debug();
  EXPECT_EQ(indexed->layout, PixelLayout::P8);
  EXPECT_EQ(indexed->pixels, (Bytes{1, 15, 2}));
  ASSERT_TRUE(indexed->palette.has_value());
  EXPECT_EQ(indexed->palette->entry_count(), 16u);
  // The palette is interleaved, so entry 1 starts at byte 3. Its red is map value 1 and its green
  // is map value 16 + 1 = 17.
  EXPECT_EQ(indexed->palette->rgb[3], 1);
  EXPECT_EQ(indexed->palette->rgb[4], 17);

  // With 47 values the colour map is incomplete. The indices still decode, and the image has no
  // palette.
  map.pop_back();
  auto bare = decode(strip_image(3, 1, Bytes{0x1F, 0x20}, {4}, 3).add(shorts(320, map)).build());
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->layout, PixelLayout::P8);
  EXPECT_FALSE(bare->palette.has_value());

  // In tag 338, 1 means colour already multiplied by alpha and 2 means it is not. The pixel layout
  // is the same, so the difference is carried by the transparency field.
  for (auto [extra, kind] : {std::pair{1u, AlphaKind::Associated}, std::pair{2u, AlphaKind::Unassociated}}) {
    auto rgba = decode(strip_image(1, 1, Bytes{1, 2, 3, 4}, {8, 8, 8, 8}, 2).add(shorts(338, {extra})).build());
    ASSERT_TRUE(rgba.has_value());
    EXPECT_EQ(rgba->layout, PixelLayout::Rgba8);
    EXPECT_EQ(rgba->transparency, kind);
  }
  auto cmyk = decode(strip_image(1, 1, Bytes{1, 2, 3, 4}, {8, 8, 8, 8}, 5).build());
  ASSERT_TRUE(cmyk.has_value());
  EXPECT_EQ(cmyk->layout, PixelLayout::Cmyk8);
  // The fourth sample is ink here, so four samples alone must not be read as alpha.
  EXPECT_FALSE(cmyk->transparency.has_value());
}

TEST(TiffDecode, YCbCrRowsHoldThreeSamplesPerPixel) {
  // A 2 x 2 YCbCr image stored as 3 bytes per pixel decodes to those samples.
  const Bytes data = ramp(12);
  auto got = decode(strip_image(2, 2, data, {8, 8, 8}, 6).build());
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->layout, PixelLayout::Rgb8);
  // The samples are passed on without colour conversion, although the layout is reported as Rgb8.
  EXPECT_EQ(got->pixels, data);
}

// A 20 x 20 grey image in 16 x 16 tiles: four tiles, the right and bottom
// ones contributing 4 columns and 4 rows.
Bytes tiled_grey(std::uint64_t compression, Bytes* expected) {
  const std::uint32_t size = 20, tile = 16;
  Bytes image(size * size);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
  Bytes payload;
  std::vector<std::uint64_t> offsets, counts;
  // Tiles are stored from left to right and then from top to bottom, and the offsets must follow
  // that order.
  for (std::uint32_t ty = 0; ty < 2; ++ty)
    for (std::uint32_t tx = 0; tx < 2; ++tx) {
      // Edge tiles are stored at the full 256 bytes. The decoder has to skip the padding in them
      // and not expect a shorter tile.
      Bytes t(tile * tile, 0xAA);  // padding outside the image
      for (std::uint32_t y = 0; y < tile; ++y)
        for (std::uint32_t x = 0; x < tile; ++x) {
          const std::uint32_t iy = ty * tile + y, ix = tx * tile + x;
          // In the right tile x = 3 is column 19, the last of the image, and x = 4 is already
          // padding.
          if (iy < size && ix < size) t[y * tile + x] = image[iy * size + ix];
        }
      const Bytes coded = compression == 5 ? lzw_of(t) : t;
      // The offset is taken before the tile is appended, and the 8 accounts for the file header.
      offsets.push_back(8 + payload.size());
      counts.push_back(coded.size());
      payload.insert(payload.end(), coded.begin(), coded.end());
    }
  *expected = image;
  TiffBuilder b;
  b.payload(payload);
  b.add(longs(256, {size})).add(longs(257, {size})).add(shorts(258, {8})).add(shorts(259, {compression}));
  b.add(shorts(262, {1})).add(shorts(322, {tile})).add(shorts(323, {tile})).add(longs(324, offsets));
  b.add(longs(325, counts));
  return b.build();
}

TEST(TiffDecode, TilesCoverTheImage) {
  for (std::uint64_t compression : {1u, 5u}) {
    SCOPED_TRACE(compression);
    Bytes expected;
    auto got = decode(tiled_grey(compression, &expected));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->pixels, expected);
  }
}

TEST(TiffDecode, TileOrganisationFaults) {
  // An 8 x 8 grey image with 64 bytes of data and no tile tags. Each case supplies these in full
  // or leaves one out.
  const auto base = [](std::vector<Entry> extra) {
    TiffBuilder b;
    b.payload(Bytes(64, 1));
    b.add(longs(256, {8})).add(longs(257, {8})).add(shorts(258, {8}));
    for (Entry& e : extra) b.add(std::move(e));
    return b.build();
  };
  struct Case {
    const char* name;
    Bytes file;
    const char* error;
  };
  // A byte-count tag alone is enough to choose tiles. Offsets and counts are looked for before the
  // tile size. Tiles of 4 x 8 cover the image in two, but one offset is given. A 16 x 16 tile at
  // offset 8 would end at 264, past the end of the file. The huge tile needs 2^32 bytes and is
  // refused for its size, not for the data it lacks.
  const Case cases[] = {
      {"counts without offsets", base({longs(325, {64})}), "TIFF tile offsets are missing"},
      {"offsets without counts", base({longs(324, {8})}), "TIFF tile byte counts are missing"},
      {"no tile width", base({longs(324, {8}), longs(325, {64}), shorts(323, {8})}), "TIFF tile width is missing"},
      {"no tile height", base({longs(324, {8}), longs(325, {64}), shorts(322, {8})}), "TIFF tile height is missing"},
      {"zero tile", base({shorts(322, {0}), shorts(323, {8}), longs(324, {8}), longs(325, {64})}),
       "TIFF tile dimensions must be nonzero"},
      {"count mismatch", base({shorts(322, {4}), shorts(323, {8}), longs(324, {8}), longs(325, {64})}),
       "TIFF tile offset count does not match its geometry"},
      {"tile beyond input", base({shorts(322, {16}), shorts(323, {16}), longs(324, {8}), longs(325, {64})}),
       "TIFF tile payload is out of bounds"},
      {"huge tile", base({longs(322, {65536}), longs(323, {65536}), longs(324, {8}), longs(325, {64})}),
       "TIFF tile dimensions exceed Mavrel's decompression-bomb limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.file), c.error);
  }
  // The 32 bytes are exactly right for 8 x 8 at 4 bits, so the sample width is the one thing left
  // to refuse. Strips do accept this depth.
  TiffBuilder four_bit;
  four_bit.payload(Bytes(32, 0));
  four_bit.add(longs(256, {8})).add(longs(257, {8})).add(shorts(258, {4})).add(shorts(322, {8}));
  four_bit.add(shorts(323, {8})).add(longs(324, {8})).add(longs(325, {32}));
  EXPECT_EQ(decode_error(four_bit.build()), "TIFF tile sample width is invalid");
}

TEST(TiffDecode, DirectoryFaultsCarryTheDirectoryOffset) {
  // The header points to a directory at offset 8, where one byte is left of the two that hold the
  // entry count.
  const Bytes header = {'I', 'I', 42, 0, 8, 0, 0, 0, 1};
  auto got = decode_tiff(header, nullptr);
  ASSERT_FALSE(got.has_value());
  const auto v = view(got.error());
  EXPECT_EQ(v.message, "TIFF directory entry count is truncated");
  EXPECT_EQ(v.offset, 8u);
  EXPECT_EQ(v.identity, "tiff_ifd");
}

TEST(TiffDecode, ConsumedLengthAndRecords) {
  // Ten entries at offset 8, two of them RATIONAL: the directory ends at 134.
  TiffBuilder b;
  b.add(longs(256, {1})).add(longs(257, {1})).add(shorts(258, {8})).add(shorts(259, {1}));
  b.add(shorts(262, {1})).add(longs(273, {200})).add(longs(278, {1}));
  // A RATIONAL takes 8 bytes and does not fit in its entry, so the two resolution values are
  // stored outside the directory.
  b.add({282, 5, {72}}).add({283, 5, {72}}).add({305, 2, {}, Bytes{'m', 'v', 0}});
  Bytes file = b.build();
  ASSERT_EQ(b.ifd_offset(), 8u);
  // Padding to 200 puts the single pixel, 77, at the offset given in tag 273.
  file.resize(200);
  file.push_back(77);
  auto got = decode_tiff(file, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  // 8 for the header, 2 for the count, 10 x 12 for the entries and 4 for the next offset make 134.
  // The pixel at 200 is read but not counted.
  EXPECT_EQ(got->consumed, 134u);
  EXPECT_EQ(got->image.pixels, Bytes{77});
  ASSERT_EQ(got->image.kept_segments.size(), 1u);
  // Records carry the tag number as it is stored in the file: 305 is 0x0131, so 31 01 in
  // little-endian order. Likewise 282 below is 1A 01.
  EXPECT_EQ(got->image.kept_segments[0].tag, (Bytes{0x31, 0x01}));
  EXPECT_EQ(got->image.kept_segments[0].payload, (Bytes{'m', 'v', 0}));
  ASSERT_EQ(got->image.unrecognised_segments.size(), 2u);
  EXPECT_EQ(got->image.unrecognised_segments[0].tag, (Bytes{0x1A, 0x01}));
  EXPECT_EQ(got->image.unrecognised_segments[0].payload.size(), 8u);
  EXPECT_TRUE(validate_decoded_raster(got->image).has_value());
}

TEST(TiffDecode, ControllerGivesTheSameImageAndStopsIt) {
  Bytes expected;
  const Bytes file = tiled_grey(5, &expected);
  auto budget = LimitsController::create(UINT64_MAX, LimitResource::DecodeWorkUnits);
  auto metered = decode_tiff(file, &*budget);
  ASSERT_TRUE(metered.has_value());
  EXPECT_EQ(metered->image.pixels, expected);
  // There are four tiles, so the charge must be more than one unit per tile.
  EXPECT_GT(budget->counter(), 4u);

  // Ten units are too few for this file, so the decode has to stop partway and return no image.
  auto small = LimitsController::create(10, LimitResource::DecodeWorkUnits);
  auto stopped = decode_tiff(file, &*small);
  ASSERT_FALSE(stopped.has_value());
  // The limit shows up as a kind of error after the fault has been converted with its format and
  // stage.
  auto error = CodecFault(std::move(stopped).error()).into_codec_error(ImageFormat::Tiff, CodecStage::StillDecode);
  EXPECT_EQ(error.kind(), CodecError::Kind::LimitExceeded);
}

}  // namespace

namespace {

// Large enough for the pool: 600 x 500 grey in strips of one row or in
// 64 x 64 tiles, LZW coded.
Bytes large_grey(bool tiled, Bytes* image, std::vector<std::uint64_t>* segment_offsets) {
  const std::uint32_t w = 600, h = 500, t = 64;
  image->resize(w * h);
  // Each pixel is three times its column plus its row, modulo 256, so a tile or strip copied to
  // the wrong place changes the image.
  for (std::size_t i = 0; i < image->size(); ++i) (*image)[i] = static_cast<std::uint8_t>((i % w) * 3 + (i / w));
  Bytes payload;
  std::vector<std::uint64_t> counts;
  // The caller passes in its own vector, and offsets left from earlier use would shift the indices
  // it later picks from.
  segment_offsets->clear();
  const auto add = [&](const Bytes& raw) {
    const Bytes coded = lzw_of(raw);
    segment_offsets->push_back(8 + payload.size());
    counts.push_back(coded.size());
    payload.insert(payload.end(), coded.begin(), coded.end());
  };
  if (tiled) {
    // Rounding up gives 8 rows of 10 tiles, 80 in all.
    for (std::uint32_t ty = 0; ty < (h + t - 1) / t; ++ty)
      for (std::uint32_t tx = 0; tx < (w + t - 1) / t; ++tx) {
        Bytes raw(t * t, 0);
        // The bounds stop at the image edge: the bottom tiles hold 52 rows and the right ones 24
        // columns, and the rest stays zero.
        for (std::uint32_t y = 0; y < t && ty * t + y < h; ++y)
          for (std::uint32_t x = 0; x < t && tx * t + x < w; ++x) raw[y * t + x] = (*image)[(ty * t + y) * w + tx * t + x];
        add(raw);
      }
  } else {
    // One strip per row makes 500 strips, many small pieces of work against the 80 tiles.
    for (std::uint32_t y = 0; y < h; ++y) add(Bytes(image->begin() + y * w, image->begin() + (y + 1) * w));
  }
  TiffBuilder b;
  b.payload(payload);
  b.add(shorts(256, {w})).add(shorts(257, {h})).add(shorts(258, {8})).add(shorts(259, {5}));
  if (tiled) {
    b.add(shorts(322, {t})).add(shorts(323, {t})).add(longs(324, *segment_offsets)).add(longs(325, counts));
  } else {
    b.add(longs(273, *segment_offsets)).add(shorts(278, {1})).add(longs(279, counts));
  }
  return b.build();
}

// The raster of unmetered strips is allocated without a fill: the rows below
// the last strip are zeroed all the same, also when the buffer is a reused
// block that held other bytes (a released block of the same size is handed
// out again by the large-buffer allocator).
TEST(TiffDecode, RowsBelowTheLastStripAreZeroInAReusedBuffer) {
  constexpr std::uint32_t W = 1024, H = 1200;
  { mavrel::codecs::PixelBytes dirty(std::size_t{W} * H, 0xEE); }
  // The data covers 500 of the 1200 rows.
  const Bytes top = ramp(std::size_t{W} * 500, 3);
  TiffBuilder b;
  b.payload(top);
  // At 500 rows per strip the height calls for three strips. One offset is given, so the last 700
  // rows have no source.
  b.add(longs(256, {W})).add(longs(257, {H})).add(shorts(258, {8})).add(longs(273, {8})).add(longs(278, {500}));
  auto got = decode(b.build());
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  Bytes expected = top;
  // Growing the vector appends zeros for these rows. Any 0xEE left from the released block would
  // break the comparison.
  expected.resize(std::size_t{W} * H, 0);
  EXPECT_TRUE(got->pixels == expected);
}

TEST(TiffDecode, LargeImagesGiveTheSameBytesAndTheFirstFault) {
  for (bool tiled : {false, true}) {
    SCOPED_TRACE(tiled ? "tiles" : "strips");
    Bytes image;
    std::vector<std::uint64_t> offsets;
    Bytes file = large_grey(tiled, &image, &offsets);
    auto got = decode(file);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_TRUE(got->pixels == image);
    auto budget = LimitsController::create(UINT64_MAX, LimitResource::DecodeWorkUnits);
    // Metered and unmetered decoding are both compared with the source image, because the
    // controller may change how the work is run.
    auto metered = decode_tiff(file, &*budget);
    ASSERT_TRUE(metered.has_value());
    EXPECT_TRUE(metered->image.pixels == image);

    // Two damaged segments: the earlier one is reported, as in order.
    const std::size_t first = offsets.size() / 2, second = offsets.size() - 3;
    // A coded segment starts with Clear, 256 in 9 bits, so its first byte is 0x80. Changing that
    // to 0xFF turns the first code into 510.
    file[offsets[second]] = 0xFF;  // a code beyond the dictionary
    file[offsets[first]] = 0xFF;
    auto damaged = decode_tiff(file, nullptr);
    ASSERT_FALSE(damaged.has_value());
    // The offset identifies the segment, so this fails if the later fault is reported just because
    // it was found sooner.
    EXPECT_EQ(view(damaged.error()).offset, offsets[first]);
  }
}

}  // namespace
