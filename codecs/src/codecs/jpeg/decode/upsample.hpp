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

// One decoded component plane, padded to whole MCUs, or a window of it:
// `samples` then holds its rows first_row, first_row + 1, ... (as many as
// fit), `rows` staying the whole plane's row count.
struct JpegPlane {
  std::span<const std::uint8_t> samples;  // stride * rows bytes (whole plane)
  std::size_t stride = 0;
  std::size_t rows = 0;
  std::uint8_t h = 1;  // the component's sampling factors
  std::uint8_t v = 1;
  std::size_t first_row = 0;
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

// The raster of assemble_jpeg_raster with its pixels allocated (not filled):
// dimensions, colour type and layout set.
DecodedImage allocate_jpeg_raster(std::uint32_t width, std::uint32_t height, JpegOutputKind kind);

// Writes the rows of assemble_jpeg_raster into a raster of
// allocate_jpeg_raster, in order, from windows of the planes: a decoder that
// keeps only a few rows of each plane hands each window over as it is
// filled, and the bytes are those of the whole-plane assembly.
class JpegRowWriter {
 public:
  // `planes` gives each component's geometry (its samples are not read).
  JpegRowWriter(std::span<const JpegPlane> planes, std::uint32_t width, std::uint32_t height, std::uint8_t max_h,
                std::uint8_t max_v, JpegOutputKind kind, DecodedImage& image);
  ~JpegRowWriter();
  JpegRowWriter(const JpegRowWriter&) = delete;
  JpegRowWriter& operator=(const JpegRowWriter&) = delete;

  // Whether windows serve this frame (every factor ratio 1 or 2 in each
  // direction for three components, 1 x 2 excepted; any ratios for one or
  // four); otherwise the whole planes must be given at once.
  static bool takes_windows(std::span<const JpegPlane> planes, std::uint8_t max_h, std::uint8_t max_v,
                            JpegOutputKind kind);

  // Output rows written so far.
  std::size_t rows_written() const { return next_; }
  std::size_t height() const { return height_; }
  // The lowest row of component c that any row still to be written reads.
  std::size_t first_row_needed(std::size_t c) const;

  // Writes rows from rows_written() on while every component row they read
  // lies in its window: planes[c] holds `window_rows[c]` rows from its
  // first_row. Returns the number of rows written.
  std::size_t write(std::span<const JpegPlane> planes, std::span<const std::size_t> window_rows,
                    std::size_t stop = SIZE_MAX);
  // The number of rows write() would write from these windows (nothing is
  // written): for dividing them among writers of bands.
  std::size_t rows_ready(std::span<const JpegPlane> planes, std::span<const std::size_t> window_rows) const;
  // Starts at output row `row` instead (a writer of one band of rows, beside
  // others on other threads).
  void start_at(std::size_t row) { next_ = row; }
  // The plane rows [lo, hi] that output row y reads from component c; false
  // when it reads none.
  bool rows_read(std::size_t c, std::size_t y, std::size_t& lo, std::size_t& hi) const;
  // Writes every remaining row as a copy of row rows_written() - 1: for rows
  // whose inputs are all alike (planes past the end of the entropy data).
  void repeat_last_row();

 private:
  bool row_ready(std::span<const JpegPlane> planes, std::span<const std::size_t> window_rows, std::size_t y) const;

  struct State;
  State* state_;
  std::size_t next_ = 0;
  std::size_t height_ = 0;
};

}  // namespace mavrel::codecs::jpeg
