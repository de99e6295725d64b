/*
 * Keeps one compile-time table with a row for each listed GPU program and answers every lookup
 * from it, by id or by variant name. Four small constexpr builders fill in the fields that a group
 * of programs shares, so a row spells out just what differs. The table is indexed directly by the
 * numeric value of the id, which makes row order part of its correctness; a static assertion
 * checks that order. A row is turned into a compilable variant by picking its name and file from
 * the row or from the operation registry, then its text from the row or from the embedded shader
 * table. Nothing here changes at run time, so the references, pointers and spans handed out stay
 * valid for the whole process.
 */
#include "compute/pool_gpu/plan/programs.hpp"

#include <string>

#include "compute/engine/op_kinds.hpp"
#include "compute/engine/shader_table.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

using P = GpuProgram;
using F = ProgramFamily;
using G = GridRule;
using R = BindRole;
using K = ImageOpKind;

// With a count of 0 the roles array is not meaningful: its elements are value-initialised to
// Current, the first enumerator, so code must look at the count before it reads a role.
constexpr BindingRoles BY_LAYOUT{};
// The position in the list is the binding slot: 0 is the source image, 1 the output, 2 the
// parameters, 3 the coefficients. The array has five elements, so the last one stays unused and
// the count of 4 marks where the list ends. The horizontal and the vertical resize rows share this
// order; their family tells which axis's coefficients go into slot 3.
constexpr BindingRoles RESIZE_PASS{4, {R::Current, R::Other, R::Params, R::Coefficients}};
// No image is bound: the table is derived from the histogram buffer alone, so the passes that fill
// that buffer have to run before a program with these roles.
constexpr BindingRoles HISTOGRAM_TO_TABLE{3, {R::Histogram, R::Lut, R::Params}};
// The clear program uses this order too, although its job is the histogram, so it gets the current
// image in slot 0 like the gather pass for packed L.
constexpr BindingRoles IMAGE_TO_HISTOGRAM{3, {R::Current, R::Histogram, R::Params}};
// The extra input takes slot 1 and moves the histogram to slot 2 and the parameters to slot 3. A
// shader written for the three-slot order therefore cannot be given these roles unchanged.
constexpr BindingRoles MASKED_IMAGE_TO_HISTOGRAM{4, {R::Current, R::Aux2, R::Histogram, R::Params}};
// The table comes from the working set's buffer, where the histogram passes leave it, and not from
// a step's own operand. That is why HistogramRemapRgbPacked and PointRgbPacked are separate rows
// over the same point_rgb_packed.wgsl: the text is shared, but the second binds by its layout.
constexpr BindingRoles TABLE_REMAP{4, {R::Current, R::Other, R::Params, R::Lut}};

// The set-up's device check: 4,096 words, each checked on the host.
constexpr std::string_view DEVICE_CHECK_SOURCE =
    "@group(0) @binding(0) var<storage, read> src: array<u32>;\n"
    "@group(0) @binding(1) var<storage, read_write> dst: array<u32>;\n"
    "\n"
    "@compute @workgroup_size(256)\n"
    "fn main(@builtin(global_invocation_id) id: vec3<u32>) {\n"
    "  let i = id.x;\n"
    "  if (i < arrayLength(&dst)) {\n"
    "    dst[i] = src[i] * 2654435761u + 12345u;\n"
    "  }\n"
    "}\n";

// The device's own fma over operand triples read from a buffer (so that
// the compiler cannot fold them), one result word per triple.
constexpr std::string_view FMA_PROBE_SOURCE =
    "@group(0) @binding(0) var<storage, read> src: array<u32>;\n"
    "@group(0) @binding(1) var<storage, read_write> dst: array<u32>;\n"
    "\n"
    "@compute @workgroup_size(256)\n"
    "fn main(@builtin(global_invocation_id) id: vec3<u32>) {\n"
    "  let i = id.x;\n"
    "  if (i < arrayLength(&dst)) {\n"
    "    let a = bitcast<f32>(src[3u * i]);\n"
    "    let b = bitcast<f32>(src[3u * i + 1u]);\n"
    "    let c = bitcast<f32>(src[3u * i + 2u]);\n"
    "    dst[i] = bitcast<u32>(fma(a, b, c));\n"
    "  }\n"
    "}\n";

// A batch pass, a stream kernel, a native kernel, a public program.
constexpr GpuProgramRow pass(P id, std::string_view name, std::string_view file, G grid = G::Tiles16,
                             BindingRoles binds = BY_LAYOUT, F family = F::Pass) {
  // The empty kind makes the lookups below use the row's own name and file, and the empty source
  // sends them to the embedded text. The parameter size is fixed at 0 here, so a batch program
  // that a native kernel also runs needs its row written out in full, as MultiplyScreen does for
  // its 16 bytes.
  return {id, name, file, std::nullopt, family, grid, binds, 0, {}};
}
constexpr GpuProgramRow stream(P id, std::string_view name, std::string_view file) {
  return {id, name, file, std::nullopt, F::Stream, G::Kernel, BY_LAYOUT, 0, {}};
}
// The size is a required argument because it has to agree with the block the native kernel writes
// and with the parameter struct in the WGSL file. If one of the three changes, the others must
// follow.
constexpr GpuProgramRow native(P id, std::string_view name, std::string_view file, std::uint32_t params_bytes) {
  return {id, name, file, std::nullopt, F::Native, G::Kernel, BY_LAYOUT, params_bytes, {}};
}
// Name and file stay empty on purpose and are looked up through the kind, so the operation
// registry remains the one place that holds them. Code that reads row.name or row.file directly
// gets an empty text for these rows; program_name and program_variant handle both forms.
constexpr GpuProgramRow public_program(P id, K kind, std::uint32_t params_bytes, G grid = G::Tiles16) {
  return {id, {}, {}, kind, F::Pass, grid, BY_LAYOUT, params_bytes, {}};
}

// The rows follow the enumerators of GpuProgram exactly, so a new program needs its enumerator and
// its row at the same position. Several rows may name one file: resize_convolution_h.wgsl serves
// ResizeH, ResizeHCoverNativePacked and ResizeHPadLumaPacked, which differ in their grid rule.
// Variant names must stay distinct, since the lookup by name stops at the first match.
constexpr GpuProgramRow ROWS[] = {
    pass(P::AlphaCompositeMirror, "__internal_alpha_composite_mirror", "alpha_composite_mirror.wgsl"),
    pass(P::AutocontrastLut, "__internal_autocontrast_lut", "autocontrast_cutoff.wgsl", G::Single, HISTOGRAM_TO_TABLE,
         F::Histogram),
    pass(P::BlurH, "__internal_blur_h", "box_blur_h.wgsl", G::Limited16),
    pass(P::BlurHLaPacked, "__internal_blur_h_la_packed", "box_blur_h_la_packed.wgsl", G::PackedLaOutput),
    pass(P::BlurHLumaPacked, "__internal_blur_h_luma_packed", "box_blur_h_luma_packed.wgsl", G::PackedLumaOutput),
    pass(P::BlurHRgbPacked, "__internal_blur_h_rgb_packed", "box_blur_h_rgb_packed.wgsl", G::PackedRgbPlan),
    pass(P::BlurV, "__internal_blur_v", "box_blur_v.wgsl", G::Limited16),
    pass(P::BlurVLaPacked, "__internal_blur_v_la_packed", "box_blur_v_la_packed.wgsl", G::PackedLaOutput),
    pass(P::BlurVLumaPacked, "__internal_blur_v_luma_packed", "box_blur_v_luma_packed.wgsl", G::PackedLumaOutput),
    pass(P::BlurVRgbPacked, "__internal_blur_v_rgb_packed", "box_blur_v_rgb_packed.wgsl", G::PackedRgbPlan),
    pass(P::EqualizeHistogram, "__internal_equalize_histogram", "equalize_histogram.wgsl", G::HistogramGather,
         MASKED_IMAGE_TO_HISTOGRAM, F::Histogram),
    pass(P::EqualizeHistogramLPacked, "__internal_equalize_histogram_l_packed", "equalize_histogram_l_packed.wgsl",
         G::HistogramGather, IMAGE_TO_HISTOGRAM, F::Histogram),
    pass(P::EqualizeHistogramRgbPacked, "__internal_equalize_histogram_rgb_packed",
         "equalize_histogram_rgb_packed.wgsl", G::HistogramGather, MASKED_IMAGE_TO_HISTOGRAM, F::Histogram),
    pass(P::EqualizeLut, "__internal_equalize_lut", "equalize_cdf.wgsl", G::Single, HISTOGRAM_TO_TABLE, F::Histogram),
    pass(P::EqualizeRemapLPacked, "__internal_equalize_remap_l_packed", "equalize_remap_l_packed.wgsl",
         G::PackedLumaInput),
    pass(P::Filter3x3LaBinomialPacked, "__internal_filter_3x3_la_binomial_packed",
         "filter_3x3_la_binomial_packed.wgsl", G::PackedLaInput),
    pass(P::Filter5x5LaPacked, "__internal_filter_5x5_la_packed", "filter_5x5_la_packed.wgsl", G::PackedLaOutput),
    pass(P::Filter5x5LumaPacked, "__internal_filter_5x5_luma_packed", "filter_5x5_luma_packed.wgsl",
         G::PackedLumaInput),
    pass(P::HistogramClear, "__internal_histogram_clear", "histogram_clear.wgsl", G::Single, IMAGE_TO_HISTOGRAM,
         F::Histogram),
    pass(P::HistogramRemap, "__internal_histogram_remap", "point_op.wgsl", G::Tiles16, TABLE_REMAP),
    pass(P::HistogramRemapRgbPacked, "__internal_histogram_remap_rgb_packed", "point_rgb_packed.wgsl", G::PackedRgbPlan,
         TABLE_REMAP),
    pass(P::MaxFilter3x3LaPacked, "__internal_max_filter_3x3_la_packed", "max_filter_3x3_la_packed.wgsl",
         G::PackedLaOutput),
    pass(P::MaxFilter3x3LumaPacked, "__internal_max_filter_3x3_luma_packed", "max_filter_3x3_luma_packed.wgsl",
         G::PackedLumaInput),
    pass(P::MaxFilter3x3RgbPacked, "__internal_max_filter_3x3_rgb_packed", "max_filter_3x3_rgb_packed.wgsl",
         G::PackedRgbPlan),
    pass(P::MedianFilter3x3, "__internal_median_filter_3x3", "median_filter_3x3.wgsl"),
    pass(P::MedianFilter3x3LaPacked, "__internal_median_filter_3x3_la_packed", "median_filter_3x3_la_packed.wgsl",
         G::PackedLaInput),
    pass(P::MedianFilter3x3LumaPacked, "__internal_median_filter_3x3_luma_packed",
         "median_filter_3x3_luma_packed.wgsl", G::PackedLumaInput),
    pass(P::MedianFilter3x3RgbPacked, "__internal_median_filter_3x3_rgb_packed", "median_filter_3x3_rgb_packed.wgsl",
         G::PackedRgbPlan),
    pass(P::MinFilter3x3LaPacked, "__internal_min_filter_3x3_la_packed", "min_filter_3x3_la_packed.wgsl",
         G::PackedLaOutput),
    pass(P::MinFilter3x3LumaPacked, "__internal_min_filter_3x3_luma_packed", "min_filter_3x3_luma_packed.wgsl",
         G::PackedLumaInput),
    pass(P::MinFilter3x3RgbPacked, "__internal_min_filter_3x3_rgb_packed", "min_filter_3x3_rgb_packed.wgsl",
         G::PackedRgbPlan),
    // The fused Multiply-then-Screen: a batch pass, and the native byte
    // kernel's program for the pair.
    {P::MultiplyScreen, "__internal_multiply_screen", "multiply_screen.wgsl", std::nullopt, F::Pass, G::Tiles16,
     BY_LAYOUT, 16, {}},
    pass(P::PadLaPacked, "__internal_pad_la_packed", "pad_la_packed.wgsl", G::PackedLaOutput),
    pass(P::PadLumaPacked, "__internal_pad_luma_packed", "pad_luma_packed.wgsl", G::PackedLumaOutput),
    pass(P::PadPlace, "__internal_pad_place", "pad.wgsl"),
    pass(P::PointLumaPacked, "__internal_point_luma_packed", "point_luma_packed.wgsl", G::PackedLumaInput),
    pass(P::PointRgbPacked, "__internal_point_rgb_packed", "point_rgb_packed.wgsl", G::PackedRgbPlan),
    pass(P::PutDataLumaPacked, "__internal_put_data_luma_packed", "put_data_luma_packed.wgsl", G::PackedLumaInput),
    pass(P::RankFilter3x3LaPacked, "__internal_rank_filter_3x3_la_packed", "rank_filter_3x3_la_packed.wgsl",
         G::PackedLaOutput),
    pass(P::RankFilter3x3LumaPacked, "__internal_rank_filter_3x3_luma_packed", "rank_filter_3x3_luma_packed.wgsl",
         G::PackedLumaInput),
    pass(P::RankFilter9x9LumaPacked, "__internal_rank_filter_9x9_luma_packed", "rank_filter_9x9_luma_packed.wgsl",
         G::PackedLumaInput),
    pass(P::RankFilter9x9LumaRowPacked, "__internal_rank_filter_9x9_luma_row_packed",
         "rank_filter_9x9_luma_row_packed.wgsl", G::PackedLumaInput),
    pass(P::ResizeH, "__internal_resize_h", "resize_convolution_h.wgsl", G::ResizeRows16, RESIZE_PASS,
         F::ResizeHorizontal),
    pass(P::ResizeHCoverNativePacked, "__internal_resize_h_cover_native_packed", "resize_convolution_h.wgsl",
         G::CoverIntermediatePlan, RESIZE_PASS, F::ResizeHorizontal),
    pass(P::ResizeHPadLumaPacked, "__internal_resize_h_pad_luma_packed", "resize_convolution_h.wgsl",
         G::PackedLResizeRows, RESIZE_PASS, F::ResizeHorizontal),
    pass(P::ResizeV, "__internal_resize_v", "resize_convolution_v.wgsl", G::Tiles16, RESIZE_PASS, F::ResizeVertical),
    pass(P::ResizeVCoverNativePacked, "__internal_resize_v_cover_native_packed", "resize_convolution_v.wgsl",
         G::CoverOutputPlan, RESIZE_PASS, F::ResizeVertical),
    pass(P::ResizeVPadLumaPacked, "__internal_resize_v_pad_luma_packed", "resize_convolution_v.wgsl",
         G::PackedLResizeOutput, RESIZE_PASS, F::ResizeVertical),
    pass(P::ResizeVPadRgbx, "__internal_resize_v_pad_rgbx", "resize_convolution_v_pad_rgbx.wgsl", G::Tiles16,
         RESIZE_PASS, F::ResizeVertical),
    pass(P::SharpnessLNative, "__internal_sharpness_l_native", "sharpness_l_native.wgsl", G::SharpnessL),
    pass(P::SharpnessLaNative, "__internal_sharpness_la_native", "sharpness_la_native.wgsl"),
    pass(P::SharpnessRgbNative, "__internal_sharpness_rgb_native", "sharpness_rgb_native.wgsl"),
    pass(P::TransformGeometry, "__internal_transform_geometry", "transform_geometry.wgsl"),
    pass(P::TransformLNearestPacked, "__internal_transform_l_nearest_packed", "transform_l_nearest_packed.wgsl",
         G::PackedLTransformPlan),
    pass(P::TransformLaNearestPacked, "__internal_transform_la_nearest_packed", "transform_la_nearest_packed.wgsl",
         G::PackedLaTransformPlan),
    pass(P::TransformRgbNearestPacked, "__internal_transform_rgb_nearest_packed", "transform_rgb_nearest_packed.wgsl",
         G::PackedRgbTransformPlan),

    stream(P::DuplicateNativeBytes, "__internal_duplicate_native_bytes", "duplicate.wgsl"),
    stream(P::PosterizeNativeBytes, "__internal_posterize_native_bytes", "posterize.wgsl"),
    stream(P::RelocateNativeBytes, "__internal_relocate_native_bytes", "relocate_native_bytes.wgsl"),
    stream(P::SolarizeNativeBytes, "__internal_solarize_native_bytes", "solarize.wgsl"),
    stream(P::StreamNativePaste, "__internal_stream_native_paste", "paste_native_bytes.wgsl"),
    stream(P::StreamNativeTransport, "__internal_stream_native_transport", "native_transport_bytes.wgsl"),

    native(P::NativeBrightnessBytes, "BrightnessNativeBytes", "brightness_native.wgsl", 32),
    native(P::NativeDuplicateBytes, "DuplicateNativeBytes", "duplicate.wgsl", 20),
    native(P::NativeInvertBytes, "InvertNativeBytes", "solarize.wgsl", 20),
    native(P::NativePosterizeBytes, "PosterizeNativeBytes", "posterize.wgsl", 20),
    native(P::NativePutAlphaDataRgb, "PutAlphaDataNativeRGB", "put_alpha_data_native_rgb.wgsl", 16),
    native(P::NativePutAlphaDataRgba, "PutAlphaDataNativeRGBA", "put_alpha_data_native_rgba.wgsl", 16),
    native(P::NativePutAlphaLa, "PutAlphaNativeLA", "put_alpha_native_la.wgsl", 20),
    native(P::NativePutAlphaPa, "PutAlphaNativePA", "put_alpha_native_la.wgsl", 20),
    native(P::NativePutAlphaRgb, "PutAlphaNativeRGB", "put_alpha_native_rgb.wgsl", 16),
    native(P::CompositeNative, "__internal_composite_native", "composite_native.wgsl", 32),
    native(P::CropNativeRgb, "__internal_crop_native_rgb", "crop_native_rgb.wgsl", 48),
    native(P::FlipNativeByteRows, "__internal_flip_native_byte_rows", "flip_native_byte_rows.wgsl", 16),
    native(P::MergeNativeRgbLuma, "__internal_merge_native_rgb_luma", "merge.wgsl", 32),
    native(P::PadHsvNativeRgb, "__internal_pad_hsv_native_rgb", "pad_hsv_native_rgb.wgsl", 64),
    native(P::PasteNativeBytes, "__internal_paste_native_bytes", "paste_native_bytes.wgsl", 48),
    native(P::PasteNativeMaskedL, "__internal_paste_native_masked_l", "paste_native_masked_l.wgsl", 48),
    native(P::PasteNativeMaskedLa, "__internal_paste_native_masked_la", "paste_native_masked_la.wgsl", 48),
    native(P::PasteNativeMaskedPa, "__internal_paste_native_masked_pa", "paste_native_masked_pa.wgsl", 48),
    native(P::PasteNativeMaskedRgb, "__internal_paste_native_masked_rgb", "paste_native_masked_rgb.wgsl", 48),
    native(P::PasteNativeMaskedRgba, "__internal_paste_native_masked_rgba", "paste_native_masked_rgba.wgsl", 48),
    native(P::PasteNativeRgbToRgba, "__internal_paste_native_rgb_to_rgba", "paste_native_rgb_to_rgba.wgsl", 48),
    native(P::TransposeRgb, "__internal_transpose_rgb", "transpose_rgb.wgsl", 32),
    native(P::TransposeRgbTiled, "__internal_transpose_rgb_tiled", "transpose_rgb_tiled.wgsl", 32),

    public_program(P::PublicAddModulo, K::AddModulo, 16),
    public_program(P::PublicAlphaComposite, K::AlphaComposite, 24),
    public_program(P::PublicBlendModule, K::BlendModule, 32),
    public_program(P::PublicConstant, K::Constant, 0, G::ChannelExtraction),
    public_program(P::PublicDarker, K::Darker, 16),
    public_program(P::PublicDifference, K::Difference, 16),
    public_program(P::PublicExpand, K::Expand, 0, G::ExpandPlan),
    public_program(P::PublicExtractBand, K::ExtractBand, 0, G::ChannelExtraction),
    public_program(P::PublicGrayscale, K::Grayscale, 0, G::ChannelExtraction),
    public_program(P::PublicHardLight, K::HardLight, 16),
    public_program(P::PublicLighter, K::Lighter, 16),
    public_program(P::PublicLogicalAnd, K::LogicalAnd, 16),
    public_program(P::PublicLogicalOr, K::LogicalOr, 16),
    public_program(P::PublicLogicalXor, K::LogicalXor, 16),
    public_program(P::PublicMultiply, K::Multiply, 16),
    public_program(P::PublicOverlay, K::Overlay, 16),
    public_program(P::PublicScreen, K::Screen, 16),
    public_program(P::PublicSoftLight, K::SoftLight, 16),
    public_program(P::PublicSolarize, K::Solarize, 20),
    public_program(P::PublicSubtractModulo, K::SubtractModulo, 16),
    public_program(P::PublicTranspose, K::Transpose, 32),

    {P::DeviceCheck, "__internal_device_check", "device_check.wgsl", std::nullopt, F::Setup, G::Kernel, BY_LAYOUT, 0,
     DEVICE_CHECK_SOURCE},
    {P::FmaProbe, "__internal_fma_probe", "fma_probe.wgsl", std::nullopt, F::Setup, G::Kernel, BY_LAYOUT, 0,
     FMA_PROBE_SOURCE},
};

// Compares each row's id with its index. The enumerators have no explicit values and so count up
// from 0: BlurH is 2 and BlurHLaPacked is 3. Swapping those two rows puts id 3 at index 2 and
// gives false. A row left out or repeated in the middle shifts the ones after it and is found the
// same way.
constexpr bool rows_in_id_order() {
  for (std::size_t i = 0; i < std::size(ROWS); ++i) {
    if (static_cast<std::size_t>(ROWS[i].id) != i) return false;
  }
  return true;
}
// Makes a misplaced row a build error. Without it, program_row would quietly return a neighbour's
// row, with the wrong shader, bindings and grid.
static_assert(rows_in_id_order(), "every program has its row, in id order");

}  // namespace

// Takes constant time, with no search, because the id is the index. The reference points into the
// static table, so callers may keep it.
const GpuProgramRow& program_row(GpuProgram id) {
  const auto i = static_cast<std::size_t>(id);
  // A scoped enum can hold a value that names no enumerator, for example after a cast from an
  // integer. The check has to come before the indexing, which would otherwise read past the array.
  invariant(i < std::size(ROWS), "GPU program id outside the program table");
  return ROWS[i];
}

// The span views the table itself and takes its length from the array type, so a new row is
// included without a change here.
std::span<const GpuProgramRow> program_rows() { return ROWS; }

// The kind decides, not whether the name is empty: PublicMultiply yields the display name of
// K::Multiply, while BlurH yields "__internal_blur_h".
std::string_view program_name(const GpuProgramRow& row) { return row.kind ? op_kind(*row.kind).name : row.name; }

// Scans the rows in order and compares through program_name, since public rows hold no name of
// their own. A null result is a normal answer, for instance for a public program that has no row,
// so callers must test for it. The name's form does not tell internal from public: native rows
// such as "BrightnessNativeBytes" lack the "__internal_" prefix.
const GpuProgramRow* find_program_row(std::string_view name) {
  for (const GpuProgramRow& row : ROWS) {
    // The loop variable has to be a reference, because its address is returned; with a copy the
    // pointer would dangle after the call.
    if (program_name(row) == name) return &row;
  }
  return nullptr;
}

// Resolves three kinds of row. BlurH uses its own file, box_blur_h.wgsl, and that file's embedded
// text; PublicMultiply takes the file name from the registry and then the embedded text;
// DeviceCheck carries its text in the row. An id outside the table already fails in program_row.
GpuShaderVariant program_variant(GpuProgram id) {
  const GpuProgramRow& row = program_row(id);
  const std::string_view file = row.kind ? op_kind(*row.kind).shader_file : row.file;
  // A text in the row wins and skips the embedded lookup, so for the two set-up programs the file
  // name serves as a label only.
  const std::string_view source = row.source.empty() ? embedded_wgsl_source(file) : row.source;
  // An empty text is treated as a missing one and stops here with the program's name in the
  // message, before an empty shader can reach the driver. The name is copied into a std::string
  // because a string_view cannot be appended to a literal with +.
  if (source.empty()) throw InvariantFailure("GPU internal variant is not embedded: " + std::string(program_name(row)));
  // The constants member is left at its default, an empty span. A caller that wants override
  // values sets them on its own copy of the returned variant, and the table is not affected.
  return GpuShaderVariant{program_name(row), file, source};
}

}  // namespace mavrel::compute::pool_gpu
