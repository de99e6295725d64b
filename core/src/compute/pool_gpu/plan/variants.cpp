/*
 * Chooses the shader programs that each operation of a batch is dispatched with.
 * resolve_step_programs looks at one index and returns a shape with its program slots, trying in
 * turn fused pairs, packed and native layouts, multi-pass chains and last the operation's own
 * registry entry. The plan flags and admissions are taken as the caller decided them and are not
 * derived again. Nothing is remembered between calls, so both halves of a fused pair are
 * recognised from the batch by the same predicates, which therefore need the same mode and size at
 * both indices.
 */
#include "compute/pool_gpu/plan/variants.hpp"

#include <algorithm>
#include <string>

#include "compute/engine/pipeline_fusions.hpp"
#include "compute/engine/registry.hpp"
#include "compute/engine/shader_table.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/proofs/transform_proof.hpp"
#include "image/image.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

using K = ImageOpKind;

using P = GpuProgram;

// Gives 0 for other kinds, so a later test for size 3 or 9 also tells that the operation is one of
// these four filters.
std::uint32_t rank_window_size(const ImageOp& op) {
  if (const auto* p = op.get_if<ImageOp::MedianFilter>()) return p->size;
  if (const auto* p = op.get_if<ImageOp::MaxFilter>()) return p->size;
  if (const auto* p = op.get_if<ImageOp::MinFilter>()) return p->size;
  if (const auto* p = op.get_if<ImageOp::RankFilter>()) return p->size;
  return 0;
}

// BoxBlurXY is a separate record and gives false here whatever its values, which sends it to the
// general blur programs.
bool is_box_blur_radius_one(const ImageOp& op) {
  const auto* p = op.get_if<ImageOp::BoxBlur>();
  return p && p->radius == 1;
}

StepPrograms single_program(GpuShaderVariant v) {
  StepPrograms s;
  s.shape = StepShape::Single;
  s.programs[0] = v;
  return s;
}

StepPrograms single_program(P id) { return single_program(program_variant(id)); }

// The separable resize passes of a step (programs 0 and 1) with the
// override values of transport `code`.
StepPrograms resize_passes_for(StepPrograms s, std::uint32_t code) {
  // Slots 2 and 3 are left alone because the values belong to the two resize passes; a Pad step
  // also fills those slots with placement programs. An empty slot is skipped.
  for (std::size_t k = 0; k < 2; ++k) {
    if (s.programs[k]) s.programs[k]->constants = resize_byte_overrides(code);
  }
  return s;
}

// The horizontal program goes in slot 0 and the vertical one in slot 1, the two slots that
// resize_passes_for writes to.
StepPrograms program_pair(StepShape shape, P h, P v) {
  StepPrograms s;
  s.shape = shape;
  s.programs[0] = program_variant(h);
  s.programs[1] = program_variant(v);
  return s;
}

}  // namespace

// A row tied to an operation kind is refused, as are the Native and Setup families, so a name that
// is in the table can still give none.
std::optional<GpuShaderVariant> internal_variant(std::string_view name) {
  const GpuProgramRow* row = find_program_row(name);
  if (row == nullptr || row->kind || row->family == ProgramFamily::Native || row->family == ProgramFamily::Setup) {
    return std::nullopt;
  }
  return program_variant(row->id);
}

std::span<const GpuShaderConstant> resize_byte_overrides(std::uint32_t code) {
  // Static storage keeps the returned span valid after the call. The three typed transports get an
  // empty list, and every other code gets TYPED as 0.
  static constexpr GpuShaderConstant BYTES[] = {{"TYPED", 0.0}};
  if (code == transport::I16 || code == transport::I || code == transport::F) return {};
  return BYTES;
}

bool is_composite_mirror_pair(std::span<const ImageOp> ops, std::size_t j, ModeName mode, std::uint32_t width,
                              std::uint32_t height) {
  if (!mode_is(mode, "RGBA") || j + 1 >= ops.size()) return false;
  const auto* ac = ops[j].get_if<ImageOp::AlphaComposite>();
  if (!ac || ops[j + 1].kind() != K::Mirror) return false;
  // The pair fuses only when the composite covers the whole image: both offsets zero and an
  // operand of exactly the image's size. A 64 by 64 overlay on a 128 by 128 image stays two
  // separate steps.
  if (ac->dest != std::array<std::uint32_t, 2>{0, 0} || ac->source != std::array<std::uint32_t, 2>{0, 0}) return false;
  if (!ac->image) return false;
  const auto size = ac->image->size();
  return size && size->width == width && size->height == height;
}

// Both operations must have the same operand image, since one program then does the work of both.
// With different operands each is resolved by itself.
bool is_multiply_screen_pair(std::span<const ImageOp> ops, std::size_t j) {
  if (j + 1 >= ops.size()) return false;
  const auto* m = ops[j].get_if<ImageOp::Multiply>();
  const auto* s = ops[j + 1].get_if<ImageOp::Screen>();
  return m && s && m->image && s->image && same_operand_image(m->image, s->image);
}

// Tells whether the vertical resize pass can also place the result in the pad. That needs a real
// filtered resize that fills the pad's full width, so that only a vertical offset is left. A
// contained size of 200 by 100 at y 50 in a 200 by 200 pad qualifies, as its bottom is 150; if the
// source is already 200 by 100 there is no resize and the answer is none.
std::optional<PadContainGeometry> resize_v_pad_rgbx_placement(const ImageOp& op, std::uint32_t width,
                                                              std::uint32_t height, ModeName mode) {
  if (!mode || *mode != "RGBX") return std::nullopt;
  const ImageOp::Pad* pad = op.get_if<ImageOp::Pad>();
  if (pad == nullptr || pad->resample == ResampleFilter::Nearest) return std::nullopt;
  const std::optional<PadContainGeometry> g = pad_contain_geometry(op, width, height);
  if (!g) return std::nullopt;
  if (g->width == width && g->height == height) return std::nullopt;
  if (g->x_offset != 0 || g->width != pad->width) return std::nullopt;
  // The sum is taken in 64 bits so that it can be compared with the 32-bit limit before it is used
  // as a position.
  const std::uint64_t bottom = std::uint64_t{g->height} + g->y_offset;
  if (bottom > 0xFFFF'FFFFull || bottom > pad->height) return std::nullopt;
  return PadContainGeometry{g->width, g->height, 0, g->y_offset};
}

CoreResult<GpuShaderVariant> public_variant(const ImageOp& op) {
  const std::string_view name = op.name();
  auto entry = op_registry_lookup(name);
  if (!entry) return std::unexpected(entry.error());
  // A lookup can succeed and still hold no entry, so the pointer is tested apart from the error. A
  // missing entry, source or file name each becomes a ValueError that names the operation.
  if (*entry == nullptr) {
    return std::unexpected(CoreError::ValueError("GPU operation '" + std::string(name) + "' has no registered shader entry"));
  }
  if ((*entry)->wgsl_source.empty()) {
    return std::unexpected(CoreError::ValueError("GPU operation '" + std::string(name) + "' has no registered shader source"));
  }
  if ((*entry)->shader_file.empty()) {
    return std::unexpected(CoreError::ValueError("GPU operation '" + std::string(name) + "' has no registered shader name"));
  }
  return GpuShaderVariant{name, (*entry)->shader_file, (*entry)->wgsl_source};
}

// The first test that matches wins, so the order of the blocks is part of the rule: moving a
// general case above a packed one would hide the packed program. Index i must be inside the batch.
// Errors come only from the registry lookup of public_variant.
CoreResult<StepPrograms> resolve_step_programs(std::span<const ImageOp> ops, std::size_t i, std::uint32_t width,
                                               std::uint32_t height, ModeName mode, std::uint32_t code,
                                               const ProgramPlanFlags& plan, const NativeLayoutAdmissions& adm) {
  const ImageOp& op = ops[i];
  const K kind = op.kind();
  // The second operation of a fused pair is dispatched with the first.
  if (i > 0 && (is_multiply_screen_pair(ops, i - 1) || is_composite_mirror_pair(ops, i - 1, mode, width, height))) {
    // The tail carries no program of its own. A tail is a Screen or a Mirror and a head is a
    // Multiply or an AlphaComposite, so no operation can belong to two pairs.
    StepPrograms tail;
    tail.shape = StepShape::FusedTail;
    return tail;
  }
  if (is_multiply_screen_pair(ops, i)) return single_program(P::MultiplyScreen);
  if (is_composite_mirror_pair(ops, i, mode, width, height)) return single_program(P::AlphaCompositeMirror);
  if (kind == K::PutData && adm.luma_packed_put_data) return single_program(P::PutDataLumaPacked);
  if (kind == K::Eval && adm.luma_packed_point) return single_program(P::PointLumaPacked);
  const std::uint32_t size = rank_window_size(op);
  // Kinds not listed here fall through even under this plan; Equalize, the radius-one BoxBlur and
  // Transform test the same flag again further down.
  if (plan.packed_rgb_plan) {
    if (kind == K::MinFilter && size == 3) return single_program(P::MinFilter3x3RgbPacked);
    if (kind == K::Eval) return single_program(P::PointRgbPacked);
    if (kind == K::MedianFilter && size == 3) return single_program(P::MedianFilter3x3RgbPacked);
    if (kind == K::MaxFilter && size == 3) return single_program(P::MaxFilter3x3RgbPacked);
  }
  if (adm.luma_packed_rank && size == 3) {
    if (kind == K::MedianFilter) return single_program(P::MedianFilter3x3LumaPacked);
    if (kind == K::MaxFilter) return single_program(P::MaxFilter3x3LumaPacked);
    if (kind == K::MinFilter) return single_program(P::MinFilter3x3LumaPacked);
    // Only rank 1 has a packed luma program for this window; other ranks go on to the later tests.
    if (kind == K::RankFilter && op.get_if<ImageOp::RankFilter>()->rank == 1) {
      return single_program(P::RankFilter3x3LumaPacked);
    }
  }
  if (adm.packed_filters) {
    if ((!mode || mode_is(mode, "L")) && kind == K::Filter5x5) return single_program(P::Filter5x5LumaPacked);
    if (mode_is(mode, "LA")) {
      if (kind == K::Filter3x3) return single_program(P::Filter3x3LaBinomialPacked);
      if (kind == K::Filter5x5) return single_program(P::Filter5x5LaPacked);
      if (size == 3) {
        if (kind == K::MedianFilter) return single_program(P::MedianFilter3x3LaPacked);
        if (kind == K::MaxFilter) return single_program(P::MaxFilter3x3LaPacked);
        if (kind == K::MinFilter) return single_program(P::MinFilter3x3LaPacked);
        // A 3 by 3 window holds nine values, so the valid ranks are 0 to 8.
        if (kind == K::RankFilter && op.get_if<ImageOp::RankFilter>()->rank < 9) {
          return single_program(P::RankFilter3x3LaPacked);
        }
      }
    }
  }
  if (adm.luma_packed_rank && kind == K::RankFilter && size == 9) {
    // A width of 640 takes the row program and 642 the other one, as 642 leaves a remainder of 2.
    return single_program(width % 4 == 0 ? P::RankFilter9x9LumaRowPacked : P::RankFilter9x9LumaPacked);
  }
  if (kind == K::Sharpness) {
    if (adm.native_l_sharpness) return single_program(P::SharpnessLNative);
    if (adm.native_la_sharpness) return single_program(P::SharpnessLaNative);
    if (adm.native_rgb_sharpness) return single_program(P::SharpnessRgbNative);
  }
  // The slots hold clear, gather, table and remap, in that order. Autocontrast shares the general
  // gather and remap with equalize and differs only in the table program. EqualizeMasked keeps the
  // general gather and remap under every plan, because the packed choices below ask for plain
  // Equalize.
  if (kind == K::Autocontrast || kind == K::Equalize || kind == K::EqualizeMasked) {
    StepPrograms chain;
    chain.shape = StepShape::HistogramChain;
    chain.programs[0] = program_variant(P::HistogramClear);
    const bool equalize = kind != K::Autocontrast;
    P gather = P::EqualizeHistogram;
    P remap = P::HistogramRemap;
    // Gather and remap are switched together so that both passes of the chain work on the same
    // layout.
    if (kind == K::Equalize && plan.packed_rgb_plan) {
      gather = P::EqualizeHistogramRgbPacked;
      remap = P::HistogramRemapRgbPacked;
    } else if (kind == K::Equalize && adm.luma_packed_point) {
      gather = P::EqualizeHistogramLPacked;
      remap = P::EqualizeRemapLPacked;
    }
    chain.programs[1] = program_variant(gather);
    chain.programs[2] = program_variant(equalize ? P::EqualizeLut : P::AutocontrastLut);
    chain.programs[3] = program_variant(remap);
    return chain;
  }
  switch (kind) {
    case K::Resize: {
      const auto& p = *op.get_if<ImageOp::Resize>();
      // This nearest resize is one registry program, not a pair of passes; nearest in other modes
      // still takes the pair.
      if (p.resample == ResampleFilter::Nearest && (mode_is(mode, "1") || is_i16_mode(mode))) {
        auto v = public_variant(op);
        if (!v) return std::unexpected(v.error());
        return single_program(*v);
      }
      if (plan.cover_native_plan) {
        return resize_passes_for(program_pair(StepShape::ResizePair, P::ResizeHCoverNativePacked,
                                              P::ResizeVCoverNativePacked),
                                 code);
      }
      return resize_passes_for(program_pair(StepShape::ResizePair, P::ResizeH, P::ResizeV), code);
    }
    case K::ResizeBoxed:
    case K::Fit:
      return resize_passes_for(program_pair(StepShape::ResizePair, P::ResizeH, P::ResizeV), code);
    case K::GaussianBlur:
    case K::BoxBlur:
    case K::BoxBlurXY: {
      StepPrograms chain;
      if (plan.packed_rgb_plan && (!mode || mode_is(mode, "RGB")) && is_box_blur_radius_one(op)) {
        chain = program_pair(StepShape::BlurChain, P::BlurHRgbPacked, P::BlurVRgbPacked);
      } else if (adm.packed_filters && (kind == K::GaussianBlur || is_box_blur_radius_one(op))) {
        // Modes other than "LA" take the luma programs here, so the admission has to exclude
        // layouts that these cannot read.
        chain = mode_is(mode, "LA") ? program_pair(StepShape::BlurChain, P::BlurHLaPacked, P::BlurVLaPacked)
                                    : program_pair(StepShape::BlurChain, P::BlurHLumaPacked,
                                           P::BlurVLumaPacked);
      } else {
        chain = program_pair(StepShape::BlurChain, P::BlurH, P::BlurV);
      }
      // A BoxBlurXY that asks for 0 passes still gets 1.
      chain.passes = kind == K::GaussianBlur ? 3 : kind == K::BoxBlur ? 1
                                                 : std::max<std::uint64_t>(op.get_if<ImageOp::BoxBlurXY>()->passes, 1);
      return chain;
    }
    case K::Pad: {
      StepPrograms chain;
      chain.shape = StepShape::PadChain;
      if (adm.luma_packed_pad) {
        chain.programs[0] = program_variant(P::ResizeHPadLumaPacked);
        chain.programs[1] = program_variant(P::ResizeVPadLumaPacked);
        chain.programs[2] = program_variant(P::PadLumaPacked);
      } else {
        chain.programs[0] = program_variant(P::ResizeH);
        chain.programs[1] = program_variant(P::ResizeV);
        chain.programs[2] = program_variant(adm.la_packed_pad ? P::PadLaPacked : P::PadPlace);
      }
      // The combined pass is added in slot 3 beside the separate vertical and placement programs,
      // which stay filled in.
      if (resize_v_pad_rgbx_placement(op, width, height, mode)) chain.programs[3] = program_variant(P::ResizeVPadRgbx);
      return resize_passes_for(std::move(chain), code);
    }
    case K::Transform: {
      // The packed programs are tried before the precision proof. A nearest affine map needs no
      // proof and leaves the switch for the registry program; any other combination does so only
      // if the proof holds.
      const auto& p = *op.get_if<ImageOp::Transform>();
      if (plan.packed_rgb_plan) return single_program(P::TransformRgbNearestPacked);
      if (plan.packed_la_plan) return single_program(P::TransformLaNearestPacked);
      if (adm.luma_packed_transform) return single_program(P::TransformLNearestPacked);
      // A projective map the single-precision program is not proven to
      // sample alike takes the host's sample records, whatever the filter.
      if ((p.resample != ResampleFilter::Nearest || p.method != TransformMethod::Affine) &&
          !transform_single_precision_exact(op, mode, width, height)) {
        return single_program(P::TransformGeometry);
      }
      break;
    }
    case K::MedianFilter:
      // In "F" and "I" mode the 3 by 3 median goes to the registry program, like the other window
      // sizes.
      if (size == 3 && !mode_is(mode, "F") && !mode_is(mode, "I")) return single_program(P::MedianFilter3x3);
      break;
    default:
      break;
  }
  auto v = public_variant(op);
  if (!v) return std::unexpected(v.error());
  return single_program(*v);
}

}  // namespace mavrel::compute::pool_gpu
