/*
 * Checks bounds-tested big-endian reads over one six-byte array, where a read that would leave the
 * buffer gives an empty result, and the packing of four characters into a 32-bit tag.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "fontengine/bytes.hpp"

namespace mavrel::fontengine {
namespace {

TEST(FontBytes, ChecksRangesWithoutWrapping) {
  const std::array<std::uint8_t, 6> raw{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  const Bytes b(raw);
  EXPECT_TRUE(has_range(b, 0, 6));
  // An empty range may start at the end, offset 6, but not beyond it.
  EXPECT_TRUE(has_range(b, 6, 0));
  EXPECT_FALSE(has_range(b, 7, 0));
  EXPECT_FALSE(has_range(b, 5, 2));
  // Added in 64 bits, 2 + (2^64 - 1) wraps to 1, so a check on the plain sum would accept this
  // range.
  EXPECT_FALSE(has_range(b, 2, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_FALSE(has_range(b, std::numeric_limits<std::uint64_t>::max(), 2));
  EXPECT_EQ(read_u16(b, 4), 0x9ABC);
  EXPECT_FALSE(read_u16(b, 5).has_value());
  EXPECT_EQ(read_i16(b, 4), static_cast<std::int16_t>(0x9ABC));
  EXPECT_EQ(read_u24(b, 1), 0x345678u);
  EXPECT_EQ(read_u32(b, 2), 0x56789ABCu);
  EXPECT_FALSE(read_u32(b, 3).has_value());
  EXPECT_EQ(read_i8(b, 5), static_cast<std::int8_t>(0xBC));
  EXPECT_EQ(sub_bytes(b, 2, 3)->size(), 3u);
  EXPECT_FALSE(sub_bytes(b, 4, 3).has_value());
  EXPECT_EQ(tail_bytes(b, 6)->size(), 0u);
  EXPECT_FALSE(tail_bytes(b, 7).has_value());
}

TEST(FontBytes, TagsAreBigEndianCharacters) {
  static_assert(make_tag("head") == 0x68656164u);
  static_assert(make_tag("OS/2") == 0x4F532F32u);
  EXPECT_EQ(tag_string(make_tag("CFF ")), "CFF ");
}

}  // namespace
}  // namespace mavrel::fontengine
