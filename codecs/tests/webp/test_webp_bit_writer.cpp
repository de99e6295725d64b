// The lossless encoder's bit writer, read back bit by bit.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codecs/webp/native/encoder/bit_writer.hpp"

namespace mavrel::codecs::webp {
namespace {

TEST(Vp8lBitWriter, LeastSignificantBitFirstAcrossTheAccumulator) {
  Vp8lBitWriter w;
  w.put(1, 1);
  w.put(0, 2);
  w.put(0x15, 5);  // first byte: 1 | 0 << 1 | 0x15 << 3
  EXPECT_EQ(w.flushed_size(), 1u);
  w.flush();
  EXPECT_EQ(w.bytes, (std::vector<std::uint8_t>{0xA9}));

  // Fields of every width, split across the 64-bit boundary, read back bit by bit.
  std::mt19937 rng(7);
  Vp8lBitWriter v;
  std::vector<std::pair<std::uint32_t, unsigned>> fields;
  for (int i = 0; i < 2000; ++i) {
    const unsigned n = 1 + rng() % 32;
    const auto random = static_cast<std::uint32_t>(rng());
    const std::uint32_t value = n == 32 ? random : random & ((1u << n) - 1);
    fields.emplace_back(value, n);
    v.put(value, n);
  }
  v.flush();
  std::size_t bit = 0;
  for (const auto& [value, n] : fields) {
    std::uint32_t got = 0;
    for (unsigned k = 0; k < n; ++k, ++bit) got |= std::uint32_t{(v.bytes[bit / 8] >> (bit % 8)) & 1u} << k;
    ASSERT_EQ(got, value);
  }
  EXPECT_EQ(v.bytes.size(), (bit + 7) / 8);
}

}  // namespace
}  // namespace mavrel::codecs::webp
