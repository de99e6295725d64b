// The classic TIFF header, directory and tag readers.
#include <gtest/gtest.h>

#include "codecs/tiff/directory.hpp"
#include "tiff/tiff_test_support.hpp"

namespace {

using namespace mavrel::codecs;
using namespace mavrel::codecs::tiff;
using tifftest::Bytes;
using tifftest::Entry;
using tifftest::longs;
using tifftest::shorts;
using tifftest::TiffBuilder;
using tifftest::view;

// Takes ints so that character marks such as 'I' and numbers such as 0x2A can share one braced
// list; the cast then keeps the low eight bits.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The magic 42 is accepted in either byte order after either mark, but 43 counts as BigTIFF just
// in the order its mark announces: II 2B 00 is reported as unsupported, II 00 2B as an invalid
// magic.
TEST(TiffHeader, MarksMagicsAndTruncation) {
  struct Case {
    const char* name;
    Bytes data;
    const char* error;  // null: accepted
    CodecFault::Kind kind = CodecFault::Kind::Malformed;
    // Total input length that gets the reader past the failed step, not the number of bytes still
    // lacking: 2 for the mark, 4 with the magic, 8 with the directory offset. Compared for
    // NeedMore rows alone.
    std::uint64_t minimum = 0;
    ByteOrder order = ByteOrder::LittleEndian;
  };
  const Case cases[] = {
      {"empty", {}, "TIFF byte-order marker is truncated", CodecFault::Kind::NeedMore, 2},
      {"mark only", bytes({'I', 'I'}), "TIFF magic is truncated", CodecFault::Kind::NeedMore, 4},
      {"mixed mark", bytes({'I', 'M', 42, 0}), "TIFF byte-order marker is invalid"},
      {"mark and magic only", bytes({'I', 'I', 42, 0}), "TIFF directory offset is truncated",
       CodecFault::Kind::NeedMore, 8},
      {"II 2A 00", bytes({'I', 'I', 0x2A, 0, 8, 0, 0, 0}), nullptr},
      {"II 00 2A", bytes({'I', 'I', 0, 0x2A, 8, 0, 0, 0}), nullptr},
      {"MM 00 2A", bytes({'M', 'M', 0, 0x2A, 0, 0, 0, 8}), nullptr, CodecFault::Kind::Malformed, 0,
       ByteOrder::BigEndian},
      {"MM 2A 00", bytes({'M', 'M', 0x2A, 0, 0, 0, 0, 8}), nullptr, CodecFault::Kind::Malformed, 0,
       ByteOrder::BigEndian},
      {"II BigTIFF", bytes({'I', 'I', 0x2B, 0, 8, 0, 0, 0}), "TIFF BigTIFF directory layout is unsupported"},
      {"MM BigTIFF", bytes({'M', 'M', 0, 0x2B, 0, 0, 0, 8}), "TIFF BigTIFF directory layout is unsupported"},
      {"II 00 2B", bytes({'I', 'I', 0, 0x2B, 8, 0, 0, 0}), "TIFF magic is invalid"},
      {"MM 2B 00", bytes({'M', 'M', 0x2B, 0, 0, 0, 0, 8}), "TIFF magic is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_tiff_header(c.data);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(got->byte_order, c.order);
      // The offset is read in the mark's order even where the magic is swapped: 8, 0, 0, 0 after
      // II gives 8, while the opposite order would give 0x08000000.
      EXPECT_EQ(got->first_ifd_offset, 8u);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().kind(), c.kind);
    if (c.kind == CodecFault::Kind::NeedMore) {
      EXPECT_EQ(got.error().minimum(), c.minimum);
    }
  }
}

// A directory of `n` entries of an ignored tag at offset 8.
Bytes directory_of(std::uint32_t n) {
  TiffBuilder b;
  // The entries share one tag and differ in their value alone, so the result is also a directory
  // full of duplicate tags.
  for (std::uint32_t i = 0; i < n; ++i) b.add(shorts(40000, {i}));
  return b.build();
}

TEST(TiffDirectory, EntryCountLimit) {
  const Bytes ok = directory_of(4096);
  auto dir = read_tiff_ifd(ok, 8, ByteOrder::LittleEndian);
  ASSERT_TRUE(dir.has_value()) << dir.error().debug();
  // One element per entry, not per distinct tag: the 4096 entries here have the same tag.
  EXPECT_EQ(dir->field_types.size(), 4096u);

  // 4097 entries fail before any entry is read: the count alone is enough.
  Bytes over = {'I', 'I', 42, 0, 8, 0, 0, 0, 0x01, 0x10};
  // The last two bytes are the count, 0x1001 = 4097 in little-endian. The input ends right after
  // them, so a reader that looked for the entries before checking the count would report
  // truncation instead.
  auto refused = read_tiff_ifd(over, 8, ByteOrder::LittleEndian);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "TIFF directory contains too many entries");
}

// A bad type on width, height or a tile size is a Dimensions fault that names the field; the other
// two tags tested give a Malformed fault with the tag and type numbers. The types used are 1 BYTE,
// 2 ASCII, 5 RATIONAL and 8 SSHORT.
TEST(TiffDirectory, FieldTypeChecks) {
  struct Case {
    const char* name;
    Entry entry;
    const char* error;
    CodecFault::Kind kind;
  };
  const Case cases[] = {
      {"BYTE width", {256, 1, {5}}, "TIFF width has an invalid field type", CodecFault::Kind::Dimensions},
      {"ASCII height", {257, 2, {5}}, "TIFF height has an invalid field type", CodecFault::Kind::Dimensions},
      {"RATIONAL tile width", {322, 5, {5}}, "TIFF tile width has an invalid field type",
       CodecFault::Kind::Dimensions},
      {"BYTE tile height", {323, 1, {5}}, "TIFF tile height has an invalid field type", CodecFault::Kind::Dimensions},
      {"ASCII compression", {259, 2, {5}}, "TIFF tag 259 has unsupported field type 2", CodecFault::Kind::Malformed},
      {"SSHORT sample format", {339, 8, {1}}, "TIFF tag 339 has unsupported field type 8",
       CodecFault::Kind::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One entry is enough, because read_tiff_ifd checks types while it walks and leaves missing
    // dimensions to check_tiff_dimensions. A lone height entry therefore fails for its type and
    // not for the absent width.
    const Bytes file = TiffBuilder().add(c.entry).build();
    auto got = read_tiff_ifd(file, 8, ByteOrder::LittleEndian);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().kind(), c.kind);
  }
  // An ASCII StripOffsets entry is no error here: it is simply not an integer entry.
  const Bytes ascii_offsets = TiffBuilder().add({273, 2, {}, bytes({'a', 'b', 'c', 0})}).build();
  auto dir = read_tiff_ifd(ascii_offsets, 8, ByteOrder::LittleEndian);
  ASSERT_TRUE(dir.has_value());
  // No list comes back, yet the type stays on record, so a caller that gets nothing here can still
  // find out what the entry held.
  EXPECT_FALSE(read_tiff_tag_values(*dir, 273).has_value());
  EXPECT_EQ(tiff_field_type(*dir, 273), 2);
}

TEST(TiffDirectory, ValuesInlineAndAtOffsets) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const Bytes file = TiffBuilder(big)
                           .add(shorts(258, {8, 16}))
                           .add(shorts(320, {1, 2, 65535}))
                           .add(longs(273, {70000}))
                           .add({277, 1, {3}})
                           .build();
    const ByteOrder order = big ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
    auto dir = read_tiff_ifd(file, 8, order);
    ASSERT_TRUE(dir.has_value()) << dir.error().debug();
    // Count 2 lies inline, count 3 at an offset.
    EXPECT_EQ(dir->entries[0].value_offset, dir->entries[0].field_offset);
    // The value field of an entry has four bytes: two SHORTs fill it exactly, three need six and
    // have to be stored elsewhere.
    EXPECT_NE(dir->entries[1].value_offset, dir->entries[1].field_offset);
    // Inline values must be read element by element in the file's order. The pair is 08 00 10 00
    // in little-endian and 00 08 00 10 in big-endian, so taking the field as one 32-bit number
    // would not give 8 and 16.
    EXPECT_EQ(read_tiff_tag_values(*dir, 258), (std::vector<std::uint64_t>{8, 16}));
    EXPECT_EQ(read_tiff_tag_values(*dir, 320), (std::vector<std::uint64_t>{1, 2, 65535}));
    // 70000 needs more than 16 bits, so a LONG read as a SHORT would come out as 4464.
    EXPECT_EQ(read_tiff_tag_scalar(*dir, 273), 70000u);
    EXPECT_EQ(read_tiff_tag_or(*dir, 277, 1), 3u);
    EXPECT_EQ(read_tiff_tag_or(*dir, 278, 99), 99u);
    EXPECT_FALSE(read_tiff_tag_scalar(*dir, 279).has_value());
  }
  // An empty value list: the scalar readers fall back.
  const Bytes empty = TiffBuilder().add({277, 3, {}}).build();
  auto dir = read_tiff_ifd(empty, 8, ByteOrder::LittleEndian);
  ASSERT_TRUE(dir.has_value());
  // A count of zero gives a list that is present but empty, whereas an absent tag gives no list.
  // read_tiff_tag_or treats both alike and returns its default, 7 here and 99 for the absent tag
  // 278 above.
  EXPECT_EQ(read_tiff_tag_values(*dir, 277), std::vector<std::uint64_t>{});
  EXPECT_EQ(read_tiff_tag_or(*dir, 277, 7), 7u);
}

TEST(TiffDirectory, RecordsAndOutOfBoundsValues) {
  const Bytes file = TiffBuilder(true)
                         .add({305, 2, {}, bytes({'m', 'a', 'v', 0})})
                         .add({40001, 7, {}, bytes({1, 2, 3, 4, 5})})
                         .add(shorts(40002, {9}))
                         .add({5, 0, {}, Bytes{}, 1u, 0xFFFFFFFFu})  // unknown type: listed, never located
                         .build();
  auto dir = read_tiff_ifd(file, 8, ByteOrder::BigEndian);
  ASSERT_TRUE(dir.has_value()) << dir.error().debug();
  ASSERT_EQ(dir->metadata_records.size(), 1u);
  // Record tags are kept as two bytes, high byte first: 305 is 0x0131, and 40001 below is 0x9C41.
  EXPECT_EQ(dir->metadata_records[0].tag, bytes({0x01, 0x31}));
  EXPECT_EQ(dir->metadata_records[0].payload, bytes({'m', 'a', 'v', 0}));
  ASSERT_EQ(dir->extra_records.size(), 2u);
  EXPECT_EQ(dir->extra_records[0].tag, bytes({0x9C, 0x41}));
  EXPECT_EQ(dir->extra_records[0].payload, bytes({1, 2, 3, 4, 5}));
  EXPECT_EQ(dir->extra_records[0].safe_to_copy, 1);
  // A SHORT record is also an integer entry.
  EXPECT_EQ(read_tiff_tag_scalar(*dir, 40002), 9u);
  // Tag 5 has type 0, whose element size is unknown, so its offset 0xFFFFFFFF must not be
  // bounds-checked. It is counted here but is in neither record list, which together hold three of
  // the four entries.
  EXPECT_EQ(dir->field_types.size(), 4u);

  // A RATIONAL whose value starts 4 bytes before the end of the input.
  Bytes cut = TiffBuilder().add({41000, 5, {}, Bytes{}, 1u, 0u}).build();
  const auto end = static_cast<std::uint32_t>(cut.size());
  cut = TiffBuilder().add({41000, 5, {}, Bytes{}, 1u, end - 4}).build();
  auto got = read_tiff_ifd(cut, 8, ByteOrder::LittleEndian);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "TIFF directory value is out of bounds");
  // A RATIONAL takes 8 bytes, so a value at end - 4 reaches end + 4. The fault reports that as the
  // input length needed.
  EXPECT_EQ(got.error().minimum(), end + 4u);
}

TEST(TiffDirectory, TruncatedDirectories) {
  const Bytes whole = TiffBuilder().add(shorts(277, {1})).add(shorts(278, {1})).build();
  struct Case {
    std::size_t keep;
    const char* error;
  };
  // The directory starts at 8 with a two-byte count, then entries at 10 and 22 and the next offset
  // at 34 to 37. Keeping 9 bytes splits the count, 20 splits the first entry, and 36 leaves two of
  // the next offset's four bytes.
  const Case cases[] = {
      {9, "TIFF directory entry count is truncated"},
      {20, "TIFF directory entry is truncated"},
      {36, "TIFF next-directory offset is truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.keep));
    auto got = read_tiff_ifd(cut, 8, ByteOrder::LittleEndian);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().kind(), CodecFault::Kind::NeedMore);
  }
  // Adding the two count bytes to 2^64 - 2 wraps to 0, so the sum has to be checked for overflow
  // before it is compared with the input length.
  auto huge = read_tiff_ifd(whole, UINT64_MAX - 1, ByteOrder::LittleEndian);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "TIFF directory entry-count range overflows");
}

TEST(TiffDirectory, OverlappingValuesCannotMultiplyTheInput) {
  // 200 entries that all point at the same 400-byte value: copying them would
  // need 80,000 bytes from a file of under 3,000.
  Bytes value(400, 7);
  TiffBuilder b;
  // The payload goes in ahead of the directory, which puts the value at offset 8, the offset that
  // the entries below name. The directory is then no longer at 8, hence ifd_offset() in the reads.
  b.payload(value);
  for (int i = 0; i < 200; ++i) b.add({static_cast<std::uint16_t>(40000 + i), 7, {}, Bytes{}, 400u, 8u});
  const Bytes file = b.build();
  // Taken singly, each value lies within the input; the refusal comes from their sum, 200 * 400
  // bytes.
  auto got = read_tiff_ifd(file, b.ifd_offset(), ByteOrder::LittleEndian);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "TIFF directory values overlap beyond the input length");
  // Walks that copy nothing read it, and count what a copy would take.
  auto skipped = read_tiff_ifd(file, b.ifd_offset(), ByteOrder::LittleEndian, TiffRecords::Skip);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->record_bytes, 80'000u);
  auto fits = tiff_records_fit_input(*skipped);
  ASSERT_FALSE(fits.has_value());
  EXPECT_EQ(fits.error().message(), "TIFF directory values overlap beyond the input length");
}

TEST(TiffDirectory, Dimensions) {
  struct Case {
    std::vector<Entry> entries;
    const char* error;
  };
  // 13000 * 13766 is 178,958,000 pixels and is refused, while 178,956,970 * 1 is accepted, so the
  // limit applies to the product and not to one side. The accepted row also mixes a LONG width
  // with a SHORT height.
  const Case cases[] = {
      {{longs(257, {5})}, "TIFF width is missing"},
      {{longs(256, {5})}, "TIFF height is missing"},
      {{longs(256, {0}), longs(257, {5})}, "TIFF dimensions must be nonzero"},
      {{longs(256, {13000}), longs(257, {13766})}, "TIFF dimensions exceed Mavrel's decompression-bomb limit"},
      {{longs(256, {178956970}), shorts(257, {1})}, nullptr},
  };
  for (const Case& c : cases) {
    TiffBuilder b;
    for (const Entry& e : c.entries) b.add(e);
    const Bytes file = b.build();
    auto dir = read_tiff_ifd(file, 8, ByteOrder::LittleEndian);
    // Reading succeeds for every row, even with a missing or zero size. Code that needs usable
    // dimensions must call check_tiff_dimensions itself.
    ASSERT_TRUE(dir.has_value());
    auto got = check_tiff_dimensions(*dir);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->width, 178956970u);
      EXPECT_EQ(got->height, 1u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(TiffDirectory, PixelLayouts) {
  struct Case {
    std::uint64_t photometric, samples, bits, format;
    std::optional<TiffLayoutKind> kind;  // none: refused
    // Its meaning depends on the kind. For Gray1 to Gray8 it is 1 when photometric is 0 and 0 when
    // photometric is 1; for the other kinds listed it is the bits per sample, so Gray32Int gives
    // 32 for both photometrics.
    std::uint8_t parameter = 0;
    const char* error = "unsupported TIFF photometric/sample layout";
  };
  // The sample format matters at 32 bits, where 1 and 2 give integers, 3 gives floats and 4 is
  // refused; at 8 bits even 9 passes.
  const Case cases[] = {
      {0, 1, 1, 1, TiffLayoutKind::Gray1, 1},
      {1, 1, 2, 1, TiffLayoutKind::Gray2, 0},
      {0, 1, 4, 1, TiffLayoutKind::Gray4, 1},
      {1, 1, 8, 9, TiffLayoutKind::Gray8, 0},
      {1, 1, 16, 1, TiffLayoutKind::Gray16, 16},
      {1, 1, 32, 1, TiffLayoutKind::Gray32Int, 32},
      {0, 1, 32, 2, TiffLayoutKind::Gray32Int, 32},
      {1, 1, 32, 3, TiffLayoutKind::Gray32Float, 32},
      {1, 1, 32, 4, std::nullopt, 0, "unsupported TIFF sample format"},
      {1, 2, 8, 1, TiffLayoutKind::GrayAlpha, 8},
      {0, 2, 8, 1, std::nullopt},
      {2, 3, 8, 1, TiffLayoutKind::Rgb, 8},
      {6, 3, 8, 1, TiffLayoutKind::YCbCr, 8},
      {2, 4, 8, 1, TiffLayoutKind::Rgba, 8},
      {5, 4, 8, 1, TiffLayoutKind::Cmyk, 8},
      {2, 3, 16, 1, std::nullopt},
      {1, 1, 3, 1, std::nullopt},
      {2, 5, 8, 1, std::nullopt},
      {3, 1, 16, 1, std::nullopt},
      {3, 1, 8, 1, std::nullopt, 0, "indexed TIFF contains no color map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.photometric << "/" << c.samples << "/" << c.bits << "/" << c.format);
    // No color map is passed. The 8-bit indexed row therefore fails for the missing map, while the
    // 16-bit one is refused as a layout, whose check comes first.
    auto got = tiff_pixel_layout(c.photometric, c.samples, c.bits, c.format, std::nullopt);
    if (!c.kind) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->parameter, c.parameter);
  }
}

TEST(TiffDirectory, ColorMapPalettes) {
  std::vector<std::uint64_t> map(768);
  // Three planes of 256 values. Multiplying by 257 puts the same number in both bytes, so entry
  // 200 is 0xC8C8 and its high byte is 200 again.
  for (std::size_t i = 0; i < 768; ++i) map[i] = (i % 256) * 257;
  auto full = tiff_pixel_layout(3, 1, 8, 1, std::span<const std::uint64_t>(map));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->kind, TiffLayoutKind::Palette);
  EXPECT_EQ(full->parameter, 8);
  ASSERT_TRUE(full->palette.has_value());
  EXPECT_EQ(full->palette->entry_count(), 256u);
  EXPECT_TRUE(full->palette->alpha.empty());
  EXPECT_EQ(full->palette->rgb[3 * 200], 200);

  const std::span<const std::uint64_t> short_map(map.data(), 767);
  auto cut = tiff_pixel_layout(3, 1, 8, 1, short_map);
  // A map one value short is not an error: the layout is still Palette, but it has no palette.
  // Callers must test for the palette separately from the kind.
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->kind, TiffLayoutKind::Palette);
  EXPECT_FALSE(cut->palette.has_value());

  // Two-bit indices: four entries from the high bytes of each plane.
  const std::vector<std::uint64_t> small = {0x1100, 0x2200, 0x3300, 0x4400, 0x5500, 0x6600,
                                            0x7700, 0x8800, 0x9900, 0xAA00, 0xBB00, 0xCC00, 0xFFFF};
  auto two = tiff_pixel_layout(3, 1, 2, 1, std::span<const std::uint64_t>(small));
  ASSERT_TRUE(two.has_value());
  ASSERT_TRUE(two->palette.has_value());
  // The planes are turned into RGB triples: entry 0 takes values 0, 4 and 8, giving 11 55 99. The
  // thirteenth value, 0xFFFF, lies past the 3 * 4 needed and is ignored.
  EXPECT_EQ(two->palette->rgb, (Bytes{0x11, 0x55, 0x99, 0x22, 0x66, 0xAA, 0x33, 0x77, 0xBB, 0x44, 0x88, 0xCC}));
}

TEST(TiffDirectory, ChainCounting) {
  // Three directories one after the other; the test rewrites the next offsets.
  TiffBuilder first;
  first.add(shorts(40000, {1}));
  Bytes file = first.build();  // one entry: directory of 18 bytes at 8
  const std::uint32_t second = static_cast<std::uint32_t>(file.size());
  // Count 1, tag 0x9C40 = 40000, type 3, one value of 1, then a next offset of 0 that ends the
  // chain.
  Bytes dir2 = {1, 0, 0x40, 0x9C, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  file.insert(file.end(), dir2.begin(), dir2.end());
  const auto set_next = [](Bytes& f, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) f[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  // The next offset follows the two-byte count and one 12-byte entry, so it is at 22 in the first
  // directory and at 40 in the second.
  set_next(file, 8 + 2 + 12, second);

  auto count = count_tiff_directories(file, 8, ByteOrder::LittleEndian);
  EXPECT_EQ(count.count, 2u);
  EXPECT_TRUE(count.complete);

  set_next(file, second + 2 + 12, 8);  // back to the first
  count = count_tiff_directories(file, 8, ByteOrder::LittleEndian);
  // A link to a directory already visited ends the walk as a complete chain, so a loop neither
  // hangs nor counts a directory twice.
  EXPECT_EQ(count.count, 2u);
  EXPECT_TRUE(count.complete);

  set_next(file, second + 2 + 12, 100000);  // beyond the input
  count = count_tiff_directories(file, 8, ByteOrder::LittleEndian);
  // The unreachable directory is still counted, since a link to it exists; complete being false
  // tells that the walk broke off there.
  EXPECT_EQ(count.count, 3u);
  EXPECT_FALSE(count.complete);

  // Offset 0 means no directory, so a chain that starts with it is empty yet complete.
  count = count_tiff_directories(file, 0, ByteOrder::LittleEndian);
  EXPECT_EQ(count.count, 0u);
  EXPECT_TRUE(count.complete);
}

}  // namespace
