#pragma once
// Every compute program of the GPU back end that is not just an operation's
// public program: one row each, named by a typed id. A row holds the
// program's variant name, its WGSL file (or, for a public program, the
// operation kind whose program it is), how a batch dispatch binds its
// buffers, how its workgroup grid is sized, what its dispatch does to the
// current image, and the size of the parameter block a native kernel
// writes for it. The program decision, the planner, the encoder, the
// native kernels, the stream kernels and the context's set-up name
// programs by id and read their rows; nothing else spells a variant name.
//
// A public program without a row (most of them) binds by its layout, runs
// 16 x 16 tiles over the output and writes the next image.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "compute/op.hpp"

namespace mavrel::compute::pool_gpu {

// The value given to one of a program's pipeline-overridable constants
// ("override TYPED: bool = true;"); booleans are 0 or 1.
struct GpuShaderConstant {
  std::string_view key;
  double value = 0.0;
};

// The identity of one compute program: three texts that live for the
// process (embedded constants or texts of an operation-registry entry), and
// its override values: the values of override constants the pipeline sets
// (none: every constant keeps its default in the text). The library
// substitutes them before the driver compiles; a boolean set to false also
// leaves out the text it rules out (see wgsl_with_overrides). The cache is
// keyed by the variant name and the override values; one name always comes
// with the same file and source,
// while one source may serve several names (each is compiled on its own,
// since the name also decides how buffers are bound).
struct GpuShaderVariant {
  std::string_view variant_name;  // the display name, or an internal program's own name
  std::string_view shader_file;   // "resize_convolution_h.wgsl"
  std::string_view wgsl_source;
  std::span<const GpuShaderConstant> constants{};  // in a table that lives for the process
};

// What a binding slot of a batch dispatch is bound to.
enum class BindRole : std::uint8_t {
  Current,       // the image buffer holding the current image
  Other,         // the other image buffer (the dispatch's output)
  Params,        // the step's parameter range
  Aux1,          // step_img2: its range of the batch buffer, or the whole working buffer
  Aux2,          // step_img3
  Aux3,          // step_lut
  Histogram,     // the working set's histogram buffer
  Lut,           // the working set's table buffer
  Coefficients,  // the step's horizontal or vertical coefficient range
};

// The role of every binding slot in order; a count of 0 leaves the roles to
// the program's layout (binding count and writable bindings).
struct BindingRoles {
  std::uint32_t count = 0;
  std::array<BindRole, 5> roles{};
};

// How the workgroup grid of a batch dispatch reading in_w x in_h and writing
// out_w x out_h is sized (run/bind_groups.hpp applies the rule).
enum class GridRule : std::uint8_t {
  Tiles16,                // 16 x 16 tiles over the output
  ResizeRows16,           // 16 x 16 tiles over out_w x in_h (a horizontal resize pass)
  Limited16,              // 16 x 16 tiles over the output within the device limit (grid16_dispatch)
  Single,                 // one workgroup
  HistogramGather,        // one workgroup per 4,096 input pixels, at most 256
  PackedLaOutput,         // packed LA over the output
  PackedLaInput,          // packed LA over the input
  PackedLumaOutput,       // packed L over the output
  PackedLumaInput,        // packed L over the input
  SharpnessL,             // the native Sharpness grid over the output
  PackedLResizeRows,      // a packed-L resize pass over out_w x in_h
  PackedLResizeOutput,    // a packed-L resize pass over the output
  PackedRgbPlan,          // the plan's packed-RGB grid
  PackedRgbTransformPlan, // the same, for the packed-RGB Transform
  PackedLTransformPlan,   // the plan's packed-L Transform grid
  PackedLaTransformPlan,  // the plan's packed-LA grid
  CoverIntermediatePlan,  // the plan's packed native-L Cover grids
  CoverOutputPlan,
  ExpandPlan,             // the plan's native Expand grid when it has one, else Tiles16
  ChannelExtraction,      // the channel-extraction grid over the output
  Kernel,                 // a native, stream or set-up kernel sizes its own grid
};

// What a program's dispatches are.
enum class ProgramFamily : std::uint8_t {
  Pass,              // a batch pass that writes the next image
  ResizeHorizontal,  // a separable resize pass: binds its axis's coefficient range, reads no table
  ResizeVertical,
  Histogram,         // works on the histogram and table buffers: the current image stays where it is
  Stream,            // a stream kernel (stream/encode.cpp)
  Native,            // a native single-operation kernel (native/)
  Setup,             // a test dispatch of the context's set-up
};

enum class GpuProgram : std::uint8_t {
  // The batch programs.
  AlphaCompositeMirror,
  AutocontrastLut,
  BlurH,
  BlurHLaPacked,
  BlurHLumaPacked,
  BlurHRgbPacked,
  BlurV,
  BlurVLaPacked,
  BlurVLumaPacked,
  BlurVRgbPacked,
  EqualizeHistogram,
  EqualizeHistogramLPacked,
  EqualizeHistogramRgbPacked,
  EqualizeLut,
  EqualizeRemapLPacked,
  Filter3x3LaBinomialPacked,
  Filter5x5LaPacked,
  Filter5x5LumaPacked,
  HistogramClear,
  HistogramRemap,
  HistogramRemapRgbPacked,
  MaxFilter3x3LaPacked,
  MaxFilter3x3LumaPacked,
  MaxFilter3x3RgbPacked,
  MedianFilter3x3,
  MedianFilter3x3LaPacked,
  MedianFilter3x3LumaPacked,
  MedianFilter3x3RgbPacked,
  MinFilter3x3LaPacked,
  MinFilter3x3LumaPacked,
  MinFilter3x3RgbPacked,
  MultiplyScreen,
  PadLaPacked,
  PadLumaPacked,
  PadPlace,
  PointLumaPacked,
  PointRgbPacked,
  PutDataLumaPacked,
  RankFilter3x3LaPacked,
  RankFilter3x3LumaPacked,
  RankFilter9x9LumaPacked,
  RankFilter9x9LumaRowPacked,
  ResizeH,
  ResizeHCoverNativePacked,
  ResizeHPadLumaPacked,
  ResizeV,
  ResizeVCoverNativePacked,
  ResizeVPadLumaPacked,
  ResizeVPadRgbx,
  SharpnessLNative,
  SharpnessLaNative,
  SharpnessRgbNative,
  TransformGeometry,
  TransformLNearestPacked,
  TransformLaNearestPacked,
  TransformRgbNearestPacked,
  // The stream kernels.
  DuplicateNativeBytes,
  PosterizeNativeBytes,
  RelocateNativeBytes,
  SolarizeNativeBytes,
  StreamNativePaste,
  StreamNativeTransport,
  // The native kernels.
  NativeBrightnessBytes,
  NativeDuplicateBytes,
  NativeInvertBytes,
  NativePosterizeBytes,
  NativePutAlphaDataRgb,
  NativePutAlphaDataRgba,
  NativePutAlphaLa,
  NativePutAlphaPa,
  NativePutAlphaRgb,
  CompositeNative,
  CropNativeRgb,
  FlipNativeByteRows,
  MergeNativeRgbLuma,
  PadHsvNativeRgb,
  PasteNativeBytes,
  PasteNativeMaskedL,
  PasteNativeMaskedLa,
  PasteNativeMaskedPa,
  PasteNativeMaskedRgb,
  PasteNativeMaskedRgba,
  PasteNativeRgbToRgba,
  TransposeRgb,
  TransposeRgbTiled,
  // Public programs with rules or native blocks of their own.
  PublicAddModulo,
  PublicAlphaComposite,
  PublicBlendModule,
  PublicConstant,
  PublicDarker,
  PublicDifference,
  PublicExpand,
  PublicExtractBand,
  PublicGrayscale,
  PublicHardLight,
  PublicLighter,
  PublicLogicalAnd,
  PublicLogicalOr,
  PublicLogicalXor,
  PublicMultiply,
  PublicOverlay,
  PublicScreen,
  PublicSoftLight,
  PublicSolarize,
  PublicSubtractModulo,
  PublicTranspose,
  // The set-up's test dispatches.
  DeviceCheck,
  FmaProbe,
};

struct GpuProgramRow {
  GpuProgram id;
  std::string_view name;  // the variant name; empty for the public program of `kind`
  std::string_view file;  // the embedded WGSL file; empty for a public program
  std::optional<ImageOpKind> kind;
  ProgramFamily family = ProgramFamily::Pass;
  GridRule grid = GridRule::Tiles16;
  BindingRoles binds{};
  // The parameter block a native kernel writes for the program, in bytes;
  // 0: the program has no fixed block (the planner's or the stream's).
  std::uint32_t params_bytes = 0;
  // The program text where it is not an embedded file (the set-up's).
  std::string_view source{};
};

// The row of `id`.
const GpuProgramRow& program_row(GpuProgram id);

// Every row, in id order.
std::span<const GpuProgramRow> program_rows();

// The row whose variant name is `name`: an internal program by its own name,
// a public program with a row by its operation's display name; none for any
// other name.
const GpuProgramRow* find_program_row(std::string_view name);

// The variant name of a row (its own, or its kind's display name).
std::string_view program_name(const GpuProgramRow& row);

// The program of `id` with its file and text, no override values. A program
// whose text is not embedded is a broken invariant.
GpuShaderVariant program_variant(GpuProgram id);

}  // namespace mavrel::compute::pool_gpu
