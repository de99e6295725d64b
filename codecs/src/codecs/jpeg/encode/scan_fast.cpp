// Fast whole-scan coders for the three exact YCbCr layouts with the standard
// tables and no restart interval. Each block of an MCU is coded into its own
// staging buffer of raw bits (small coefficients through the combined
// code-and-value tables), and the buffers are merged into the scan in block
// order: the bytes are those of encode_sequential_scan.
#include "codecs/jpeg/encode/bit_writer.hpp"
#include "codecs/jpeg/encode/block_coder.hpp"
#include "codecs/jpeg/encode/scan.hpp"

namespace mavrel::codecs::jpeg {

namespace {

bool same_grid(const JpegComponentBlocks& a, const JpegComponentBlocks& b) {
  return a.blocks_across == b.blocks_across && a.blocks_down == b.blocks_down;
}

bool samples(const JpegComponentBlocks& c, std::uint8_t h, std::uint8_t v) {
  return c.h_sampling == h && c.v_sampling == v;
}

// Row and column count blocks, not samples. The reference points into the component's own storage,
// and the coders below keep its address until the MCU has been coded.
const CoefficientBlock& block_at(const JpegComponentBlocks& c, std::uint64_t row, std::uint64_t column) {
  const std::uint64_t index = row * c.blocks_across + column;
  // The column needs its own test: in a grid 4 blocks across, row 0 with column 4 gives index 4,
  // which is a stored block but belongs to row 1. The size test covers a block vector shorter than
  // its grid.
  invariant(row < c.blocks_down && column < c.blocks_across && index < c.blocks.size(),
            "JPEG block number beyond its component");
  return c.blocks[index];
}

// Codes the MCUs given by `blocks_of` (filling up to six block pointers and
// their luminance flags) with one staging buffer per block.
template <std::size_t N, class BlocksOf>
void encode_mcus(support::FileBytes& out, std::uint64_t mcu_rows, std::uint64_t mcu_columns,
                 const HuffmanCodeTable& dc_luminance, const HuffmanCodeTable& dc_chrominance,
                 const HuffmanCodeTable& ac_luminance, const HuffmanCodeTable& ac_chrominance,
                 BlocksOf&& blocks_of) {
  const StandardCodeTables& standard = standard_code_tables();
  // Tables are matched by address, not by content. A caller that passes a copy of a standard table
  // gets nullptr here, and its blocks are coded without the combined table.
  const FastAcTable* fast_luma = &ac_luminance == &standard.ac_luminance ? &standard.fast_ac_luminance : nullptr;
  const FastAcTable* fast_chroma =
      &ac_chrominance == &standard.ac_chrominance ? &standard.fast_ac_chrominance : nullptr;
  JpegBitWriter writer(out);
  std::array<RawBlockBuffer, N> staging;
  // Predictors: the Y chain, Cb, Cr.
  std::int32_t predictors[3] = {0, 0, 0};
  // Left unset here: `blocks_of` must fill all N entries for each MCU before the coding loop
  // dereferences them.
  std::array<const CoefficientBlock*, N> blocks;
  for (std::uint64_t row = 0; row < mcu_rows; ++row) {
    for (std::uint64_t column = 0; column < mcu_columns; ++column) {
      blocks_of(row, column, blocks);
      // With N = 6, blocks 0 to 3 map to component 0, block 4 to 4 + 3 - 6 = 1 and block 5 to 2.
      // With N = 3, only block 0 is Y, and blocks 1 and 2 map to components 1 and 2.
      for (std::size_t i = 0; i < N; ++i) {
        // The last two blocks are Cb and Cr; all before them are Y.
        const std::size_t component = i + 2 < N ? 0 : i + 3 - N;
        const bool luma = component == 0;
        // The buffers are reused by every MCU, so the previous MCU's bits must be dropped first.
        staging[i].clear();
        // JPEG codes a DC value as the difference from the previous block of the same component,
        // so the Y blocks must be coded in scan order even though each has its own buffer. The
        // predictors carry over from MCU to MCU, as no restart zeroes them.
        block_coding::encode_block(staging[i], blocks[i]->data(), predictors[component],
                                   luma ? dc_luminance : dc_chrominance, luma ? ac_luminance : ac_chrominance,
                                   luma ? fast_luma : fast_chroma);
      }
      for (std::size_t i = 0; i < N; ++i) staging[i].flush_into(writer);
    }
  }
  // Blocks can end in the middle of a byte, so the scan's last partial byte has to be completed
  // here.
  writer.flush_to_byte();
}

}  // namespace

// Accepts only grids made of whole MCUs, because `encode_mcus` has no dummy blocks. Luma of 4 x 2
// blocks with chroma of 2 x 1 passes. Luma 3 blocks across fails: 3 / 2 = 1 MCU would leave the
// third column uncoded.
bool is_exact_420_layout(std::span<const JpegComponentBlocks> c, std::uint8_t h, std::uint8_t v) {
  return c.size() == 3 && h == 2 && v == 2 && samples(c[0], 2, 2) && samples(c[1], 1, 1) && samples(c[2], 1, 1) &&
         c[0].blocks_across > 0 && c[0].blocks_down > 0 && c[0].blocks_across % 2 == 0 &&
         c[0].blocks_down % 2 == 0 && c[0].blocks_across == 2 * c[1].blocks_across &&
         c[0].blocks_down == 2 * c[1].blocks_down && same_grid(c[1], c[2]);
}

// The number of luma rows may be odd, since an MCU is one block high here; only the columns must
// pair up.
bool is_fast_422_layout(std::span<const JpegComponentBlocks> c, std::uint8_t h, std::uint8_t v) {
  return c.size() == 3 && h == 2 && v == 1 && samples(c[0], 2, 1) && samples(c[1], 1, 1) && samples(c[2], 1, 1) &&
         c[0].blocks_across > 0 && c[0].blocks_down > 0 && c[0].blocks_across % 2 == 0 &&
         c[0].blocks_across == 2 * c[1].blocks_across && c[0].blocks_down == c[1].blocks_down &&
         same_grid(c[1], c[2]);
}

bool is_fast_444_layout(std::span<const JpegComponentBlocks> c, std::uint8_t h, std::uint8_t v) {
  return c.size() == 3 && h == 1 && v == 1 && samples(c[0], 1, 1) && samples(c[1], 1, 1) && samples(c[2], 1, 1) &&
         c[0].blocks_across > 0 && c[0].blocks_down > 0 && same_grid(c[0], c[1]) && same_grid(c[1], c[2]);
}

void encode_mcus_420(support::FileBytes& out, std::span<const JpegComponentBlocks> c,
                     const HuffmanCodeTable& dc_luminance, const HuffmanCodeTable& dc_chrominance,
                     const HuffmanCodeTable& ac_luminance, const HuffmanCodeTable& ac_chrominance) {
  // Guards the indexing of c[0] to c[2]. Any other count returns with nothing written, so the
  // layout should be tested beforehand.
  if (c.size() != 3) return;
  encode_mcus<6>(out, c[0].blocks_down / 2, c[0].blocks_across / 2, dc_luminance, dc_chrominance, ac_luminance,
                 ac_chrominance, [&](std::uint64_t row, std::uint64_t column, auto& blocks) {
                   // Y blocks go left to right, then top to bottom within the MCU. MCU row 1,
                   // column 2 takes luma rows 2 and 3 at columns 4 and 5, and chroma block (1, 2).
                   blocks[0] = &block_at(c[0], 2 * row, 2 * column);
                   blocks[1] = &block_at(c[0], 2 * row, 2 * column + 1);
                   blocks[2] = &block_at(c[0], 2 * row + 1, 2 * column);
                   blocks[3] = &block_at(c[0], 2 * row + 1, 2 * column + 1);
                   blocks[4] = &block_at(c[1], row, column);
                   blocks[5] = &block_at(c[2], row, column);
                 });
}

void encode_mcus_422(support::FileBytes& out, std::span<const JpegComponentBlocks> c,
                     const HuffmanCodeTable& dc_luminance, const HuffmanCodeTable& dc_chrominance,
                     const HuffmanCodeTable& ac_luminance, const HuffmanCodeTable& ac_chrominance) {
  if (c.size() != 3) return;
  // Only the column count is halved: luma of 6 x 3 blocks gives 3 MCU rows of 3 MCUs.
  encode_mcus<4>(out, c[0].blocks_down, c[0].blocks_across / 2, dc_luminance, dc_chrominance, ac_luminance,
                 ac_chrominance, [&](std::uint64_t row, std::uint64_t column, auto& blocks) {
                   blocks[0] = &block_at(c[0], row, 2 * column);
                   blocks[1] = &block_at(c[0], row, 2 * column + 1);
                   blocks[2] = &block_at(c[1], row, column);
                   blocks[3] = &block_at(c[2], row, column);
                 });
}

void encode_mcus_444(support::FileBytes& out, std::span<const JpegComponentBlocks> c,
                     const HuffmanCodeTable& dc_luminance, const HuffmanCodeTable& dc_chrominance,
                     const HuffmanCodeTable& ac_luminance, const HuffmanCodeTable& ac_chrominance) {
  if (c.size() != 3) return;
  encode_mcus<3>(out, c[0].blocks_down, c[0].blocks_across, dc_luminance, dc_chrominance, ac_luminance,
                 ac_chrominance, [&](std::uint64_t row, std::uint64_t column, auto& blocks) {
                   blocks[0] = &block_at(c[0], row, column);
                   blocks[1] = &block_at(c[1], row, column);
                   blocks[2] = &block_at(c[2], row, column);
                 });
}

}  // namespace mavrel::codecs::jpeg
