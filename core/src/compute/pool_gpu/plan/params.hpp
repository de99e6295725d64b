#pragma once
// Shader parameter blocks: the uniform block every dispatch step of a GPU
// batch reads, and the words an operation contributes to it.
//
// A block is a four-word head (width, height, transport mode, a fourth word
// whose meaning depends on the step), the kind's words, a two-word tail (the
// step's output width and height) and zero words up to the arena's block
// size. Words are 32-bit little-endian: unsigned values as they are, signed
// values in two's complement, single-precision values as their IEEE bits.
//
// Where a parameter changes form (double to single precision, 16.16 fixed
// point, integer milli-factors, 24-bit blur weights, byte tables) the
// conversion is exact or the value is replaced by 0; whether an operation
// with such a parameter may run on the GPU at all is decided before a block
// is built (admission.hpp). Blur weights are the CPU blur's own
// (pool_cpu::box_axis), so that a shader summing with them gives the CPU's
// bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"

namespace mavrel::compute::pool_gpu {

// ---------------------------------------------------------------------------
// Exact forms of single parameters

// radius, weight and edge weight of one box pass, weights in units of 2^-24.
using BlurAxisWords = std::array<std::uint32_t, 3>;

// The weights of the extended box whose three passes stand for a Gaussian
// blur of `radius` (the CPU's box radius): (0, 16777216, 0) for a radius that
// is not finite or whose box radius falls outside [0, 64]; radius 0 gives
// (0, 16777216, 0) as well.
BlurAxisWords gaussian_box_blur_weights(float radius);

// One axis of a BoxBlurXY: none when the radius is not finite, negative
// (-0 passes) or above 64.
std::optional<BlurAxisWords> box_blur_axis_weights(float radius);

// The 512-byte table of Add (shader index a + b) or Subtract (a - b + 255)
// as 128 words: byte i = clamp((i - bias) / single(scale) + single(offset),
// 0, 255) truncated, computed in single precision (NaN gives 0), bias 255 for
// Subtract; byte 511 is 0. Byte i lies in word i / 4 at bit 8 × (i mod 4).
std::array<std::uint32_t, 128> add_subtract_lut(double scale, double offset, bool subtract);

struct MilliFactor {
  bool exact = false;
  std::uint32_t milli = 0;
  friend bool operator==(const MilliFactor&, const MilliFactor&) = default;
};

// The Brightness factor as an integer milli-factor m whose integer product
// min(c × m / 1000, 255) equals the CPU's trunc(clamp(c × factor, 0, 255))
// for every byte c. A factor that is not finite or above 16843.009 fails; a
// factor of 0 or below succeeds with 0. Results are remembered per factor.
MilliFactor exact_brightness_milli_factor(double factor);

// The Sharpness factor as an integral milli-factor m (1000 × factor exact,
// at most 8,420,504) whose integer blend floor((z(1000 − m) + m·i) / 1000),
// clamped to bytes, equals the CPU's single-precision fma(f, i − z, z)
// clamped and truncated for all 65,536 pairs (z, i). Results are
// remembered per factor, so a repeated check is a table lookup.
MilliFactor exact_sharpness_milli_factor(double factor);

// The packed colour word R | G << 8 | B << 16 | A << 24.
constexpr std::uint32_t color_word(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16 | std::uint32_t{a} << 24;
}

// ---------------------------------------------------------------------------
// The kind's words

// The scalar words of `op`'s block, in the order its shader's Params
// declares them; the length depends only on the kind (0 for the kinds
// without parameters). Never fails.
std::vector<std::uint32_t> collect_op_scalar_params(const ImageOp& op);

// The `mode` head word of a step that reads transport `code`: a Reduce on
// "PA", "La", "RGBa" or "RGBX" writes 4 (four bytes treated alike); a
// Color3DLut writes its target code (RGB 2, RGBA 3, CMYK 4) when it has one;
// every other step writes `code`.
std::uint32_t step_mode_word(const ImageOp& op, std::uint32_t code, ModeName mode);

// What the planner knows of a step's layout when it writes the fourth head
// word (each an admission the batch driver decided).
struct StepLayout {
  std::uint32_t resize_band_first_row = 0;  // ResizeBoxed: first source row of the narrowed vertical band
  bool cover_native = false;                // Resize in a batch admitted to the packed native-L Cover resize
  bool cover_native_output = false;         //   whose Cover plan has an output dispatch
  ModeName paste_mask_mode;                 // Paste: the mask's mode name
  bool reads_native_bytes = false;          // ExtractBand or Expand reading native packed bytes
  bool expand_compact_output = false;       // Expand writing compact native output
  bool reads_native_rgb = false;            // Grayscale, Reduce, Convert or Transform reading three-byte RGB
  bool reads_packed_luma = false;           // Colorize, Convert, Transform, PutData or Eval reading packed L
  std::optional<bool> sharpness_row_tiled;  // Sharpness on the native L path: sharpness_dispatch's flag
  bool transform_compact_l_nearest = false;  // the compact native-L nearest Transform variant
  bool transform_rgb_row_tiled = false;      // the packed-RGB Transform plan is row-tiled
  bool transform_la_row_tiled = false;       // the packed-LA Transform plan is row-tiled
  std::optional<std::uint32_t> packed_rgb_plan_shape;  // batch with a packed-RGB plan: 0 linear, 1 row-tiled
  std::uint32_t width = 0;                   // the step's input size (PutData on packed luma)
  std::uint32_t height = 0;
};

// The fourth head word of `op`'s step (0 unless the step's layout gives it a
// meaning). `mode` is the batch's mode name.
std::uint32_t param_block_fourth_word(const ImageOp& op, const StepLayout& layout, ModeName mode);

// ---------------------------------------------------------------------------
// Words the planner writes itself

// Admissions of the typed resizes, decided by the batch driver; the first
// that applies chooses the resize control code.
struct TypedResizeAdmissions {
  bool constant_f = false;           // "F" image whose every sample is one value
  std::uint32_t constant_sample = 0;  //   that value's bits
  bool f_box_unit_upscale = false;
  bool f_same_size = false;
  bool f_box_two_to_one = false;
  bool f_double_tables = false;
  bool typed_resize = false;
  bool f_proven_exact = false;
};

// The control code (`premultiply` word) of a Resize or ResizeBoxed step:
// Nearest gives 7 on "F" and "I" and 0 otherwise; other filters take the first
// applying admission (constant "F" 2, "F" Box unit-tap upscale 3, "F" same
// size 5, "F" exact 2:1 Box 4, "F" double-precision tables 13 for a compact
// Box axis else 12, typed resize 9 on "F", 11 on "I", 10 on the 16-bit
// transport, "F" proven exact 6), else `default_code`.
std::uint32_t resize_control_code(ResampleFilter filter, ModeName mode, std::uint32_t transport_code,
                                  const TypedResizeAdmissions& admissions, bool compact_box_axis,
                                  std::uint32_t default_code);

// The `channels` word of the resize-family steps: min(mode code + 1, 4).
constexpr std::uint32_t resize_channels_word(std::uint32_t transport_code) {
  return transport_code + 1 < 4 ? transport_code + 1 : 4;
}

// The words of a Resize, ResizeBoxed or Fit step: output width, output
// height, channels (the constant sample's bits when the control code is 2),
// control code.
std::array<std::uint32_t, 4> resize_step_words(std::uint32_t out_w, std::uint32_t out_h, std::uint32_t transport_code,
                                               std::uint32_t control_code, const TypedResizeAdmissions& admissions);

// The control code of a Pad step: 2 for a constant "F" image under a filter
// other than Nearest; with the typed resize admission on "F" 9 (0 for
// Nearest); else `default_code`. The filter counts as Nearest on "P".
std::uint32_t pad_control_code(ResampleFilter filter, ModeName mode, const TypedResizeAdmissions& admissions,
                               std::uint32_t default_code);

// The Autocontrast words: single of the cutoff, low count, high count, n,
// where n is the number of pixels counted (the mask's non-zero pixels, or
// width × height).
std::array<std::uint32_t, 4> autocontrast_step_words(double cutoff, std::uint64_t counted_pixels);

// The Color3DLut words: the three sizes, the channel count, then per axis
// trunc(clamp((size − 1) / 255 × 262144, 0, 4294967295)) (0 for size 0).
std::array<std::uint32_t, 7> color3dlut_step_words(const ImageOp::Color3DLut& op);

// The 16.16 fixed-point steps and origins of an affine Transform as the
// nearest shaders read them: a, b, c', d, e, f' with c' = b·½ + (a·½ + c) and
// f' = e·½ + (d·½ + f) (the CPU's fixed-point route), or c + ½ and f + ½ for
// the "I;16" modes; each floor(fma(v, 65536, ½)), saturated (NaN gives 0).
std::array<std::int64_t, 6> transform_fixed_16_16(const ImageOp::Transform& op, ModeName mode);

// The Transform words: the collected ten adjusted (16.16 words 2 to 7 for a
// nearest affine map or mode "1" / "P", the fill word by mode and transport,
// filter 0 on "1" and "P"), then premultiply, method, the singles of data
// values 7 and 8 and, for a mesh of at least 12 values, the singles of values
// 9 to 12. `straight_alpha` is the planner's has_straight_alpha of the mode.
std::vector<std::uint32_t> transform_step_words(const ImageOp::Transform& op, ModeName mode,
                                                std::uint32_t transport_code, bool straight_alpha);

// ---------------------------------------------------------------------------
// Block assembly

// head, kind words, tail (dst_w, dst_h); no padding (arenas pad blocks).
std::vector<std::uint32_t> assemble_param_block(std::uint32_t width, std::uint32_t height, std::uint32_t mode,
                                                std::uint32_t fourth, std::span<const std::uint32_t> kind_words,
                                                std::uint32_t dst_w, std::uint32_t dst_h);

// The head and kind words of `op`'s block as op_arena_bytes counts them: 8
// for ResizeBoxed and Fit, 13 for Pad, 11 for Color3DLut, 18 for Transform
// (22 with mesh data), else 4 + the collected words (plus 1 for Contrast).
std::uint32_t param_block_head_and_kind_words(const ImageOp& op);

}  // namespace mavrel::compute::pool_gpu
