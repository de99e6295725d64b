// AVX2 (and AVX-512) builds of the lane selection kernels, of the minimum
// and maximum bands and of the 5 x 5 median bands (the baseline source
// compiled for AVX2; byte minima and maxima only, so the bytes are the same).
#include "compute/pool_cpu/ops/rank_select.hpp"
#include "compute/pool_cpu/ops/rank_select_impl.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

MAVREL_TARGET_AVX2 void select_lanes_avx2(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out) {
  rank_select_detail::select_lanes(net, in, out);
}

MAVREL_TARGET_AVX2 void median9_lanes_avx2(const SelectNetwork&, const std::uint8_t* const* in, std::uint8_t* out) {
  rank_select_detail::select_fixed<rank_select_detail::MEDIAN_9>(in, out);
}
MAVREL_TARGET_AVX2 void median25_lanes_avx2(const SelectNetwork&, const std::uint8_t* const* in, std::uint8_t* out) {
  rank_select_detail::select_fixed<rank_select_detail::MEDIAN_25>(in, out);
}
MAVREL_TARGET_AVX2 void median49_lanes_avx2(const SelectNetwork&, const std::uint8_t* const* in, std::uint8_t* out) {
  rank_select_detail::select_fixed<rank_select_detail::MEDIAN_49>(in, out);
}

MAVREL_TARGET_AVX2 void min_band_avx2(const ExtremeFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch) {
  rank_select_detail::extreme_band<false>(f, y0, y1, scratch);
}
MAVREL_TARGET_AVX2 void max_band_avx2(const ExtremeFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch) {
  rank_select_detail::extreme_band<true>(f, y0, y1, scratch);
}

MAVREL_TARGET_AVX2 void median5_band_avx2(const MedianFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch) {
  rank_select_detail::median5_band<rank_select_detail::Lanes>(f, y0, y1, scratch);
}

// The same straight-line medians for CPUs with AVX-512 (BW): 64 byte lanes
// per register and 32 registers.
MAVREL_TARGET_AVX512 void median9_lanes_avx512(const SelectNetwork&, const std::uint8_t* const* in, std::uint8_t* out) {
  rank_select_detail::select_fixed<rank_select_detail::MEDIAN_9, rank_select_detail::WideLanes>(in, out);
}
MAVREL_TARGET_AVX512 void median25_lanes_avx512(const SelectNetwork&, const std::uint8_t* const* in,
                                                std::uint8_t* out) {
  rank_select_detail::select_fixed<rank_select_detail::MEDIAN_25, rank_select_detail::WideLanes>(in, out);
}
MAVREL_TARGET_AVX512 void median49_lanes_avx512(const SelectNetwork&, const std::uint8_t* const* in,
                                                std::uint8_t* out) {
  rank_select_detail::select_fixed<rank_select_detail::MEDIAN_49, rank_select_detail::WideLanes>(in, out);
}

}  // namespace mavrel::compute::pool_cpu
