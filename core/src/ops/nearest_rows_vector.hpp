// The block shuffles and the quarter-window loop of the nearest gathers, the
// same for every vector twin:
// included inside a file's target region (SSSE3 or wider) after
// nearest_rows_impl.hpp. Private to the twins' files.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ops/nearest_rows.hpp"

namespace mavrel::ops::nearest {
namespace {

// One output row by the blocks' windows and shuffles; blocks without a
// window and the tail after the last block are copied pixel by pixel. For
// 3-byte pixels a block fills 15 bytes and its 16-byte store spills one byte
// that the next block or the tail writes again.
inline void shuffle_row(const std::uint8_t* src, std::uint8_t* dst, const ColumnPlan& plan) {
  const std::uint32_t q = plan.block_pixels;
  const std::size_t step = std::size_t{q} * plan.pixel;
  const std::size_t row_bytes = std::size_t{plan.width} * plan.pixel;
  const std::uint8_t* control = plan.control.data();
  for (std::uint32_t b = 0; b < plan.blocks; ++b) {
    const std::uint32_t base = plan.window[b];
    const std::uint32_t x0 = b * q;
    if (base == ColumnPlan::NO_WINDOW) {
      copy_pixels(src, dst, plan, x0, x0 + q);
      continue;
    }
    const __m128i v =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + base)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(control + std::size_t{b} * 16)));
    std::uint8_t* d = dst + std::size_t{b} * step;
    if (std::size_t{b} * step + 16 <= row_bytes) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    } else {
      alignas(16) std::uint8_t block[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(block), v);
      std::memcpy(d, block, step);
    }
  }
  copy_pixels(src, dst, plan, plan.blocks * q, plan.width);
}

// One output row of blocks from four windows each (ColumnPlan::quarters):
// block(window, control) makes a block's 16 bytes from the 16-byte loads
// window(k) of its quarters and its 64 shuffle bytes; blocks without
// windows and the tail after the last block are copied pixel by pixel.
template <class Block>
inline void quarter_row(const std::uint8_t* src, std::uint8_t* dst, const ColumnPlan& plan, Block&& block) {
  const std::uint32_t q = plan.block_pixels;
  for (std::uint32_t b = 0; b < plan.blocks; ++b) {
    const std::uint32_t* window = plan.quarter_window.data() + std::size_t{b} * 4;
    if (window[0] == ColumnPlan::NO_WINDOW) {
      copy_pixels(src, dst, plan, b * q, b * q + q);
      continue;
    }
    const auto at = [&](std::uint32_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + window[k])); };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + std::size_t{b} * 16),
                     block(at, plan.quarter_control.data() + std::size_t{b} * 64));
  }
  copy_pixels(src, dst, plan, plan.blocks * q, plan.width);
}

}  // namespace
}  // namespace mavrel::ops::nearest
