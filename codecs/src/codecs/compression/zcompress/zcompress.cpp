/*
 * Builds complete zlib streams from an input seen as rows, choosing search, header byte and block
 * size by level. Level 0 copies into stored blocks, level 1 writes at most two fixed-code blocks,
 * and the higher levels turn the input into tokens that are then cut into blocks. For those levels
 * a large input without a controller has its blocks written while the search still runs, with a
 * TokenFeed between the two; otherwise the search finishes first. Polled paths return false on a
 * fault, which the public functions then take from the Checkpoints object.
 */
#include "codecs/compression/zcompress/zcompress.hpp"

#include <algorithm>
#include <exception>

#include "codecs/compression/adler32.hpp"
#include "codecs/compression/deflate.hpp"
#include "codecs/compression/handover.hpp"
#include "codecs/compression/zcompress/strategies.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::compression {

namespace {

// Header bytes by level: method 8, a 32 KiB window, no preset dictionary; the
// levels differ in the FLEVEL field only.
constexpr std::uint8_t kCmf = 0x78;
// The top two bits hold FLEVEL, 0 to 3 over these four constants. The low five bits make the two
// header bytes, read big-endian, a multiple of 31: 0x7801 is 30721, or 31 times 991. Changing
// either header byte means recomputing them.
constexpr std::uint8_t kFlgFastest = 0x01;  // levels 0 and 1
constexpr std::uint8_t kFlgFast = 0x5E;     // levels 2 to 5
constexpr std::uint8_t kFlgDefault = 0x9C;  // level 6
constexpr std::uint8_t kFlgBest = 0xDA;     // levels 7 to 9

constexpr std::uint64_t kBlockTokens = 32767;
// Level 0 closes a stored block at a row end once this much waits.
constexpr std::uint64_t kStoredCloseAt = 32768;
// The largest length that the 16-bit LEN field of a stored block can hold.
constexpr std::uint64_t kStoredMax = 65535;

// Indexed by level - 2, so the order of the rows matters.
constexpr GreedyParams kGreedyParams[3] = {
    {4, 8, 4, true},     // level 2
    {6, 16, 6, false},   // level 3
    {24, 32, 12, false}  // level 4
};
constexpr LazyParams kLazyParams[2] = {
    {32, 8, 128, 256},    // level 7
    {128, 32, 258, 1024}  // level 8
};

// Blocks close at row ends, so the row length shapes the output. With rows of 20,000 bytes the
// first row waits and the second closes a block of 40,000.
template <bool kChecked>
bool stored_stream(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                   support::FileBytes& out, Checkpoints<kChecked>& cp) {
  row_grid_bytes(input, row_length, rows);
  if constexpr (!kChecked) {
    if (row_length == 0) rows = 0;  // such rows add no bytes and, unpolled, no work
  }
  const std::uint64_t total = input.size();
  MAVREL_ZC_POLL(cp);
  // Five header bytes per block, and two header plus four checksum bytes for the stream. Blocks
  // before the final one hold at least 32,768 bytes, so total / kStoredCloseAt + 2 covers their
  // number: 100,000 bytes reserve 5 * (3 + 2) + 6 = 31 bytes on top of the data.
  out.reserve(out.size() + static_cast<std::size_t>(total + 5 * (total / kStoredCloseAt + 2) + 6) + kRoomAfterStream);
  out.push_back(kCmf);
  out.push_back(kFlgFastest);
  auto piece = [&](std::uint64_t from, std::uint64_t length) {
    return input.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(length));
  };
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    MAVREL_ZC_POLL(cp);
    end += row_length;
    // One long row can close several blocks. A row of 100,000 bytes gives one of 65,535 and, as
    // 34,465 still reach the limit, a second; a row of 70,000 leaves 4,465 waiting for later rows.
    while (end - start >= kStoredCloseAt) {
      MAVREL_ZC_POLL(cp);
      const std::uint64_t length = std::min(kStoredMax, end - start);
      MAVREL_ZC_RUN(append_stored(out, piece(start, length), false, cp));
      start += length;
    }
  }
  // Rows always leave less than one block; input past a short row grid is
  // stored in blocks of at most 65,535 bytes as well.
  while (total - start > kStoredMax) {
    MAVREL_ZC_POLL(cp);
    MAVREL_ZC_RUN(append_stored(out, piece(start, kStoredMax), false, cp));
    start += kStoredMax;
  }
  MAVREL_ZC_POLL(cp);
  // Written even when nothing is left, as for empty input, because the stream needs a block with
  // the final bit set.
  MAVREL_ZC_RUN(append_stored(out, piece(start, total - start), true, cp));
  return append_adler32_trailer(out, input, cp);
}

template <bool kChecked>
bool quick_stream(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                  support::FileBytes& out, Checkpoints<kChecked>& cp) {
  QuickTokens tokens;
  MAVREL_ZC_RUN(quick_tokens(input, row_length, rows, tokens, cp));
  // The main tokens get a block only if there are some, while the tail block is written even when
  // empty, since it carries the final bit. The bound has to count the same blocks as the lambda
  // below writes.
  const std::uint64_t bound =
      (tokens.main.empty() ? 0 : fixed_block_size_bound(tokens.main)) + fixed_block_size_bound(tokens.tail);
  return emit_zlib_stream(
      kCmf, kFlgFastest, input, bound,
      [&](DeflateBitWriter& w) {
        if (!tokens.main.empty()) MAVREL_ZC_RUN(write_fixed(tokens.main, false, w, cp));
        return write_fixed(tokens.tail, true, w, cp);
      },
      out, cp);
}

// Inputs from this many bytes on, compressed without a controller with more
// than one worker, write their blocks beside the search.
constexpr std::uint64_t kSideBySideMinBytes = 4 * support::PARALLEL_MIN_PIXELS;

bool side_by_side(std::span<const std::uint8_t> input) {
  return input.size() >= kSideBySideMinBytes && support::worker_count() >= 2;
}

// The stream of a token strategy with its search and its block writer side by
// side on the pool. `search(tokens, feed)` fills the token list, handing the
// tokens over at row ends; the writer takes each block once its tokens are
// all there and the search has gone past it (a block is final only when the
// search ended with it), and writes it with the serial writer's own
// function into the one bit writer, in order, summing the block's bytes into
// the Adler-32 after it. The blocks are the serial ones, so are the bytes.
template <class Search>
void side_by_side_stream(std::uint8_t flg, std::span<const std::uint8_t> input, std::uint64_t block_size,
                         Search&& search, support::FileBytes& out) {
  // A block size of zero would divide by zero in the reserve below, and the writer loop would
  // never advance.
  invariant(block_size > 0, "DEFLATE block size must be positive");
  TokenBuffer tokens;
  TokenFeed feed;
  // Bytes already in out stay in front of the new stream. The buffer returns to out only after
  // both sides have succeeded.
  support::FileBytes bytes = std::move(out);
  // Room for stored blocks of the whole input, and some; the vector grows
  // past it if it must.
  const std::uint64_t n = input.size();
  bytes.reserve(bytes.size() + static_cast<std::size_t>(n + n / 16 + 5 * (n / block_size + 2)) + kRoomAfterStream);
  bytes.push_back(kCmf);
  bytes.push_back(flg);
  DeflateBitWriter writer(std::move(bytes));
  std::uint32_t adler = 1;
  std::exception_ptr search_failure;
  std::exception_ptr writer_failure;

  auto run_search = [&] {
    // The exception is held back so that close still runs; the writer relies on it to learn that
    // no more tokens will come.
    try {
      search(tokens, &feed);
    } catch (...) {
      search_failure = std::current_exception();
    }
    feed.close(tokens);
  };
  auto write = [&] {
    try {
      std::uint64_t start = 0;
      std::uint64_t offset = 0;
      auto block = [&](std::uint64_t count, bool final) {
        // The block is read through the feed's pointer while the search may still be appending, so
        // tokens already handed over must stay where they are. medium_tokens, for one, reserves a
        // token per input byte before it starts.
        const std::uint64_t span = write_deflate_block(std::span<const DeflateToken>(feed.tokens + start, count),
                                                       input, offset, final, writer);
        adler = adler32_update(adler, input.subspan(offset, span));
        start += count;
        offset += span;
      };
      for (;;) {
        // One token more than a block is awaited because only a further token proves that this
        // block is not the last. With a block size of 32,767 and exactly that many tokens, the
        // wait ends with 32,767 and the block is written below as final.
        const std::uint64_t ready = feed.ready.wait_for(start + block_size + 1);
        if (ready >= start + block_size + 1) {
          block(block_size, false);
          continue;
        }
        // The search is over: `ready` is the whole count.
        if (ready == 0) {
          write_fixed_block({}, true, writer);
          break;
        }
        // Earlier rounds left at least one token and the last wait found at most block_size of
        // them, so a single pass writes them all and sets the final bit.
        while (start < ready) {
          const std::uint64_t count = std::min(block_size, ready - start);
          block(count, start + count == ready);
        }
        break;
      }
      // Adds input bytes that no block covered; the span is empty when the tokens reach the end of
      // the input.
      adler = adler32_update(adler, input.subspan(offset));
    } catch (...) {
      writer_failure = std::current_exception();
    }
  };
  run_side_by_side(run_search, write);
  // Failures of either side surface here, on the calling thread. If both failed, the one from the
  // search is reported.
  if (search_failure) std::rethrow_exception(search_failure);
  if (writer_failure) std::rethrow_exception(writer_failure);
  out = std::move(writer).finish();
  // The checksum goes out with its high byte first: 0x11E60398 becomes 11 E6 03 98.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
}

// Serial counterpart of side_by_side_stream. The token list is complete here, so the size bound
// can be computed from the tokens before anything is written.
template <bool kChecked>
bool token_stream(std::uint8_t flg, std::span<const std::uint8_t> input, const TokenBuffer& tokens,
                  std::uint64_t block_size, support::FileBytes& out, Checkpoints<kChecked>& cp) {
  return emit_zlib_stream(
      kCmf, flg, input, deflate_blocks_size_bound(tokens, block_size), [&](DeflateBitWriter& w) { return write_blocks(tokens, input, block_size, w, cp); }, out,
      cp);
}

template <bool kChecked>
bool medium_stream(std::uint8_t flg, std::uint32_t chain, std::uint32_t nice, std::span<const std::uint8_t> input,
                   std::uint64_t row_length, std::uint64_t rows, std::uint64_t block_size,
                   support::FileBytes& out, Checkpoints<kChecked>& cp) {
  // zlib_compress passes its caller's block size through, and a zero also skips the side-by-side
  // path, so it ends up here.
  invariant(block_size > 0, "zlib_compress needs a positive block size");
  TokenBuffer tokens;
  MAVREL_ZC_RUN(medium_tokens(input, row_length, rows, chain, nice, tokens, cp));
  return token_stream(flg, input, tokens, block_size, out, cp);
}

// Levels 2 to 9 with the block writer beside the search.
void side_by_side_level(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                        std::uint8_t level, support::FileBytes& out) {
  // Without a controller there is no fault to report, which is why the searches below have their
  // results ignored.
  Checkpoints<false> cp;
  switch (level) {
    case 2:
    case 3:
    case 4: {
      const GreedyParams& params = kGreedyParams[level - 2];
      return side_by_side_stream(
          kFlgFast, input, kBlockTokens,
          [&](TokenBuffer& tokens, TokenFeed* feed) { greedy_tokens(input, row_length, rows, params, tokens, cp, feed); },
          out);
    }
    case 5:
    case 6: {
      // Serves as both the chain length and the nice length; the serial cases in level_stream must
      // use the same numbers, or the output would depend on the input size and worker count.
      const std::uint32_t chain = level == 5 ? 32 : 128;
      return side_by_side_stream(
          level == 5 ? kFlgFast : kFlgDefault, input, kBlockTokens,
          [&](TokenBuffer& tokens, TokenFeed* feed) {
            medium_tokens(input, row_length, rows, chain, chain, tokens, cp, feed);
          },
          out);
    }
    case 7:
    case 8: {
      const LazyParams& params = kLazyParams[level - 7];
      return side_by_side_stream(
          kFlgBest, input, kLazyBlockTokens,
          [&](TokenBuffer& tokens, TokenFeed* feed) { lazy_tokens(input, row_length, rows, params, tokens, cp, feed); },
          out);
    }
    // Level 9, as the public functions refuse anything higher before they get here.
    default:
      return side_by_side_stream(
          kFlgBest, input, kBlockTokens,
          [&](TokenBuffer& tokens, TokenFeed* feed) { level9_tokens(input, row_length, rows, tokens, cp, feed); }, out);
  }
}

template <bool kChecked>
bool level_stream(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows,
                  std::uint8_t level, support::FileBytes& out, Checkpoints<kChecked>& cp) {
  // Runs with a controller stay serial at all levels. Levels 0 and 1 do too, having writers of
  // their own that do not use a TokenFeed.
  if constexpr (!kChecked) {
    if (level >= 2 && side_by_side(input)) {
      side_by_side_level(input, row_length, rows, level, out);
      return true;
    }
  }
  switch (level) {
    case 0:
      return stored_stream(input, row_length, rows, out, cp);
    case 1:
      return quick_stream(input, row_length, rows, out, cp);
    case 2:
    case 3:
    case 4: {
      TokenBuffer tokens;
      MAVREL_ZC_RUN(greedy_tokens(input, row_length, rows, kGreedyParams[level - 2], tokens, cp));
      return token_stream(kFlgFast, input, tokens, kBlockTokens, out, cp);
    }
    case 5:
      return medium_stream(kFlgFast, 32, 32, input, row_length, rows, kBlockTokens, out, cp);
    case 6:
      return medium_stream(kFlgDefault, 128, 128, input, row_length, rows, kBlockTokens, out, cp);
    case 7:
    case 8:
      return lazy_stream(input, row_length, rows, kLazyParams[level - 7], out, cp);
    default: {
      TokenBuffer tokens;
      MAVREL_ZC_RUN(level9_tokens(input, row_length, rows, tokens, cp));
      return token_stream(kFlgBest, input, tokens, kBlockTokens, out, cp);
    }
  }
}

CodecFault level_fault() {
  return CodecFault::parameter("invalid compression input: compression level is outside 0..=9");
}

}  // namespace

// The multiplication is checked because a wrapped product could pass the size test: 2^32 rows of
// 2^32 bytes would wrap to 0. A grid shorter than the input is accepted, and the searches and
// stored_stream handle the remainder after the last row.
std::uint64_t row_grid_bytes(std::span<const std::uint8_t> input, std::uint64_t row_length, std::uint64_t rows) {
  const auto bytes = support::checked_mul(row_length, rows);
  invariant(bytes.has_value() && *bytes <= input.size(), "compression row grid reaches past the input");
  return *bytes;
}

CodecResult<support::FileBytes> deflate_zlib(std::span<const std::uint8_t> input, std::uint64_t row_length,
                                             std::uint64_t row_count, std::uint8_t level,
                                             LimitsController* controller) {
  support::FileBytes out;
  if (controller == nullptr) {
    if (level > 9) return std::unexpected(level_fault());
    Checkpoints<false> cp;
    level_stream(input, row_length, row_count, level, out, cp);
    return out;
  }
  Checkpoints<true> cp(controller);
  // Polled before the level is looked at, so a controller that has already stopped is reported
  // ahead of a bad level.
  if (!cp.poll()) return std::unexpected(cp.take_fault());
  if (level > 9) return std::unexpected(level_fault());
  // The closing poll can still fail after the stream is complete, in which case the finished bytes
  // are discarded and the fault is returned.
  if (!level_stream(input, row_length, row_count, level, out, cp) || !cp.poll()) {
    return std::unexpected(cp.take_fault());
  }
  return out;
}

// Puts the stream behind what out already holds. The level is checked first, so a refused call
// leaves out untouched.
CodecResult<void> deflate_zlib_append(std::span<const std::uint8_t> input, std::uint64_t row_length,
                                      std::uint64_t row_count, std::uint8_t level, support::FileBytes& out) {
  if (level > 9) return std::unexpected(level_fault());
  Checkpoints<false> cp;
  level_stream(input, row_length, row_count, level, out, cp);
  return {};
}

// Uses the level 6 search and header, but lets the caller choose how many tokens go into a block.
CodecResult<support::FileBytes> zlib_compress(std::span<const std::uint8_t> input, std::uint64_t row_length,
                                              std::uint64_t row_count, LimitsController* controller,
                                              std::uint64_t block_size) {
  support::FileBytes out;
  if (controller == nullptr) {
    Checkpoints<false> cp;
    // The block size is tested first so that zero reaches the invariant in medium_stream, whatever
    // the input size.
    if (block_size > 0 && side_by_side(input)) {
      side_by_side_stream(
          kFlgDefault, input, block_size,
          [&](TokenBuffer& tokens, TokenFeed* feed) {
            medium_tokens(input, row_length, row_count, 128, 128, tokens, cp, feed);
          },
          out);
      return out;
    }
    medium_stream(kFlgDefault, 128, 128, input, row_length, row_count, block_size, out, cp);
    return out;
  }
  Checkpoints<true> cp(controller);
  if (!medium_stream(kFlgDefault, 128, 128, input, row_length, row_count, block_size, out, cp)) {
    return std::unexpected(cp.take_fault());
  }
  return out;
}

}  // namespace mavrel::codecs::compression
