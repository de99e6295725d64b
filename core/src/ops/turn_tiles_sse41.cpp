// The 128-bit twins of the transpose-family moves (SSSE3 byte shuffles).
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ops/turn_tiles.hpp"

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41)
#include "ops/turn_tiles_impl.hpp"

namespace mavrel::ops::turn {

void turn_rows_sse41(const TurnJob& job, std::uint32_t y0, std::uint32_t y1) { turn_rows<V128>(job, y0, y1); }

void mirror_rows_sse41(const MirrorJob& job, std::uint32_t y0, std::uint32_t y1) { mirror_rows<V128>(job, y0, y1); }

}  // namespace mavrel::ops::turn
MAVREL_END_TARGET
#endif
