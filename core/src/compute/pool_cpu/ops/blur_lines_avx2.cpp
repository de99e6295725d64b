// AVX2 build of the box-blur line kernels: the baseline kernels' source
// compiled for AVX2 (integer arithmetic only, so the bytes are the same).
#include "compute/pool_cpu/ops/blur_lines.hpp"

#include "compute/pool_cpu/ops/blur_lines_impl.hpp"

namespace mavrel::compute::pool_cpu {

__attribute__((target("avx2"))) void box_row_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t n,
                                                  std::size_t c, const BoxAxis& a, std::uint32_t* prefix) {
  blur_lines_detail::box_row(src, dst, n, c, a, prefix);
}

__attribute__((target("avx2"))) void box_lanes_avx2(const std::uint8_t* src, std::size_t src_stride,
                                                    std::uint8_t* dst, std::size_t dst_stride, std::size_t n,
                                                    std::size_t lanes, const BoxAxis& a, std::uint32_t* sums) {
  blur_lines_detail::box_lanes(src, src_stride, dst, dst_stride, n, lanes, a, sums);
}

}  // namespace mavrel::compute::pool_cpu
