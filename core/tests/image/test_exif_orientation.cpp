#include "image/front/exif_orientation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "support/byte_order.hpp"

namespace mavrel::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;  // the value field as a 32-bit number (a SHORT in its first two bytes)
};

void put16(Bytes& out, std::uint16_t v, bool le) {
  std::uint8_t b[2];
  support::store_u16(b, v, le);
  out.insert(out.end(), b, b + 2);
}
void put32(Bytes& out, std::uint32_t v, bool le) {
  std::uint8_t b[4];
  support::store_u32(b, v, le);
  out.insert(out.end(), b, b + 4);
}

// A TIFF structure with its first directory at offset 8: the entries, the
// next-directory offset, then `after` (value data and further directories).
// A SHORT value is stored in the first two bytes of its field.
Bytes tiff(const std::vector<Entry>& entries, bool le, std::uint32_t next, const Bytes& after) {
  Bytes out = {static_cast<std::uint8_t>(le ? 'I' : 'M'), static_cast<std::uint8_t>(le ? 'I' : 'M')};
  put16(out, 42, le);
  put32(out, 8, le);
  put16(out, static_cast<std::uint16_t>(entries.size()), le);
  for (const Entry& e : entries) {
    put16(out, e.tag, le);
    put16(out, e.type, le);
    put32(out, e.count, le);
    if (e.type == 3 && e.count == 1) {
      put16(out, static_cast<std::uint16_t>(e.value), le);
      put16(out, 0, le);
    } else {
      put32(out, e.value, le);
    }
  }
  put32(out, next, le);
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

Bytes with_marker(Bytes t) {
  Bytes out = {'E', 'x', 'i', 'f', 0, 0};
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

// The 32-bit value at `offset` of the structure.
std::uint32_t u32_at(const Bytes& t, std::size_t offset, bool le) { return support::load_u32(t.data() + offset, le); }

TEST(ExifOrientation, ReadsTheFirstCompleteOrientationEntry) {
  const std::vector<Entry> six = {{256, 3, 1, 30}, {274, 3, 1, 6}};
  struct Case {
    const char* label;
    Bytes block;
    std::optional<std::uint16_t> expected;
  };
  Bytes cut = tiff(six, true, 0, {});
  cut.resize(8 + 2 + 12 + 10);  // the orientation entry is two bytes short
  Bytes zero_count = tiff({}, true, 0, {});
  Bytes bad_magic = tiff(six, true, 0, {});
  bad_magic[2] = 43;
  Bytes far_directory = tiff(six, true, 0, {});
  far_directory[4] = 0xF0;
  const Case cases[] = {
      {"little-endian", tiff(six, true, 0, {}), 6},
      {"big-endian", tiff(six, false, 0, {}), 6},
      {"with the Exif marker", with_marker(tiff(six, true, 0, {})), 6},
      {"first of two", tiff({{274, 3, 1, 3}, {274, 3, 1, 8}}, true, 0, {}), 3},
      {"no orientation entry", tiff({{256, 3, 1, 30}}, true, 0, {}), std::nullopt},
      {"entry cut off", cut, std::nullopt},
      {"no entries", zero_count, std::nullopt},
      {"mixed byte-order mark", Bytes{'I', 'M', 42, 0, 8, 0, 0, 0, 0, 0}, std::nullopt},
      {"not 42", bad_magic, std::nullopt},
      {"directory past the end", far_directory, std::nullopt},
      {"short", Bytes{'I', 'I', 42, 0, 8, 0, 0}, std::nullopt},
      {"marker and short", with_marker(Bytes{'I', 'I', 42, 0, 8, 0, 0}), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(exif_orientation(c.block), c.expected) << c.label;
}

// The directory loses its orientation entry; what follows the table keeps
// its offset, so value offsets, the pointer to a further directory and the
// next-directory offset still find their data.
TEST(ExifOrientation, RewriteKeepsEveryOffsetValid) {
  for (const bool le : {true, false}) {
    // Table: 4 entries at 8 → ends at 8 + 2 + 48 = 58; next offset at 58..62;
    // description text at 62; a sub-directory at 70 with one entry.
    const std::uint32_t text_at = 62;
    const std::uint32_t sub_at = 70;
    Bytes after = {'h', 'e', 'l', 'l', 'o', '!', '!', 0};
    put16(after, 1, le);
    put16(after, 36867, le);
    put16(after, 2, le);
    put32(after, 4, le);
    after.insert(after.end(), {'2', '0', '2', 0});
    put32(after, 0, le);
    const Bytes original = with_marker(tiff(
        {{256, 3, 1, 30}, {270, 2, 8, text_at}, {274, 3, 1, 6}, {34665, 4, 1, sub_at}}, le, 0, after));
    const auto rewritten = exif_without_orientation(original);
    ASSERT_TRUE(rewritten) << le;
    ASSERT_EQ(rewritten->size(), original.size());
    const Bytes t(rewritten->begin() + 6, rewritten->end());
    EXPECT_EQ(Bytes(rewritten->begin(), rewritten->begin() + 6), Bytes(original.begin(), original.begin() + 6));
    EXPECT_EQ(support::load_u16(t.data() + 8, le), 3);
    // ImageWidth became a LONG of the same value.
    EXPECT_EQ(support::load_u16(t.data() + 10, le), 256);
    EXPECT_EQ(support::load_u16(t.data() + 12, le), 4);
    EXPECT_EQ(u32_at(t, 18, le), 30u);
    // The description's offset still points at its text.
    EXPECT_EQ(support::load_u16(t.data() + 22, le), 270);
    EXPECT_EQ(u32_at(t, 30, le), text_at);
    EXPECT_EQ(std::string(t.begin() + text_at, t.begin() + text_at + 5), "hello");
    // The sub-directory pointer, and the sub-directory where it points.
    EXPECT_EQ(support::load_u16(t.data() + 34, le), 34665);
    EXPECT_EQ(u32_at(t, 42, le), sub_at);
    EXPECT_EQ(support::load_u16(t.data() + sub_at, le), 1);
    EXPECT_EQ(support::load_u16(t.data() + sub_at + 2, le), 36867);
    // The next-directory offset directly after the shorter table, then the
    // freed room as zero bytes.
    EXPECT_EQ(u32_at(t, 8 + 2 + 36, le), 0u);
    EXPECT_EQ(Bytes(t.begin() + 50, t.begin() + 62), Bytes(12, 0));
    EXPECT_FALSE(exif_orientation(*rewritten));
  }
}

TEST(ExifOrientation, RewriteEdges) {
  // A next-directory offset that is not zero is kept as it was.
  const Bytes next = tiff({{274, 3, 1, 6}, {256, 4, 1, 7}}, true, 0x1234, {});
  const auto a = exif_without_orientation(next);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), next.size());
  EXPECT_EQ(support::load_u16(a->data() + 8, true), 1);
  EXPECT_EQ(Bytes(a->begin() + 10, a->begin() + 22), Bytes(next.begin() + 22, next.begin() + 34));
  EXPECT_EQ(u32_at(*a, 22, true), 0x1234u);

  // A table that ends the block without a next-directory offset gets one.
  Bytes bare = tiff({{274, 3, 1, 6}, {256, 4, 1, 7}}, true, 0, {});
  bare.resize(bare.size() - 3);
  const auto b = exif_without_orientation(bare);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 8u + 2 + 12 + 4);
  EXPECT_EQ(u32_at(*b, 22, true), 0u);

  // A table cut off by the end of the block keeps its complete entries and
  // ends in a zero next-directory offset.
  Bytes cut = tiff({{256, 4, 1, 7}, {274, 3, 1, 6}, {257, 4, 1, 9}}, true, 0, {});
  cut.resize(8 + 2 + 24 + 5);
  const auto c = exif_without_orientation(cut);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 8u + 2 + 12 + 4);
  EXPECT_EQ(support::load_u16(c->data() + 8, true), 1);
  EXPECT_EQ(support::load_u16(c->data() + 10, true), 256);
  EXPECT_EQ(u32_at(*c, 22, true), 0u);

  EXPECT_FALSE(exif_without_orientation(Bytes{'I', 'I', 42, 0}));
}

// An image whose block records an orientation comes out upright, computed,
// with the rewritten block; nothing to do gives nothing.
TEST(ExifOrientation, TransposeTurnsTheImageUpright) {
  auto base = CoreImage::create("L", 3, 2, 0);
  ASSERT_TRUE(base);
  auto* native = base->get_if<CoreImage::Native>();
  ASSERT_NE(native, nullptr);
  native->exif = with_marker(tiff({{274, 3, 1, 6}}, true, 0, {}));
  auto upright = exif_transpose(*base);
  ASSERT_TRUE(upright);
  ASSERT_TRUE(*upright);
  EXPECT_TRUE((*upright)->get_if<CoreImage::Native>());
  auto size = (*upright)->size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 2u);
  EXPECT_EQ(size->height, 3u);
  const Bytes block = (*upright)->exif();
  EXPECT_FALSE(exif_orientation(block));
  EXPECT_EQ(support::load_u16(block.data() + 6 + 8, true), 0);

  for (const std::uint32_t orientation : {1u, 9u}) {
    native->exif = with_marker(tiff({{274, 3, 1, orientation}}, true, 0, {}));
    auto none = exif_transpose(*base);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << orientation;
  }
}

}  // namespace
}  // namespace mavrel::image
