#include "support/buffers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace mavrel::support {
namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;

// Large blocks are counted, writable to their last byte and aligned for huge
// pages; small ones come from the heap and are not counted.
TEST(Buffers, LargeBlocksAreCountedAndUsable) {
  trim_buffer_cache();
  const BufferCounters before = buffer_counters();
  void* small = allocate_buffer(LARGE_BUFFER_BYTES - 1);
  release_buffer(small, LARGE_BUFFER_BYTES - 1);
  EXPECT_EQ(buffer_counters().large_allocations, before.large_allocations);

  const std::size_t sizes[] = {LARGE_BUFFER_BYTES, 3 * MIB + 17, 9 * MIB};
  for (const std::size_t n : sizes) {
    auto* p = static_cast<std::uint8_t*>(allocate_buffer(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    std::memset(p, 0x5A, n);
    EXPECT_EQ(p[0], 0x5A);
    EXPECT_EQ(p[n - 1], 0x5A);
    release_buffer(p, n);
  }
  const BufferCounters after = buffer_counters();
  EXPECT_EQ(after.large_allocations - before.large_allocations, 3u);
  EXPECT_EQ(after.large_bytes - before.large_bytes, LARGE_BUFFER_BYTES + 3 * MIB + 17 + 9 * MIB);
  trim_buffer_cache();
}

#if !defined(__SANITIZE_ADDRESS__)
// A released block serves the next allocation of about its size with its
// pages still in place: no fresh mapping, no page faults.
TEST(Buffers, ReleasedBlocksAreReused) {
  trim_buffer_cache();
  auto* first = static_cast<std::uint8_t*>(allocate_buffer(6 * MIB));
  std::memset(first, 1, 6 * MIB);
  release_buffer(first, 6 * MIB);
  const BufferCounters before = buffer_counters();
  auto* again = static_cast<std::uint8_t*>(allocate_buffer(5 * MIB + 3));
  EXPECT_EQ(again, first);
  EXPECT_EQ(buffer_counters().reused - before.reused, 1u);
  std::memset(again, 2, 5 * MIB + 3);
  // A block too small for the request is passed over.
  auto* bigger = static_cast<std::uint8_t*>(allocate_buffer(40 * MIB));
  EXPECT_NE(bigger, nullptr);
  std::memset(bigger, 3, 40 * MIB);
  release_buffer(again, 5 * MIB + 3);
  release_buffer(bigger, 40 * MIB);
  trim_buffer_cache();
}
#endif

// An impossible size is std::bad_alloc, never an abort.
TEST(Buffers, FailureIsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's heap refuses such sizes by ending the process";
#endif
  EXPECT_THROW(allocate_buffer(std::size_t{1} << 62), std::bad_alloc);
  EXPECT_THROW(allocate_buffer(SIZE_MAX - 5), std::bad_alloc);
  std::vector<std::uint8_t, BufferAllocator<std::uint8_t>> v;
  EXPECT_THROW(v.reserve(std::size_t{1} << 61), std::bad_alloc);
}

// The allocator's containers: an element made without a value is not
// written (a reused block keeps its old bytes), one with a value is.
TEST(Buffers, ByteBuffersFillOnlyWhenAsked) {
  ByteBuffer zeros;
  zeros.resize(2 * MIB, 0);
  EXPECT_EQ(zeros[0], 0);
  EXPECT_EQ(zeros[2 * MIB - 1], 0);
  ByteBuffer filled(3, 7);
  EXPECT_EQ(filled, (ByteBuffer{7, 7, 7}));
  const ByteBuffer fresh = uninit_bytes(4 * MIB + 1);
  EXPECT_EQ(fresh.size(), 4 * MIB + 1);
  EXPECT_EQ(fresh.capacity(), 4 * MIB + 1);
}

#if !defined(__SANITIZE_ADDRESS__)
// A file's buffer gives zeros wherever it grows without a value, also in a
// reused block that still holds another buffer's bytes: writers reserve room
// by resize and fill only part of it.
TEST(Buffers, FileBytesGrowWithZeros) {
  trim_buffer_cache();
  {
    ByteBuffer used = uninit_bytes(3 * MIB);
    std::memset(used.data(), 0xA5, used.size());
  }
  const BufferCounters before = buffer_counters();
  FileBytes file{1, 2};
  file.resize(3 * MIB - 100);
  EXPECT_EQ(buffer_counters().reused - before.reused, 1u);
  EXPECT_EQ(file[0], 1);
  EXPECT_EQ(file[1], 2);
  EXPECT_TRUE(std::all_of(file.begin() + 2, file.end(), [](std::uint8_t b) { return b == 0; }));
  // Growing past the block moves the bytes into a new one, zeros after them.
  file.back() = 9;
  file.resize(5 * MIB);
  EXPECT_EQ(file[3 * MIB - 101], 9);
  EXPECT_TRUE(std::all_of(file.begin() + 3 * MIB - 100, file.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(file.size(), 5 * MIB);
  trim_buffer_cache();
}
#endif

// Files compare by value with plain byte vectors.
TEST(Buffers, FileBytesCompareWithByteVectors) {
  const FileBytes file{1, 2, 3};
  EXPECT_TRUE(file == (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(file == (std::vector<std::uint8_t>{1, 2}));
  EXPECT_FALSE((std::vector<std::uint8_t>{1, 2, 4}) == file);
}

}  // namespace
}  // namespace mavrel::support
