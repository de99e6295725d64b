// Cropping, upsampling and output assembly of decoded JPEG planes. The 2x1
// and 2x2 filters are triangle filters: each output sample weighs its nearer
// input sample 3 and the farther one 1, with the alternating rounding biases
// that keep the filter free of drift.
#include "codecs/jpeg/decode/upsample.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codecs/jpeg/kernels.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using Row = std::span<const std::uint8_t>;

// 2x1: one row of w samples into 2w. The interior runs eight input samples
// per step in 16-bit lanes (SSE2); the results are those of the scalar form.
void upsample_row_h2(const std::uint8_t* s, std::size_t w, std::uint8_t* out) {
  // The filter below reads s[1] and s[w - 2], which a single sample does not have, so that sample
  // fills both outputs. w must be at least 1; callers skip empty planes.
  if (w == 1) {
    out[0] = s[0];
    out[1] = s[0];
    return;
  }
  // The outermost outputs have no farther neighbour and copy the edge sample. For s = {10, 20} the
  // row becomes 10, (30 + 20 + 2) >> 2 = 13, (60 + 10 + 1) >> 2 = 17, 20.
  out[0] = s[0];
  out[1] = static_cast<std::uint8_t>((3 * s[0] + s[1] + 2) >> 2);
  std::size_t i = 1;
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i two = _mm_set1_epi16(2);
  // The load at s + i + 1 touches s[i + 8], so i + 9 <= w keeps it inside the row; starting at i =
  // 1 does the same for the load at s + i - 1. The loop below handles what remains.
  for (; i + 9 <= w; i += 8) {
    const __m128i mid = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i)), zero);
    const __m128i left = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i - 1)), zero);
    const __m128i right = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i + 1)), zero);
    const __m128i three = _mm_add_epi16(_mm_add_epi16(mid, mid), mid);
    // Lanes peak at 3 * 255 + 255 + 2 = 1022, far below the 16-bit limit, and the shift brings
    // them to at most 255, so the pack below never saturates.
    const __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(three, left), one), 2);
    const __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(three, right), two), 2);
    // Interleaving the even and odd lanes before packing puts the 16 bytes in output order: even
    // 0, odd 0, even 1, odd 1 and so on.
    const __m128i bytes = _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), bytes);
  }
  for (; i + 1 < w; ++i) {
    const unsigned c = 3u * s[i];
    out[2 * i] = static_cast<std::uint8_t>((c + s[i - 1] + 1) >> 2);
    out[2 * i + 1] = static_cast<std::uint8_t>((c + s[i + 1] + 2) >> 2);
  }
  out[2 * w - 2] = static_cast<std::uint8_t>((3 * s[w - 1] + s[w - 2] + 1) >> 2);
  out[2 * w - 1] = s[w - 1];
}

// 2x2: the row kernel of this processor.
void upsample_row_h2v2(const std::uint8_t* n, const std::uint8_t* f, std::size_t w, std::uint16_t* colsum,
                       std::uint8_t* out) {
  // The processor is queried on the first call only; the static keeps the answer for all later
  // rows.
  static const bool avx2 = jpeg_row_kernels_use_avx2();
  if (avx2) {
    upsample_jpeg_row_h2v2_avx2(n, f, w, colsum, out);
  } else {
    upsample_jpeg_row_h2v2(n, f, w, colsum, out);
  }
}

// Row y of one component at full resolution. The usual cases (no
// subsampling, 2x1 and 2x2) filter each row when it is asked for, straight
// from the plane (or a window of it), which gives the same samples as
// cropping and upsampling the whole plane first; other ratios do exactly that
// once, from the whole plane.
class RowSource {
 public:
  RowSource(const JpegPlane& p, std::uint32_t width, std::uint32_t height, std::uint8_t max_h, std::uint8_t max_v)
      : plane_(p) {
    rh_ = max_h / p.h;
    rv_ = max_v / p.v;
    // Direct hands out pointers into the plane itself, so the plane must span the full width and
    // height. A smaller one falls through to the clamped sizes below.
    if (rh_ == 1 && rv_ == 1 && p.stride >= width && p.rows >= height) {
      mode_ = Mode::Direct;
      rows_ = height;
      length_ = width;
      return;
    }
    // The component's own size, never beyond its plane.
    cw_ = std::min<std::size_t>((width + rh_ - 1) / rh_, p.stride);
    ch_ = std::min<std::size_t>((height + rv_ - 1) / rv_, p.rows);
    rows_ = std::min<std::size_t>(ch_ * rv_, height);
    length_ = std::min<std::size_t>(cw_ * rh_, width);
    if (cw_ == 0 || ch_ == 0) {
      mode_ = Mode::Empty;
    } else if (rh_ == 2 && rv_ == 1) {
      mode_ = Mode::H2;
      row_.resize(2 * cw_);
    } else if (rh_ == 2 && rv_ == 2) {
      mode_ = Mode::H2V2;
      row_.resize(2 * cw_);
      colsum_.resize(cw_);
    } else {
      mode_ = Mode::Whole;
      // The whole plane is read here, during construction, so p must hold all its rows; a later
      // set_window has no effect on the result.
      const std::vector<std::uint8_t> cropped = copy_plane_rows(p.samples, p.stride, cw_, ch_);
      row_ = upsample_jpeg_component(cropped, cw_, ch_, rh_, rv_);
    }
  }

  // Whether rows are read from the plane as they are asked for (not Whole).
  bool reads_rows() const { return mode_ != Mode::Whole; }

  // Only the sample data and its starting row change. Stride and sizes stay as the constructor
  // computed them, so each window must use the same row layout.
  void set_window(const JpegPlane& p) {
    plane_.samples = p.samples;
    plane_.first_row = p.first_row;
  }

  // The plane rows [lo, hi] that row y reads; false when it reads none.
  bool rows_read(std::size_t y, std::size_t& lo, std::size_t& hi) const {
    if (y >= rows_) return false;
    switch (mode_) {
      case Mode::Direct:
      case Mode::H2:
        lo = hi = y;
        return true;
      case Mode::H2V2: {
        const std::size_t cy = y / 2;
        // Output row 4 reads plane rows 2 and 1, output row 5 reads 2 and 3. The lower bound never
        // falls as y grows, which lets a caller discard rows behind it.
        const std::size_t far = far_row(y);
        lo = std::min(cy, far);
        hi = std::max(cy, far);
        return true;
      }
      case Mode::Whole:
      case Mode::Empty:
        return false;
    }
    return false;
  }

  // For H2 and H2V2 the returned span points into row_, so the next call on the same object
  // overwrites it. Rows past the end come back empty, and plane rows must lie in the current
  // window.
  Row row(std::size_t y) {
    if (y >= rows_) return {};
    switch (mode_) {
      case Mode::Direct:
        return Row(at(y), length_);
      case Mode::H2:
        upsample_row_h2(at(y), cw_, row_.data());
        break;
      case Mode::H2V2: {
        const std::size_t cy = y / 2;
        upsample_row_h2v2(at(cy), at(far_row(y)), cw_, colsum_.data(), row_.data());
        break;
      }
      case Mode::Whole:
        // Rows in row_ are cw_ * rh_ samples apart, which can exceed length_ when the width is not
        // a multiple of the ratio.
        return Row(row_.data() + y * cw_ * rh_, length_);
      case Mode::Empty:
        return {};
    }
    return Row(row_.data(), length_);
  }

 private:
  enum class Mode { Direct, H2, H2V2, Whole, Empty };

  // The second plane row of the 2x2 filter: the one above for an even output row, the one below
  // for an odd one. At the top and bottom edges it is the nearer row itself, the same rule
  // upsample_jpeg_component applies.
  std::size_t far_row(std::size_t y) const {
    const std::size_t cy = y / 2;
    return (y & 1) == 0 ? (cy == 0 ? 0 : cy - 1) : std::min(cy + 1, ch_ - 1);
  }
  // plane_row counts from the top of the full plane. It must not be less than first_row, since the
  // unsigned difference would wrap.
  const std::uint8_t* at(std::size_t plane_row) const {
    return plane_.samples.data() + (plane_row - plane_.first_row) * plane_.stride;
  }

  JpegPlane plane_;
  std::uint32_t rh_ = 1;
  std::uint32_t rv_ = 1;
  Mode mode_ = Mode::Empty;
  std::size_t cw_ = 0;
  std::size_t ch_ = 0;
  std::size_t rows_ = 0;
  std::size_t length_ = 0;
  // One filtered row in H2 and H2V2, the complete upsampled component in Whole, unused in the
  // other modes.
  std::vector<std::uint8_t> row_;
  std::vector<std::uint16_t> colsum_;
};

}  // namespace

std::vector<std::uint8_t> copy_plane_rows(std::span<const std::uint8_t> plane, std::size_t stride,
                                          std::size_t row_length, std::size_t row_count) {
  // The last row needs only row_length samples, not a full stride: 3 rows of 10 at stride 16 need
  // 2 * 16 + 10 = 42 bytes.
  if (row_count > 0 && (row_length > stride || (row_count - 1) * stride + row_length > plane.size())) {
    throw InvariantFailure("JPEG plane crop lies outside the plane");
  }
  std::vector<std::uint8_t> out(row_length * row_count);
  for (std::size_t i = 0; i < row_count; ++i) {
    std::memcpy(out.data() + i * row_length, plane.data() + i * stride, row_length);
  }
  return out;
}

std::vector<std::uint8_t> upsample_jpeg_component(std::span<const std::uint8_t> plane, std::size_t w, std::size_t h,
                                                  std::uint32_t fh, std::uint32_t fv) {
  invariant(plane.size() >= w * h && fh >= 1 && fv >= 1, "JPEG upsampling input does not match its size");
  const std::size_t ow = w * fh;
  std::vector<std::uint8_t> out(ow * h * fv);
  // The row filters read s[0] unconditionally, so empty planes must stop here.
  if (w == 0 || h == 0) return out;
  const std::uint8_t* in = plane.data();
  if (fh == 1 && fv == 1) {
    std::memcpy(out.data(), in, w * h);
  } else if (fh == 2 && fv == 1) {
    for (std::size_t y = 0; y < h; ++y) upsample_row_h2(in + y * w, w, out.data() + y * ow);
  } else if (fh == 2 && fv == 2) {
    std::vector<std::uint16_t> colsum(w);
    for (std::size_t y = 0; y < h; ++y) {
      const std::uint8_t* nearer = in + y * w;
      // At the first and last rows the nearer row stands in for its missing neighbour. Each input
      // row then yields two output rows, first weighted towards the one above, then towards the
      // one below.
      const std::uint8_t* above = y == 0 ? nearer : nearer - w;
      const std::uint8_t* below = y + 1 == h ? nearer : nearer + w;
      upsample_row_h2v2(nearer, above, w, colsum.data(), out.data() + (2 * y) * ow);
      upsample_row_h2v2(nearer, below, w, colsum.data(), out.data() + (2 * y + 1) * ow);
    }
  } else {
    // Other ratios repeat samples without filtering: with fh = 4, outputs 0 to 3 all take src[0].
    for (std::size_t y = 0; y < h * fv; ++y) {
      const std::uint8_t* src = in + (y / fv) * w;
      std::uint8_t* dst = out.data() + y * ow;
      for (std::size_t x = 0; x < ow; ++x) dst[x] = src[x / fh];
    }
  }
  return out;
}

// Sets the size, colour type and layout for the kind and reserves the pixels without clearing
// them. Their contents are indeterminate until rows are written, so a caller must not hand out the
// image before each row is filled.
DecodedImage allocate_jpeg_raster(std::uint32_t width, std::uint32_t height, JpegOutputKind kind) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  std::size_t channels = 3;
  switch (kind) {
    case JpegOutputKind::Grey:
      image.color_type = CodecColorType::L8;
      image.layout = PixelLayout::L8;
      channels = 1;
      break;
    case JpegOutputKind::YCbCr:
    case JpegOutputKind::Rgb:
      image.color_type = CodecColorType::Rgb8;
      image.layout = PixelLayout::Rgb8;
      break;
    case JpegOutputKind::Cmyk:
    case JpegOutputKind::CmykInverted:
    case JpegOutputKind::YcckInverted:
      image.color_type = CodecColorType::Cmyk8;
      image.layout = PixelLayout::Cmyk8;
      channels = 4;
      break;
  }
  // Every byte is written by JpegRowWriter.
  image.pixels = PixelBytes::uninit(std::size_t{width} * height * channels);
  return image;
}

// Everything needed to produce one output row. Grey copies from planes, three components go
// through sources, and four components look samples up through rv and columns.
struct JpegRowWriter::State {
  JpegOutputKind kind = JpegOutputKind::Grey;
  std::size_t width = 0;
  std::size_t channels = 1;
  // Points into the pixels of the caller's image, which must stay alive and keep its buffer while
  // rows are written.
  std::uint8_t* out = nullptr;
  std::vector<JpegPlane> planes;
  // Filled only for three-component output; whether it is empty is what rows_read and write_row
  // use to pick their path.
  std::vector<RowSource> sources;  // three components
  std::size_t rv[4] = {1, 1, 1, 1};  // four components: vertical ratios
  // For each output pixel x, the index of its sample within a plane row.
  std::vector<std::size_t> columns[4];
  // XORed into each stored sample: 0xFF turns v into 255 - v, 0 leaves it alone.
  std::uint8_t flip = 0;
  // YCCK: a row's Y, Cb and Cr samples, and their RGB.
  bool ycck = false;
  std::vector<std::uint8_t> ycc[3];
  std::vector<std::uint8_t> rgb;

  // The plane rows [lo, hi] that output row y reads from component c.
  bool rows_read(std::size_t c, std::size_t y, std::size_t& lo, std::size_t& hi) const {
    if (!sources.empty()) return sources[c].rows_read(y, lo, hi);
    const JpegPlane& p = planes[c];
    if (kind == JpegOutputKind::Grey) {
      if (y >= p.rows) return false;
      lo = hi = y;
      return true;
    }
    // Clamping to the last plane row means four-component output always reads some row, unlike
    // grey, where rows below the plane read none.
    lo = hi = std::min(y / rv[c], p.rows - 1);
    return true;
  }

  void write_row(std::size_t y) {
    const std::size_t w = width;
    std::uint8_t* row = out + y * w * channels;
    if (kind == JpegOutputKind::Grey) {
      const JpegPlane& p = planes[0];
      // Rows below the plane get n = 0 and are cleared completely; a plane narrower than the image
      // leaves zeros at the right.
      const std::size_t n = y < p.rows ? std::min(w, p.stride) : 0;
      if (n != 0) std::memcpy(row, p.samples.data() + (y - p.first_row) * p.stride, n);
      if (n < w) std::memset(row + n, 0, w - n);
      return;
    }
    if (!sources.empty()) {
      const std::span<std::uint8_t> dst(row, w * 3);
      // The three spans can be held at once because each source has its own row buffer.
      const Row a = sources[0].row(y), b = sources[1].row(y), c = sources[2].row(y);
      const std::size_t n = std::min({a.size(), b.size(), c.size(), w});
      if (kind == JpegOutputKind::YCbCr) {
        convert_jpeg_color_rows(a, b, c, dst);
      } else {
        for (std::size_t x = 0; x < n; ++x) {
          dst[3 * x] = a[x];
          dst[3 * x + 1] = b[x];
          dst[3 * x + 2] = c[x];
        }
      }
      // Pixels a short plane does not reach.
      if (n < w) std::memset(row + 3 * n, 0, 3 * (w - n));
      return;
    }
    // Four components: nearest sample.
    for (std::size_t c = 0; c < 4; ++c) {
      const JpegPlane& p = planes[c];
      const std::size_t r = std::min(y / rv[c], p.rows - 1);
      const std::uint8_t* src = p.samples.data() + (r - p.first_row) * p.stride;
      const std::size_t* col = columns[c].data();
      // For YCCK the first three components are gathered for conversion after the loop, while the
      // fourth is written straight into the raster by the other branch.
      if (ycck && c < 3) {
        for (std::size_t x = 0; x < w; ++x) ycc[c][x] = src[col[x]];
      } else {
        for (std::size_t x = 0; x < w; ++x) row[4 * x + c] = src[col[x]] ^ flip;
      }
    }
    if (ycck) {
      // YCCK: the Y, Cb and Cr samples converted to RGB and stored as
      // 255 - value before the inversion.
      convert_jpeg_color_rows(ycc[0], ycc[1], ycc[2], rgb);
      for (std::size_t x = 0; x < w; ++x) {
        // ycck is set only together with flip = 0xFF, so the two inversions cancel: 200 becomes
        // 55, then 200 again.
        for (std::size_t c = 0; c < 3; ++c) row[4 * x + c] = static_cast<std::uint8_t>((255 - rgb[3 * x + c]) ^ flip);
      }
    }
  }
};

JpegRowWriter::JpegRowWriter(std::span<const JpegPlane> planes, std::uint32_t width, std::uint32_t height,
                             std::uint8_t max_h, std::uint8_t max_v, JpegOutputKind kind, DecodedImage& image)
    : state_(new State()), height_(height) {
  State& s = *state_;
  s.kind = kind;
  s.width = width;
  s.out = image.pixels.data();
  s.planes.assign(planes.begin(), planes.end());
  switch (kind) {
    case JpegOutputKind::Grey:
      invariant(planes.size() == 1, "grey JPEG output needs one plane");
      s.channels = 1;
      break;
    case JpegOutputKind::YCbCr:
    case JpegOutputKind::Rgb:
      invariant(planes.size() == 3, "colour JPEG output needs three planes");
      s.channels = 3;
      s.sources.reserve(3);
      for (const JpegPlane& p : planes) s.sources.emplace_back(p, width, height, max_h, max_v);
      break;
    case JpegOutputKind::Cmyk:
    case JpegOutputKind::CmykInverted:
    case JpegOutputKind::YcckInverted:
      invariant(planes.size() == 4, "CMYK JPEG output needs four planes");
      s.channels = 4;
      s.flip = kind == JpegOutputKind::Cmyk ? 0x00 : 0xFF;
      s.ycck = kind == JpegOutputKind::YcckInverted;
      if (s.ycck) {
        for (auto& r : s.ycc) r.resize(width);
        s.rgb.resize(3 * std::size_t{width});
      }
      // Nearest sample; the column of each pixel is computed once per plane.
      for (std::size_t c = 0; c < 4; ++c) {
        const std::size_t rh = max_h / planes[c].h;
        s.rv[c] = max_v / planes[c].v;
        s.columns[c].resize(width);
        // With a ratio of 2, pixel 5 takes sample 2. The clamp keeps pixels beyond a narrow plane
        // on its last sample.
        for (std::size_t x = 0; x < width; ++x) s.columns[c][x] = std::min(x / rh, planes[c].stride - 1);
      }
      break;
  }
  invariant(image.pixels.size() == std::size_t{width} * height * s.channels, "JPEG raster has the wrong length");
}

JpegRowWriter::~JpegRowWriter() { delete state_; }

// Tells whether planes may arrive in pieces. Grey and four-component output read single rows
// directly; three-component output must avoid the Whole mode of RowSource, which needs the full
// plane up front.
bool JpegRowWriter::takes_windows(std::span<const JpegPlane> planes, std::uint8_t max_h, std::uint8_t max_v,
                                  JpegOutputKind kind) {
  if (kind != JpegOutputKind::YCbCr && kind != JpegOutputKind::Rgb) return true;
  for (const JpegPlane& p : planes) {
    const std::uint32_t rh = max_h / p.h;
    const std::uint32_t rv = max_v / p.v;
    // The ratios are integer divisions, so factors 3 and 2 also give 1. Comparing the factors
    // themselves rejects that case, where the plane can be narrower than the image.
    const bool fits = (rh == 1 && rv == 1 && p.h == max_h && p.v == max_v) || (rh == 2 && (rv == 1 || rv == 2));
    if (!fits) return false;
  }
  return true;
}

// The lowest plane row that output still needs from component c; earlier ones can be dropped
// because later output rows never reach further back. SIZE_MAX means nothing more is needed.
std::size_t JpegRowWriter::first_row_needed(std::size_t c) const {
  std::size_t lo = 0, hi = 0;
  for (std::size_t y = next_; y < height_; ++y) {
    if (state_->rows_read(c, y, lo, hi)) return lo;
    // Rows that read nothing of this plane lie at the bottom: none will.
    break;
  }
  return SIZE_MAX;
}

bool JpegRowWriter::rows_read(std::size_t c, std::size_t y, std::size_t& lo, std::size_t& hi) const {
  return state_->rows_read(c, y, lo, hi);
}

// Writes from the first unwritten row until stop, an exclusive output row index and not a count,
// or until a row needs samples outside the windows. The next call resumes there; the result is the
// number of rows written now.
std::size_t JpegRowWriter::write(std::span<const JpegPlane> planes, std::span<const std::size_t> window_rows,
                                 std::size_t stop) {
  State& s = *state_;
  for (std::size_t c = 0; c < planes.size(); ++c) {
    s.planes[c].samples = planes[c].samples;
    s.planes[c].first_row = planes[c].first_row;
    // Each source keeps its own plane record, so updating s.planes alone would leave it reading
    // the previous window.
    if (!s.sources.empty()) s.sources[c].set_window(planes[c]);
  }
  const std::size_t start = next_;
  const std::size_t end = std::min(stop, height_);
  while (next_ < end && row_ready(planes, window_rows, next_)) {
    s.write_row(next_);
    ++next_;
  }
  return next_ - start;
}

bool JpegRowWriter::row_ready(std::span<const JpegPlane> planes, std::span<const std::size_t> window_rows,
                              std::size_t y) const {
  for (std::size_t c = 0; c < planes.size(); ++c) {
    std::size_t lo = 0, hi = 0;
    // A component that contributes nothing to this row cannot hold it back.
    if (!state_->rows_read(c, y, lo, hi)) continue;
    // With plane rows 8 to 15 in the window, 2x2 output row 30 reads 14 and 15 and is ready. Row
    // 31 also wants 16, if the plane has it, so the next window must still contain row 15.
    if (lo < planes[c].first_row || hi >= planes[c].first_row + window_rows[c]) return false;
  }
  return true;
}

// Counts the rows that write could produce from these windows, using the same test, without
// storing the windows or advancing next_.
std::size_t JpegRowWriter::rows_ready(std::span<const JpegPlane> planes,
                                      std::span<const std::size_t> window_rows) const {
  std::size_t y = next_;
  while (y < height_ && row_ready(planes, window_rows, y)) ++y;
  return y - next_;
}

void JpegRowWriter::repeat_last_row() {
  // With no row written there is nothing to copy, and the raster is left as it was.
  if (next_ == 0) return;
  State& s = *state_;
  const std::size_t len = s.width * s.channels;
  const std::uint8_t* last = s.out + (next_ - 1) * len;
  for (; next_ < height_; ++next_) std::memcpy(s.out + next_ * len, last, len);
}

DecodedImage assemble_jpeg_raster(std::span<const JpegPlane> planes, std::uint32_t width, std::uint32_t height,
                                  std::uint8_t max_h, std::uint8_t max_v, JpegOutputKind kind) {
  DecodedImage image = allocate_jpeg_raster(width, height, kind);
  JpegRowWriter writer(planes, width, height, max_h, max_v, kind, image);
  std::vector<std::size_t> rows;
  // The row count comes from the samples actually present; a zero stride counts as no rows, which
  // avoids dividing by zero.
  for (const JpegPlane& p : planes) rows.push_back(p.stride == 0 ? 0 : p.samples.size() / p.stride);
  writer.write(planes, rows);
  // write stops quietly at a row it cannot fill, so this check keeps an image with unwritten
  // pixels from being returned.
  invariant(writer.rows_written() == height, "JPEG planes do not cover the image");
  return image;
}

}  // namespace mavrel::codecs::jpeg
