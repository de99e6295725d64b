/*
 * Scans an image for the least and greatest sample of each band, and for the columns, rows or box
 * that hold non-empty pixels. image_extrema chooses by mode name first and by storage tag after
 * that, and folds 8-bit data in pieces over the pool. image_projection and image_bbox both run
 * marks, which picks an emptiness test for the mode and storage and lets one of the marking
 * helpers fill a Marks value in projection or box form. The helpers allocate without handling
 * failure, because the three entry points turn std::bad_alloc into a MemoryError.
 */
#include "ops/extent.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <string>

#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>
#endif

#include "image/bands.hpp"
#include "image/modes/mode.hpp"
#include "image/modes/mode_family.hpp"
#include "ops/analysis.hpp"
#include "ops/analysis_scan.hpp"
#include "ops/colors.hpp"
#include "support/byte_order.hpp"
#include "support/pool.hpp"

namespace mavrel::ops::extent {
namespace {

using image::CoreImage;
using raster::DynamicImage;
using raster::DynamicTag;

using Range = std::pair<std::uint8_t, std::uint8_t>;  // (min, max)

bool one_of(const std::string& s, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (s == n) return true;
  }
  return false;
}

// The minimum and maximum of every band of interleaved bytes of `bands`
// bands, starting with band 0 at offset 0. Blocks of 48 bytes hold a whole
// number of pixels for every band count from 1 to 4, so lane j of the k-th
// register of a block always sees band (16 k + j) mod bands.
void band_ranges(const std::uint8_t* p, std::size_t n, std::size_t bands, std::array<Range, 4>& out) {
  // Counts the bytes already folded into out, so that the scalar loop at the end can go on where
  // the blocks stopped, or do everything when no block ran.
  std::size_t i = 0;
#if MAVREL_X86_64
  if (n >= 48) {
    __m128i lo[3], hi[3];
    // The registers are seeded with the first block, which is why the loop below starts at byte
    // 48.
    for (int k = 0; k < 3; ++k) lo[k] = hi[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    for (i = 48; i + 48 <= n; i += 48) {
      for (int k = 0; k < 3; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * k));
        lo[k] = _mm_min_epu8(lo[k], v);
        hi[k] = _mm_max_epu8(hi[k], v);
      }
    }
    // The 48 lanes are folded down to bands here. With 3 bands, lane 16, the first of the second
    // register, belongs to band 16 mod 3 = 1. The result is merged into out and does not replace
    // it, so the caller has to fill out with (255, 0) beforehand.
    alignas(16) std::uint8_t l[48], h[48];
    for (int k = 0; k < 3; ++k) {
      _mm_store_si128(reinterpret_cast<__m128i*>(l + 16 * k), lo[k]);
      _mm_store_si128(reinterpret_cast<__m128i*>(h + 16 * k), hi[k]);
    }
    for (std::size_t j = 0; j < 48; ++j) {
      Range& r = out[j % bands];
      r.first = std::min(r.first, l[j]);
      r.second = std::max(r.second, h[j]);
    }
  }
#endif
  // After the blocks i is a multiple of 48, so i % bands still names the right band. For n = 100
  // and 4 bands the blocks end at 96, and bytes 96 to 99 go to bands 0 to 3.
  for (; i < n; ++i) {
    Range& r = out[i % bands];
    r.first = std::min(r.first, p[i]);
    r.second = std::max(r.second, p[i]);
  }
}

// band_ranges over the pool for large images: pieces start at multiples of
// 48 bytes, so every piece sees band 0 at its start.
std::array<Range, 4> band_ranges_parallel(std::span<const std::uint8_t> bytes, std::size_t bands) {
  std::array<Range, 4> total;
  // (255, 0) is the neutral start for a minimum and a maximum. Slots from index bands upwards are
  // never touched and keep this inverted pair, so callers must read only the first bands entries.
  total.fill(Range{255, 0});
  // The piece count is asked for in pixels, not bytes.
  const std::size_t pieces = analysis::scan_pieces(bytes.size() / bands);
  if (pieces <= 1) {
    band_ranges(bytes.data(), bytes.size(), bands, total);
    return total;
  }
  const std::size_t per = ((bytes.size() / pieces + 47) / 48) * 48;
  std::vector<std::array<Range, 4>> partial(pieces);
  for (auto& a : partial) a.fill(Range{255, 0});
  // Each index writes only to its own element of partial, so the tasks need no lock.
  auto done = support::parallel_for(pieces, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      // Rounding the piece length up can put the start of a late piece beyond the buffer. Clamping
      // both ends turns it into an empty range, which leaves its partial at (255, 0).
      const std::size_t from = std::min(bytes.size(), k * per);
      const std::size_t to = std::min(bytes.size(), from + per);
      band_ranges(bytes.data() + from, to - from, bands, partial[k]);
    }
  });
  // When the pool reports failure, some partials may be unfinished. They are dropped and the whole
  // buffer is scanned on this thread into total, which still holds its start values.
  if (!done) {
    band_ranges(bytes.data(), bytes.size(), bands, total);
    return total;
  }
  for (const auto& a : partial) {
    for (std::size_t b = 0; b < 4; ++b) {
      total[b].first = std::min(total[b].first, a[b].first);
      total[b].second = std::max(total[b].second, a[b].second);
    }
  }
  return total;
}

// Marks of the non-empty points: a projection, or a bounding box.
struct Marks {
  std::vector<std::uint8_t> xs, ys;  // projection form, when `project`
  bool project = false;
  // Set by row_span alone, so it means something only in box form. It is needed because a box of
  // four zeros is also the valid result for a single pixel at the origin.
  bool any = false;
  std::uint32_t left = 0, upper = 0, right = 0, lower = 0;  // inclusive

  // Widens the box by one row's first and last non-empty column, both inclusive, with first <=
  // last. The first call sets the box, since a minimum taken against the initial 0 would pin left
  // and upper to 0. Later calls may come in any row order.
  void row_span(std::size_t y, std::size_t first, std::size_t last) {
    const auto yy = static_cast<std::uint32_t>(y);
    if (!any) {
      left = static_cast<std::uint32_t>(first);
      right = static_cast<std::uint32_t>(last);
      upper = lower = yy;
      any = true;
    } else {
      left = std::min(left, static_cast<std::uint32_t>(first));
      right = std::max(right, static_cast<std::uint32_t>(last));
      upper = std::min(upper, yy);
      lower = std::max(lower, yy);
    }
  }
};

// Visits every pixel of `height` rows of `width` pixels, `pixel_bytes` bytes
// each, rows `row_bytes` apart; `pred(pixel)` tells a non-empty pixel.
template <class Pred>
void mark_pixels(const std::uint8_t* data, std::size_t width, std::size_t height, std::size_t pixel_bytes,
                 std::size_t row_bytes, Pred pred, Marks& m) {
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = data + y * row_bytes;
    // The projection has to test every pixel of the row, because each column needs its own mark.
    // The box form below can stop at the outermost hits from either side.
    if (m.project) {
      bool hit = false;
      for (std::size_t x = 0; x < width; ++x) {
        if (pred(row + x * pixel_bytes)) {
          m.xs[x] = 1;
          hit = true;
        }
      }
      if (hit) m.ys[y] = 1;
      continue;
    }
    std::size_t first = 0;
    while (first < width && !pred(row + first * pixel_bytes)) ++first;
    if (first == width) continue;
    // The search from the right stops at first at the latest, as that pixel has already passed the
    // test. A row with one non-empty pixel therefore gives last == first.
    std::size_t last = width - 1;
    while (last > first && !pred(row + last * pixel_bytes)) --last;
    m.row_span(y, first, last);
  }
}

// The same where a pixel is non-empty when any of its bytes is: whole rows
// are tested word by word.
void mark_any_byte(const std::uint8_t* data, std::size_t width, std::size_t height, std::size_t pixel_bytes,
                   std::size_t row_bytes, Marks& m) {
  // Finding the outer bytes of a row is enough for a box but not for a projection, which goes
  // through mark_pixels with the same any-byte test.
  if (m.project) {
    return mark_pixels(data, width, height, pixel_bytes, row_bytes,
                       [pixel_bytes](const std::uint8_t* p) {
                         for (std::size_t i = 0; i < pixel_bytes; ++i) {
                           if (p[i] != 0) return true;
                         }
                         return false;
                       },
                       m);
  }
  const std::size_t n = width * pixel_bytes;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = data + y * row_bytes;
    const std::size_t first = analysis::first_nonzero_byte(row, n);
    if (first == n) continue;
    // Byte positions become columns by division. With 3 bytes per pixel, a first non-zero byte at
    // 7 and a last one at 11 give columns 2 and 3.
    m.row_span(y, first / pixel_bytes, analysis::last_nonzero_byte(row, n) / pixel_bytes);
  }
}

// The words of an "F" or "I" storage: word k is the point (k mod width,
// k div width).
void mark_words(const DynamicImage& px, bool is_float, Marks& m) {
  const auto bytes = px.as_bytes();
  const std::size_t width = px.width();
  const std::size_t n = bytes.size() / 4;
  // For floats the sign bit is masked out, so −0.0 (0x80000000) is as empty as 0.0. Integers keep
  // all their bits, because the same word is −2147483648 there and counts as content.
  const std::uint32_t ignore = is_float ? 0x7FFFFFFFu : 0xFFFFFFFFu;
  for (std::size_t k = 0; k < n; ++k) {
    if ((support::load_le32(bytes.data() + 4 * k) & ignore) == 0) continue;
    // Needs a width above 0, which marks ensures by returning early for images without pixels.
    // With width 5, word 12 is the point (2, 2).
    const std::size_t x = k % width;
    const std::size_t y = k / width;
    if (m.project) {
      m.xs[x] = 1;
      m.ys[y] = 1;
    } else {
      m.row_span(y, x, x);
    }
  }
}

// The bounding box of an ImageRgb8 storage by the row scanners: the first
// non-empty row, then (when it spans the whole width) only the last one.
void rgb_bbox(const DynamicImage& px, Marks& m) {
  const std::size_t width = px.width();
  const std::size_t height = px.height();
  analysis::RgbRowCursor cursor{px.as_bytes().data(), width * height * 3, width * 3};
  std::size_t row = 0;
  const auto first = analysis::first_nonzero_row_rgb(cursor, row);
  if (!first) return;
  m.row_span(first->row, first->left, first->right);
  // Once the first non-empty row reaches both edges, left and right cannot grow any more and only
  // the lower edge is open, so the rows in between need no scan.
  if (first->left == 0 && first->right == width - 1) {
    // The row found from the end is counted from the row after the first one, because the cursor
    // has already moved past that. With the first at row 3 and *last = 4, the lower edge is row 8.
    if (const auto last = analysis::last_nonzero_row_rgb(cursor)) m.row_span(first->row + 1 + *last, 0, width - 1);
    return;
  }
  while (const auto next = analysis::first_nonzero_row_rgb(cursor, row)) m.row_span(next->row, next->left, next->right);
}

const auto ALPHA_OF_2 = [](const std::uint8_t* p) { return p[1] != 0; };
const auto ALPHA_OF_4 = [](const std::uint8_t* p) { return p[3] != 0; };
// Leaves out byte 3. It serves storages without an alpha band of their own, where the fourth byte
// of the RGBA conversion says nothing about the content.
const auto RGB_OF_4 = [](const std::uint8_t* p) { return (p[0] | p[1] | p[2]) != 0; };

// Shared by the projection and the box. alpha_only has an effect only on the box, and there only
// for storages with an alpha band.
CoreResult<Marks> marks(const CoreImage& image, bool project, bool alpha_only) {
  auto pxr = image.pixels();
  if (!pxr) return std::unexpected(std::move(pxr.error()));
  const DynamicImage& px = **pxr;
  const std::size_t w = px.width();
  const std::size_t h = px.height();
  Marks m;
  m.project = project;
  // The vectors are sized before the early return, so an image of width 0 and height 5 still
  // yields no column marks and five row marks of 0.
  if (project) {
    m.xs.assign(w, 0);
    m.ys.assign(h, 0);
  }
  if (w == 0 || h == 0) return m;
  const std::string mode = image.storage_mode_name(px.tag());
  const DynamicTag tag = px.tag();
  const std::uint8_t* data = px.as_bytes().data();

  // These modes leave first because their words need the test of mark_words. The byte tests below
  // would take the sign bit of −0.0 for content.
  if (image::is_32bit_mode(mode)) {
    mark_words(px, mode == "F", m);
    return m;
  }
  if (project) {
    if (tag == DynamicTag::ImageLuma8 && one_of(mode, {"1", "L", "P"})) {
      mark_any_byte(data, w, h, 1, w, m);
    } else if (tag == DynamicTag::ImageLumaA8 && one_of(mode, {"LA", "PA"})) {
      mark_any_byte(data, w, h, 2, 2 * w, m);
    } else if (tag == DynamicTag::ImageRgb8 && one_of(mode, {"RGB", "HSV", "YCbCr"})) {
      mark_any_byte(data, w, h, 3, 3 * w, m);
    } else if (tag == DynamicTag::ImageRgb8 && mode == "LAB") {
      // An any-byte test would not do here: the a and b bands are centred on 128, so the empty
      // pixel is (0, 128, 128). A pixel such as (0, 128, 129) is marked.
      mark_pixels(data, w, h, 3, 3 * w,
                  [](const std::uint8_t* p) { return !(p[0] == 0 && p[1] == 128 && p[2] == 128); }, m);
    } else if (tag == DynamicTag::ImageRgba8 && one_of(mode, {"RGBA", "RGBa", "RGBX", "CMYK"})) {
      mark_any_byte(data, w, h, 4, 4 * w, m);
    } else if (one_of(mode, {"1", "L", "P"})) {
      // The storage does not have the mode's own 8-bit layout here, so the pixels are converted
      // first. The converted buffer must stay alive until the marking is done.
      const raster::L8Buffer g = px.to_luma8();
      mark_any_byte(g.samples().data(), w, h, 1, w, m);
    } else if (one_of(mode, {"LA", "PA"})) {
      const raster::La8Buffer g = px.to_luma_alpha8();
      mark_any_byte(g.samples().data(), w, h, 2, 2 * w, m);
    } else if (one_of(mode, {"RGB", "HSV", "YCbCr"})) {
      const raster::Rgb8Buffer g = px.to_rgb8();
      mark_any_byte(g.samples().data(), w, h, 3, 3 * w, m);
    } else {
      const raster::Rgba8Buffer g = px.to_rgba8();
      mark_any_byte(g.samples().data(), w, h, 4, 4 * w, m);
    }
    return m;
  }

  // The box is chosen by storage tag, and the mode name only settles whether a fourth byte is
  // alpha.
  switch (tag) {
    case DynamicTag::ImageLuma8: mark_any_byte(data, w, h, 1, w, m); return m;
    case DynamicTag::ImageLumaA8:
      if (alpha_only) mark_pixels(data, w, h, 2, 2 * w, ALPHA_OF_2, m);
      else mark_any_byte(data, w, h, 2, 2 * w, m);
      return m;
    case DynamicTag::ImageRgb8: rgb_bbox(px, m); return m;
    case DynamicTag::ImageRgba8:
      // "RGBX" and "CMYK" share this storage, but their fourth byte is not alpha, so alpha_only is
      // ignored for them.
      if (alpha_only && (mode == "RGBA" || mode == "RGBa")) mark_pixels(data, w, h, 4, 4 * w, ALPHA_OF_4, m);
      else mark_any_byte(data, w, h, 4, 4 * w, m);
      return m;
    default: break;
  }
  if (tag == DynamicTag::ImageLuma16 && image::is_i16_mode(mode)) {
    // The first `width` bytes of each row of 16-bit samples, low byte first.
    mark_any_byte(data, w, h, 1, 2 * w, m);
    return m;
  }
  // The remaining storages are judged on their 8-bit RGBA conversion, not on their own samples.
  const raster::Rgba8Buffer g = px.to_rgba8();
  const std::uint8_t* q = g.samples().data();
  if (tag == DynamicTag::ImageLumaA16 || tag == DynamicTag::ImageRgba16 || tag == DynamicTag::ImageRgba32F) {
    if (alpha_only) mark_pixels(q, w, h, 4, 4 * w, ALPHA_OF_4, m);
    else mark_any_byte(q, w, h, 4, 4 * w, m);
  } else {
    mark_pixels(q, w, h, 4, 4 * w, RGB_OF_4, m);
  }
  return m;
}

}  // namespace

CoreResult<Extrema> image_extrema(const CoreImage& image) {
  try {
    auto size = image.size();
    if (!size) return std::unexpected(std::move(size.error()));
    auto mode = image::image_mode_name(image);
    if (!mode) return std::unexpected(std::move(mode.error()));
    Extrema e;
    // Decided before the mode check and before the pixels are fetched, so an empty "I;16L" image
    // gives absent values and no error. The kind keeps its default, Nones.
    if (size->width == 0 || size->height == 0) {
      e.nones = image::mode_band_count_str(*mode);
      return e;
    }
    if (one_of(*mode, {"I;16L", "I;16B", "I;16N"})) return std::unexpected(CoreError::ValueError("image has wrong mode"));
    auto pxr = image.pixels();
    if (!pxr) return std::unexpected(std::move(pxr.error()));
    const DynamicImage& px = **pxr;
    if (*mode == "I;16") {
      // Declared outside the test below so that the converted samples outlive it, as l16 may point
      // into them.
      std::optional<raster::L16Buffer> converted;
      const raster::L16Buffer* l16 = px.get_if<raster::L16Buffer>();
      if (!l16) l16 = &converted.emplace(px.to_luma16());
      const auto s = l16->samples();
      // minmax_element returns the end iterator for an empty range, and reading through that would
      // be undefined.
      if (s.empty()) return std::unexpected(CoreError::InternalError("I;16 image has no samples"));
      const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
      e.kind = Extrema::Kind::IntPair;
      e.ints = {*lo, *hi};
      return e;
    }
    if (*mode == "F") {
      const auto r = colors::fold_float_extrema(std::nullopt, px.as_bytes(), 4);
      if (!r) return std::unexpected(CoreError::InternalError("F image has no scalar samples"));
      e.kind = Extrema::Kind::FloatPair;
      e.floats = *r;
      return e;
    }
    if (*mode == "I") {
      const auto r = colors::fold_int32_extrema(std::nullopt, px.as_bytes(), 4);
      if (!r) return std::unexpected(CoreError::InternalError("I image has no scalar samples"));
      e.kind = Extrema::Kind::IntPair;
      e.ints = *r;
      return e;
    }
    const DynamicTag tag = px.tag();
    // The band count follows the storage and not the mode, with 4 for the tags not listed below.
    std::size_t bands = 4;
    if (tag == DynamicTag::ImageLuma8 || tag == DynamicTag::ImageLuma16) bands = 1;
    else if (tag == DynamicTag::ImageLumaA8 || tag == DynamicTag::ImageLumaA16) bands = 2;
    else if (tag == DynamicTag::ImageRgb8 || tag == DynamicTag::ImageRgb16) bands = 3;
    std::array<Range, 4> ranges;
    if (raster::sample_width(tag) == 1) {
      ranges = band_ranges_parallel(px.as_bytes(), bands);
    } else {
      const raster::Rgba8Buffer g = px.to_rgba8();
      const auto all = band_ranges_parallel(g.samples(), 4);
      ranges = all;
      // In the RGBA conversion alpha sits at index 3, while a two-band result expects it at index
      // 1. One and three bands already stand at the front.
      if (bands == 2) ranges[1] = all[3];
    }
    if (bands == 1) {
      e.kind = Extrema::Kind::IntPair;
      e.ints = {ranges[0].first, ranges[0].second};
      return e;
    }
    e.kind = Extrema::Kind::Bands;
    // Only the first bands entries are copied, since the others may still hold the start pair
    // (255, 0).
    for (std::size_t b = 0; b < bands; ++b) e.bands.emplace_back(ranges[b].first, ranges[b].second);
    return e;
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> image_projection(const CoreImage& image) {
  try {
    auto m = marks(image, true, false);
    if (!m) return std::unexpected(std::move(m.error()));
    // An image with only empty pixels is no special case: both vectors are then full of zeros.
    return std::pair{std::move(m->xs), std::move(m->ys)};
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<std::optional<std::array<std::uint32_t, 4>>> image_bbox(const CoreImage& image, bool alpha_only) {
  try {
    auto m = marks(image, false, alpha_only);
    if (!m) return std::unexpected(std::move(m.error()));
    if (!m->any) return std::optional<std::array<std::uint32_t, 4>>{};
    // Marks holds inclusive edges and the result exclusive ones for right and lower, hence the +
    // 1. A single pixel at (3, 2) gives (3, 2, 4, 3).
    return std::optional<std::array<std::uint32_t, 4>>{{m->left, m->upper, m->right + 1, m->lower + 1}};
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace mavrel::ops::extent
