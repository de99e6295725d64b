#pragma once
// The compressor's strategies over their shared state (private to zcompress).
// Each level turns the input into DeflateTokens with one of them, fed row by
// row (the rows are only the points at which the matcher is advanced):
//   level 0     stored blocks (strategy_stored.cpp)
//   level 1     quick: one hash probe per position, no chains (strategy_quick.cpp)
//   levels 2-4  greedy: short chain search, early exit (strategy_greedy.cpp)
//   levels 5-6  medium: best match plus one match of look-ahead (strategy_medium.cpp)
//   levels 7-9  lazy: every decision deferred by one position (strategy_lazy.cpp)
// Every routine has a plain form and a checkpointing twin (`_checked`) that
// takes the same decisions; both are one template over Checkpoints<kChecked>.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/compression/handover.hpp"
#include "codecs/compression/zcompress/block_writer.hpp"
#include "codecs/compression/zcompress/checkpoints.hpp"
#include "codecs/compression/zcompress/match_finder.hpp"
#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::compression {

// ---------------------------------------------------------------------------
// Tokens handed from a strategy's search to a block writer on another thread

// The strategies that take one hand their tokens over at the ends of rows:
// `tokens` is set before the first count is published (the list is reserved
// at one token per input byte, so it never moves), and `ready` counts the
// tokens written. A search makes all its allocations before its first
// hand-over and cannot fail after it, so the list lives as long as the
// writer reads it. The caller closes the feed with the final list.
struct TokenFeed {
  const DeflateToken* tokens = nullptr;
  Handover ready;
  std::uint64_t published = 0;

  // Hands over the list as it stands once enough tokens have been added since
  // the last time (a hand-over costs a few microseconds when the writer waits).
  void offer(const TokenBuffer& list) {
    if (list.size() - published < kStep) return;
    if (published == 0) tokens = list.data();
    published = list.size();
    ready.publish(published);
  }
  // The search is over: the whole list is handed over.
  void close(const TokenBuffer& list) {
    if (published == 0) tokens = list.data();
    published = list.size();
    ready.publish(published);
    ready.finish();
  }
  static constexpr std::uint64_t kStep = 16384;
};

// ---------------------------------------------------------------------------
// Stored blocks (level 0)

// One stored block, byte-aligned: the final-flag byte, LEN, NLEN, the data
// (at most 65,535 bytes).
void append_stored_block(support::FileBytes& out, std::span<const std::uint8_t> data, bool final);
// The same; one checkpoint after each piece of up to 1,024 data bytes.
CodecResult<void> append_stored_block_checked(support::FileBytes& out, std::span<const std::uint8_t> data,
                                              bool final, LimitsController* controller);
template <bool kChecked>
bool append_stored(support::FileBytes& out, std::span<const std::uint8_t> data, bool final,
                   Checkpoints<kChecked>& cp);

// ---------------------------------------------------------------------------
// Quick strategy (level 1)

inline constexpr std::size_t kQuickHeadEntries = kMultiplicativeHashEntries;

// Hashes the four bytes at `position` (they must exist), returns the position
// stored under that hash (0 when empty) and stores `position` there.
std::uint64_t quick_hash_insert(const MatchInput& data, std::uint64_t position, std::span<std::uint64_t> table);
// One step from `position`: appends one token and advances past it.
void deflate_quick_step(const MatchInput& data, std::uint64_t end, std::uint64_t& position,
                        std::span<std::uint64_t> table, TokenBuffer& tokens);
CodecResult<void> deflate_quick_step_checked(const MatchInput& data, std::uint64_t end, std::uint64_t& position,
                                             std::span<std::uint64_t> table, TokenBuffer& tokens,
                                             LimitsController* controller);

// The level-1 token lists: `main` is written as a non-final block (when it is
// not empty), `tail` as the final one.
struct QuickTokens {
  TokenBuffer main;
  TokenBuffer tail;
};
// Level-1 row feeding, with the per-row checkpoints of the zlib front.
template <bool kChecked>
bool quick_tokens(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                  QuickTokens& out, Checkpoints<kChecked>& cp);

// ---------------------------------------------------------------------------
// Greedy strategy (levels 2 to 4)

struct GreedyParams {
  std::uint32_t chain_length;
  std::uint32_t nice_length;
  std::uint32_t insert_limit;
  bool level2;  // selects the level-2 insertion rule
};

struct GreedyState {
  GreedyState(std::span<const std::uint8_t> input, const GreedyParams& params);
  MatchInput input;
  HashChains tables;
  TokenBuffer tokens;
  std::uint64_t position = 0;
  GreedyParams params;
};

void greedy_steps(GreedyState& state, std::uint64_t end, bool final);
CodecResult<void> greedy_steps_checked(GreedyState& state, std::uint64_t end, bool final,
                                       LimitsController* controller);
TokenBuffer compress_greedy(std::span<const std::uint8_t> input, std::uint64_t row_length,
                                          std::uint64_t rows, const GreedyParams& params);
CodecResult<TokenBuffer> compress_greedy_checked(std::span<const std::uint8_t> input,
                                                               std::uint64_t row_length, std::uint64_t rows,
                                                               const GreedyParams& params,
                                                               LimitsController* controller);
template <bool kChecked>
bool greedy_tokens(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                   const GreedyParams& params, TokenBuffer& out, Checkpoints<kChecked>& cp,
                   TokenFeed* feed = nullptr);

// ---------------------------------------------------------------------------
// Medium strategy (levels 5 and 6)

// A match as the medium strategy carries it. A length below 4 means literals
// (1: one literal, 0: nothing). first_start is where the match was found,
// before any left shift.
struct MediumMatch {
  std::uint64_t match_start = 0;
  std::uint64_t length = 0;
  std::uint64_t start = 0;
  std::uint64_t first_start = 0;
};

struct MediumState {
  MediumState(std::span<const std::uint8_t> input, std::uint32_t chain_length, std::uint32_t nice_length);
  MatchInput input;
  HashChains tables;
  TokenBuffer tokens;
  std::uint64_t position = 0;
  // Start of the emulated 64 KiB window; grows in steps of 32 KiB.
  std::uint64_t window_base = 0;
  std::uint32_t chain_length;
  std::uint32_t nice_length;
  // Matches longer than 16 x 16 insert only their last position.
  static constexpr std::uint64_t kInsertLimit = 16;
};

MediumState init_medium_matcher(std::span<const std::uint8_t> input, std::uint32_t chain_length,
                                std::uint32_t nice_length);
void medium_slide(MediumState& state);
CodecResult<void> medium_slide_checked(MediumState& state, LimitsController* controller);
void medium_row_start(MediumState& state);
CodecResult<void> medium_row_start_checked(MediumState& state, LimitsController* controller);
MediumMatch medium_find_best(MediumState& state, std::uint64_t position, std::uint64_t lookahead);
CodecResult<MediumMatch> medium_find_best_checked(MediumState& state, std::uint64_t position,
                                                  std::uint64_t lookahead, LimitsController* controller);
void medium_steps(MediumState& state, std::uint64_t end, bool final);
CodecResult<void> medium_steps_checked(MediumState& state, std::uint64_t end, bool final,
                                       LimitsController* controller);
// Level-5/6 row feeding, with the per-row checkpoints of the zlib front.
template <bool kChecked>
bool medium_tokens(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                   std::uint32_t chain_length, std::uint32_t nice_length, TokenBuffer& out,
                   Checkpoints<kChecked>& cp, TokenFeed* feed = nullptr);

// ---------------------------------------------------------------------------
// Lazy strategies (levels 7 to 9)

struct LazyParams {
  std::uint32_t lazy;   // a waiting match this long is emitted without a search
  std::uint32_t good;   // a waiting match this long quarters the chain budget
  std::uint32_t nice;   // a match this long ends the search
  std::uint32_t chain;  // candidates per search
};

struct LazyState {
  LazyState(std::span<const std::uint8_t> input, const LazyParams& params, std::size_t head_entries);
  MatchInput input;
  HashChains tables;
  TokenBuffer tokens;
  std::uint64_t position = 0;
  // The match found at the previous position, waiting for this one's search:
  // P is 0, 2 (no match) or at least 6.
  std::uint32_t prev_length = 2;
  std::uint64_t prev_start = 0;
  bool pending = false;  // the previous position's byte is not emitted yet
  LazyParams params;
  std::uint32_t rolling_hash = 0;  // level 9 only: the 15-bit three-byte hash
};

LazyState init_lazy_matcher(std::span<const std::uint8_t> input, const LazyParams& params);
void lazy_steps(LazyState& state, std::uint64_t end, bool final);
CodecResult<void> lazy_steps_checked(LazyState& state, std::uint64_t end, bool final, LimitsController* controller);
// Levels 7 and 8: the complete zlib stream (header 78 DA).
support::FileBytes compress_lazy_stream(std::span<const std::uint8_t> input, std::uint64_t row_length,
                                               std::uint64_t rows, const LazyParams& params);
CodecResult<support::FileBytes> compress_lazy_stream_checked(std::span<const std::uint8_t> input,
                                                             std::uint64_t row_length, std::uint64_t rows,
                                                             const LazyParams& params,
                                                             LimitsController* controller);
template <bool kChecked>
bool lazy_stream(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                 const LazyParams& params, support::FileBytes& out, Checkpoints<kChecked>& cp);
// The tokens of levels 7 and 8, written in blocks of this many.
inline constexpr std::uint64_t kLazyBlockTokens = 32767;
template <bool kChecked>
bool lazy_tokens(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                 const LazyParams& params, TokenBuffer& out, Checkpoints<kChecked>& cp, TokenFeed* feed = nullptr);

// Level 9: the rolling three-byte hash and the offset-chain search.
inline constexpr LazyParams kLevel9Params{258, 32, 258, 4096};
LazyState init_level9_matcher(std::span<const std::uint8_t> input);
// Reseeds the rolling hash from the two bytes at the current position.
void level9_reseed(LazyState& state);
void level9_steps(LazyState& state, std::uint64_t end, bool final);
CodecResult<void> level9_steps_checked(LazyState& state, std::uint64_t end, bool final,
                                       LimitsController* controller);
// Level-9 row feeding, with the per-row checkpoints of the zlib front.
template <bool kChecked>
bool level9_tokens(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                   TokenBuffer& out, Checkpoints<kChecked>& cp, TokenFeed* feed = nullptr);

// ---------------------------------------------------------------------------
// Framing shared by the zlib front and the level-7/8 stream routine

template <bool kChecked>
bool write_blocks(std::span<const DeflateToken> tokens, std::span<const std::uint8_t> input,
                  std::uint64_t block_size, DeflateBitWriter& writer, Checkpoints<kChecked>& cp) {
  if constexpr (kChecked) {
    return cp.absorb(write_deflate_blocks_checked(tokens, input, block_size, writer, cp.controller()));
  } else {
    write_deflate_blocks(tokens, input, block_size, writer);
    return true;
  }
}

template <bool kChecked>
bool write_fixed(std::span<const DeflateToken> tokens, bool final, DeflateBitWriter& writer,
                 Checkpoints<kChecked>& cp) {
  if constexpr (kChecked) {
    return cp.absorb(write_fixed_block_checked(tokens, final, writer, cp.controller()));
  } else {
    write_fixed_block(tokens, final, writer);
    return true;
  }
}

// Room the output keeps behind the stream for what the caller appends after
// it (a file format's chunk trailer), so that appending does not move it.
inline constexpr std::size_t kRoomAfterStream = 64;

// The emission phase: one checkpoint; the header; the blocks (by
// `write_blocks(writer)`, which append at most `blocks_bound` bytes); one
// checkpoint; the pending byte; the Adler-32 trailer; one checkpoint. The
// stream is appended to what `out` holds, and the output is allocated once.
template <bool kChecked, class WriteBlocks>
bool emit_zlib_stream(std::uint8_t cmf, std::uint8_t flg, std::span<const std::uint8_t> input,
                      std::uint64_t blocks_bound, WriteBlocks&& write_all_blocks, support::FileBytes& out,
                      Checkpoints<kChecked>& cp) {
  MAVREL_ZC_POLL(cp);
  support::FileBytes bytes = std::move(out);
  bytes.reserve(bytes.size() + static_cast<std::size_t>(2 + blocks_bound + 4 + 4) + kRoomAfterStream);
  bytes.push_back(cmf);
  bytes.push_back(flg);
  DeflateBitWriter writer(std::move(bytes));
  MAVREL_ZC_RUN(write_all_blocks(writer));
  MAVREL_ZC_POLL(cp);
  out = std::move(writer).finish();
  MAVREL_ZC_RUN(append_adler32_trailer(out, input, cp));
  MAVREL_ZC_POLL(cp);
  return true;
}

// The number of bytes covered by the row grid. The grid is the caller's
// contract (rows x row length = input length); one reaching past the input
// would read outside it and is refused as a programming error.
std::uint64_t row_grid_bytes(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows);

}  // namespace mavrel::codecs::compression
