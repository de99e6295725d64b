// Scalar reference forms of the encoder kernels: the formulas written out one
// value at a time. The vector forms in kernels.cpp must agree with them bit
// for bit.
#include <algorithm>

#include "codecs/jpeg/encode/kernels.hpp"
#include "codecs/jpeg/encode/huffman.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {

namespace {

// Descaling by n bits: add 2^(n-1), shift right arithmetically.
constexpr std::int32_t descale(std::int32_t x, int n) { return (x + (std::int32_t{1} << (n - 1))) >> n; }

// One 8-point pass over d[0], d[stride], ..., d[7 * stride] in place.
// `row_pass` selects the descaling of the first (rows) or second (columns) pass.
void fdct_1d(std::int32_t* d, std::size_t stride, bool row_pass) {
  // All eight inputs are copied out before the first store, which is what lets the pass overwrite
  // d in place.
  const std::int32_t d0 = d[0], d1 = d[stride], d2 = d[2 * stride], d3 = d[3 * stride];
  const std::int32_t d4 = d[4 * stride], d5 = d[5 * stride], d6 = d[6 * stride], d7 = d[7 * stride];
  const std::int32_t tmp0 = d0 + d7, tmp7 = d0 - d7, tmp1 = d1 + d6, tmp6 = d1 - d6;
  const std::int32_t tmp2 = d2 + d5, tmp5 = d2 - d5, tmp3 = d3 + d4, tmp4 = d3 - d4;
  // The constants carry 13 fraction bits. The row pass drops 11 and leaves two for the column
  // pass, which drops 15 to remove both sets.
  const int n = row_pass ? 11 : 15;

  // Even part.
  const std::int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  // These two outputs involve no constant, so the row pass multiplies by 4 to give them the same
  // two extra bits as the others. For a flat block of value c each row yields 8c x 4 = 32c, and
  // the column pass yields (8 x 32c + 2) >> 2 = 64c.
  if (row_pass) {
    d[0] = (tmp10 + tmp11) * 4;
    d[4 * stride] = (tmp10 - tmp11) * 4;
  } else {
    d[0] = descale(tmp10 + tmp11, 2);
    d[4 * stride] = descale(tmp10 - tmp11, 2);
  }
  // Sharing this product saves a multiplication: output 2 is tmp12 x 4433 + tmp13 x 10703, and
  // output 6 is tmp13 x 4433 - tmp12 x 10704.
  const std::int32_t z1e = (tmp12 + tmp13) * 4433;
  d[2 * stride] = descale(z1e + tmp13 * 6270, n);
  d[6 * stride] = descale(z1e - tmp12 * 15137, n);

  // Odd part.
  std::int32_t z1 = tmp4 + tmp7, z2 = tmp5 + tmp6, z3 = tmp4 + tmp6, z4 = tmp5 + tmp7;
  // z5 needs the plain sums, so it must be taken before z3 and z4 are overwritten below. Expanded,
  // each odd output is a weighted sum of tmp4..tmp7; in output 7, for example, tmp4 has the weight
  // 2446 - 7373 - 16069 + 9633 = -11363.
  const std::int32_t z5 = (z3 + z4) * 9633;
  const std::int32_t t4 = tmp4 * 2446, t5 = tmp5 * 16819, t6 = tmp6 * 25172, t7 = tmp7 * 12299;
  z1 = z1 * -7373;
  z2 = z2 * -20995;
  z3 = z3 * -16069 + z5;
  z4 = z4 * -3196 + z5;
  d[7 * stride] = descale(t4 + z1 + z3, n);
  d[5 * stride] = descale(t5 + z2 + z4, n);
  d[3 * stride] = descale(t6 + z2 + z3, n);
  d[stride] = descale(t7 + z1 + z4, n);
}

std::uint8_t avg4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::size_t x) {
  // The alternating bias keeps exact halves from all rounding the same way: a sum of 6 (mean 1.5)
  // gives 7 >> 2 = 1 at even x and 8 >> 2 = 2 at odd x. The largest case, (1020 + 2) >> 2 = 255,
  // still fits a byte.
  return static_cast<std::uint8_t>((a + b + c + d + 1 + (x & 1)) >> 2);
}

}  // namespace

void forward_dct_block(std::span<std::int32_t, 64> block) {
  // Rows must go first: the column pass removes the two fraction bits that the row pass adds, and
  // since both passes round, swapping them could change low bits.
  for (std::size_t r = 0; r < 8; ++r) fdct_1d(block.data() + 8 * r, 1, true);
  for (std::size_t c = 0; c < 8; ++c) fdct_1d(block.data() + c, 8, false);
}

void forward_dct_x4_scalar(DctGroup& group) {
  for (std::size_t j = 0; j < 4; ++j) {
    std::array<std::int32_t, 64> block;
    // Gathers one block out of the interleaved lanes; element 9 of block 2, for instance, comes
    // from index 38.
    for (std::size_t k = 0; k < 64; ++k) block[k] = group[4 * k + j];
    forward_dct_block(block);
    for (std::size_t k = 0; k < 64; ++k) group[4 * k + j] = block[k];
  }
}

void quantize_group_x4_scalar(const DctGroup& group, const QuantizerTable& quantizer, CoefficientPacket& packet) {
  for (std::size_t k = 0; k < 64; ++k) {
    for (std::size_t j = 0; j < 4; ++j) {
      // Divisor and reciprocal are looked up with the same natural-order k as the coefficient; the
      // reordering to zig-zag is left to zigzag_packet.
      packet[4 * k + j] = quantize_coefficient(group[4 * k + j], quantizer.divisor[k], quantizer.reciprocal[k]);
    }
  }
}

void zigzag_packet_scalar(const CoefficientPacket& packet, ZigzagPacket& out) {
  for (std::size_t j = 0; j < 4; ++j) {
    // ZIGZAG_ORDER turns a zig-zag position into a natural index. Position 2 is row 1, column 0
    // (natural 8), so block j's value moves from packet[32 + j] to out.v[64j + 2].
    for (std::size_t k = 0; k < 64; ++k) out.v[64 * j + k] = packet[4 * ZIGZAG_ORDER[k] + j];
  }
}

void load_block_group_scalar(const std::uint8_t* const rows[8], DctGroup& group) {
  for (std::size_t r = 0; r < 8; ++r) {
    for (std::size_t j = 0; j < 4; ++j) {
      for (std::size_t c = 0; c < 8; ++c) group[(8 * r + c) * 4 + j] = std::int32_t{rows[r][8 * j + c]} - 128;
    }
  }
}

void load_level_shifted_block(std::span<std::int32_t, 64> out, std::span<const std::uint8_t> plane,
                              std::uint64_t width, std::uint64_t height, std::uint64_t block_column,
                              std::uint64_t block_row) {
  // With a zero dimension, the width - 1 or height - 1 used for clamping would wrap around to a
  // huge value.
  invariant(width > 0 && height > 0, "JPEG block loaded from an empty plane");
  const std::uint64_t x0 = block_column * 8;
  const std::uint64_t y0 = block_row * 8;
  // A block wholly within the image needs no clamping. Otherwise each coordinate is limited
  // separately: at width 10, block column 1 reads columns 8 and 9, then column 9 six more times.
  const bool inside = x0 + 8 <= width && y0 + 8 <= height;
  for (std::uint64_t j = 0; j < 8; ++j) {
    const std::uint64_t y = inside ? y0 + j : std::min(y0 + j, height - 1);
    for (std::uint64_t k = 0; k < 8; ++k) {
      const std::uint64_t x = inside ? x0 + k : std::min(x0 + k, width - 1);
      const std::uint64_t index = y * width + x;
      // Clamping keeps the position within width x height, but the plane itself may be shorter, so
      // the index is checked before each read.
      invariant(index < plane.size(), "JPEG block sample beyond the plane");
      out[8 * j + k] = std::int32_t{plane[index]} - 128;
    }
  }
}

YCbCrPlanes rgb_to_ycbcr_planes_scalar(std::span<const std::uint8_t> pixels, std::uint64_t width,
                                       std::uint64_t height) {
  const auto count = support::checked_mul<std::uint64_t>(width, height);
  // A wrapped product would give planes smaller than the image, so overflow stops here, before
  // allocation.
  invariant(count.has_value(), "capacity overflow");
  YCbCrPlanes planes{std::vector<std::uint8_t>(*count), std::vector<std::uint8_t>(*count),
                     std::vector<std::uint8_t>(*count)};
  // Leftover bytes that do not make a whole pixel are ignored, and pixels without input stay zero
  // in all three planes.
  const std::uint64_t n = std::min<std::uint64_t>(pixels.size() / 3, *count);
  for (std::uint64_t p = 0; p < n; ++p) {
    const YCbCr v = rgb_to_ycbcr_pixel(pixels[3 * p], pixels[3 * p + 1], pixels[3 * p + 2]);
    planes.y[p] = v.y;
    planes.cb[p] = v.cb;
    planes.cr[p] = v.cr;
  }
  return planes;
}

void rgb_to_ycbcr420_16x2_scalar(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out) {
  // Full-resolution chroma of both rows, the lower row from index 16. The averages are taken over
  // converted, already rounded values; averaging RGB first could give different bytes.
  std::array<std::uint8_t, 32> cb, cr;
  for (std::size_t i = 0; i < 16; ++i) {
    const YCbCr u = rgb_to_ycbcr_pixel(upper[3 * i], upper[3 * i + 1], upper[3 * i + 2]);
    const YCbCr l = rgb_to_ycbcr_pixel(lower[3 * i], lower[3 * i + 1], lower[3 * i + 2]);
    out[i] = u.y;
    out[16 + i] = l.y;
    cb[i] = u.cb;
    cb[16 + i] = l.cb;
    cr[i] = u.cr;
    cr[16 + i] = l.cr;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    // Output 3, for example, averages cb[6], cb[7], cb[22] and cb[23] with bias 2.
    out[32 + i] = avg4(cb[2 * i], cb[2 * i + 1], cb[16 + 2 * i], cb[16 + 2 * i + 1], i);
    out[40 + i] = avg4(cr[2 * i], cr[2 * i + 1], cr[16 + 2 * i], cr[16 + 2 * i + 1], i);
  }
}

void downsample_row_2x2_scalar(const std::uint8_t* upper, const std::uint8_t* lower, std::size_t length,
                               std::uint8_t* out, std::size_t count) {
  for (std::size_t x = 0; x < count; ++x) {
    // length must be at least 1, or length - 1 wraps. With length 5, output 2 uses column 4 twice,
    // and later outputs keep repeating it.
    const std::size_t c0 = std::min(2 * x, length - 1);
    const std::size_t c1 = std::min(2 * x + 1, length - 1);
    out[x] = avg4(upper[c0], upper[c1], lower[c0], lower[c1], x);
  }
}

void downsample_row_2x1_scalar(const std::uint8_t* row, std::size_t length, std::uint8_t* out, std::size_t count) {
  for (std::size_t x = 0; x < count; ++x) {
    const std::size_t c0 = std::min(2 * x, length - 1);
    const std::size_t c1 = std::min(2 * x + 1, length - 1);
    // The bias here is 0 or 1: the pair 10, 11 gives 21 >> 1 = 10 at even x and 22 >> 1 = 11 at
    // odd x.
    out[x] = static_cast<std::uint8_t>((std::uint32_t{row[c0]} + row[c1] + (x & 1)) >> 1);
  }
}

namespace {

// The bounds every form of downsample_rows_2x2 checks before writing.
std::size_t checked_rows_2x2_count(std::span<const std::uint8_t> upper, std::span<const std::uint8_t> lower,
                                   std::size_t count, std::span<std::uint8_t> out, std::size_t offset) {
  // Rounds up to whole blocks of 8 samples, so a count of 9 writes 16.
  const std::size_t n = (count + 7) / 8 * 8;
  if (n == 0) return 0;
  invariant(!upper.empty(), "2x2 reduction of an empty row");
  // Clamping means no column past the upper row's end is read, so the lower row need only reach
  // that far: count 5 gives n = 8, and with an upper row of 10 samples 10 are needed, not 16.
  const std::size_t needed = std::min(2 * n, upper.size());
  invariant(lower.size() >= needed, "2x2 reduction: lower row too short");
  // offset is tested first so that the subtraction cannot wrap, and no offset + n is formed that
  // could overflow.
  invariant(offset <= out.size() && out.size() - offset >= n, "2x2 reduction: output too short");
  return n;
}

}  // namespace

void downsample_rows_2x2_scalar(std::span<const std::uint8_t> upper, std::span<const std::uint8_t> lower,
                                std::size_t count, std::span<std::uint8_t> out, std::size_t offset) {
  const std::size_t n = checked_rows_2x2_count(upper, lower, count, out, offset);
  if (n == 0) return;
  downsample_row_2x2_scalar(upper.data(), lower.data(), upper.size(), out.data() + offset, n);
}

void downsample_rows_2x2(std::span<const std::uint8_t> upper, std::span<const std::uint8_t> lower, std::size_t count,
                         std::span<std::uint8_t> out, std::size_t offset) {
  const std::size_t n = checked_rows_2x2_count(upper, lower, count, out, offset);
  // With nothing to write, an empty upper row is allowed, so this returns before its length
  // reaches the row kernel.
  if (n == 0) return;
  downsample_row_2x2(upper.data(), lower.data(), upper.size(), out.data() + offset, n);
}

namespace {

// The shape of the 4:2:0 planes, shared by both forms.
YCbCrPlanes allocate_420_planes(std::uint64_t width, std::uint64_t height, std::uint64_t& chroma_stride,
                                std::uint64_t& chroma_rows) {
  const auto luma = support::checked_mul<std::uint64_t>(width, height);
  invariant(luma.has_value(), "capacity overflow");
  // Chroma rows are padded to whole 8-sample blocks: width 17 gives 16 samples, though 9 would
  // cover the image. Height 5 gives 3 rows.
  chroma_stride = (width + 15) / 16 * 8;
  chroma_rows = (height + 1) / 2;
  const std::uint64_t chroma = chroma_stride * chroma_rows;
  return {std::vector<std::uint8_t>(*luma), std::vector<std::uint8_t>(chroma), std::vector<std::uint8_t>(chroma)};
}

}  // namespace

YCbCrPlanes rgb_to_ycbcr420_planes_scalar(std::span<const std::uint8_t> rgb, std::uint64_t width,
                                          std::uint64_t height) {
  std::uint64_t stride = 0, rows = 0;
  YCbCrPlanes planes = allocate_420_planes(width, height, stride, rows);
  // The row reduction below needs at least one column to clamp to.
  if (width == 0 || height == 0) return planes;
  // Only two rows of full-resolution chroma are held at a time: even image rows go to the first
  // half, odd ones to the second.
  std::vector<std::uint8_t> cb_rows(2 * width), cr_rows(2 * width);
  for (std::uint64_t t = 0; t < height; ++t) {
    std::uint8_t* cb_row = cb_rows.data() + (t % 2) * width;
    std::uint8_t* cr_row = cr_rows.data() + (t % 2) * width;
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint8_t* p = rgb.data() + 3 * (t * width + x);
      const YCbCr v = rgb_to_ycbcr_pixel(p[0], p[1], p[2]);
      planes.y[t * width + x] = v.y;
      cb_row[x] = v.cb;
      cr_row[x] = v.cr;
    }
    // An odd last row has no partner. At height 5, t = 4 is written to the first half, so upper
    // and current row are the same data and the row is averaged with itself into chroma row 2.
    const bool last_odd = t == height - 1 && height % 2 == 1;
    if (t % 2 == 1 || last_odd) {
      const std::uint8_t* cb_upper = cb_rows.data() + (t % 2 == 1 ? 0 : (t % 2) * width);
      const std::uint8_t* cr_upper = cr_rows.data() + (t % 2 == 1 ? 0 : (t % 2) * width);
      const std::uint64_t y = t / 2;
      // Asking for stride outputs, not just ceil(width / 2), lets the column clamp fill the
      // padding from the last pixel.
      downsample_row_2x2_scalar(cb_upper, cb_row, width, planes.cb.data() + y * stride, stride);
      downsample_row_2x2_scalar(cr_upper, cr_row, width, planes.cr.data() + y * stride, stride);
    }
  }
  return planes;
}

}  // namespace mavrel::codecs::jpeg
