#pragma once
// From component planes to the decoded raster: cropping the used area out of
// a padded plane, bringing subsampled planes to full resolution with the
// triangle filters (2x1 and 2x2) or by replication, and assembling grey, RGB
// or CMYK output. Both JPEG decoders end here.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"

namespace mavrel::codecs::jpeg {

// Rows 0 .. row_count - 1 of a plane, row_length bytes each from i * stride,
// packed without padding. The rows must lie inside the plane.
std::vector<std::uint8_t> copy_plane_rows(std::span<const std::uint8_t> plane, std::size_t stride,
                                          std::size_t row_length, std::size_t row_count);

// A packed w x h plane brought to (w * fh) x (h * fv):
// (1, 1) copies; (2, 1) and (2, 2) use the triangle filters; any other pair
// replicates, out[y][x] = in[y / fv][x / fh].
std::vector<std::uint8_t> upsample_jpeg_component(std::span<const std::uint8_t> plane, std::size_t w, std::size_t h,
                                                  std::uint32_t fh, std::uint32_t fv);

// One decoded component plane, padded to whole MCUs.
struct JpegPlane {
  std::span<const std::uint8_t> samples;  // stride * rows bytes
  std::size_t stride = 0;
  std::size_t rows = 0;
  std::uint8_t h = 1;  // the component's sampling factors
  std::uint8_t v = 1;
};

enum class JpegOutputKind : std::uint8_t {
  Grey,          // one component
  YCbCr,         // three components converted to RGB
  Rgb,           // three components stored as R, G, B (Adobe transform 0)
  Cmyk,          // four components as stored
  CmykInverted,  // four components, each sample inverted (Adobe CMYK)
  // Four components under Adobe transform 2 (YCCK): the first three are
  // Y, Cb, Cr, converted to R, G, B and stored as C, M, Y = 255 - value; K as
  // stored; then every sample inverted, as for Adobe CMYK.
  YcckInverted,
};

// The raster of width x height pixels from the planes of a frame whose
// largest sampling factors are max_h and max_v: L8, Rgb8 or Cmyk8.
//
// Three components: every plane is cropped to ceil(width / r) x ceil(height /
// q) samples, with r = max_h / h and q = max_v / v its own integer ratios
// (kept inside the plane), and upsampled by (r, q); row y of the output then
// converts row y of the three full-size planes. A plane that comes out
// smaller than the image (only with factors that do not divide the largest
// ones) gives shorter rows, and the pixels it does not reach stay 0.
// Four components: nearest sample at row y / (max_v / v) and column
// x / (max_h / h), clamped to the plane; for YCCK the first three samples of
// a pixel then go through the YCbCr to RGB conversion of three-component
// files.
DecodedImage assemble_jpeg_raster(std::span<const JpegPlane> planes, std::uint32_t width, std::uint32_t height,
                                  std::uint8_t max_h, std::uint8_t max_v, JpegOutputKind kind);

}  // namespace mavrel::codecs::jpeg
