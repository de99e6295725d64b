#pragma once
// MCU geometry and block walking shared by the whole-scan coders and the
// symbol statistics (internal to the encoder).
#include <cstdint>
#include <span>

#include "codecs/jpeg/encode/quant.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg::scan_internal {

struct McuGrid {
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
};

// The preconditions every coder relies on: one to four records, table
// numbers 0 or 1, sampling factors of at least 1, and block vectors that
// cover each record's grid.
inline void check_records(std::span<const JpegComponentBlocks> components, std::uint8_t h, std::uint8_t v) {
  invariant(!components.empty() && components.size() <= 4, "JPEG scan needs one to four components");
  invariant(h >= 1 && v >= 1, "JPEG scan sampling factor of 0");
  for (const auto& c : components) {
    invariant(c.dc_table <= 1 && c.ac_table <= 1, "JPEG Huffman table number above 1");
    invariant(c.h_sampling >= 1 && c.v_sampling >= 1, "JPEG component sampling factor of 0");
    std::uint64_t needed = 0;
    invariant(!__builtin_mul_overflow(c.blocks_across, c.blocks_down, &needed) && c.blocks.size() >= needed,
              "JPEG component has fewer blocks than its grid");
  }
}

inline McuGrid mcu_grid(const JpegComponentBlocks& first, std::uint8_t h, std::uint8_t v) {
  return {(first.blocks_across + h - 1) / h, (first.blocks_down + v - 1) / v};
}

// Calls f(component index, block or nullptr) for every block position of one
// MCU in coding order: components in order, then block rows, then block
// columns; nullptr for a position outside the component's grid.
template <class F>
inline void for_each_mcu_block(std::span<const JpegComponentBlocks> components, std::uint64_t mcu_row,
                               std::uint64_t mcu_column, F&& f) {
  for (std::size_t c = 0; c < components.size(); ++c) {
    const JpegComponentBlocks& comp = components[c];
    for (std::uint64_t r = 0; r < comp.v_sampling; ++r) {
      const std::uint64_t row = mcu_row * comp.v_sampling + r;
      for (std::uint64_t k = 0; k < comp.h_sampling; ++k) {
        const std::uint64_t column = mcu_column * comp.h_sampling + k;
        if (row < comp.blocks_down && column < comp.blocks_across) {
          f(c, &comp.blocks[row * comp.blocks_across + column]);
        } else {
          f(c, static_cast<const CoefficientBlock*>(nullptr));
        }
      }
    }
  }
}

}  // namespace mavrel::codecs::jpeg::scan_internal
