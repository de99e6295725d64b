#pragma once
// Checks shared by the tests of the RGB row kernels (three bytes in, three
// bytes out per pixel): every colour through a kernel against a per-pixel
// reference, and a kernel's reads and writes kept inside its row.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace rgb_row_kernel_checks {

using RowKernel = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);
using NamedKernel = std::pair<const char*, RowKernel>;

inline constexpr std::size_t COLOURS = std::size_t{1} << 24;

// Every RGB colour once (colour i is r = i >> 16, g = i >> 8, b = i, low
// bytes), and the reference's bytes for each.
struct AllColours {
  std::vector<std::uint8_t> rgb;
  std::vector<std::uint8_t> want;
};

template <class Reference>
AllColours all_colours(Reference reference) {
  AllColours c{std::vector<std::uint8_t>(COLOURS * 3), std::vector<std::uint8_t>(COLOURS * 3)};
  for (std::size_t i = 0; i < COLOURS; ++i) {
    const auto r = static_cast<std::uint8_t>(i >> 16);
    const auto g = static_cast<std::uint8_t>(i >> 8);
    const auto b = static_cast<std::uint8_t>(i);
    c.rgb[3 * i] = r;
    c.rgb[3 * i + 1] = g;
    c.rgb[3 * i + 2] = b;
    const std::array<std::uint8_t, 3> want = reference(r, g, b);
    std::memcpy(&c.want[3 * i], want.data(), 3);
  }
  return c;
}

// Runs `kernel` over all colours cut into rows whose lengths cycle through
// `lengths`, and reports the first colours whose bytes differ from the
// reference's.
inline void expect_reference_bytes_for_every_colour(const AllColours& a, RowKernel kernel,
                                                    std::span<const std::size_t> lengths) {
  std::vector<std::uint8_t> out(COLOURS * 3, 0);
  std::size_t at = 0;
  for (std::size_t k = 0; at < COLOURS; ++k) {
    const std::size_t n = std::min(lengths[k % lengths.size()], COLOURS - at);
    kernel(&a.rgb[3 * at], &out[3 * at], n);
    at += n;
  }
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < COLOURS; ++i) {
    if (std::memcmp(&out[3 * i], &a.want[3 * i], 3) != 0 && ++mismatches <= 5) {
      ADD_FAILURE() << "RGB (" << int(a.rgb[3 * i]) << ", " << int(a.rgb[3 * i + 1]) << ", " << int(a.rgb[3 * i + 2])
                    << ") gave (" << int(out[3 * i]) << ", " << int(out[3 * i + 1]) << ", " << int(out[3 * i + 2])
                    << "), the reference (" << int(a.want[3 * i]) << ", " << int(a.want[3 * i + 1]) << ", "
                    << int(a.want[3 * i + 2]) << ")";
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Each kernel on rows of 0 to `max_pixels` pixels read from the very end of
// readable memory (a protected page follows them) and written between guard
// bytes: a kernel reads its pixels * 3 input bytes and writes its pixels * 3
// output bytes, nothing more, and those are the reference's.
template <class Reference>
void expect_kernels_touch_only_their_row(std::span<const NamedKernel> kernels, Reference reference,
                                         std::size_t max_pixels, std::size_t guard) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_LE(3 * max_pixels, page);
  struct Mapping {
    void* at;
    std::size_t size;
    ~Mapping() {
      if (at != MAP_FAILED) munmap(at, size);
    }
  } map{mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), 2 * page};
  ASSERT_NE(map.at, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(map.at);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);

  for (const auto& [name, kernel] : kernels) {
    for (std::size_t n = 0; n <= max_pixels; ++n) {
      std::uint8_t* in = base + page - 3 * n;
      for (std::size_t i = 0; i < 3 * n; ++i) in[i] = static_cast<std::uint8_t>(i * 37 + n * 11);
      std::vector<std::uint8_t> out(3 * n + 2 * guard, 0x5a);
      kernel(in, out.data() + guard, n);
      for (std::size_t i = 0; i < guard; ++i) {
        ASSERT_EQ(out[i], 0x5a) << name << ", " << n << " pixels: byte " << i << " before the row";
        ASSERT_EQ(out[guard + 3 * n + i], 0x5a) << name << ", " << n << " pixels: byte " << i << " after the row";
      }
      for (std::size_t p = 0; p < n; ++p) {
        const std::array<std::uint8_t, 3> want = reference(in[3 * p], in[3 * p + 1], in[3 * p + 2]);
        EXPECT_EQ(0, std::memcmp(&out[guard + 3 * p], want.data(), 3)) << name << ", " << n << " pixels: pixel " << p;
      }
    }
  }
}

}  // namespace rgb_row_kernel_checks
