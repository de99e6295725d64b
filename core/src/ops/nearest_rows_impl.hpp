// Pieces of the nearest gathers shared by the twins' files: the pixel copy
// and the row loop. Included inside each file's anonymous namespace (after
// the target region begins, for a vector twin); private to those files.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ops/nearest_rows.hpp"

namespace mavrel::ops::nearest {
namespace {

// Output pixels [x0, x1) of one row copied one by one.
inline void copy_pixels(const std::uint8_t* src, std::uint8_t* dst, const ColumnPlan& plan, std::uint32_t x0,
                        std::uint32_t x1) {
  const std::uint32_t* off = plan.offsets.data();
  switch (plan.pixel) {
    case 1:
      for (std::uint32_t x = x0; x < x1; ++x) dst[x] = src[off[x]];
      return;
    case 2:
      for (std::uint32_t x = x0; x < x1; ++x) std::memcpy(dst + std::size_t{x} * 2, src + off[x], 2);
      return;
    case 3:
      for (std::uint32_t x = x0; x < x1; ++x) std::memcpy(dst + std::size_t{x} * 3, src + off[x], 3);
      return;
    default:
      for (std::uint32_t x = x0; x < x1; ++x) std::memcpy(dst + std::size_t{x} * 4, src + off[x], 4);
      return;
  }
}

// Rows [begin, end) of the job, each made by row(source row, output row) or
// copied from the row before when both read the same source row.
template <class Row>
inline void gather_loop(const GatherJob& job, std::size_t begin, std::size_t end, Row&& row) {
  const std::size_t bytes = std::size_t{job.plan->width} * job.plan->pixel;
  for (std::size_t y = begin; y < end; ++y) {
    std::uint8_t* d = job.dst + y * job.dst_stride;
    if (y > begin && job.rows[y] == job.rows[y - 1]) {
      std::memcpy(d, d - job.dst_stride, bytes);
    } else {
      row(job.src + std::size_t{job.rows[y]} * job.src_stride, d);
    }
  }
}

}  // namespace
}  // namespace mavrel::ops::nearest
