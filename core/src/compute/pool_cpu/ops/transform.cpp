#include "compute/pool_cpu/ops/transform.hpp"

#include "compute/pool_cpu/ops/warp_nearest.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ops/affine_fixed.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

bool is_mode(ModeName mode, std::string_view name) { return mode && *mode == name; }
bool mode_is_any(ModeName mode, std::initializer_list<std::string_view> names) {
  if (!mode) return false;
  for (std::string_view n : names) {
    if (*mode == n) return true;
  }
  return false;
}

// A source of w × h pixels of ch samples of type S.
template <class S>
struct Plane {
  const S* data = nullptr;
  std::size_t w = 0;
  std::size_t h = 0;
  std::size_t ch = 0;
};

// ---------------------------------------------------------------------------
// Output buffers.

struct OutputSize {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::size_t bytes = 0;
};

// W × H × bytes per pixel checked: the byte count must fit 64 bits
// (`overflow_text`), the pixel count the limit, and on the strict routes
// neither side may be zero.
CoreResult<OutputSize> output_size(std::uint32_t w, std::uint32_t h, std::size_t bytes_per_pixel, bool strict,
                                   const char* overflow_text = "image dimensions are too large") {
  const auto n = support::checked_mul(pixel_count(w, h), std::uint64_t{bytes_per_pixel});
  if (!n) return std::unexpected(CoreError::ValueError(overflow_text));
  if (strict) {
    auto dims = raster::CheckedDims::create(w, h, 1);
    if (!dims) return std::unexpected(std::move(dims.error()));
  } else if (pixel_count(w, h) > raster::MAX_PIXELS) {
    return std::unexpected(raster::pixel_limit_error(pixel_count(w, h)));
  }
  return OutputSize{w, h, static_cast<std::size_t>(*n)};
}

// The rows of a w × h output of `bpp` bytes per pixel, each handed to
// row(y, bytes); serial below PARALLEL_MIN_PIXELS, else on the pool.
template <class F>
std::expected<void, CoreError> each_row(std::span<std::uint8_t> out, const OutputSize& size, std::size_t bpp, F&& row) {
  return pool_cpu::for_each_row(out, size.w, size.h, bpp, [&](std::size_t y, std::span<std::uint8_t> bytes) { row(y, bytes); });
}

// Every pixel of `out` set to the `bpp` bytes of `pixel`.
void fill_pixels(std::span<std::uint8_t> out, const std::uint8_t* pixel, std::size_t bpp) {
  bool zero = true;
  for (std::size_t i = 0; i < bpp; ++i) zero = zero && pixel[i] == 0;
  if (zero) {
    std::memset(out.data(), 0, out.size());
    return;
  }
  for (std::size_t i = 0; i + bpp <= out.size(); i += bpp) std::memcpy(out.data() + i, pixel, bpp);
}

// ---------------------------------------------------------------------------
// The method's geometry.

std::int64_t mesh_bound(double v) { return support::saturate_cast<std::int64_t>(v); }

std::int64_t clip(std::int64_t v, std::int64_t hi) { return std::min(std::max<std::int64_t>(v, 0), hi); }

// The mesh elements that touch the output, in order.
std::vector<MeshElement> mesh_elements(std::span<const double> data, std::uint32_t W, std::uint32_t H) {
  std::vector<MeshElement> out;
  for (std::size_t k = 0; k + 12 <= data.size(); k += 12) {
    const std::int64_t bx0 = mesh_bound(data[k]);
    const std::int64_t by0 = mesh_bound(data[k + 1]);
    const std::int64_t bx1 = mesh_bound(data[k + 2]);
    const std::int64_t by1 = mesh_bound(data[k + 3]);
    if (bx1 <= bx0 || by1 <= by0) continue;
    const double wq = static_cast<double>(support::saturating_sub(bx1, bx0));
    const double hq = static_cast<double>(support::saturating_sub(by1, by0));
    const std::int64_t cx0 = clip(bx0, W), cx1 = clip(bx1, W), cy0 = clip(by0, H), cy1 = clip(by1, H);
    if (cx0 >= cx1 || cy0 >= cy1) continue;
    std::array<double, 8> corners;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(k + 4), 8, corners.begin());
    MeshElement e;
    e.x0 = static_cast<std::size_t>(cx0);
    e.x1 = static_cast<std::size_t>(cx1);
    e.y0 = static_cast<std::size_t>(cy0);
    e.y1 = static_cast<std::size_t>(cy1);
    e.map.kind = MapKind::QuadFused;
    e.map.q = quad_coefficients(corners, wq, hq);
    out.push_back(e);
  }
  return out;
}

// What the dispatcher hands a route.
struct Request {
  std::uint32_t W = 0;
  std::uint32_t H = 0;
  TransformMethod method = TransformMethod::Affine;
  std::span<const double> data;
  ResampleFilter filter = ResampleFilter::Nearest;
  OptionalColor fill;  // the packed fill P
  bool fill_flag = false;
};

CoreError short_data() { return CoreError::InternalError("transform coefficients are missing"); }

// The map of a non-mesh method over the whole output; `plain_quad` picks the
// quad form of the 8-bit projective route.
CoreResult<WarpMap> whole_map(const Request& r, bool plain_quad) {
  WarpMap m;
  const auto& d = r.data;
  switch (r.method) {
    case TransformMethod::Affine:
      if (d.size() < 6) return std::unexpected(short_data());
      m.kind = MapKind::Affine;
      m.a = d[0], m.b = d[1], m.c = d[2], m.d = d[3], m.e = d[4], m.f = d[5];
      return m;
    case TransformMethod::Perspective:
      if (d.size() < 8) return std::unexpected(short_data());
      m.kind = MapKind::Perspective;
      m.a = d[0], m.b = d[1], m.c = d[2], m.d = d[3], m.e = d[4], m.f = d[5], m.g = d[6], m.h = d[7];
      return m;
    case TransformMethod::Quad: {
      if (d.size() < 8) return std::unexpected(short_data());
      std::array<double, 8> corners;
      std::copy_n(d.begin(), 8, corners.begin());
      m.kind = plain_quad ? MapKind::QuadPlain : MapKind::QuadFused;
      m.q = quad_coefficients(corners, static_cast<double>(r.W), static_cast<double>(r.H));
      return m;
    }
    case TransformMethod::Mesh: break;
  }
  return std::unexpected(CoreError::InternalError("a mesh has no single map"));
}

// ---------------------------------------------------------------------------
// Routes over integer samples (8-bit bytes, or 16-bit grey).

// A row job over integer samples of `src` (ch per pixel, S wide).
template <class S>
WarpRowJob integer_job(const S* src, std::size_t w, std::size_t h, std::size_t ch, const Request& r, bool nearest,
                       const std::array<S, 4>& fill) {
  WarpRowJob job;
  job.src = src;
  job.w = w;
  job.h = h;
  job.ch = ch;
  job.width = r.W;
  job.filter = r.filter;
  job.nearest = nearest;
  for (std::size_t c = 0; c < 4; ++c) job.fill[c] = fill[c];
  return job;
}

// Runs the job's rows into `out`: a non-mesh route writes every pixel (the
// source sample or the fill); the mesh route first fills every pixel, then
// walks the elements in order, a point outside the source inside a box
// giving zeros with the fill flag and leaving the pixel otherwise.
template <class S>
CoreResult<void> run_integer_job(WarpRowJob job, const Request& r, const OutputSize& size,
                                 std::span<std::uint8_t> out) {
  std::vector<MeshElement> elements;
  if (r.method == TransformMethod::Mesh) {
    elements = mesh_elements(r.data, r.W, r.H);
    job.elements = elements.data();
    job.element_count = elements.size();
    job.outside = r.fill_flag ? Outside::Zero : Outside::Keep;
  } else {
    job.outside = Outside::Fill;
  }
  const std::size_t bpp = job.ch * sizeof(S);
  std::array<std::uint8_t, 8> fill_bytes{};
  for (std::size_t c = 0; c < job.ch; ++c) {
    const auto v = static_cast<S>(job.fill[c]);
    std::memcpy(fill_bytes.data() + c * sizeof(S), &v, sizeof(S));
  }
  // Without rotation or shear every row reads the same source columns:
  // they are worked out once.
  const bool mesh = r.method == TransformMethod::Mesh;
  std::vector<ScaledColumn> columns;
  const bool scaled = !mesh && job.map.kind == MapKind::Affine && job.map.b == 0.0 &&
                      job.map.d == 0.0 && (job.nearest || job.filter == ResampleFilter::Bilinear) && job.w != 0 &&
                      job.h != 0 && job.w <= 0x7FFFFFFF;
  if (scaled) {
    columns.resize(job.width);
    scaled_columns(job, columns.data());
    job.columns = columns.data();
  }
  const WarpRowKernels& k = warp_row_kernels();
  // Nearest points off the column table: the map walk of warp_nearest.hpp,
  // picked once here.
  const bool walked = job.nearest && !scaled && job.w != 0 && job.h != 0 && !(mesh && job.element_count == 0);
  const warp_nearest::Source plane{static_cast<const std::uint8_t*>(job.src), job.w, job.h,
                                   static_cast<std::uint32_t>(bpp)};
  const auto walk = walked ? warp_nearest::pick_map() : support::Picked<warp_nearest::MapRow>{};
  return each_row(out, size, bpp, [&](std::size_t y, std::span<std::uint8_t> bytes) {
    if (mesh) {
      fill_pixels(bytes, fill_bytes.data(), bpp);
      // A mesh none of whose boxes touches the output leaves the fill.
      if (job.element_count == 0) return;
    }
    if (walked) {
      if (!mesh) {
        const warp_nearest::MapWalk at{&job.map, static_cast<double>(y) + 0.5, 0, job.outside};
        walk.fn(plane, at, fill_bytes.data(), bytes.data(), 0, job.width);
        return;
      }
      // The elements covering the row in order, each measured from its
      // clipped box's corner.
      for (std::size_t i = 0; i < job.element_count; ++i) {
        const MeshElement& e = job.elements[i];
        if (y < e.y0 || y >= e.y1) continue;
        const warp_nearest::MapWalk at{&e.map, static_cast<double>(y - e.y0) + 0.5, e.x0, job.outside};
        walk.fn(plane, at, fill_bytes.data(), bytes.data(), e.x0, e.x1);
      }
      return;
    }
    if constexpr (sizeof(S) == 1) {
      k.map_u8(job, y, bytes.data());
    } else {
      k.map_u16(job, y, reinterpret_cast<std::uint16_t*>(bytes.data()));
    }
  });
}

// The 16.16 fixed-point route of a nearest affine map: two additions per
// pixel, no floating point (the fixed walk of warp_nearest.hpp).
CoreResult<void> fixed_route(const Plane<std::uint8_t>& src, const ops::AffineFixed& k,
                             const std::array<std::uint8_t, 4>& fill, const OutputSize& size,
                             std::span<std::uint8_t> out) {
  auto wrap = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  };
  const warp_nearest::Source plane{src.data, src.w, src.h, static_cast<std::uint32_t>(src.ch)};
  const auto walk = warp_nearest::pick_fixed();
  return each_row(out, size, src.ch, [&](std::size_t y, std::span<std::uint8_t> bytes) {
    const auto yy = static_cast<std::uint64_t>(y);
    const warp_nearest::FixedWalk start{wrap(k.c, static_cast<std::int64_t>(static_cast<std::uint64_t>(k.b) * yy)),
                                        wrap(k.f, static_cast<std::int64_t>(static_cast<std::uint64_t>(k.e) * yy)),
                                        k.a, k.d};
    walk.fn(plane, start, fill.data(), bytes.data(), 0, size.w);
  });
}

std::array<std::uint8_t, 4> packed_bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The 8-bit routes over `src` (ch bytes per pixel); the result in the 8-bit
// variant of ch channels. With `straight` the source is premultiplied and
// its sampled pixels come out straight, the fill as given.
ExecutorResult transform_u8(const Plane<std::uint8_t>& src, const Request& r, ModeName mode, bool straight) {
  const std::size_t ch = src.ch;
  // Without a fill colour (the record's builder always gives one) the
  // projective and mesh routes fill opaque black, the affine ones zeros.
  const bool affine = r.method == TransformMethod::Affine;
  const std::uint32_t fallback = affine ? 0u : 0xFF000000u;
  const std::array<std::uint8_t, 4> fill = packed_bytes(r.fill.value_or(fallback));

  raster::Samples<std::uint8_t> out;
  auto finish = [&](const OutputSize& size, bool strict) -> ExecutorResult {
    return raster::raw_bytes_to_image(size.w, size.h, std::move(out), ch, !strict);
  };

  if (r.method == TransformMethod::Mesh) {
    auto size = output_size(r.W, r.H, ch, true);
    if (!size) return std::unexpected(std::move(size.error()));
    out = raster::uninit_samples<std::uint8_t>(size->bytes);
    auto job = integer_job(src.data, src.w, src.h, ch, r, r.filter == ResampleFilter::Nearest, fill);
    job.straight = straight;
    auto done = run_integer_job<std::uint8_t>(job, r, *size, out);
    if (!done) return std::unexpected(std::move(done.error()));
    return finish(*size, true);
  }

  auto map = whole_map(r, true);
  if (!map) return std::unexpected(std::move(map.error()));
  const WarpMap& m = *map;
  bool nearest = r.filter == ResampleFilter::Nearest;
  if (affine) {
    nearest = nearest || mode_is_any(mode, {"P", "1", "I", "F"});
    if (nearest) {
      if (auto fixed = ops::affine_to_fixed_16_16(m.a, m.b, m.c, m.d, m.e, m.f, r.W, r.H)) {
        // The grey, grey-alpha and RGB forms need their own storage and a
        // non-empty output; the general form refuses an empty one.
        const bool grey = ch == 1 && (!mode || *mode == "L");
        const bool grey_alpha = ch == 2 && (!mode || *mode == "LA");
        const bool rgb = ch == 3 && (!mode || mode_is_any(mode, {"RGB", "HSV", "YCbCr"}));
        const bool special = (grey || grey_alpha || rgb) && r.W != 0 && r.H != 0;
        auto size = special && !grey ? output_size(r.W, r.H, ch, false, "transform output is too large")
                                     : output_size(r.W, r.H, ch, !special);
        if (!size) return std::unexpected(std::move(size.error()));
        out = raster::uninit_samples<std::uint8_t>(size->bytes);
        auto done = fixed_route(src, *fixed, fill, *size, out);
        if (!done) return std::unexpected(std::move(done.error()));
        return finish(*size, !special);
      }
    }
  }
  auto size = output_size(r.W, r.H, ch, false);
  if (!size) return std::unexpected(std::move(size.error()));
  out = raster::uninit_samples<std::uint8_t>(size->bytes);
  auto job = integer_job(src.data, src.w, src.h, ch, r, nearest, fill);
  job.map = m;
  job.straight = straight && !nearest;
  auto done = run_integer_job<std::uint8_t>(job, r, *size, out);
  if (!done) return std::unexpected(std::move(done.error()));
  return finish(*size, false);
}

// ---------------------------------------------------------------------------
// Routes over "I" and "F" samples with an interpolating filter.

template <bool Float>
ExecutorResult transform_scalar(const DynamicImage& image, const Request& r) {
  if (image.tag() != DynamicTag::ImageRgba8) {
    if (r.method == TransformMethod::Mesh) {
      return std::unexpected(CoreError::InternalError("Scalar32 mesh transform requires four-byte storage"));
    }
    if (Float && r.method == TransformMethod::Affine) {
      return std::unexpected(CoreError::InternalError("F affine transform requires four-byte storage"));
    }
    return std::unexpected(CoreError::InternalError("Scalar32 projective transform requires four-byte storage"));
  }
  auto size = output_size(r.W, r.H, 4, false);
  if (!size) return std::unexpected(std::move(size.error()));
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(size->bytes);
  const std::array<std::uint8_t, 4> fill = packed_bytes(r.fill.value_or(0));

  WarpRowJob job;
  job.src = image.as_bytes().data();
  job.w = image.width();
  job.h = image.height();
  job.ch = 1;
  job.width = r.W;
  job.filter = r.filter;
  job.nearest = false;
  job.scalar_float = Float;
  std::vector<MeshElement> elements;
  if (r.method == TransformMethod::Mesh) {
    elements = mesh_elements(r.data, r.W, r.H);
    job.elements = elements.data();
    job.element_count = elements.size();
    job.outside = r.fill_flag ? Outside::Zero : Outside::Keep;
  } else {
    auto map = whole_map(r, false);
    if (!map) return std::unexpected(std::move(map.error()));
    job.map = *map;
    job.outside = Outside::Keep;
  }
  const WarpRowKernels& k = warp_row_kernels();
  const bool fill_only = r.method == TransformMethod::Mesh && elements.empty();
  auto done = each_row(out, *size, 4, [&](std::size_t y, std::span<std::uint8_t> bytes) {
    fill_pixels(bytes, fill.data(), 4);
    if (!fill_only) k.map_scalar(job, y, bytes.data());
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return raster::raw_bytes_to_image(size->w, size->h, std::move(out), 4, true);
}

// ---------------------------------------------------------------------------
// 16-bit grey keeps its samples: nearest copies them whole, the
// interpolating filters work on the 16-bit values.

ExecutorResult transform_luma16(const raster::L16Buffer& image, const Request& r) {
  const auto fill16 = static_cast<std::uint16_t>(r.fill.value_or(0) & 0xFFFFu);
  const std::array<std::uint16_t, 4> fill{fill16, 0, 0, 0};
  const bool mesh = r.method == TransformMethod::Mesh;
  const bool nearest = r.filter == ResampleFilter::Nearest;
  auto size = output_size(r.W, r.H, 2, mesh);
  if (!size) return std::unexpected(std::move(size.error()));
  raster::L16Buffer out = raster::L16Buffer::uninit(size->w, size->h);
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(out.samples_mut().data()), size->bytes);
  auto job = integer_job(image.data(), image.width(), image.height(), 1, r, nearest, fill);
  if (!mesh) {
    auto map = whole_map(r, !nearest);
    if (!map) return std::unexpected(std::move(map.error()));
    job.map = *map;
  }
  auto done = run_integer_job<std::uint16_t>(job, r, *size, bytes);
  if (!done) return std::unexpected(std::move(done.error()));
  return DynamicImage(std::move(out));
}

// The 8-bit form, of the same channel count, of a 16-bit colour or float
// storage; nothing for the other storages.
std::optional<DynamicImage> eight_bit_form(const DynamicImage& image) {
  switch (image.tag()) {
    case DynamicTag::ImageLumaA16: return DynamicImage(image.to_luma_alpha8());
    case DynamicTag::ImageRgb16:
    case DynamicTag::ImageRgb32F: return DynamicImage(image.to_rgb8());
    case DynamicTag::ImageRgba16:
    case DynamicTag::ImageRgba32F: return DynamicImage(image.to_rgba8());
    default: return std::nullopt;
  }
}

bool premultiplied_transform(const DynamicImage& image, ResampleFilter filter, ModeName mode) {
  if (filter == ResampleFilter::Nearest) return false;
  if (image.tag() != DynamicTag::ImageLumaA8 && image.tag() != DynamicTag::ImageRgba8) return false;
  return !mode_is_any(mode, {"I", "F", "PA", "La", "RGBa", "RGBX", "CMYK"});
}

ExecutorResult transform_image(const DynamicImage& image, const Request& r, ModeName mode) {
  if (const auto* l16 = image.get_if<raster::L16Buffer>()) return transform_luma16(*l16, r);
  if (is_mode(mode, "I") && r.filter != ResampleFilter::Nearest) return transform_scalar<false>(image, r);
  if (is_mode(mode, "F") && r.filter != ResampleFilter::Nearest) {
    auto out = transform_scalar<true>(image, r);
    if (!out) return out;
    return raster::convert_storage(image.tag(), std::move(*out));
  }
  if (auto eight = eight_bit_form(image)) return transform_image(*eight, r, mode);
  const bool premultiplied = premultiplied_transform(image, r.filter, mode);
  std::optional<DynamicImage> working;
  if (premultiplied) working = raster::premultiply_alpha(image);
  const DynamicImage& source = working ? *working : image;
  const Plane<std::uint8_t> src{source.as_bytes().data(), source.width(), source.height(), source.bytes_per_pixel()};
  // The sampled pixels of a premultiplied source come back straight; the
  // fill is the caller's colour as given.
  auto out = transform_u8(src, r, mode, premultiplied);
  if (!out) return out;
  return raster::convert_storage(image.tag(), std::move(*out));
}

}  // namespace

QuadCoefficients quad_coefficients(const std::array<double, 8>& q, double wq, double hq) {
  const double iw = 1.0 / wq;
  const double ih = 1.0 / hq;
  const auto [x0, y0, x1, y1, x2, y2, x3, y3] = q;
  QuadCoefficients k;
  k.ax0 = x0;
  k.ax1 = (x3 - x0) * iw;
  k.ax2 = (x1 - x0) * ih;
  k.ax3 = ((((x2 - x1) - x3) + x0) * iw) * ih;
  k.ay0 = y0;
  k.ay1 = (y3 - y0) * iw;
  k.ay2 = (y1 - y0) * ih;
  k.ay3 = ((((y2 - y1) - y3) + y0) * iw) * ih;
  return k;
}

ExecutorResult op_effects_transform(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Transform)) return std::unexpected(std::move(*e));
  const ImageOp::Transform& p = *op.get_if<ImageOp::Transform>();
  Request r;
  r.W = p.width;
  r.H = p.height;
  r.method = p.method;
  if (p.data) r.data = *p.data;
  r.filter = p.resample;
  r.fill_flag = p.fill != 0;
  r.fill = p.fill_level ? OptionalColor(std::uint32_t{*p.fill_level} | 0xFF000000u) : p.fillcolor;
  return transform_image(image, r, mode);
}

}  // namespace mavrel::compute::pool_cpu
