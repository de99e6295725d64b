// Cropping, upsampling and output assembly of decoded JPEG planes. The 2x1
// and 2x2 filters are triangle filters: each output sample weighs its nearer
// input sample 3 and the farther one 1, with the alternating rounding biases
// that keep the filter free of drift.
#include "codecs/jpeg/decode/upsample.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "codecs/jpeg/kernels.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using Row = std::span<const std::uint8_t>;

// 2x1: one row of w samples into 2w. The interior runs eight input samples
// per step in 16-bit lanes (SSE2); the results are those of the scalar form.
void upsample_row_h2(const std::uint8_t* s, std::size_t w, std::uint8_t* out) {
  if (w == 1) {
    out[0] = s[0];
    out[1] = s[0];
    return;
  }
  out[0] = s[0];
  out[1] = static_cast<std::uint8_t>((3 * s[0] + s[1] + 2) >> 2);
  std::size_t i = 1;
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i two = _mm_set1_epi16(2);
  for (; i + 9 <= w; i += 8) {
    const __m128i mid = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i)), zero);
    const __m128i left = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i - 1)), zero);
    const __m128i right = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i + 1)), zero);
    const __m128i three = _mm_add_epi16(_mm_add_epi16(mid, mid), mid);
    const __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(three, left), one), 2);
    const __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(three, right), two), 2);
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

// 2x2: one output row from the nearer input row n and the farther row f,
// through the column sums 3n + f; the interior runs eight sums per step.
void upsample_row_h2v2(const std::uint8_t* n, const std::uint8_t* f, std::size_t w, std::uint16_t* colsum,
                       std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 8 <= w; i += 8) {
    const __m128i nn = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(n + i)), zero);
    const __m128i ff = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f + i)), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(colsum + i),
                     _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(nn, nn), nn), ff));
  }
  for (; i < w; ++i) colsum[i] = static_cast<std::uint16_t>(3 * n[i] + f[i]);
  if (w == 1) {
    out[0] = static_cast<std::uint8_t>((4 * colsum[0] + 8) >> 4);
    out[1] = static_cast<std::uint8_t>((4 * colsum[0] + 7) >> 4);
    return;
  }
  out[0] = static_cast<std::uint8_t>((4 * colsum[0] + 8) >> 4);
  out[1] = static_cast<std::uint8_t>((3 * colsum[0] + colsum[1] + 7) >> 4);
  const __m128i eight = _mm_set1_epi16(8);
  const __m128i seven = _mm_set1_epi16(7);
  i = 1;
  for (; i + 9 <= w; i += 8) {
    const __m128i mid = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colsum + i));
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colsum + i - 1));
    const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colsum + i + 1));
    const __m128i three = _mm_add_epi16(_mm_add_epi16(mid, mid), mid);
    const __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(three, left), eight), 4);
    const __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(three, right), seven), 4);
    const __m128i bytes = _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), bytes);
  }
  for (; i + 1 < w; ++i) {
    const unsigned c = 3u * colsum[i];
    out[2 * i] = static_cast<std::uint8_t>((c + colsum[i - 1] + 8) >> 4);
    out[2 * i + 1] = static_cast<std::uint8_t>((c + colsum[i + 1] + 7) >> 4);
  }
  out[2 * w - 2] = static_cast<std::uint8_t>((3 * colsum[w - 1] + colsum[w - 2] + 8) >> 4);
  out[2 * w - 1] = static_cast<std::uint8_t>((4 * colsum[w - 1] + 7) >> 4);
}

// Row y of one component at full resolution. The usual cases (no
// subsampling, 2x1 and 2x2) filter each row when it is asked for, straight
// from the plane, which gives the same samples as cropping and upsampling the
// whole plane first; other ratios do exactly that once.
class RowSource {
 public:
  RowSource(const JpegPlane& p, std::uint32_t width, std::uint32_t height, std::uint8_t max_h, std::uint8_t max_v)
      : plane_(p) {
    rh_ = max_h / p.h;
    rv_ = max_v / p.v;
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
      const std::vector<std::uint8_t> cropped = copy_plane_rows(p.samples, p.stride, cw_, ch_);
      row_ = upsample_jpeg_component(cropped, cw_, ch_, rh_, rv_);
    }
  }

  Row row(std::size_t y) {
    if (y >= rows_) return {};
    const std::uint8_t* base = plane_.samples.data();
    switch (mode_) {
      case Mode::Direct:
        return Row(base + y * plane_.stride, length_);
      case Mode::H2:
        upsample_row_h2(base + y * plane_.stride, cw_, row_.data());
        break;
      case Mode::H2V2: {
        const std::size_t cy = y / 2;
        const std::size_t far = (y & 1) == 0 ? (cy == 0 ? 0 : cy - 1) : std::min(cy + 1, ch_ - 1);
        upsample_row_h2v2(base + cy * plane_.stride, base + far * plane_.stride, cw_, colsum_.data(), row_.data());
        break;
      }
      case Mode::Whole:
        return Row(row_.data() + y * cw_ * rh_, length_);
      case Mode::Empty:
        return {};
    }
    return Row(row_.data(), length_);
  }

 private:
  enum class Mode { Direct, H2, H2V2, Whole, Empty };
  const JpegPlane& plane_;
  std::uint32_t rh_ = 1;
  std::uint32_t rv_ = 1;
  Mode mode_ = Mode::Empty;
  std::size_t cw_ = 0;
  std::size_t ch_ = 0;
  std::size_t rows_ = 0;
  std::size_t length_ = 0;
  std::vector<std::uint8_t> row_;
  std::vector<std::uint16_t> colsum_;
};

}  // namespace

std::vector<std::uint8_t> copy_plane_rows(std::span<const std::uint8_t> plane, std::size_t stride,
                                          std::size_t row_length, std::size_t row_count) {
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
      const std::uint8_t* above = y == 0 ? nearer : nearer - w;
      const std::uint8_t* below = y + 1 == h ? nearer : nearer + w;
      upsample_row_h2v2(nearer, above, w, colsum.data(), out.data() + (2 * y) * ow);
      upsample_row_h2v2(nearer, below, w, colsum.data(), out.data() + (2 * y + 1) * ow);
    }
  } else {
    for (std::size_t y = 0; y < h * fv; ++y) {
      const std::uint8_t* src = in + (y / fv) * w;
      std::uint8_t* dst = out.data() + y * ow;
      for (std::size_t x = 0; x < ow; ++x) dst[x] = src[x / fh];
    }
  }
  return out;
}

DecodedImage assemble_jpeg_raster(std::span<const JpegPlane> planes, std::uint32_t width, std::uint32_t height,
                                  std::uint8_t max_h, std::uint8_t max_v, JpegOutputKind kind) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  const std::size_t w = width;
  const std::size_t h = height;

  switch (kind) {
    case JpegOutputKind::Grey: {
      invariant(planes.size() == 1, "grey JPEG output needs one plane");
      const JpegPlane& p = planes[0];
      image.color_type = CodecColorType::L8;
      image.layout = PixelLayout::L8;
      image.pixels.assign(w * h, 0);
      const std::size_t length = std::min(w, p.stride);
      for (std::size_t y = 0; y < std::min(h, p.rows); ++y) {
        std::memcpy(image.pixels.data() + y * w, p.samples.data() + y * p.stride, length);
      }
      break;
    }
    case JpegOutputKind::YCbCr:
    case JpegOutputKind::Rgb: {
      invariant(planes.size() == 3, "colour JPEG output needs three planes");
      image.color_type = CodecColorType::Rgb8;
      image.layout = PixelLayout::Rgb8;
      image.pixels.assign(w * h * 3, 0);
      RowSource c0(planes[0], width, height, max_h, max_v);
      RowSource c1(planes[1], width, height, max_h, max_v);
      RowSource c2(planes[2], width, height, max_h, max_v);
      for (std::size_t y = 0; y < h; ++y) {
        const std::span<std::uint8_t> out(image.pixels.data() + y * w * 3, w * 3);
        const Row a = c0.row(y), b = c1.row(y), c = c2.row(y);
        if (kind == JpegOutputKind::YCbCr) {
          convert_jpeg_color_rows(a, b, c, out);
        } else {
          const std::size_t n = std::min({a.size(), b.size(), c.size(), w});
          for (std::size_t x = 0; x < n; ++x) {
            out[3 * x] = a[x];
            out[3 * x + 1] = b[x];
            out[3 * x + 2] = c[x];
          }
        }
      }
      break;
    }
    case JpegOutputKind::Cmyk:
    case JpegOutputKind::CmykInverted:
    case JpegOutputKind::YcckInverted: {
      invariant(planes.size() == 4, "CMYK JPEG output needs four planes");
      image.color_type = CodecColorType::Cmyk8;
      image.layout = PixelLayout::Cmyk8;
      image.pixels.assign(w * h * 4, 0);
      const bool ycck = kind == JpegOutputKind::YcckInverted;
      const std::uint8_t flip = kind == JpegOutputKind::Cmyk ? 0x00 : 0xFF;
      // YCCK: the Y, Cb and Cr samples of a row are gathered, converted to
      // RGB, and stored as 255 - value before the inversion.
      std::vector<std::uint8_t> ycc[3];
      std::vector<std::uint8_t> rgb(ycck ? 3 * w : 0);
      if (ycck) {
        for (auto& row : ycc) row.resize(w);
      }
      // Nearest sample; the column of each pixel is computed once per plane.
      std::vector<std::size_t> columns[4];
      for (std::size_t c = 0; c < 4; ++c) {
        const std::size_t rh = max_h / planes[c].h;
        columns[c].resize(w);
        for (std::size_t x = 0; x < w; ++x) columns[c][x] = std::min(x / rh, planes[c].stride - 1);
      }
      for (std::size_t y = 0; y < h; ++y) {
        std::uint8_t* out = image.pixels.data() + y * w * 4;
        for (std::size_t c = 0; c < 4; ++c) {
          const JpegPlane& p = planes[c];
          const std::size_t row = std::min(y / (max_v / p.v), p.rows - 1);
          const std::uint8_t* src = p.samples.data() + row * p.stride;
          const std::size_t* col = columns[c].data();
          if (ycck && c < 3) {
            for (std::size_t x = 0; x < w; ++x) ycc[c][x] = src[col[x]];
          } else {
            for (std::size_t x = 0; x < w; ++x) out[4 * x + c] = src[col[x]] ^ flip;
          }
        }
        if (ycck) {
          convert_jpeg_color_rows(ycc[0], ycc[1], ycc[2], rgb);
          for (std::size_t x = 0; x < w; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
              out[4 * x + c] = static_cast<std::uint8_t>((255 - rgb[3 * x + c]) ^ flip);
            }
          }
        }
      }
      break;
    }
  }
  return image;
}

}  // namespace mavrel::codecs::jpeg
