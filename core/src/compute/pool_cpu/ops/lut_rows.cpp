// Scalar reference of the table row, the preparation of the tables and the
// twin table of the family.
#include "compute/pool_cpu/ops/lut_rows.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "compute/pool_cpu/ops/frame.hpp"
#include "raster/buffer.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

template <std::size_t B>
void lut_row_bands(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const std::uint8_t* table) {
  std::size_t i = 0;
  for (; i + B <= n; i += B) {
    for (std::size_t b = 0; b < B; ++b) out[i + b] = table[256 * b + in[i + b]];
  }
  for (std::size_t b = 0; i < n; ++i, ++b) out[i] = table[256 * b + in[i]];
}

bool same_table(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 256) == 0; }

bool identity_table(const std::uint8_t* t) {
  for (unsigned v = 0; v < 256; ++v) {
    if (t[v] != v) return false;
  }
  return true;
}

}  // namespace

LutTables prepare_lut_tables(std::span<const std::uint8_t> table, std::size_t bands) {
  invariant(bands >= 1 && bands <= 4 && table.size() >= 256 * bands, "table row needs 256 entries per band");
  LutTables t;
  t.bands = static_cast<std::uint32_t>(bands);
  std::memcpy(t.entries.data(), table.data(), 256 * bands);
  for (std::size_t b = 0; b < bands; ++b) {
    const std::uint8_t* band = t.entries.data() + 256 * b;
    if (b > 0 && !same_table(band, t.entries.data())) t.uniform = false;
    if (identity_table(band)) t.identity = static_cast<std::uint8_t>(t.identity | (1u << b));
  }
  return t;
}

void lut_row_scalar(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t) {
  const std::uint8_t* table = t.entries.data();
  switch (t.bands) {
    case 1:
      // Four independent lookups per step.
      {
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
          const std::uint8_t a = table[in[i]];
          const std::uint8_t b = table[in[i + 1]];
          const std::uint8_t c = table[in[i + 2]];
          const std::uint8_t d = table[in[i + 3]];
          out[i] = a;
          out[i + 1] = b;
          out[i + 2] = c;
          out[i + 3] = d;
        }
        for (; i < n; ++i) out[i] = table[in[i]];
      }
      return;
    case 2: return lut_row_bands<2>(in, out, n, table);
    case 3: return lut_row_bands<3>(in, out, n, table);
    default: return lut_row_bands<4>(in, out, n, table);
  }
}

const support::Twins<LutRow>& lut_row_twins() {
  static const support::Twins<LutRow> twins{
      .scalar = lut_row_scalar,
#if MAVREL_X86_64
      .sse41 = lut_row_sse41,
      .avx2 = lut_row_avx2,
      .avx512 = lut_row_avx512,
      .avx512_icl = lut_row_avx512_icl,
#endif
  };
  return twins;
}

CoreResult<support::SimdTier> map_table_rows(const std::uint8_t* src, std::span<std::uint8_t> dst,
                                             std::uint32_t width, std::uint32_t height, const LutTables& t) {
  const auto picked = lut_row_twins().pick();
  const std::size_t row_len = std::size_t{width} * t.bands;
  auto done = pool_cpu::for_each_row(dst, width, height, t.bands, [&](std::size_t y, std::span<std::uint8_t> row) {
    picked.fn(src + y * row_len, row.data(), row.size(), t);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return picked.tier;
}

CoreResult<MappedImage> map_image_tables(const raster::DynamicImage& image, const LutTables& t) {
  invariant(is_8bit(image.tag()) && image.channels() == t.bands, "table rows over another storage");
  const std::span<const std::uint8_t> src = image.as_bytes();
  invariant(src.size() == pixel_count(image) * t.bands, "table rows over a short raster");
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(src.size());  // every row is mapped
  auto tier = map_table_rows(src.data(), out, image.width(), image.height(), t);
  if (!tier) return std::unexpected(std::move(tier.error()));
  auto mapped = raster::raw_bytes_to_image(image.width(), image.height(), std::move(out), t.bands, true);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return MappedImage{std::move(*mapped), *tier};
}

void ramp_row_scalar(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, const LutTables& t) {
  const std::uint8_t* table = t.entries.data();
  for (std::size_t i = 0; i < n; ++i, out += 3) {
    const std::uint8_t v = grey[i];
    out[0] = table[v];
    out[1] = table[256 + v];
    out[2] = table[512 + v];
  }
}

const support::Twins<RampRow>& ramp_row_twins() {
  static const support::Twins<RampRow> twins{
      .scalar = ramp_row_scalar,
#if MAVREL_X86_64
      .sse41 = ramp_row_sse41,
      .avx2 = ramp_row_avx2,
      .avx512 = ramp_row_avx512,
      .avx512_icl = ramp_row_avx512_icl,
#endif
  };
  return twins;
}

CoreResult<MappedImage> map_grey_ramp(const raster::DynamicImage& grey, const LutTables& t) {
  invariant(grey.tag() == raster::DynamicTag::ImageLuma8 && t.bands == 3 && grey.as_bytes().size() == pixel_count(grey),
            "ramp rows over another storage");
  const std::uint32_t w = grey.width();
  const std::uint32_t h = grey.height();
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(std::size_t{w} * h * 3);  // every row is written
  const auto picked = ramp_row_twins().pick();
  const std::uint8_t* src = grey.as_bytes().data();
  auto done = pool_cpu::for_each_row(out, w, h, 3, [&](std::size_t y, std::span<std::uint8_t> row) {
    picked.fn(src + y * std::size_t{w}, row.data(), w, t);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  auto made = raster::raw_bytes_to_image(w, h, std::move(out), 3, true);
  if (!made) return std::unexpected(std::move(made.error()));
  return MappedImage{std::move(*made), picked.tier};
}

std::vector<std::uint8_t> identity_point_table(std::size_t bands) {
  std::vector<std::uint8_t> table(256 * bands);
  for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<std::uint8_t>(k % 256);
  return table;
}

bool is_identity_point_table(std::span<const std::uint8_t> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i] != static_cast<std::uint8_t>(i % 256)) return false;
  }
  return true;
}

}  // namespace mavrel::compute::pool_cpu
