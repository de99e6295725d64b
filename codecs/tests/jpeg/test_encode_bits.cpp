// The entropy bit writer and the per-block staging buffer: every way of
// putting bits gives the bit string cut into bytes, 0x00 after each 0xFF and
// the tail padded with 1-bits.
#include <gtest/gtest.h>

#include <random>

#include "codecs/jpeg/encode/bit_writer.hpp"
#include "jpeg/encode_test_support.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace encode_testing;

TEST(JpegEncodeBits, PaddingAndStuffing) {
  mavrel::support::FileBytes out;
  {
    JpegBitWriter w(out);
    w.flush_to_byte();  // nothing pending: nothing written
  }
  EXPECT_TRUE(out.empty());
  {
    JpegBitWriter w(out);
    w.put_bits(0b1111, 4);  // padded with 1-bits into an 0xFF byte, which is stuffed
    w.flush_to_byte();
  }
  EXPECT_EQ(out, (Bytes{0xFF, 0x00}));
  out.clear();
  {
    JpegBitWriter w(out);
    w.put_bits(0xABCD, 16);  // byte-aligned: no padding
    w.flush_to_byte();
  }
  EXPECT_EQ(out, (Bytes{0xAB, 0xCD}));
  out.assign({0x11});
  {
    JpegBitWriter w(out);
    w.put_word(0x01020304050607FFull);  // only the last byte is 0xFF
    w.flush_to_byte();
    EXPECT_EQ(w.size(), 10u);
  }
  EXPECT_EQ(out, (Bytes{0x11, 1, 2, 3, 4, 5, 6, 7, 0xFF, 0x00}));
  append_eoi_marker(out);
  EXPECT_EQ(Bytes(out.end() - 3, out.end()), (Bytes{0x00, 0xFF, 0xD9}));
}

TEST(JpegEncodeBits, MarkersAreNotStuffed) {
  mavrel::support::FileBytes out;
  {
    JpegBitWriter w(out);
    w.put_bits(0b101, 3);
    w.flush_to_byte();
    w.append_marker(0xD3);
    EXPECT_THROW(({
                   w.put_bits(1, 1);
                   w.append_marker(0xD4);
                 }),
                 InvariantFailure);
  }
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0b10111111, 0xFF, 0xD3}));
}

// Random sequences of the three kinds of put, against the bit-at-a-time
// reference; fields are biased towards 1-bits so that 0xFF bytes are common.
TEST(JpegEncodeBits, AnyPutSequenceGivesTheBitString) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    mavrel::support::FileBytes out{0x55};
    ReferenceBits reference;
    {
      JpegBitWriter w(out);
      const int puts = static_cast<int>(rng() % 400);
      for (int i = 0; i < puts; ++i) {
        std::uint64_t bits = rng();
        if (rng() % 2) bits |= rng() | rng();
        switch (rng() % 3) {
          case 0: {
            const unsigned n = 1 + static_cast<unsigned>(rng() % 57);
            w.put_bits(bits, n);
            reference.put(bits, n);
            break;
          }
          case 1:
            w.put_word(bits);
            reference.put(bits, 64);
            break;
          default: {
            const unsigned n = 1 + static_cast<unsigned>(rng() % 64);
            w.put_bits_filling(bits, n);
            reference.put(bits, n);
            break;
          }
        }
        ASSERT_LT(w.pending_bits(), 64u);
      }
      w.flush_to_byte();
    }
    Bytes expected{0x55};
    const Bytes tail = reference.finish();
    expected.insert(expected.end(), tail.begin(), tail.end());
    ASSERT_EQ(out, expected) << "round " << round;
  }
}

// Whole pending bytes leave when a put would overflow the accumulator: the
// output grows at exactly those moments (the checkpoint pacing counts them).
TEST(JpegEncodeBits, BytesLeaveWhenThePutWouldOverflow) {
  mavrel::support::FileBytes out;
  JpegBitWriter w(out);
  w.put_bits(0x1234567, 28);
  w.put_bits(0x1234567, 28);
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(w.pending_bits(), 56u);
  w.put_bits(0x155, 10);  // 66 bits: the 7 whole bytes go first
  EXPECT_EQ(w.size(), 7u);
  EXPECT_EQ(w.pending_bits(), 10u);
  w.put_bits(0, 54);  // exactly 64: the accumulator goes out at once
  EXPECT_EQ(w.size(), 15u);
  EXPECT_EQ(w.pending_bits(), 0u);
}

TEST(JpegEncodeBits, StagedBlocksMergeInOrder) {
  std::mt19937_64 rng(3);
  mavrel::support::FileBytes out;
  ReferenceBits reference;
  {
    JpegBitWriter w(out);
    for (int block = 0; block < 50; ++block) {
      RawBlockBuffer buffer;
      buffer.clear();
      const int fields = static_cast<int>(rng() % 120);
      for (int i = 0; i < fields; ++i) {
        const unsigned n = 1 + static_cast<unsigned>(rng() % 27);
        const std::uint64_t bits = rng();
        buffer.put_bits(bits, n);
        reference.put(bits, n);
      }
      buffer.flush_into(w);
    }
    w.flush_to_byte();
  }
  EXPECT_EQ(out, reference.finish());
}

TEST(JpegEncodeBits, StagingCapacityIsAnInternalFault) {
  RawBlockBuffer buffer;
  buffer.clear();
  for (int i = 0; i < 32; ++i) buffer.put_bits(~0ull, 64);
  buffer.put_bits(1, 63);
  try {
    buffer.put_bits(1, 1);
    FAIL() << "no fault";
  } catch (const InvariantFailure& e) {
    EXPECT_STREQ(e.what(), "baseline JPEG block exceeded raw entropy capacity");
  }
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
