/*
 * Draws linear and radial gradients of 256 by 256 pixels and Mandelbrot pictures of a chosen size.
 * Each generator fills a byte buffer and hands it to raster::raw_bytes_to_image, and
 * convert_generated_l8 wraps such a raster as a CoreImage of the wanted mode. The radial picture
 * is copied from a table built at compile time. A Mandelbrot row runs in groups of eight points
 * and ends with mandelbrot_point, so both must do the same arithmetic in the same order, or a
 * pixel's value would depend on its column.
 */
#include "ops/generate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "compute/materialized.hpp"
#include "compute/telemetry.hpp"
#include "image/modes/mode.hpp"
#include "raster/buffer.hpp"
#include "support/byte_order.hpp"

namespace mavrel::ops::generate {
namespace {

using raster::DynamicImage;

constexpr std::uint32_t SIDE = 256;
// Bytes per copy. The copy loops have no tail, so this must divide the row lengths of 256 and 1024
// bytes.
constexpr std::size_t BLOCK = 16;
constexpr std::size_t LANES = 8;

CoreError unsupported(const char* kernel) {
  return CoreError::NotImplementedError(std::string("SIMD ") + kernel +
                                        " is unsupported for the validated image layout/parameters");
}

// The escape value of step k: 255 k / quality, its low 8 bits.
std::uint8_t escape_value(std::int64_t k, std::int32_t quality) {
  // k has 64 bits, so 255 * k does not overflow. With quality 100, step 10 gives 2550 / 100 = 25,
  // and step 101 gives 257, stored as 1. The quality is the divisor and must not be 0.
  return static_cast<std::uint8_t>((255 * k / quality) & 0xFF);
}

// Whether c certainly lies in the main cardioid or the period-2 bulb; a
// coordinate that is not a number never escapes either, so it is answered at
// once too (its value is 0 all the same).
bool certainly_inside(double cr, double ci, double eps) {
  // A shortcut that saves the full iteration for points that would end at 0 anyway. The eps margin
  // makes it one-sided: near a border it answers false and leaves the decision to the iteration.
  // For c = 0, qa is about −0.0117 and the first test holds; for c = −1, b is 0 and the second
  // does.
  if (std::isnan(cr) || std::isnan(ci)) return true;
  const double a = cr - 0.25;
  const double q = a * a + ci * ci;
  const double qa = q * (q + a);
  const double ci2 = ci * ci;
  if (qa < ci2 / 4 - (std::fabs(qa) + 1 + ci2 / 4) * eps) return true;
  const double b = (cr + 1) * (cr + 1) + ci2;
  return b < 0.0625 - (std::fabs(b) + 1) * eps;
}


// 2 d^2 is an integer of at most 2^16, so the floor of its double square
// root is its integer square root: the table is built at compile time from
// the integer square roots of 0 to 2^16, found by counting up.
constexpr std::array<std::uint8_t, SIDE * SIDE> make_radial_table() {
  constexpr std::uint32_t LIMIT = 65536;
  std::array<std::uint16_t, LIMIT + 1> root{};
  std::uint32_t r = 0;
  for (std::uint32_t n = 0; n <= LIMIT; ++n) {
    // One step is enough, because n grows by 1 and so can reach at most one new square.
    if ((r + 1) * (r + 1) <= n) ++r;
    root[n] = static_cast<std::uint16_t>(r);
  }
  std::array<std::uint8_t, SIDE * SIDE> t{};
  for (std::int32_t y = 0; y < 256; ++y) {
    for (std::int32_t x = 0; x < 256; ++x) {
      // The corner x = y = 0 gives 2 × (128² + 128²) = 65536, the last index of root. Its root 256
      // does not fit a byte, hence the cap at 255. The point (255, 128) gives 32258 and the value
      // 179.
      const auto d2 = static_cast<std::uint32_t>(2 * ((x - 128) * (x - 128) + (y - 128) * (y - 128)));
      t[static_cast<std::size_t>(y) * SIDE + static_cast<std::size_t>(x)] =
          static_cast<std::uint8_t>(std::min<std::uint32_t>(255, root[d2]));
    }
  }
  return t;
}

}  // namespace

std::uint8_t mandelbrot_point(double cr, double ci, std::int32_t quality, double eps) {
  if (certainly_inside(cr, ci, eps)) return 0;
  double x = 0, y = 0;
  for (std::int64_t k = 1;; ++k) {
    // Both new coordinates are computed from the old x and y, which are overwritten only after the
    // tests.
    const double ny = 2 * x * y + ci;
    const double nx = x * x - y * y + cr;
    // Escape is tested before the step limit, so a point may still escape at step quality + 1. For
    // c = 3 the values are 3 and 12, and 144 > 100 ends it at step 2.
    if (nx * nx + ny * ny > 100) return escape_value(k, quality);
    if (k > quality) return 0;
    x = nx;
    y = ny;
  }
}

// constinit makes the compiler reject a table that would need code at start-up, so it is ready for
// other static initialisers.
constinit const std::array<std::uint8_t, 65536> RADIAL_GRADIENT_TABLE = make_radial_table();

CoreResult<std::uint8_t> check_gradient_mode(std::string_view mode) {
  if (mode == "L" || mode == "P") return std::uint8_t{0};
  if (mode == "1") return std::uint8_t{1};
  if (mode == "I") return std::uint8_t{2};
  if (mode == "F") return std::uint8_t{3};
  return std::unexpected(CoreError::ValueError("image has wrong mode"));
}

CoreResult<DynamicImage> linear_gradient_l8(std::string_view mode) {
  const bool wide = mode == "I" || mode == "F";
  if (!wide && mode != "L" && mode != "1" && mode != "P") return std::unexpected(unsupported("LinearGradient"));
  try {
    const std::size_t bpp = wide ? 4 : 1;
    const std::size_t row_bytes = SIDE * bpp;
    raster::Samples<std::uint8_t> bytes = raster::uninit_samples<std::uint8_t>(row_bytes * SIDE);
    for (std::uint32_t y = 0; y < SIDE; ++y) {
      alignas(16) std::uint8_t pattern[BLOCK];
      if (!wide) {
        // A "1" image has no grey ramp: row 0 is black and every later row is 255.
        const std::uint8_t v = mode == "1" ? (y == 0 ? 0 : 255) : static_cast<std::uint8_t>(y);
        std::memset(pattern, v, BLOCK);
      } else {
        // "F" stores the bit pattern of the row number as a float, "I" the number itself, both low
        // byte first.
        const std::uint32_t word = mode == "I" ? y : std::bit_cast<std::uint32_t>(static_cast<float>(y));
        for (std::size_t i = 0; i < BLOCK; i += 4) support::store_le32(pattern + i, word);
      }
      std::uint8_t* row = bytes.data() + y * row_bytes;
      for (std::size_t off = 0; off < row_bytes; off += BLOCK) std::memcpy(row + off, pattern, BLOCK);
    }
    if (compute::pipeline_telemetry_enabled()) {
      compute::set_operation_path("vector");
      compute::add_vector_blocks(row_bytes * SIDE / BLOCK);
    }
    return raster::raw_bytes_to_image(SIDE, SIDE, std::move(bytes), bpp, false);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<DynamicImage> radial_gradient_l8() {
  try {
    const auto& table = RADIAL_GRADIENT_TABLE;
    raster::Samples<std::uint8_t> bytes = raster::uninit_samples<std::uint8_t>(table.size());
    for (std::size_t off = 0; off < table.size(); off += BLOCK) std::memcpy(bytes.data() + off, table.data() + off, BLOCK);
    if (compute::pipeline_telemetry_enabled()) {
      compute::set_operation_path("vector");
      compute::add_vector_blocks(table.size() / BLOCK);
    }
    return raster::raw_bytes_to_image(SIDE, SIDE, std::move(bytes), 1, false);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<DynamicImage> mandelbrot_l8(std::uint32_t width, std::uint32_t height, const std::array<double, 4>& extent,
                                       std::int32_t quality) {
  const auto [x0, y0, x1, y1] = extent;
  if (x1 - x0 < 0 || y1 - y0 < 0) return std::unexpected(unsupported("Mandelbrot"));
  // Multiplied in 64 bits, so that large sides cannot wrap around and slip under the pixel limit.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixels));
  try {
    // The buffer must start at zero: in the groups of eight, points that never escape write
    // nothing and rely on it.
    raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(static_cast<std::size_t>(pixels));
    compute::record_host_buffer(pixels);
    // The first and last columns fall on x0 and x1: five columns from −2 to 2 are 1 apart. With a
    // width of 1 the division by 0 makes the coordinate not a number, which certainly_inside
    // answers, so the pixel is 0.
    const double dr = (x1 - x0) / (static_cast<double>(width) - 1);
    const double di = (y1 - y0) / (static_cast<double>(height) - 1);
    // The margin grows with the square of the step limit; quality 100 gives about 2.9e-10.
    const double eps = (static_cast<double>(quality) + 1) * (static_cast<double>(quality) + 1) * std::ldexp(1.0, -45);
    std::uint64_t steps = 0;
    std::uint64_t singles = 0;
    for (std::uint32_t r = 0; r < height; ++r) {
      const double ci = r * di + y0;
      std::uint8_t* row = out.data() + std::size_t{r} * width;
      std::uint32_t c = 0;
      for (; c + LANES <= width; c += LANES) {
        // Eight points together, one iteration step for all of them; a
        // point that is done keeps its value while the others go on.
        double cr[LANES], x[LANES] = {}, y[LANES] = {};
        bool active[LANES];
        std::size_t left = 0;
        for (std::size_t i = 0; i < LANES; ++i) {
          // Computed from the column index and not by repeated addition, as in the scalar call
          // below, so rounding does not build up along the row.
          cr[i] = (c + i) * dr + x0;
          active[i] = !certainly_inside(cr[i], ci, eps);
          left += active[i];
        }
        // left counts the unfinished points. The loop ends by step quality + 1 at the latest,
        // where every point still active either escapes or is given up.
        for (std::int64_t k = 1; left > 0; ++k) {
          ++steps;
          for (std::size_t i = 0; i < LANES; ++i) {
            if (!active[i]) continue;
            const double ny = 2 * x[i] * y[i] + ci;
            const double nx = x[i] * x[i] - y[i] * y[i] + cr[i];
            if (nx * nx + ny * ny > 100) {
              row[c + i] = escape_value(k, quality);
              active[i] = false;
              --left;
            } else if (k > quality) {
              active[i] = false;
              --left;
            } else {
              x[i] = nx;
              y[i] = ny;
            }
          }
        }
      }
      // At most seven columns remain for the scalar form.
      for (; c < width; ++c) {
        row[c] = mandelbrot_point(c * dr + x0, ci, quality, eps);
        ++singles;
      }
    }
    if (compute::pipeline_telemetry_enabled()) {
      compute::set_operation_path("vector");
      compute::add_vector_blocks(steps);
      compute::add_scalar_tail(singles);
    }
    return raster::raw_bytes_to_image(width, height, std::move(out), 1, true);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

image::CoreImage convert_generated_l8(DynamicImage raster, std::string_view mode) {
  if (mode == "P") {
    image::CoreImage::Indexed ix;
    if (auto* l8 = raster.get_if<raster::L8Buffer>()) {
      ix.indices = std::move(*l8);
    } else {
      ix.indices = raster.to_luma8();
    }
    ix.cache = compute::new_materialized_cache();
    return image::CoreImage(std::move(ix));
  }
  image::CoreImage::Native n;
  // For other modes, "L" among them, the mode is left unset.
  if (mode == "1" || mode == "F" || mode == "I") n.mode = std::string(mode);
  // The tag has to be read before the next line moves the raster away.
  n.layout = image::layout_of(raster.tag());
  n.pixels = std::make_shared<const DynamicImage>(std::move(raster));
  return image::CoreImage(std::move(n));
}

}  // namespace mavrel::ops::generate
