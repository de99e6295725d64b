// The horizontal predictor in both directions.
#include "codecs/tiff/predictor.hpp"

#include <cstring>

namespace mavrel::codecs::tiff {

namespace {

// Goes through memcpy because a sample may start at an odd address in the byte buffer. With `swap`
// set, the result is in host order, which the sums need so that carries move between the right
// bytes. A one-byte T ignores `swap`.
template <class T>
T load(const std::uint8_t* p, bool swap) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if (swap) {
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
  }
  return v;
}

// The inverse of load: the same `swap` value puts the bytes back in the order they were read in.
template <class T>
void store(std::uint8_t* p, T v, bool swap) {
  if (swap) {
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
  }
  std::memcpy(p, &v, sizeof v);
}

// The 8-bit sums for S samples per pixel: the running sum of each of the S
// sample positions is kept in a register instead of being read back from the
// byte just stored (the same sums, without a store-to-load wait per byte).
template <std::size_t S>
void accumulate_bytes(std::uint8_t* row, std::size_t first, std::size_t last) {
  std::uint8_t sum[S];
  // Seeds from the S bytes just before `first`, which must already be final sums. That lets a row
  // be done in pieces, and `first` need not fall on a pixel boundary, since sum[k] always pairs
  // with the byte S places on.
  for (std::size_t k = 0; k < S; ++k) sum[k] = row[first - S + k];
  std::size_t i = first;
  for (; i + S <= last; i += S) {
    for (std::size_t k = 0; k < S; ++k) row[i + k] = sum[k] = static_cast<std::uint8_t>(sum[k] + row[i + k]);
  }
  // The tail when the range is no multiple of S: 1024 bytes at S = 3 leave one after 341 rounds.
  for (std::size_t k = 0; i < last; ++i, ++k) row[i] = sum[k] = static_cast<std::uint8_t>(sum[k] + row[i]);
}

// Adds each sample's left neighbour, for the samples [first, last) of a row
// (first >= samples).
template <class T>
void accumulate(std::uint8_t* row, std::size_t first, std::size_t last, std::size_t samples, bool swap) {
  if constexpr (sizeof(T) == 1) {
    switch (samples) {
      case 1: accumulate_bytes<1>(row, first, last); return;
      case 2: accumulate_bytes<2>(row, first, last); return;
      case 3: accumulate_bytes<3>(row, first, last); return;
      case 4: accumulate_bytes<4>(row, first, last); return;
      default: break;
    }
    for (std::size_t i = first; i < last; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - samples]);
  } else {
    for (std::size_t i = first; i < last; ++i) {
      // Left to right, so the neighbour is already a full sum. The cast drops the carry: 16-bit
      // 0xFFFF plus 2 gives 1.
      const T v = static_cast<T>(load<T>(row + i * sizeof(T), swap) + load<T>(row + (i - samples) * sizeof(T), swap));
      store<T>(row + i * sizeof(T), v, swap);
    }
  }
}

// Replaces each sample by its difference from its left neighbour, right to left.
template <class T>
void difference_row(std::uint8_t* row, std::size_t count, std::size_t samples) {
  // Going right to left keeps the left neighbour unmodified until it has been used: with one
  // sample per pixel, 10 12 15 becomes 10 2 3. The loop stops before the first pixel, and does
  // nothing if the row has no second one.
  for (std::size_t i = count; i-- > samples;) {
    const T v = static_cast<T>(load<T>(row + i * sizeof(T), false) - load<T>(row + (i - samples) * sizeof(T), false));
    store<T>(row + i * sizeof(T), v, false);
  }
}

template <class T>
CodecResult<void> undo_rows(std::span<std::uint8_t> buffer, std::size_t row_length, std::size_t samples, bool swap,
                            LimitsController* controller) {
  const std::size_t rows = buffer.size() / row_length;
  const std::size_t count = row_length / sizeof(T);
  for (std::size_t y = 0; y < rows; ++y) {
    std::uint8_t* row = buffer.data() + y * row_length;
    if (controller == nullptr) {
      accumulate<T>(row, samples, count, samples, swap);
      continue;
    }
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    // Pieces of 1024 bytes of samples, a checkpoint after each full piece.
    constexpr std::size_t PIECE = 1024 / sizeof(T);
    // An 8-bit RGB row of 3000 bytes runs as 3 to 1027, 1027 to 2051 and 2051 to 3000, with
    // checkpoints after the first two only.
    for (std::size_t first = samples; first < count; first += PIECE) {
      const std::size_t last = first + PIECE < count ? first + PIECE : count;
      accumulate<T>(row, first, last, samples, swap);
      if (last - first == PIECE) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    }
  }
  return {};
}

}  // namespace

CodecResult<void> undo_tiff_predictor(std::span<std::uint8_t> buffer, std::uint64_t row_length,
                                      std::uint64_t samples, unsigned bits, ByteOrder byte_order,
                                      LimitsController* controller) {
  // A zero row length would divide by zero in undo_rows, and zero samples would make each sample
  // its own neighbour.
  if (row_length == 0 || samples == 0) return {};
  // Swapping for big-endian files only takes the host to be little-endian.
  const bool swap = byte_order == ByteOrder::BigEndian;
  const auto length = static_cast<std::size_t>(row_length);
  const auto s = static_cast<std::size_t>(samples);
  switch (bits) {
    case 8: return undo_rows<std::uint8_t>(buffer, length, s, false, controller);
    case 16: return undo_rows<std::uint16_t>(buffer, length, s, swap, controller);
    case 32: return undo_rows<std::uint32_t>(buffer, length, s, swap, controller);
    // Other depths succeed with the buffer unchanged.
    default: return {};
  }
}

CodecResult<void> apply_tiff_predictor(std::span<std::uint8_t> buffer, std::uint64_t row_length,
                                       std::uint64_t samples, unsigned bits, LimitsController* controller) {
  if (row_length == 0 || samples == 0) return {};
  const auto length = static_cast<std::size_t>(row_length);
  const auto s = static_cast<std::size_t>(samples);
  const std::size_t rows = buffer.size() / length;
  for (std::size_t y = 0; y < rows; ++y) {
    if (controller != nullptr) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    std::uint8_t* row = buffer.data() + y * length;
    switch (bits) {
      case 8: difference_row<std::uint8_t>(row, length, s); break;
      // The count is in samples, not bytes, so an odd last byte stays as it is.
      case 16: difference_row<std::uint16_t>(row, length / 2, s); break;
      case 32: difference_row<std::uint32_t>(row, length / 4, s); break;
      default: return {};
    }
  }
  return {};
}

}  // namespace mavrel::codecs::tiff
