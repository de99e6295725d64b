#pragma once
// Undoing the VP8L transforms (RFC 9649): predictor, cross-colour,
// subtract-green and colour-indexing, in the reverse of the order they were
// read, one image row at a time. Also the row kernels they are built from
// and the conversion of ARGB values to bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/webp/native/lossless.hpp"

namespace mavrel::codecs::webp {

// Row kernels. Pixels are ARGB values; additions are per byte, modulo 256.
//
// Predictor on row y of `width` pixels: `cur` holds the residuals on entry
// and the predicted pixels on return; `up` is the row above as the predictor
// left it (unused for y = 0); `modes` the sub-image row of the block row
// (mode = the G byte; 0 to 13 as RFC 9649 numbers them, 14 and above leave
// the residuals unchanged), one entry per 2^bits pixels.
void vp8l_predictor_row(std::uint32_t* cur, const std::uint32_t* up, std::uint32_t width, std::uint32_t y,
                        const std::uint32_t* modes, int bits);
void vp8l_predictor_row_scalar(std::uint32_t* cur, const std::uint32_t* up, std::uint32_t width, std::uint32_t y,
                               const std::uint32_t* modes, int bits);
// Cross-colour: each block's multipliers (green_to_red in B, green_to_blue
// in G, red_to_blue in R) add their deltas to R and then B.
void vp8l_cross_color_row(std::uint32_t* row, std::uint32_t width, const std::uint32_t* multipliers, int bits);
// Subtract-green: G is added to R and to B.
void vp8l_add_green_row(std::uint32_t* row, std::uint32_t width);
// Colour-indexing: `width` image pixels from the packed row `coded`
// (2^pack_bits indices in the G byte of each coded pixel, first pixel in the
// lowest bits) through the 256-entry `table`.
void vp8l_color_index_row(const std::uint32_t* coded, std::uint32_t* out, std::uint32_t width,
                          const std::uint32_t* table, int pack_bits);
// ARGB values to bytes R, G, B, A (bpp 4) or R, G, B (bpp 3).
void vp8l_argb_to_bytes(const std::uint32_t* argb, std::uint8_t* out, std::size_t count, int bpp);
// ARGB values to their G bytes (alpha planes).
void vp8l_argb_to_green(const std::uint32_t* argb, std::uint8_t* out, std::size_t count);

// Undoes a stream's transforms row by row, keeping the predictor's previous
// output row between calls. Rows must be given in order from 0.
class Vp8lInverseTransforms {
 public:
  Vp8lInverseTransforms(const std::vector<Vp8lTransform>& transforms, std::uint32_t width);

  // `coded` is row y of the decoded image (coded width); `out` receives the
  // final ARGB row (image width). `coded` and `out` may be the same row when
  // no colour-indexing packs the image.
  void row(const std::uint32_t* coded, std::uint32_t y, std::uint32_t* out);

 private:
  const std::vector<Vp8lTransform>& transforms_;
  std::uint32_t width_;
  std::vector<std::uint32_t> a_, b_, previous_;
};

// The whole-image form: undoes the transforms of `coded` (coded_width x
// height values) into `out` (width x height values).
void apply_vp8l_inverse_transforms(const std::vector<Vp8lTransform>& transforms, const std::uint32_t* coded,
                                   std::uint32_t coded_width, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t* out);

}  // namespace mavrel::codecs::webp
