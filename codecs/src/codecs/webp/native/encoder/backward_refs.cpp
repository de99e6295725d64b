// Reference records, match lengths, the greedy parse and distance codes.
#include "codecs/webp/native/encoder/backward_refs.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "codecs/webp/native/distance_map.hpp"

namespace mavrel::codecs::webp {

namespace {

template <bool CHECKED>
EncodeResult<std::uint64_t> match_length(std::span<const std::uint32_t> argb, std::size_t a, std::size_t b,
                                         std::uint64_t max_len, LimitsController* controller) {
  std::uint64_t k = 0;
  while (k < max_len && argb[a + k] == argb[b + k]) {
    ++k;
    if constexpr (CHECKED) {
      if (k % 256 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    }
  }
  return k;
}

template <bool CHECKED>
EncodeResult<void> lz77(std::span<const std::uint32_t> argb, const HashChain& chain, LimitsController* controller,
                        BackwardRefs& out) {
  out.clear();
  const std::size_t n = argb.size();
  std::size_t mark = 1024;
  auto poll = [&](std::size_t pixel) -> EncodeResult<void> {
    if constexpr (CHECKED) {
      if (pixel >= mark) {
        mark = pixel > std::numeric_limits<std::size_t>::max() - 1024 ? std::numeric_limits<std::size_t>::max()
                                                                       : pixel + 1024;
        return encoder_checkpoint(controller);
      }
    }
    return {};
  };
  std::size_t i = 0;
  while (i < n) {
    MAVREL_ENCODE_TRY(poll(i));
    const std::uint64_t length = chain[i].length;
    if (length < MIN_COPY_LENGTH) {
      out.push_back(BackwardRef::literal(argb[i]));
      ++i;
      continue;
    }
    const std::size_t j_max = std::min<std::size_t>(n - 1, i + length);
    std::uint64_t chosen = length;
    std::size_t max_reach = 0;
    for (std::size_t j = i + 1; j <= j_max; ++j) {
      MAVREL_ENCODE_TRY(poll(j));
      const std::uint64_t lj = chain[j].length;
      const std::size_t reach = j + (lj >= MIN_COPY_LENGTH ? lj : 1);
      if (reach > max_reach) {
        chosen = j - i;
        if (reach >= n) break;
        max_reach = reach;
      }
    }
    if (chosen == 1) {
      out.push_back(BackwardRef::literal(argb[i]));
      ++i;
    } else {
      out.push_back(BackwardRef::copy(chain[i].distance, chosen));
      i += chosen;
    }
  }
  return {};
}

}  // namespace

EncodeResult<std::uint64_t> find_match_length(std::span<const std::uint32_t> argb, std::size_t a, std::size_t b,
                                              std::uint64_t max_len, LimitsController* controller) {
  if (controller == nullptr) return match_length<false>(argb, a, b, max_len, nullptr);
  return match_length<true>(argb, a, b, max_len, controller);
}

EncodeResult<void> backward_refs_lz77(std::span<const std::uint32_t> argb, const HashChain& chain,
                                      LimitsController* controller, BackwardRefs& out) {
  if (controller == nullptr) return lz77<false>(argb, chain, nullptr, out);
  return lz77<true>(argb, chain, controller, out);
}

const std::array<std::uint8_t, 128>& plane_code_table() {
  static const std::array<std::uint8_t, 128> table = [] {
    std::array<std::uint8_t, 128> t;
    t.fill(255);
    for (std::size_t c = 0; c < 120; ++c)
      t[static_cast<std::size_t>(16 * VP8L_DISTANCE_MAP[c][1] + 8 - VP8L_DISTANCE_MAP[c][0])] =
          static_cast<std::uint8_t>(c);
    return t;
  }();
  return table;
}

std::uint64_t distance_to_plane_code(std::uint32_t width, std::uint64_t distance) {
  const std::uint64_t y = distance / width;
  const std::uint64_t x = distance % width;
  const auto& table = plane_code_table();
  if (x <= 8 && y < 8) return std::uint64_t{table[16 * y + 8 - x]} + 1;
  if (x + 8 > width && y < 7) return std::uint64_t{table[16 * (y + 1) + 8 + (width - x)]} + 1;
  return distance + 120;
}

PrefixCoded prefix_encode(std::uint64_t value) {
  if (value <= 4) return {static_cast<std::uint32_t>(value - 1), 0, 0};
  const std::uint64_t d = value - 1;
  const auto h = static_cast<std::uint32_t>(std::bit_width(d) - 1);
  return {2 * h + static_cast<std::uint32_t>((d >> (h - 1)) & 1), h - 1,
          static_cast<std::uint32_t>(d & ((std::uint64_t{1} << (h - 1)) - 1))};
}

}  // namespace mavrel::codecs::webp
