#pragma once
// Operand, mask and paste plans: whether a second image or a mask fits the
// image an operation changes, in mode and size, and the plan a vector paste
// follows (the mode and byte width of the target, how the mask's bytes are
// read, which rectangle of the pasted region lands inside the target).
//
// The SIMD planner's acceptance rules (compute/engine) and the SIMD back
// end's support tests and executors call the same functions. Reading an
// operand's mode name or size may compute that image; a failure there makes
// the check answer "does not fit", never an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compute/native_layout.hpp"
#include "compute/op.hpp"
#include "image/image.hpp"
#include "image/modes/mode.hpp"

namespace mavrel::ops {

using compute::SharedImage;
using compute::SharedImageList;
using compute::StorageClass;

// A mode name (static text) with the bytes per pixel of its storage.
struct ModeDescriptor {
  std::string_view name;
  std::uint64_t bytes = 0;
  friend bool operator==(const ModeDescriptor&, const ModeDescriptor&) = default;
};

// The descriptor of a storage class carrying `mode`: L8 "L" (also for no
// mode), "1", "P"; LA8 "LA" (no mode), "PA"; RGB8 "RGB" (no mode), "HSV",
// "YCbCr"; RGBA8 "RGBA" (no mode), "CMYK", "RGBa", "RGBX", "I", "F". None
// for every other pairing.
std::optional<ModeDescriptor> resolve_mode(StorageClass storage, std::optional<std::string_view> mode);

// Bands of a mode name: "1", "L", "P" 1; "LA", "PA" 2; "RGB", "HSV",
// "YCbCr" 3; "RGBA", "CMYK", "RGBa", "RGBX" 4; none for every other name
// ("I", "F" and the "I;16" spellings among them).
std::optional<std::uint32_t> mode_band_count(std::string_view mode);

// An absent mask fits; a present one must be "L" or "1" of width × height.
bool mask_matches(std::uint32_t width, std::uint32_t height, const SharedImage& mask);

// The mode name and size of an operand image; none when either cannot be
// read.
std::optional<std::string> operand_mode(const SharedImage& image);
std::optional<image::ImageSize> operand_size(const SharedImage& image);
bool operand_has_size(const SharedImage& image, std::uint64_t width, std::uint64_t height);

// How a mask image is read.
enum class MaskKind : std::uint8_t { Coverage = 0, Bilevel = 1, Unusable = 2 };

struct MaskLayout {
  std::uint64_t bytes = 0;        // bytes per mask pixel
  std::uint64_t alpha_index = 0;  // the byte of a mask pixel that carries the coverage
  bool premultiplied = false;     // the mask's colour bands are premultiplied by its alpha
  MaskKind kind = MaskKind::Unusable;
  friend bool operator==(const MaskLayout&, const MaskLayout&) = default;
};

// "1" and "L" masks without `mask_alpha`; "LA", "RGBA" and "RGBa" masks
// with it (their alpha band is the coverage); anything else is unusable.
MaskLayout simd_layout_for_mode(std::string_view mask_mode, bool mask_alpha);

// The part of a pasted region that lands inside the target.
struct ClipRect {
  std::uint64_t src_x = 0;  // first pasted pixel inside the region
  std::uint64_t src_y = 0;
  std::uint64_t dst_x = 0;  // where it lands in the target
  std::uint64_t dst_y = 0;
  std::uint64_t width = 0;  // at least 1 in a returned rectangle
  std::uint64_t height = 0;
  friend bool operator==(const ClipRect&, const ClipRect&) = default;
};

// The rectangle of a region_width × region_height region placed at (x, y)
// that lies inside a target_width × target_height image; none when nothing
// of it does.
std::optional<ClipRect> clip_paste_rect(std::uint32_t target_width, std::uint32_t target_height,
                                        std::uint32_t region_width, std::uint32_t region_height, std::int32_t x,
                                        std::int32_t y);

enum class PasteKind : std::uint8_t { CoverageMask = 0, BilevelMask = 1, NoMask = 2, Unsupported = 3 };

// The plan of a vector paste; only `kind` is meaningful when it is
// Unsupported.
struct PastePlan {
  ClipRect clip;  // all zero when nothing lands inside the target
  std::uint64_t region_width = 0;
  std::uint64_t region_height = 0;
  ModeDescriptor target;
  std::uint64_t mask_bytes = 0;
  std::uint64_t mask_alpha_index = 0;
  bool mask_premultiplied = false;
  PasteKind kind = PasteKind::Unsupported;
  // 8 when the target's 16-bit samples are stored big-endian ("I;16B").
  std::uint32_t swap_shift = 0;
  friend bool operator==(const PastePlan&, const PastePlan&) = default;
};

// The plan of pasting `image` (optionally through `mask`) as a
// region_width × region_height region at (x, y) into a target_width ×
// target_height image described by `target` whose mode is `target_mode`.
PastePlan check_second_image(std::uint32_t target_width, std::uint32_t target_height, const ModeDescriptor& target,
                             const SharedImage& image, std::int32_t x, std::int32_t y, std::int32_t region_width,
                             std::int32_t region_height, const SharedImage& mask, bool mask_alpha,
                             std::optional<std::string_view> target_mode);

// Whether a Merge into `target` can read its bands as grey planes: every
// band "L", on an image of no mode or "L"; or, when the image is "P", the
// target takes colour and the first band is "P", the first band "P" and the
// others "L".
bool merge_bands_are_luma(image::ImageMode target, const SharedImageList& bands, std::optional<std::string_view> mode);

}  // namespace mavrel::ops
