// The TIFF probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/tiff/inspect.hpp"
#include "tiff/tiff_test_support.hpp"

namespace {

using namespace mavrel::codecs;
using namespace mavrel::codecs::tiff;
using tifftest::Bytes;
using tifftest::Entry;
using tifftest::longs;
using tifftest::shorts;
using tifftest::strip_image;
using tifftest::TiffBuilder;

// Builds small TIFF files in memory and checks what inspect_tiff reads from their directories,
// without decoding pixels. The first two tests pin the reported record and the probe's own
// refusals, with both message and kind. The third passes the same bytes to the decoder and the
// probe, so the two must agree on what is refused and on what opens. The last test chains copies
// of a directory through their next offsets to pin how pages are counted when the chain ends,
// breaks or loops. Each test builds its own files, so no state passes between them.
TEST(TiffInspect, Records) {
  // The payload is 3 * 2 * 4 = 24 bytes. Tag 338 (ExtraSamples) tells what the fourth sample is: 2
  // is unassociated alpha, and 1, used further down, is associated alpha.
  auto rgba = inspect_tiff(strip_image(3, 2, Bytes(24), {8, 8, 8, 8}, 2, 5, true).add(shorts(338, {2})).build());
  ASSERT_TRUE(rgba.has_value()) << rgba.error().debug();
  EXPECT_EQ(rgba->format, ImageFormat::Tiff);
  EXPECT_EQ(rgba->width, 3u);
  EXPECT_EQ(rgba->height, 2u);
  EXPECT_EQ(rgba->layout, PixelLayout::Rgba8);
  EXPECT_EQ(rgba->bit_depth, 8);
  EXPECT_EQ(rgba->byte_order, ByteOrder::BigEndian);
  EXPECT_EQ(rgba->transparency, AlphaKind::Unassociated);
  EXPECT_EQ(rgba->frame_count, 1u);
  EXPECT_TRUE(rgba->complete);
  EXPECT_FALSE(rgba->animated);

  auto associated = inspect_tiff(strip_image(1, 1, Bytes(4), {8, 8, 8, 8}, 2).add(shorts(338, {1})).build());
  ASSERT_TRUE(associated.has_value());
  EXPECT_EQ(associated->transparency, AlphaKind::Associated);
  EXPECT_EQ(associated->byte_order, ByteOrder::LittleEndian);

  // `format` is the value of tag 339 (SampleFormat), and empty leaves the tag out of the file.
  struct Layout {
    std::vector<std::uint64_t> bits;
    std::uint64_t photometric;
    std::optional<std::uint64_t> format;
    PixelLayout layout;
  };
  // The two 32-bit rows differ only in tag 339: with 3 (IEEE float) the layout is F32, and without
  // the tag it is I32. The row with photometric 6 (YCbCr) expects Rgb8, the layout its pixels are
  // delivered in.
  const Layout layouts[] = {{{1}, 0, {}, PixelLayout::L1},       {{4}, 1, {}, PixelLayout::L8},
                            {{16}, 1, {}, PixelLayout::L16},     {{32}, 1, 3, PixelLayout::F32},
                            {{32}, 1, {}, PixelLayout::I32},     {{8, 8}, 1, {}, PixelLayout::La8},
                            {{8, 8, 8}, 6, {}, PixelLayout::Rgb8}, {{8, 8, 8, 8}, 5, {}, PixelLayout::Cmyk8}};
  for (const Layout& l : layouts) {
    auto b = strip_image(1, 1, Bytes(8), l.bits, l.photometric);
    if (l.format) b.add(shorts(339, {*l.format}));
    auto got = inspect_tiff(b.build());
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->layout, l.layout);
    // The depth is the one the file declares, not that of the layout: the 4-bit grey row expects
    // L8 together with a bit depth of 4.
    EXPECT_EQ(got->bit_depth, l.bits[0]);
  }

  // A colour map holds 2^4 entries for each of red, green and blue, so 4-bit indices need 3 * 16 =
  // 48 values. Each 16-bit value is reduced to its high byte: 0x4000 becomes 0x40.
  std::vector<std::uint64_t> map(48, 0x4000);
  // Two 4-bit indices fill one byte, so the 2 by 2 image takes 2 bytes.
  auto palette = inspect_tiff(strip_image(2, 2, Bytes(2), {4}, 3).add(shorts(320, map)).build());
  ASSERT_TRUE(palette.has_value());
  EXPECT_EQ(palette->layout, PixelLayout::P8);
  ASSERT_TRUE(palette->palette.has_value());
  EXPECT_EQ(palette->palette->rgb, Bytes(48, 0x40));
  EXPECT_EQ(palette->bit_depth, 4);
}

TEST(TiffInspect, Refusals) {
  struct Case {
    const char* name;
    Bytes file;
    const char* error;
    CodecFault::Kind kind = CodecFault::Kind::Malformed;
  };
  // Each call makes a new 4 by 4, 8-bit builder, so tags added for one case do not reach the next.
  // It leaves out the strip and tile offsets, which a case must add to get past the checks on
  // them.
  const auto base = [] {
    TiffBuilder b;
    b.add(longs(256, {4})).add(longs(257, {4})).add(shorts(258, {8}));
    return b;
  };
  // A missing offsets tag and one with no values give different messages. The tile case has a
  // width (322) but no length (323), and it is the one row whose kind is Dimensions. The layout
  // row declares RGB (photometric 2) with a single 8-bit sample.
  const Case cases[] = {
      {"JPEG in TIFF", base().add(shorts(259, {7})).add(longs(273, {8})).build(), "unsupported TIFF compression tag"},
      {"no offsets", base().build(), "TIFF strip offsets are missing"},
      {"empty offsets", base().add({273, 4, {}}).build(), "TIFF strip or tile offsets are empty"},
      {"empty tile offsets", base().add({324, 3, {}}).build(), "TIFF strip or tile offsets are empty"},
      {"tile without length", base().add(shorts(322, {16})).add(longs(324, {8})).build(),
       "TIFF tile dimensions are missing", CodecFault::Kind::Dimensions},
      {"layout", base().add(longs(273, {8})).add(shorts(262, {2})).build(),
       "unsupported TIFF photometric/sample layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = inspect_tiff(c.file);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().kind(), c.kind);
  }
  // Bits per sample that disagree are refused before the layout is derived.
  TiffBuilder mixed;
  mixed.add(longs(256, {4})).add(longs(257, {4})).add(shorts(258, {8, 8, 16})).add(longs(273, {8}));
  auto got = inspect_tiff(mixed.build());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid TIFF bits-per-sample values");
  // No compression tag is compression 1.
  TiffBuilder plain;
  // Tag 258 is left out too, and its default of one bit per sample is what makes the layout L1.
  plain.add(longs(256, {4})).add(longs(257, {4})).add(longs(273, {8}));
  auto one_bit = inspect_tiff(plain.build());
  ASSERT_TRUE(one_bit.has_value());
  EXPECT_EQ(one_bit->layout, PixelLayout::L1);
}

// A file opens only when its first directory passes the decoder's checks:
// what the decoder refuses from the directory alone is refused when the
// file is opened, with the decoder's fault, and a file that opens loads.
TEST(TiffInspect, FilesTheDecoderRefusesByTheirDirectoryDoNotOpen) {
  const Bytes data(64, 9);
  // An image of 4 by 10 bytes needs 40 bytes, so a strip at offset 8 fits in the 64-byte payload.
  // A refusal below thus comes from the tag its case adds.
  const auto strips = [&](std::uint64_t compression) {
    TiffBuilder b;
    b.payload(data);
    b.add(longs(256, {4})).add(longs(257, {10})).add(shorts(258, {8})).add(shorts(259, {compression}));
    return b;
  };
  // One 16 by 16 tile covers the whole 8 by 4 image, so a valid file here has exactly one tile
  // offset.
  const auto tiles = [&](std::uint64_t compression, std::vector<std::uint64_t> bits) {
    TiffBuilder b;
    b.payload(data);
    b.add(longs(256, {8})).add(longs(257, {4})).add(shorts(258, std::move(bits))).add(shorts(259, {compression}));
    return b;
  };
  struct Case {
    const char* name;
    TiffBuilder file;
    const char* error;  // the decoder's
  };
  std::vector<Case> refused;
  refused.push_back({"planar configuration 2", strips(1).add(longs(273, {8})).add(shorts(284, {2})),
                     "TIFF sample, strip, planar, or predictor fields are invalid"});
  refused.push_back({"rows per strip 0", strips(1).add(longs(273, {8})).add(longs(278, {0})),
                     "TIFF rows per strip must be nonzero"});
  refused.push_back({"predictor 3", strips(5).add(longs(273, {8})).add(shorts(317, {3})),
                     "TIFF sample, strip, planar, or predictor fields are invalid"});
  refused.push_back({"ASCII strip offsets", strips(1).add({273, 2, {}, Bytes{'8', 0}}),
                     "TIFF tag 273 has an unsupported field type"});
  refused.push_back({"rational rows per strip", strips(1).add(longs(273, {8})).add({278, 5, {}, Bytes(8, 1)}),
                     "TIFF tag 278 has an unsupported field type"});
  refused.push_back({"ASCII tile byte counts", tiles(1, {8}).add(shorts(322, {16})).add(shorts(323, {16}))
                                                  .add(longs(324, {8})).add({325, 2, {}, Bytes{'1', 0}}),
                     "TIFF tag 325 has an unsupported field type"});
  // Ten rows at 5 per strip make 2 strips, and three offsets are given.
  refused.push_back({"more strips than rows", strips(1).add(longs(273, {8, 20, 30})).add(longs(278, {5})),
                     "TIFF contains more strips than its geometry permits"});
  // The strips are compressed here, so the length of the byte-count list matters. The same kind of
  // mismatch is accepted for uncompressed strips in the `taken` list below.
  refused.push_back({"byte counts of another length",
                     strips(5).add(longs(273, {8, 28})).add(longs(278, {5})).add(longs(279, {20})),
                     "TIFF strip offset and byte-count lengths differ"});
  refused.push_back({"offsets out of order", strips(5).add(longs(273, {40, 8})).add(longs(278, {5})),
                     "TIFF strip offsets are not monotonic"});
  refused.push_back({"tile side 0", tiles(1, {8}).add(shorts(322, {0})).add(shorts(323, {16})).add(longs(324, {8}))
                                        .add(longs(325, {256})),
                     "TIFF tile dimensions must be nonzero"});
  // A 16 by 16 tile of 4-bit samples is 128 bytes, so the byte count is right and the sample width
  // is the only ground for refusal.
  refused.push_back({"tiles of 4 bits", tiles(1, {4}).add(shorts(322, {16})).add(shorts(323, {16}))
                                            .add(longs(324, {8})).add(longs(325, {128})),
                     "TIFF tile sample width is invalid"});
  refused.push_back({"tile offsets against the geometry", tiles(1, {8}).add(shorts(322, {16})).add(shorts(323, {16}))
                                                              .add(longs(324, {8, 8})).add(longs(325, {256, 256})),
                     "TIFF tile offset count does not match its geometry"});
  refused.push_back({"tile byte counts of another length",
                     tiles(8, {8}).add(shorts(322, {16})).add(shorts(323, {16})).add(longs(324, {8}))
                         .add(longs(325, {20, 20})),
                     "TIFF tile offset and byte-count lengths differ"});
  // The limit applies to the tile and not just to the image: 20000 * 20000 is 400 million pixels,
  // although the image is 8 by 4.
  refused.push_back({"tiles over the pixel limit", tiles(1, {8}).add(longs(322, {20000})).add(longs(323, {20000}))
                                                       .add(longs(324, {8})).add(longs(325, {1})),
                     "TIFF tile dimensions exceed Mavrel's decompression-bomb limit"});
  // Three records of the whole 64-byte payload: 192 bytes to copy from a
  // file of 174.
  TiffBuilder overlapping = strips(1).add(longs(273, {8}));
  // Each record lies inside the file when taken alone, and only the sum of their sizes is too
  // large. The directory has 5 + 3 = 8 entries, so the file is 8 + 64 + 2 + 8 * 12 + 4 = 174 bytes
  // long.
  for (std::uint16_t tag = 40000; tag < 40003; ++tag) overlapping.add({tag, 7, {}, Bytes{}, 64u, 8u});
  refused.push_back({"records overlapping past the input", overlapping,
                     "TIFF directory values overlap beyond the input length"});
  for (Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Bytes file = c.file.build();
    // The decoder runs first on the same bytes, which proves that the expected text is really its
    // message before the probe is held to it.
    auto decoded = tifftest::decode(file);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(tifftest::view(decoded.error()).message, c.error);
    auto opened = inspect_tiff(file);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.error);
  }
  // What the decoder takes stays open: fewer strips than rows, wrong byte
  // counts of uncompressed strips, a predictor without its compression.
  std::vector<Case> taken;
  taken.push_back({"fewer strips", strips(1).add(longs(273, {8})).add(longs(278, {5})), ""});
  taken.push_back({"uncompressed byte counts", strips(1).add(longs(273, {8})).add(longs(279, {3, 3, 3})), ""});
  taken.push_back({"predictor 2 uncompressed", strips(1).add(longs(273, {8})).add(shorts(317, {2})), ""});
  // The byte count of 1 is wrong for a tile of 256 bytes, and is accepted because the tile is
  // uncompressed.
  taken.push_back({"tiles", tiles(1, {8}).add(shorts(322, {16})).add(shorts(323, {16})).add(longs(324, {8}))
                                .add(longs(325, {1})), ""});
  for (Case& c : taken) {
    SCOPED_TRACE(c.name);
    Bytes file = c.file.build();
    // The tile starts at offset 8 and needs 256 bytes, up to 264, but the built file ends at 174.
    // Without the added bytes the directory would still be valid, but the decoder would run out of
    // tile data.
    if (std::string(c.name) == "tiles") file.resize(file.size() + 256, 0);  // a whole tile after the directory
    auto opened = inspect_tiff(file);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    auto decoded = tifftest::decode(file);
    EXPECT_TRUE(decoded.has_value()) << decoded.error().debug();
  }
}

// `pages` directories in a row; the last one's next offset is `last_next`.
Bytes pages(int count, std::uint32_t last_next) {
  TiffBuilder b;
  b.add(longs(256, {1})).add(longs(257, {1})).add(longs(273, {8}));
  Bytes file = b.build();
  // An entry count of 2 bytes, three entries of 12 bytes and a next offset of 4 bytes make 42. The
  // header takes 8 bytes and there is no payload, so the pages start at 8, 50, 92 and so on.
  const std::size_t ifd_size = 2 + 12 * 3 + 4;
  for (int p = 1; p < count; ++p) {
    const std::size_t previous = file.size() - ifd_size;
    const auto here = static_cast<std::uint32_t>(file.size());
    // The next offset follows the count and the entries, 2 + 36 = 38 bytes into the directory. For
    // the second page, the field at 8 + 38 = 46 receives 50.
    for (int k = 0; k < 4; ++k) file[previous + 2 + 36 + k] = static_cast<std::uint8_t>(here >> (8 * k));
    file.insert(file.end(), file.begin() + 8, file.begin() + 8 + static_cast<std::ptrdiff_t>(ifd_size));
  }
  // The last directory may be a copy that carries the first one's next offset, so the field must
  // be written even when `last_next` is 0.
  const std::size_t last = file.size() - ifd_size;
  for (int k = 0; k < 4; ++k) file[last + 2 + 36 + k] = static_cast<std::uint8_t>(last_next >> (8 * k));
  return file;
}

TEST(TiffInspect, PageCounts) {
  // A next offset of 0 ends the chain normally.
  auto three = inspect_tiff(pages(3, 0));
  ASSERT_TRUE(three.has_value()) << three.error().debug();
  EXPECT_EQ(three->frame_count, 3u);
  EXPECT_TRUE(three->animated);
  EXPECT_TRUE(three->complete);

  // The file is 92 bytes long, so 100000 points outside it. The count is then left empty instead
  // of reporting the 2 pages found, but the file still counts as animated.
  auto broken = inspect_tiff(pages(2, 100000));
  ASSERT_TRUE(broken.has_value());
  EXPECT_FALSE(broken->frame_count.has_value());
  EXPECT_FALSE(broken->complete);
  EXPECT_TRUE(broken->animated);

  // The second page points back to the first, at offset 8. A loop ends the walk as a complete
  // count, and no page is counted twice.
  auto looped = inspect_tiff(pages(2, 8));
  ASSERT_TRUE(looped.has_value());
  EXPECT_EQ(looped->frame_count, 2u);
  EXPECT_TRUE(looped->complete);
}

}  // namespace
