#include "compute/pool_cpu/ops/offset.hpp"

#include <cstring>
#include <utility>

#include "raster/buffer.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// The first source index of the output: (-d) mod n in [0, n).
std::size_t start_of(std::int32_t d, std::uint32_t n) {
  const std::int64_t r = std::int64_t{d} % std::int64_t{n};  // the sign of d
  return static_cast<std::size_t>(r > 0 ? std::int64_t{n} - r : -r);
}

}  // namespace

ExecutorResult op_chops_offset(const DynamicImage& image, const ImageOp& op, ModeName /*mode*/) {
  if (auto e = check_kind(op, ImageOpKind::Offset)) return std::unexpected(std::move(*e));
  const ImageOp::Offset& p = *op.get_if<ImageOp::Offset>();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  if (w == 0 || h == 0) return image.clone();
  const std::size_t bx = start_of(p.xoffset, w);
  const std::size_t by = start_of(p.yoffset, h);
  DynamicImage out = image.clone();
  const std::size_t bpp = image.bytes_per_pixel();
  const std::size_t row = std::size_t{w} * bpp;
  const std::uint8_t* src = image.as_bytes().data();
  std::uint8_t* dst = out.as_bytes_mut().data();
  // Each output row is the source row (y + by) mod h rotated left by bx
  // pixels: two block copies.
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* s = src + ((y + by) % h) * row;
    std::uint8_t* d = dst + y * row;
    std::memcpy(d, s + bx * bpp, row - bx * bpp);
    std::memcpy(d + row - bx * bpp, s, bx * bpp);
  }
  return out;
}

}  // namespace mavrel::compute::pool_cpu
