#include "compute/pool_simd/in_place.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "compute/engine/pipeline_fusions.hpp"
#include "compute/kernel_telemetry.hpp"
#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/convert.hpp"
#include "compute/pool_cpu/ops/enhance.hpp"
#include "compute/pool_cpu/ops/frame.hpp"
#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "compute/pool_cpu/ops/mask_weights.hpp"
#include "compute/pool_cpu/ops/paste.hpp"
#include "compute/pool_cpu/ops/sum_rows.hpp"
#include "compute/pool_simd/ops/bands.hpp"
#include "compute/pool_simd/ops/frame.hpp"
#include "compute/pool_simd/ops/paste.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "image/modes/mode_family.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using K = ImageOpKind;
using Mode = std::optional<std::string_view>;

// The layout and size the step of `op` needs: the channel count, or none.
std::optional<std::uint32_t> step_channels(const DynamicImage& image, const ImageOp& op, Mode mode) {
  const DynamicTag tag = image.tag();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint64_t bytes = byte_length(image);
  const auto exact = [&](std::uint32_t c) -> std::optional<std::uint32_t> {
    const auto n = frame_bytes(w, h, c);
    if (!n || *n != bytes) return std::nullopt;
    return c;
  };
  switch (op.kind()) {
    case K::RemapPalette: {
      const auto& order = op.get_if<ImageOp::RemapPalette>()->dest_map;
      const bool layout = tag == DynamicTag::ImageLuma8 && (!mode || *mode == "L" || *mode == "P");
      if (!layout || (order && order->size() > 256)) return std::nullopt;
      return exact(1);
    }
    case K::Invert:
    case K::InvertChops: {
      const auto c = layout_channels(LayoutSet::Invert, tag, mode);
      if (!c) return std::nullopt;
      return exact(*c);
    }
    case K::Posterize:
    case K::Solarize: {
      if (op.kind() == K::Posterize && op.get_if<ImageOp::Posterize>()->bits > 8) return std::nullopt;
      const auto c = layout_channels(LayoutSet::Strict, tag, mode);
      if (!c || !byte_count_guard(w, h, *c)) return std::nullopt;
      return exact(*c);
    }
    case K::Brightness: {
      const auto c = layout_channels(LayoutSet::Enhance, tag, mode);
      if (!c || !byte_count_guard(w, h, *c)) return std::nullopt;
      return exact(*c);
    }
    case K::Eval: {
      const auto c = layout_channels(LayoutSet::Lut, tag, mode);
      const SharedBytes& lut = op.get_if<ImageOp::Eval>()->lut;
      if (!c || !lut || lut->size() != std::size_t{256} * *c || bytes < 16) return std::nullopt;
      return exact(*c);
    }
    default:
      return std::nullopt;
  }
}

// The tables the step maps the bytes through (256 entries per band), in
// the CPU executors' rules; none where nothing changes.
std::optional<std::vector<std::uint8_t>> step_tables(const ImageOp& op, std::uint32_t bands, Mode mode) {
  switch (op.kind()) {
    case K::RemapPalette: {
      const auto map = pool_cpu::remap_palette_map(op.get_if<ImageOp::RemapPalette>()->dest_map);
      return std::vector<std::uint8_t>(map.begin(), map.end());
    }
    case K::InvertChops: {
      std::vector<std::uint8_t> table = pool_cpu::identity_point_table(bands);
      for (auto& v : table) v = static_cast<std::uint8_t>(255 - v);
      return table;
    }
    case K::Brightness: {
      const auto scaled = pool_cpu::brightness_table(op.get_if<ImageOp::Brightness>()->factor);
      std::vector<std::uint8_t> table = pool_cpu::identity_point_table(bands);
      // "CMYK" scales all four bytes; elsewhere the alpha band is kept.
      const bool keep_alpha = (bands == 2 || bands == 4) && !(mode && *mode == "CMYK");
      for (std::uint32_t b = 0; b < bands; ++b) {
        if (keep_alpha && b == bands - 1) continue;
        std::copy(scaled.begin(), scaled.end(), table.begin() + 256 * b);
      }
      return table;
    }
    default: {
      std::vector<std::uint8_t> table = pool_cpu::identity_point_table(bands);
      if (!fold_point_op(op, table, bands)) return std::nullopt;
      return table;
    }
  }
}

// Maps every byte of `image` through `tables` where it lies, rows over the
// pool from the parallel threshold on; the tier of the kernel.
CoreResult<support::SimdTier> map_in_place(DynamicImage& image, std::uint32_t bands,
                                           const std::vector<std::uint8_t>& tables) {
  const std::span<std::uint8_t> bytes = image.as_bytes_mut();
  return pool_cpu::map_table_rows(bytes.data(), bytes, image.width(), image.height(),
                                  pool_cpu::prepare_lut_tables(tables, bands));
}

// Add or Subtract where the image lies: the operand's pixels, held for the
// run, and the rows' job.
struct SumStep {
  SharedPixels operand;
  pool_cpu::SumRows job;
  std::uint32_t row_bytes = 0;
  std::uint64_t bytes = 0;
};

// The step of Add or Subtract, none where it does not apply: an operand of
// the image's channel layout and size, 8-bit storage holding exactly its
// pixels. The saturating form takes scale 1 and offset 0 on rows of at least
// 16 bytes; the scaled form (the same bytes where both apply) takes finite
// scale and offset and rows of at least 8 bytes. Errors of reading the
// operand are returned.
CoreResult<std::optional<SumStep>> sum_step(const DynamicImage& image, const SharedImage& operand, bool subtract,
                                            double scale, double offset, Mode mode) {
  if (!operand) return std::nullopt;
  auto pixels = operand->pixels();
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const DynamicImage& other = **pixels;
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const auto c = layout_channels(LayoutSet::Colour, image.tag(), mode);
  if (!c || layout_channels(LayoutSet::Colour, other.tag(), mode) != c || other.width() != w ||
      other.height() != h || !pool_cpu::is_8bit(image.tag())) {
    return std::nullopt;
  }
  const auto row = support::checked_mul<std::uint32_t>(w, *c);
  const bool saturating = scale == 1.0 && offset == 0.0 && h != 0 && row && *row >= 16;
  if (!saturating && (!std::isfinite(scale) || !std::isfinite(offset))) return std::nullopt;
  const auto n = frame_bytes(w, h, *c);
  if (!n || *n != image.sample_count() || *n != byte_length(other)) return std::nullopt;
  if (*n != 0 && !saturating && *row < 8) return std::nullopt;
  SumStep step{.operand = std::move(*pixels),
               .job = {.subtract = subtract,
                       .scaled = !saturating,
                       .scale = static_cast<float>(scale),
                       .offset = static_cast<float>(offset)},
               .row_bytes = row.value_or(0),
               .bytes = *n};
  return step;
}

// Runs the step, rows on the pool, and reports the twin that ran: the
// saturating form in 16-byte blocks of the whole buffer, the scaled one in
// 8-byte blocks and tail bytes of each row.
CoreResult<bool> sum_in_place(DynamicImage& image, const SumStep& step) {
  if (step.bytes == 0) {
    set_operation_path("native-copy");
    return true;
  }
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const auto picked = pool_cpu::sum_row_twins().pick();
  const std::uint8_t* b = step.operand->as_bytes().data();
  const std::span<std::uint8_t> bytes = image.as_bytes_mut();
  const std::uint32_t c = step.row_bytes / w;
  auto done = pool_cpu::for_each_row(bytes, w, h, c, [&](std::size_t y, std::span<std::uint8_t> a) {
    picked.fn(step.job, a.data(), b + y * std::size_t{step.row_bytes}, a.size());
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (!step.job.scaled) {
    report_kernel(picked.tier, {.vector_blocks = ceil_div(step.bytes, 16), .scalar_elements = step.bytes});
  } else {
    report_kernel(picked.tier, {.vector_blocks = saturating_product(h, step.row_bytes / 8),
                                .scalar_tail = saturating_product(h, step.row_bytes % 8),
                                .scalar_elements = step.bytes});
  }
  return true;
}

// The mask of an in-place paste in the plan's layout: 8-bit storage of the
// plan's bytes a pixel holding exactly its pixels (32-bit product).
bool mask_in_layout(const DynamicImage& mask, const ops::PastePlan& plan) {
  if (!pool_cpu::is_8bit(mask.tag()) || mask.channels() != plan.mask_bytes) return false;
  const auto px = support::checked_mul<std::uint32_t>(mask.width(), mask.height());
  const auto n = px ? support::checked_mul<std::uint32_t>(*px, static_cast<std::uint32_t>(plan.mask_bytes))
                    : std::nullopt;
  return n && *n == mask.sample_count();
}

// A paste where the image lies: the plan, the source's pixels and the mask's
// weights, held for the run.
struct PasteStep {
  ops::PastePlan plan;
  SharedPixels source;
  std::optional<pool_cpu::MaskWeights> mask;
};

// The step of a paste, none where it does not apply: the plan of the image,
// the source (of the plan's mode, so of the image's layout) and the mask in
// the plan's layouts and sizes, the mask's weights as the CPU executor reads
// them. Errors of reading the source or the mask are returned.
CoreResult<std::optional<PasteStep>> paste_step(const DynamicImage& image, const ImageOp::Paste& p, Mode mode) {
  PasteStep step{.plan = paste_plan_for_image(image.tag(), image.width(), image.height(), p, mode), .source = {},
                 .mask = {}};
  const ops::PastePlan& plan = step.plan;
  if (plan.kind == ops::PasteKind::Unsupported || !p.image) return std::nullopt;
  auto src = p.image->pixels();
  if (!src) return std::unexpected(std::move(src.error()));
  if (!simd_supports_put_pixel_data(shape_of(**src), plan.target)) return std::nullopt;
  const DynamicImage& s = **src;
  const bool wide = plan.target.name == "I;16";
  if (wide ? image.tag() != DynamicTag::ImageLuma16 || s.tag() != DynamicTag::ImageLuma16
           : !pool_cpu::is_8bit(image.tag()) || pool_cpu::pixel_count(image) > raster::MAX_PIXELS) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> mask_bytes;
  if (p.mask) {
    auto mask = p.mask->pixels();
    if (!mask) return std::unexpected(std::move(mask.error()));
    if (plan.kind == ops::PasteKind::NoMask || !mask_in_layout(**mask, plan)) return std::nullopt;
    mask_bytes = byte_length(**mask);
    auto read = pool_cpu::paste_mask_plan(*p.mask, p.mask_alpha);
    if (!read) return std::unexpected(std::move(read.error()));
    auto mask_mode = image::image_mode_name(*p.mask);
    if (!mask_mode) return std::unexpected(std::move(mask_mode.error()));
    if (!*read) return std::nullopt;
    pool_cpu::PasteMaskPlan& m = **read;
    pool_cpu::MaskWeights& weights = step.mask.emplace();
    weights.width = m.width;
    weights.height = m.height;
    weights.pixels = std::move(m.pixels);
    weights.bytes_per_pixel = m.bytes_per_pixel;
    weights.weight_index = m.weight_index;
    weights.premultiplied = m.premultiplied;
    weights.bilevel = *mask_mode == "1";
    if (!weights.covers(static_cast<std::uint32_t>(plan.clip.src_x), static_cast<std::uint32_t>(plan.clip.src_y),
                        static_cast<std::uint32_t>(plan.clip.width), static_cast<std::uint32_t>(plan.clip.height))) {
      return std::nullopt;
    }
  }
  if (!masked_blend_fits(byte_length(image), byte_length(s), mask_bytes, image.width(), image.height(), plan)) {
    return std::nullopt;
  }
  step.source = std::move(*src);
  return step;
}

// The 16-bit grey paste of the clipped region where the target lies: the
// source's samples, or through the mask the straight blend (s m + d (255 -
// m) + 127) / 255, the premultiplied one (s + (d (255 - m) + 127) / 255) mod
// 65536, and a "1" mask copying where its weight is not 0.
CoreResult<bool> paste_samples16(DynamicImage& image, const DynamicImage& src, const pool_cpu::MaskWeights* mask,
                                 const ops::PastePlan& plan) {
  const ops::ClipRect& r = plan.clip;
  const std::size_t tw = image.width();
  const std::size_t sw = static_cast<std::size_t>(plan.region_width);
  std::uint8_t* t = image.as_bytes_mut().data();
  const std::uint8_t* s = src.as_bytes().data();
  auto done = pool_cpu::run_range(r.height, pool_cpu::pixel_count(image) >= pool_cpu::PARALLEL_MIN_PIXELS,
                                  [&](std::size_t y0, std::size_t y1) {
    std::array<std::uint8_t, pool_cpu::MASK_CHUNK> scratch;
    for (std::size_t j = y0; j < y1; ++j) {
      std::uint8_t* d = t + ((r.dst_y + j) * tw + r.dst_x) * 2;
      const std::uint8_t* from = s + ((r.src_y + j) * sw + r.src_x) * 2;
      if (mask == nullptr) {
        std::memcpy(d, from, static_cast<std::size_t>(r.width) * 2);
        continue;
      }
      for (std::size_t start = 0; start < r.width; start += pool_cpu::MASK_CHUNK) {
        const std::size_t k = std::min<std::size_t>(pool_cpu::MASK_CHUNK, static_cast<std::size_t>(r.width) - start);
        const std::uint8_t* w = mask->row(static_cast<std::uint32_t>(r.src_x + start),
                                          static_cast<std::uint32_t>(r.src_y + j), k, scratch.data());
        for (std::size_t i = 0; i < k; ++i) {
          std::uint16_t dv;
          std::uint16_t sv16;
          std::memcpy(&dv, d + 2 * (start + i), 2);
          std::memcpy(&sv16, from + 2 * (start + i), 2);
          const std::uint32_t sv = sv16;
          const std::uint32_t m = w[i];
          std::uint16_t v;
          if (mask->bilevel) {
            v = m != 0 ? sv16 : dv;
          } else if (mask->premultiplied) {
            v = static_cast<std::uint16_t>(sv + (std::uint32_t{dv} * (255u - m) + 127u) / 255u);
          } else {
            v = static_cast<std::uint16_t>((sv * m + std::uint32_t{dv} * (255u - m) + 127u) / 255u);
          }
          std::memcpy(d + 2 * (start + i), &v, 2);
        }
      }
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return true;
}

// The 8-bit paste of the clipped region where the target lies: the source's
// bytes, or the masked blend of the compositing rows through the mask.
CoreResult<bool> paste_bytes8(DynamicImage& image, const DynamicImage& src, const pool_cpu::MaskWeights* mask,
                              const ops::PastePlan& plan, pool_cpu::BlendMaskRow blend) {
  const ops::ClipRect& r = plan.clip;
  const std::size_t c = plan.target.bytes;
  const std::size_t tw = image.width();
  const std::size_t sw = static_cast<std::size_t>(plan.region_width);
  std::uint8_t* t = image.as_bytes_mut().data();
  const std::uint8_t* s = src.as_bytes().data();
  auto done = pool_cpu::run_range(r.height, pool_cpu::pixel_count(image) >= pool_cpu::PARALLEL_MIN_PIXELS,
                                  [&](std::size_t y0, std::size_t y1) {
    for (std::size_t j = y0; j < y1; ++j) {
      std::uint8_t* d = t + ((r.dst_y + j) * tw + r.dst_x) * c;
      const std::uint8_t* from = s + ((r.src_y + j) * sw + r.src_x) * c;
      if (mask == nullptr) {
        std::memcpy(d, from, static_cast<std::size_t>(r.width) * c);
      } else {
        pool_cpu::blend_through_mask(from, d, d, static_cast<std::size_t>(r.width), c, *mask,
                                     static_cast<std::uint32_t>(r.src_x), static_cast<std::uint32_t>(r.src_y + j), blend);
      }
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return true;
}

// Runs the paste and reports what ran: a copy of whole rows as the copy, the
// vector blend in the blend's blocks and tail bytes, a scalar blend as
// "scalar".
CoreResult<bool> paste_in_place(DynamicImage& image, const PasteStep& step) {
  const ops::PastePlan& plan = step.plan;
  const pool_cpu::MaskWeights* mask = step.mask ? &*step.mask : nullptr;
  const std::uint64_t region = saturating_product(saturating_product(plan.clip.width, plan.clip.height),
                                                  plan.target.bytes);
  if (plan.target.name == "I;16") {
    auto done = paste_samples16(image, *step.source, mask, plan);
    if (!done) return done;
    if (mask == nullptr) {
      set_operation_path("native-copy");
    } else {
      report_kernel(support::SimdTier::Scalar, {.scalar_elements = region});
    }
    return true;
  }
  const support::Picked<pool_cpu::BlendMaskRow> twin = pool_cpu::blend_mask_row_twins().pick();
  auto done = paste_bytes8(image, *step.source, mask, plan, twin.fn);
  if (!done) return done;
  const BlendCounts counts = masked_blend_counts(plan);
  if (mask == nullptr) {
    report_blend(counts);
  } else {
    report_kernel(twin.tier, {.vector_blocks = counts.blocks, .scalar_tail = counts.tail, .scalar_elements = region},
                  counts.label);
  }
  return true;
}

// Whether the step of Add, Subtract or Paste applies; reading errors say no
// here and come back from the operation's executor.
bool operand_step_applies(const DynamicImage& image, const ImageOp& op, Mode mode) {
  switch (op.kind()) {
    case K::Add: {
      const auto& p = *op.get_if<ImageOp::Add>();
      const auto step = sum_step(image, p.image, false, p.scale, p.offset, mode);
      return step && step->has_value();
    }
    case K::Subtract: {
      const auto& p = *op.get_if<ImageOp::Subtract>();
      const auto step = sum_step(image, p.image, true, p.scale, p.offset, mode);
      return step && step->has_value();
    }
    default: {
      const auto step = paste_step(image, *op.get_if<ImageOp::Paste>(), mode);
      return step && step->has_value();
    }
  }
}

// Runs the step of Add, Subtract or Paste: false where it does not apply.
CoreResult<bool> operand_step(DynamicImage& image, const ImageOp& op, Mode mode) {
  if (op.kind() == K::Paste) {
    auto step = paste_step(image, *op.get_if<ImageOp::Paste>(), mode);
    if (!step) return std::unexpected(std::move(step.error()));
    return *step ? paste_in_place(image, **step) : CoreResult<bool>(false);
  }
  const bool subtract = op.kind() == K::Subtract;
  const SharedImage& operand = subtract ? op.get_if<ImageOp::Subtract>()->image : op.get_if<ImageOp::Add>()->image;
  const double scale = subtract ? op.get_if<ImageOp::Subtract>()->scale : op.get_if<ImageOp::Add>()->scale;
  const double offset = subtract ? op.get_if<ImageOp::Subtract>()->offset : op.get_if<ImageOp::Add>()->offset;
  auto step = sum_step(image, operand, subtract, scale, offset, mode);
  if (!step) return std::unexpected(std::move(step.error()));
  return *step ? sum_in_place(image, **step) : CoreResult<bool>(false);
}

bool takes_operand(ImageOpKind kind) { return kind == K::Add || kind == K::Subtract || kind == K::Paste; }

}  // namespace

bool in_place_applies(const DynamicImage& image, const ImageOp& op, Mode mode) {
  if (op.kind() == K::Brightness && op.get_if<ImageOp::Brightness>()->factor == 1.0) return true;
  if (takes_operand(op.kind())) return operand_step_applies(image, op, mode);
  return step_channels(image, op, mode).has_value();
}

CoreResult<bool> simd_apply_in_place(DynamicImage& image, const ImageOp& op, Mode mode) {
  if (op.kind() == K::Brightness && op.get_if<ImageOp::Brightness>()->factor == 1.0) {
    set_operation_path("native-copy");
    return true;
  }
  if (takes_operand(op.kind())) return operand_step(image, op, mode);
  const auto c = step_channels(image, op, mode);
  if (!c) return false;
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  if (w == 0 || h == 0) {
    set_operation_path(op.kind() == K::RemapPalette ? "scalar-control" : "native-copy");
    return true;
  }
  auto tables = step_tables(op, op.kind() == K::RemapPalette ? 1 : *c, mode);
  if (!tables) return false;
  if (op.kind() == K::Eval && pool_cpu::is_identity_point_table(*tables)) {
    set_operation_path("native-copy");
    return true;
  }
  auto tier = map_in_place(image, *c, *tables);
  if (!tier) return std::unexpected(std::move(tier.error()));
  const std::uint64_t bytes = byte_length(image);
  switch (op.kind()) {
    case K::RemapPalette:
      report_kernel(*tier, {.vector_blocks = ceil_div(bytes, 16), .scalar_elements = bytes});
      break;
    case K::Eval:
      report_band_tables(*tier, w, h, *c);
      break;
    default:
      // The row pass: whole 16-byte blocks of each row, the last one padded.
      report_kernel(*tier, {.vector_blocks = saturating_product(ceil_div(std::uint64_t{w} * *c, 16), h),
                            .scalar_elements = bytes});
      break;
  }
  return true;
}

}  // namespace mavrel::compute::pool_simd
