/*
 * Plans the buffers and workgroup grids of native Transform, Resize and Sharpness-style
 * dispatches, and checks whole operation chains against the device. The single-operation planners
 * validate the operation, derive a grid, then compare the word-rounded byte size with the buffer,
 * binding and capacity limits. The two chain functions walk the operations in order, feeding each
 * output size into the next: one finds the largest image the batch must hold, the other looks for
 * a dispatch that is too wide or too tall. The admission predicates at the end look at kind, mode
 * and storage, not at device limits.
 */
#include "compute/pool_gpu/plan/native_plans.hpp"

#include <algorithm>
#include <string>

#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/plan/admission.hpp"
#include "compute/pool_gpu/plan/dispatch_grids.hpp"
#include "ops/affine_fixed.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using K = ImageOpKind;

std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// The flattened or row grid of a packed three-byte image (steps 2 to 4).
std::optional<std::pair<std::uint64_t, std::uint64_t>> packed_grid(std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t max, PackedShape& shape) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // A workgroup handles 256 units of four pixels, so need is the least number of groups that
  // covers the image.
  const std::uint64_t need = ceil_div(ceil_div(pixels, 4), 256);
  if (width % 4 == 0) {
    const std::uint64_t x = ceil_div(width / 4, 16);
    const std::uint64_t y = ceil_div(height, 16);
    // The row grid is taken only if it costs no more groups than the flattened one. 256 × 256
    // gives 4 × 16 = 64 groups, equal to need, and is accepted. 100 × 100 gives 2 × 7 = 14 against
    // a need of 10, so it is flattened.
    if (x <= max && y <= max && x * y <= need) {
      shape = PackedShape::RowGrid;
      return std::pair{x, y};
    }
  }
  const std::uint64_t x = std::min<std::uint64_t>(max, need);
  // Zero pixels or a zero maximum would make x zero, and the next line divides by it.
  if (x == 0) return std::nullopt;
  const std::uint64_t y = ceil_div(need, x);
  if (y > max) return std::nullopt;
  shape = PackedShape::Flattened;
  return std::pair{x, y};
}

// The first six coefficients of a single affine nearest Transform of a
// positive output size as 16.16 steps whose corners stay in i32.
std::optional<ops::AffineFixed> native_affine_steps(std::span<const ImageOp> ops) {
  if (ops.size() != 1) return std::nullopt;
  const auto* t = ops[0].get_if<ImageOp::Transform>();
  if (t == nullptr || t->method != TransformMethod::Affine || t->resample != ResampleFilter::Nearest) return std::nullopt;
  // Both sides are non-zero from here on, so the width - 1 and height - 1 below cannot wrap.
  if (t->width == 0 || t->height == 0 || t->width > INT32_MAX || t->height > INT32_MAX) return std::nullopt;
  if (!t->data || t->data->size() < 6) return std::nullopt;
  const auto& d = *t->data;
  const auto fixed = ops::affine_to_fixed_16_16(d[0], d[1], d[2], d[3], d[4], d[5], t->width, t->height);
  if (!fixed) return std::nullopt;
  // The source coordinate is linear in column and row, so its extremes over the output lie at the
  // four corners and testing these covers every pixel. With no offset, a step of 65,536 (1.0 in
  // 16.16) across 40,000 columns reaches 2,621,374,464, which is beyond i32, and the transform is
  // refused.
  const auto corners_fit = [&](std::int64_t offset, std::int64_t col, std::int64_t row) {
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) {
        // The first factor is widened to 128 bits so that the products and the sum cannot overflow
        // before the range test.
        const __int128 v = static_cast<__int128>(offset) + static_cast<__int128>(i) * (t->width - 1) * col +
                           static_cast<__int128>(j) * (t->height - 1) * row;
        if (v < INT32_MIN || v > INT32_MAX) return false;
      }
    }
    return true;
  };
  if (!corners_fit(fixed->c, fixed->a, fixed->b) || !corners_fit(fixed->f, fixed->d, fixed->e)) return std::nullopt;
  return fixed;
}

// Keeps only whether the size is accepted. The error itself is dropped, because the planners
// report a refusal and not a reason.
bool dims_error_free(std::uint32_t w, std::uint32_t h) { return raster::CheckedDims::create(w, h, 1).has_value(); }

}  // namespace

PackedDispatchPlan plan_packed_dispatch_sizes(std::uint32_t width, std::uint32_t height, std::uint32_t max,
                                              std::uint64_t max_binding, std::uint64_t max_buffer,
                                              std::uint64_t capacity_words) {
  // The untouched default plan is the refusal value, so each early return hands back the same
  // result.
  PackedDispatchPlan refused;
  if (width == 0 || height == 0 || max == 0) return refused;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > 0xFFFFFFFFull || pixels > raster::MAX_PIXELS) return refused;
  PackedShape shape = PackedShape::Refused;
  const auto grid = packed_grid(width, height, max, shape);
  if (!grid) return refused;
  // Three bytes a pixel, rounded up to whole words: 5 pixels are 15 bytes and transfer as 16. The
  // rounded size is what must fit the buffer, the binding and the capacity, which is given in
  // words and so multiplied by 4.
  const std::uint64_t transfer = (3 * pixels + 3) / 4 * 4;
  if (transfer > max_buffer || transfer > 4 * capacity_words || transfer > max_binding) return refused;
  return {static_cast<std::uint32_t>(transfer), static_cast<std::uint32_t>(grid->first),
          static_cast<std::uint32_t>(grid->second), static_cast<std::uint32_t>(transfer / 4), shape};
}

std::optional<PackedLumaDispatch> plan_packed_luma_dispatch(std::uint64_t pixels, std::uint32_t max) {
  if (pixels == 0 || max == 0) return std::nullopt;
  const std::uint64_t groups = ceil_div(pixels, 4);
  const std::uint64_t need = ceil_div(groups, 256);
  // Both arguments are non-zero here, so x is at least 1 and the division is defined. 1,000,000
  // pixels are 250,000 units and need 977 groups: 977 × 1 under a large maximum, or 256 × 4 if the
  // maximum is 256.
  const std::uint64_t x = std::min<std::uint64_t>(max, need);
  const std::uint64_t y = ceil_div(need, x);
  if (y > max) return std::nullopt;
  return PackedLumaDispatch{ceil_div(pixels, 4) * 4, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                            static_cast<std::uint32_t>(16 * x), groups};
}

std::optional<NativeTransformLPlan> plan_native_transform_l(std::span<const ImageOp> ops, std::uint32_t max,
                                                            std::uint64_t max_binding, std::uint64_t max_buffer,
                                                            std::uint64_t capacity_words) {
  // The steps are computed here just to prove that the transform qualifies, and are then
  // discarded. Success also guarantees one Transform operation, so the dereference below is valid.
  if (!native_affine_steps(ops)) return std::nullopt;
  const auto& t = *ops[0].get_if<ImageOp::Transform>();
  if (!dims_error_free(t.width, t.height)) return std::nullopt;
  // The plan depends on the output size alone; the source size is not an input.
  const std::uint64_t pixels = std::uint64_t{t.width} * t.height;
  if (pixels >= (std::uint64_t{1} << 32)) return std::nullopt;
  const auto dispatch = plan_packed_luma_dispatch(pixels, max);
  if (!dispatch) return std::nullopt;
  if (dispatch->bytes > 4 * capacity_words || dispatch->bytes > max_binding || dispatch->bytes > max_buffer) {
    return std::nullopt;
  }
  return NativeTransformLPlan{dispatch->bytes, *dispatch};
}

PackedDispatchPlan plan_native_transform(std::span<const ImageOp> ops, std::uint32_t bytes_per_pixel,
                                         std::uint32_t max, std::uint64_t max_binding, std::uint64_t max_buffer,
                                         std::uint64_t capacity_words) {
  PackedDispatchPlan refused;
  if ((bytes_per_pixel != 2 && bytes_per_pixel != 3) || max == 0 || !native_affine_steps(ops)) return refused;
  const auto& t = *ops[0].get_if<ImageOp::Transform>();
  if (!dims_error_free(t.width, t.height)) return refused;
  const std::uint64_t pixels = std::uint64_t{t.width} * t.height;
  // Both sides are at most 2^31 - 1, so even three bytes a pixel cannot overflow 64 bits before
  // the range test on the next line.
  const std::uint64_t bytes = pixels * bytes_per_pixel;
  if (pixels >= (std::uint64_t{1} << 32) || bytes >= (std::uint64_t{1} << 32)) return refused;
  PackedShape shape = PackedShape::Refused;
  // The grid counts four-pixel units whether a pixel has two or three bytes; the pixel size only
  // affects the transfer size.
  const auto grid = packed_grid(t.width, t.height, max, shape);
  if (!grid) return refused;
  const std::uint64_t transfer = ceil_div(bytes, 4) * 4;
  if (transfer > max_buffer || transfer > 4 * capacity_words || transfer > max_binding) return refused;
  return {static_cast<std::uint32_t>(transfer), static_cast<std::uint32_t>(grid->first),
          static_cast<std::uint32_t>(grid->second), static_cast<std::uint32_t>(transfer / 4), shape};
}

// Selects how a nearest Resize is accounted for below. When this is true the resize counts as two
// passes with an intermediate image; for "1" and the I;16 modes it counts as a single pass.
bool mode_not_bilevel_or_i16(ModeName mode) { return !(mode_is(mode, "1") || is_i16_mode(mode)); }

std::optional<PackedResizePlan> plan_packed_resize(std::span<const ImageOp> ops, bool permitted, std::uint32_t channels,
                                                   ModeName mode, std::uint32_t source_height, std::uint32_t max,
                                                   std::uint64_t max_binding, std::uint64_t max_buffer,
                                                   std::uint64_t capacity_words) {
  if (ops.size() != 1 || !permitted) return std::nullopt;
  const auto* r = ops[0].get_if<ImageOp::Resize>();
  if (r == nullptr || (channels != 1 && channels != 2)) return std::nullopt;
  // An absent mode is accepted and leaves the channel count to decide. A present one must match it
  // exactly.
  if (channels == 1 && mode && *mode != "L") return std::nullopt;
  if (channels == 2 && mode && *mode != "LA") return std::nullopt;
  if (r->resample == ResampleFilter::Nearest && !mode_not_bilevel_or_i16(mode)) return std::nullopt;
  if (source_height == 0 || max == 0) return std::nullopt;
  const std::uint64_t W = r->width;
  const std::uint64_t H = r->height;
  if (W == 0 || H == 0 || W * H >= (std::uint64_t{1} << 32)) return std::nullopt;
  const std::uint64_t per_word = 4 / channels;
  // Rows are padded to whole words, with four L or two LA pixels in each. An L output 10 wide and
  // 6 high from a source 20 high has R = 3, so the output takes 18 words (72 bytes) and the
  // intermediate 60 words (240 bytes).
  const std::uint64_t R = ceil_div(W, per_word);
  const std::uint64_t out_words = H * R;
  // The horizontal pass runs first and keeps all source rows, so a tall source can make the
  // intermediate much larger than the output.
  const std::uint64_t mid_words = std::uint64_t{source_height} * R;
  for (std::uint64_t words : {out_words, mid_words}) {
    if (words < 1 || words > 0xFFFFFFFFull) return std::nullopt;
  }
  const std::uint64_t limit = std::min({4 * capacity_words, max_binding, max_buffer});
  PackedResizePlan plan;
  plan.row_words = static_cast<std::uint32_t>(R);
  plan.intermediate_bytes = 4 * mid_words;
  plan.output_bytes = 4 * out_words;
  if (plan.intermediate_bytes > limit || plan.output_bytes > limit) return std::nullopt;
  const std::uint64_t x = ceil_div(R, 16);
  const std::uint64_t yh = ceil_div(source_height, 16);
  const std::uint64_t yv = ceil_div(H, 16);
  // Both passes write rows of R words and share x. Only the row counts differ: the source height
  // for the horizontal pass, the output height for the vertical one.
  if (x > max || yh > max || yv > max) return std::nullopt;
  plan.horizontal = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(yh)};
  plan.vertical = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(yv)};
  return plan;
}

CoreResult<std::uint64_t> batch_working_capacity(std::span<const ImageOp> ops, std::uint32_t width,
                                                 std::uint32_t height, std::span<const GpuAuxInputs> aux,
                                                 ModeName mode) {
  if (ops.size() != aux.size()) {
    return std::unexpected(CoreError::InternalError("GPU operation and auxiliary-image counts differ"));
  }
  auto dims = raster::CheckedDims::create(width, height, 1);
  if (!dims) return std::unexpected(std::move(dims.error()));
  // Capacity is a running maximum in pixels, not a sum: it must hold the largest single image that
  // any step reads or writes.
  std::uint64_t capacity = dims->pixels;
  for (const GpuAuxInputs& entry : aux) {
    for (const auto& info : {second_info(entry), mask_info(entry)}) {
      if (!info) continue;
      auto d = raster::CheckedDims::create(info->width, info->height, 1);
      if (!d) return std::unexpected(std::move(d.error()));
      capacity = std::max(capacity, d->pixels);
    }
  }
  std::uint32_t w = width;
  std::uint32_t h = height;
  for (const ImageOp& op : ops) {
    const auto next = gpu_op_output_size(op, w, h);
    // An operation without a computed size keeps the running size, unless its kind changes
    // geometry. Then later sizes would be unknown, so the batch fails.
    if (!next && op_changes_geometry(op.kind())) {
      return std::unexpected(CoreError::ValueError("GPU operation '" + std::string(op.name()) +
                                                   "' has no safe output dimensions"));
    }
    const std::uint32_t nw = next ? next->width : w;
    const std::uint32_t nh = next ? next->height : h;
    auto d = raster::CheckedDims::create(nw, nh, 1);
    if (!d) return std::unexpected(std::move(d.error()));
    capacity = std::max(capacity, d->pixels);
    if (const auto* r = op.get_if<ImageOp::Resize>()) {
      if (r->resample != ResampleFilter::Nearest || mode_not_bilevel_or_i16(mode)) {
        // At this point h is still the input height, so this is the horizontal pass's image.
        // Resizing 100 × 4000 to 3000 × 50 outputs 150,000 pixels but needs 12,000,000 in between.
        capacity = std::max(capacity, std::uint64_t{nw} * h);
      }
    }
    // A boxed resize and a Fit write their horizontal pass too, up to the
    // output width by the input height (a narrowed band still runs on whole
    // 16-row workgroups). A store beyond the buffer lands on its last word.
    // (A Pad's contained width by the input height never exceeds the larger
    // of its input and output.)
    if (op.kind() == K::ResizeBoxed || op.kind() == K::Fit) {
      capacity = std::max(capacity, std::uint64_t{nw} * h);
    }
    if (const auto* p = op.get_if<ImageOp::PutData>()) {
      static constexpr std::uint64_t BYTES[12] = {1, 2, 3, 4, 1, 2, 4, 1, 3, 3, 4, 4};
      const auto code = static_cast<std::uint32_t>(p->data_mode);
      // Codes past the table count as 4 bytes, which keeps the index in range. The table is
      // indexed by the numeric data mode, so its order must follow that enumeration.
      const std::uint64_t bpp = code < 12 ? BYTES[code] : 4;
      // Supplied data may describe more pixels than the image has, and a partial pixel counts as a
      // whole one: 10 bytes at 3 per pixel count as 4.
      capacity = std::max(capacity, ceil_div(p->data.size(), bpp));
    }
    // Updated last, because the intermediate sizes above pair the new width with the old height.
    w = nw;
    h = nh;
  }
  if (capacity > GPU_BATCH_MAX_PIXELS) {
    return std::unexpected(CoreError::ValueError("GPU batch requires " + std::to_string(capacity) +
                                                 " pixels; supported capacity is 16777216"));
  }
  return capacity;
}

bool check_op_chain_workgroup_limits(std::span<const ImageOp> ops, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t max, ModeName mode, bool single_pad) {
  // True means that the chain does not fit. Zero sizes and a zero maximum give the same answer, as
  // do all failures below.
  if (width == 0 || height == 0 || max == 0) return true;
  // One group spans 16 pixels along a side, so a maximum of 65,535 allows sides up to 1,048,560.
  const auto bands_fit = [max](std::uint64_t length) { return ceil_div(length, 16) <= max; };
  std::uint32_t w = width;
  std::uint32_t h = height;
  for (const ImageOp& op : ops) {
    const auto next = gpu_op_output_size(op, w, h);
    if (!next && op_changes_geometry(op.kind())) return true;
    const std::uint32_t ow = next ? next->width : w;
    const std::uint32_t oh = next ? next->height : h;
    switch (op.kind()) {
      case K::Pad:
        // A lone Pad may use the packed programs, whose limits count words. In a longer chain its
        // contained width, input height and contained height are tested in pixels, then the output
        // sides.
        if (single_pad && ops.size() == 1) {
          if (!gpu_pad_fits_limits(op, w, h, max)) return true;
          break;
        } else {
          const auto g = pad_contain_geometry(op, w, h);
          if (!g || !bands_fit(g->width) || !bands_fit(h) || !bands_fit(g->height)) return true;
          if (!bands_fit(ow) || !bands_fit(oh)) return true;
        }
        break;
      // Blur grids are clamped to the maximum by grid16_dispatch, so size cannot rule a blur out
      // here.
      case K::GaussianBlur:
      case K::BoxBlur:
      case K::BoxBlurXY:
        break;
      case K::Constant:
      case K::ExtractBand:
        // These kinds use the near-square grid, so the total pixel count matters rather than
        // either side alone.
        if (!check_channel_extraction_limits(ow, oh, max)) return true;
        break;
      case K::Resize:
      case K::Fit: {
        const auto* r = op.get_if<ImageOp::Resize>();
        const bool typed_nearest = r != nullptr && r->resample == ResampleFilter::Nearest && !mode_not_bilevel_or_i16(mode);
        // With a single pass there is no intermediate, so the input height is not tested.
        if (typed_nearest) {
          if (!bands_fit(ow) || !bands_fit(oh)) return true;
          break;
        }
        // The exemption waives only the input height test. A lone "F" box resize from height
        // 16,777,216 to 2 at equal width has a ratio of 8,388,608 and qualifies, although its
        // height would need 1,048,576 groups. The test oh != 0 must precede the modulo and the
        // division.
        const bool exempt = r != nullptr && ops.size() == 1 && mode_is(mode, "F") && r->resample == ResampleFilter::Box &&
                            ow == w && oh != 0 && h % oh == 0 && h / oh > 8'388'607;
        if (!bands_fit(ow) || (!exempt && !bands_fit(h)) || !bands_fit(oh)) return true;
        break;
      }
      default:
        if (!bands_fit(ow) || !bands_fit(oh)) return true;
        break;
    }
    if (ow == 0 || oh == 0) return true;
    w = ow;
    h = oh;
  }
  return false;
}

bool admit_native_sharpness_l(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode) {
  // Other names that use one byte a pixel, such as "P" or "1", are refused even when the storage
  // is ImageLuma8.
  return ops.size() == 1 && ops[0].kind() == K::Sharpness && (!mode || *mode == "L") &&
         image.tag() == raster::DynamicTag::ImageLuma8 && consistent_dims(image, 1);
}

bool admit_native_sharpness_la(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode) {
  const bool single = ops.size() == 1 && ops[0].kind() == K::Sharpness;
  // A chain recognised by la_putpixel_then_sharpness_target is accepted as well as a lone
  // Sharpness. Both must still pass the mode, storage and size tests below.
  if (!single && !la_putpixel_then_sharpness_target(ops, image, mode)) return false;
  return (!mode || *mode == "LA") && image.tag() == raster::DynamicTag::ImageLumaA8 && consistent_dims(image, 2);
}

bool admit_native_sharpness_rgb(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode) {
  // The name must be "RGB" or absent, so "HSV" and "YCbCr" are refused although they share the
  // three-byte layout.
  return ops.size() == 1 && ops[0].kind() == K::Sharpness && (!mode || *mode == "RGB") &&
         image.tag() == raster::DynamicTag::ImageRgb8 && consistent_dims(image, 3);
}

bool admit_native_reduce_rgb(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode) {
  // Only the operation kind differs from the RGB Sharpness test. The reduction factors are not
  // examined here.
  return ops.size() == 1 && ops[0].kind() == K::Reduce && (!mode || *mode == "RGB") &&
         image.tag() == raster::DynamicTag::ImageRgb8 && consistent_dims(image, 3);
}

}  // namespace mavrel::compute::pool_gpu
