// The token partition: every block of every macroblock, an all-zero block as
// a single end-of-block decision (the encoder uses no skip flags).
#include <cstdlib>
#include <optional>

#include "codecs/webp/encode/vp8/partition.hpp"
#include "codecs/webp/native/vp8_tables.hpp"

namespace mavrel::codecs::webp::vp8enc {

// Codes quantized levels as boolean decisions with adaptive contexts. write_vp8_token_partition
// walks the macroblocks row by row and sends each block through write_vp8_block_tokens, whose
// result (1 when the block has a non-zero level, otherwise 0) becomes context for the blocks to
// the right and below. Blocks must therefore be written in exactly this order, because a decoder
// rebuilds the same contexts from what it has already read. The optional meter counts tokens,
// blocks and macroblocks as the work proceeds.
int write_vp8_block_tokens(Vp8BoolEncoder& enc, Vp8WorkMeter* meter, const TokenProbs& probs,
                           const std::int16_t levels[16], int first, int type, int ctx) {
  auto P = [&](int n, int c) { return probs[type][VP8_BANDS[static_cast<std::size_t>(n)]][c]; };
  auto count_token = [&] {
    if (meter) meter->tick(meter->tokens, 4000);
  };
  auto count_block = [&] {
    if (meter) meter->tick(meter->blocks, 64);
  };
  // Finds the last non-zero level at or after `first`. The main loop relies on it: a run of zeros
  // always ends at or before `last`, so n cannot run past 15.
  int last = -1;
  for (int n = 15; n >= first; --n)
    if (levels[n] != 0) {
      last = n;
      break;
    }
  const std::uint8_t* p = P(first, ctx);
  if (last < 0) {
    enc.put_bool(0, p[0]);
    count_token();
    count_block();
    return 0;
  }
  enc.put_bool(1, p[0]);
  int n = first;
  for (;;) {
    if (levels[n] == 0) {
      enc.put_bool(0, p[1]);
      count_token();
      ++n;
      // After a zero the next token has context 0 and goes straight to the p[1] decision: an end
      // of block cannot follow a zero, so p[0] is not coded.
      p = P(n, 0);
      continue;
    }
    enc.put_bool(1, p[1]);
    const int v = std::abs(static_cast<int>(levels[n]));
    if (v == 1) {
      enc.put_bool(0, p[2]);
    } else {
      enc.put_bool(1, p[2]);
      if (v <= 4) {
        enc.put_bool(0, p[3]);
        if (v == 2) {
          enc.put_bool(0, p[4]);
        } else {
          enc.put_bool(1, p[4]);
          enc.put_bool(v == 4, p[5]);
        }
      } else {
        enc.put_bool(1, p[3]);
        if (v <= 10) {
          enc.put_bool(0, p[6]);
          if (v <= 6) {
            enc.put_bool(0, p[7]);
            enc.put_bool(v - 5, VP8_CAT1_PROBS[0]);
          } else {
            enc.put_bool(1, p[7]);
            // Extra bits go out most significant first, as an offset from the smallest value of
            // the category. For v = 9 the offset is 2, written as 1 then 0.
            enc.put_bool(((v - 7) >> 1) & 1, VP8_CAT2_PROBS[0]);
            enc.put_bool((v - 7) & 1, VP8_CAT2_PROBS[1]);
          }
        } else {
          enc.put_bool(1, p[6]);
          if (v <= 34) {
            enc.put_bool(0, p[8]);
            if (v <= 18) {
              enc.put_bool(0, p[9]);
              for (int i = 0; i < 3; ++i) enc.put_bool(((v - 11) >> (2 - i)) & 1, VP8_CAT3_PROBS[i]);
            } else {
              enc.put_bool(1, p[9]);
              for (int i = 0; i < 4; ++i) enc.put_bool(((v - 19) >> (3 - i)) & 1, VP8_CAT4_PROBS[i]);
            }
          } else {
            enc.put_bool(1, p[8]);
            if (v <= 66) {
              enc.put_bool(0, p[10]);
              enc.put_bits_with_probabilities(static_cast<std::uint32_t>(v - 35), 5, VP8_CAT5_PROBS);
            } else {
              enc.put_bool(1, p[10]);
              // Eleven bits hold offsets up to 2047, so v may reach 2114. A level capped at 2047
              // gives 1980 and fits.
              enc.put_bits_with_probabilities(static_cast<std::uint32_t>(v - 67), 11, VP8_CAT6_PROBS);
            }
          }
        }
      }
    }
    enc.put_flag(levels[n] < 0);
    // No position follows 15, so the block ends without an end-of-block decision.
    if (n == 15) {
      count_token();
      count_block();
      return 1;
    }
    // The size of this level selects the next context: 1 after a magnitude of one, 2 after
    // anything larger.
    p = P(n + 1, v == 1 ? 1 : 2);
    enc.put_bool(n < last, p[0]);
    count_token();
    if (n == last) {
      count_block();
      return 1;
    }
    ++n;
  }
}

CodecResult<std::vector<std::uint8_t>> write_vp8_token_partition(std::span<const MacroblockRecord> records,
                                                                 std::size_t columns,
                                                                 const CoefficientProbabilities& probs,
                                                                 Checkpoints& cp) {
  std::optional<Vp8WorkMeter> meter_storage;
  if (cp.active()) meter_storage.emplace(cp, 18);
  Vp8WorkMeter* meter = meter_storage ? &*meter_storage : nullptr;
  Vp8BoolEncoder enc(meter);
  const TokenProbs& P = probs.probabilities;
  std::vector<std::uint8_t> top_luma(4 * columns, 0), top_chroma(4 * columns, 0), top_y2(columns, 0);
  // Drops an incomplete last row. `columns` must not be zero, as it is the divisor.
  const std::size_t count = records.size() / columns * columns;
  for (std::size_t start = 0; start < count; start += columns) {
    // Left contexts restart with each row, while the top ones carry over from the row above.
    std::uint8_t left_luma[4] = {}, left_chroma[4] = {}, left_y2 = 0;
    for (std::size_t i = start; i < start + columns; ++i) {
      const MacroblockRecord& rec = records[i];
      const std::size_t x = rec.x;
      std::uint8_t* tl = top_luma.data() + 4 * x;
      std::uint8_t* tc = top_chroma.data() + 4 * x;
      int luma_type = 3, first = 0;
      // Mode 4 has no separate DC block: its luma blocks start at position 0 and the y2 contexts
      // stay as they were. In other modes the DC levels are coded first and luma starts at
      // position 1.
      if (rec.luma_mode != 4) {
        const int nz = write_vp8_block_tokens(enc, meter, P, rec.dc_levels, 0, 1, top_y2[x] + left_y2);
        top_y2[x] = left_y2 = static_cast<std::uint8_t>(nz);
        luma_type = 0;
        first = 1;
      }
      for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k) {
          const int nz =
              write_vp8_block_tokens(enc, meter, P, rec.luma_levels[4 * r + k], first, luma_type, tl[k] + left_luma[r]);
          tl[k] = left_luma[r] = static_cast<std::uint8_t>(nz);
        }
      for (int ch = 0; ch < 2; ++ch)
        for (int r = 0; r < 2; ++r)
          for (int k = 0; k < 2; ++k) {
            const int nz = write_vp8_block_tokens(enc, meter, P, rec.chroma_levels[4 * ch + 2 * r + k], 0, 2,
                                                  tc[2 * ch + k] + left_chroma[2 * ch + r]);
            tc[2 * ch + k] = left_chroma[2 * ch + r] = static_cast<std::uint8_t>(nz);
          }
      if (meter) {
        meter->tick(meter->macroblocks, 256);
        // The block writer returns only its context bit, so a fault raised by the meter is picked
        // up here, once per macroblock.
        if (cp.failed()) return std::unexpected(cp.take_fault());
      }
    }
  }
  std::vector<std::uint8_t> bytes = enc.finish();
  MAVREL_CODEC_TRY(cp.status());
  return bytes;
}

}  // namespace mavrel::codecs::webp::vp8enc
