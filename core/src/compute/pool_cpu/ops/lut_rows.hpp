#pragma once
// Row kernel of the table-driven point operations (Eval, the tables of
// Brightness, Contrast, Autocontrast, Equalize and RemapPalette, the SIMD
// back end's folded point tails and in-place steps, the Colorize ramp):
// every byte of a row of interleaved pixels mapped through the table of its
// band.
//
// One family of twins with one signature and the same bits: the scalar
// reference; the 128-bit twin (SSE4.1 with SSSE3's byte shuffle), which
// looks 16 bytes up at once by shuffling each 16-entry slice of the table
// with the low nibble of the bytes and picking among the 16 results with the
// high nibble in a tree of selections; the AVX2 and AVX-512 (BW) twins, the
// same in wider registers; and the AVX-512 VBMI twin, whose two-register
// byte permutes look 64 bytes up in two steps. Rows whose bands share one
// table are looked up as one band; rows of three bands with tables of
// their own are split into three planes of 16 pixels first, so that each
// lookup serves one band; rows of two or four bands look up each distinct
// table once per vector and keep every lane of its band, identity bands
// passing their bytes through.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "raster/dynamic.hpp"
#include "support/error.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

// Up to four band tables of 256 entries, prepared once for a run of rows.
struct LutTables {
  alignas(64) std::array<std::uint8_t, 4 * 256> entries{};  // band b at 256 b
  std::uint32_t bands = 1;                                  // 1 to 4
  bool uniform = true;                                      // every band has band 0's table
  std::uint8_t identity = 0;                                // bit b: band b is the identity
};

// The tables of `bands` bands (1 to 4; `table` holds at least 256 × bands
// entries).
LutTables prepare_lut_tables(std::span<const std::uint8_t> table, std::size_t bands);

// out[i] = entries[256 × (i mod bands) + in[i]] for i < n, `in` starting at a
// pixel boundary. `in` and `out` are the same buffer or do not overlap.
using LutRow = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t);
void lut_row_scalar(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t);
void lut_row_sse41(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t);
void lut_row_avx2(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t);
void lut_row_avx512(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t);
void lut_row_avx512_icl(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t);

const support::Twins<LutRow>& lut_row_twins();

// `height` rows of width × bands bytes from `src` into `dst` (which may be
// `src` itself) through the tables, on the pool from the parallel threshold
// on, with the twin picked once for all rows. Its tier, or the pool's
// failure as InternalError.
CoreResult<support::SimdTier> map_table_rows(const std::uint8_t* src, std::span<std::uint8_t> dst,
                                             std::uint32_t width, std::uint32_t height, const LutTables& t);

// A raster and the tier of the kernel that made it.
struct MappedImage {
  raster::DynamicImage image;
  support::SimdTier tier = support::SimdTier::Scalar;
};

// A new raster of the 8-bit storage of `image` (whose channels are the
// tables' bands, its samples exactly width × height × bands) with every
// sample mapped through its band's table.
CoreResult<MappedImage> map_image_tables(const raster::DynamicImage& image, const LutTables& t);

// The ramp row of Colorize, a second family of these files: one grey byte
// to three bands, out[3 i + b] = entries[256 b + grey[i]] for i < n (three
// band tables). The vector twins look each band's table up for the grey
// bytes as above and interleave the three planes into pixels; the VBMI
// twin's lookups are its two-register permutes.
using RampRow = void (*)(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, const LutTables& t);
void ramp_row_scalar(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, const LutTables& t);
void ramp_row_sse41(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, const LutTables& t);
void ramp_row_avx2(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, const LutTables& t);
void ramp_row_avx512(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, const LutTables& t);
void ramp_row_avx512_icl(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, const LutTables& t);

const support::Twins<RampRow>& ramp_row_twins();

// A new ImageRgb8 raster of the ImageLuma8 `grey` (exactly width × height
// samples) through the three band tables, rows on the pool.
CoreResult<MappedImage> map_grey_ramp(const raster::DynamicImage& grey, const LutTables& t);

// The identity table of `bands` × 256 entries (entry b × 256 + v is v).
std::vector<std::uint8_t> identity_point_table(std::size_t bands);

// Whether every 256-entry band of `table` is the identity.
bool is_identity_point_table(std::span<const std::uint8_t> table);

}  // namespace mavrel::compute::pool_cpu
