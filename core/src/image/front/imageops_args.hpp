#pragma once
// The argument checks and size arithmetic of the whole-image operations
// (autocontrast, equalize, exif_transpose, fit, pad, expand, cover, contain,
// scale): mode and mask checks, the EXIF entries an orientation fix keeps,
// the fit geometry's divisions, the contained, covering and scaled sizes,
// the centering and the border or padding fill packed for a mode, and the
// Fit and Pad operations with their default filter and centering. Nothing
// here touches a pixel.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image/image.hpp"

namespace mavrel::image {

// The mode must be "L" or "RGB": "P" gives NotImplementedError "mode P
// support coming soon", any other OsError "not supported for mode <mode>".
CoreResult<void> check_autocontrast_mode(const CoreImage& image);

// A mask argument: absent, an image, or another object by its type name.
struct MaskArgument {
  struct Absent {};
  struct Other {
    std::string type_name;
  };
  std::variant<Absent, const CoreImage*, Other> value;
};
// Absent passes; another object is AttributeError "'<type>' object has no
// attribute 'load'"; an image must be of mode "1" or "L" ("bad transparency
// mask") and of the image's size ("images do not match"), in that order.
CoreResult<void> check_mask_image(const CoreImage& image, const MaskArgument& mask);

// The IFD entries of an EXIF block being walked, 12 bytes each, in the
// block's byte order.
struct ExifEntryCursor {
  std::span<const std::uint8_t> rest;  // whole entries from here on
  bool little_endian = true;
};
// The next entry that an orientation fix keeps: Orientation (274) is
// skipped; ImageWidth (256) stored as SHORT with count 1 is rewritten as a
// LONG of the same value. Nothing at the end.
std::optional<std::array<std::uint8_t, 12>> next_exif_entry(ExifEntryCursor& cursor);
// Every kept entry to the end.
std::vector<std::array<std::uint8_t, 12>> exif_entries_without_orientation(ExifEntryCursor cursor);
// `count` zero bytes appended to `out`.
void append_zero_bytes(std::vector<std::uint8_t>& out, std::size_t count);

// The fit geometry's divisions: ZeroDivisionError "float division by zero"
// for a zero-height image or one whose bleed leaves no live height, then
// "division by zero" for a zero requested height.
CoreResult<void> check_fit_ratios(const CoreImage& image, std::uint32_t height, double bleed);
// ValueError "height and width must be > 0" for a request the fit cannot
// make: a zero width unless it is the identity of a zero-width image with no
// bleed, a non-zero width on a zero-width image with a height below its own.
CoreResult<void> check_fit_size(const CoreImage& image, std::uint32_t width, std::uint32_t height, double bleed);
// The image with a Fit of the default filter (bicubic) and centering
// (0.5, 0.5); a bleed outside [0, 0.5) counts as 0.
CoreResult<CoreImage> fit_image(const CoreImage& image, std::uint32_t width, std::uint32_t height, double bleed);

struct SizeRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const SizeRequest&, const SizeRequest&) = default;
};
// The size keeping the image's aspect ratio inside the target (halves to
// even); the Pad executor derives the same size.
SizeRequest pad_contain_size(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                             std::uint32_t target_height);

// A centering argument as read.
struct CenteringArgument {
  struct NotGiven {};
  struct Float {};
  struct None {};
  std::variant<NotGiven, Float, std::vector<double>, None> value;
};
// Not given: (0.5, 0.5); a float or None: TypeError "'float' / 'NoneType'
// object is not subscriptable"; a sequence gives its first and second
// values where wanted (0.5 otherwise), IndexError "tuple index out of range"
// when too short.
CoreResult<std::array<double, 2>> parse_centering(const CenteringArgument& centering, bool want_x, bool want_y);

// The centering of a fit, unpacked into two values: a float is TypeError
// "cannot unpack non-iterable float object", None (anything that is not a
// sequence of numbers) "cannot unpack non-iterable NoneType object", a
// sequence of another length than two ValueError "too many values to unpack
// (expected 2)" or "not enough values to unpack (expected 2, got N)"; a
// value outside 0 … 1 (or not finite) becomes 0.5. Not given: (0.5, 0.5).
CoreResult<std::array<double, 2>> fit_centering(const CenteringArgument& centering);

// A border or padding fill as read.
struct BorderFillArgument {
  struct None {};
  struct Other {};
  std::variant<None, std::string, std::int64_t, std::vector<std::int64_t>, Other> value;
};
// The fill for the mode, absent for None (see imageops_args.cpp for the
// table).
CoreResult<compute::OptionalColor> parse_border_fill(const BorderFillArgument& fill, std::string_view mode);
// An integer fill packed for the mode.
compute::PackedColor pack_int_for_mode(std::int64_t value, std::string_view mode);
// "1", "F", "I", "L" and the "I;16" modes.
bool is_single_value_mode(std::string_view mode);

// The image with a Pad of the default filter and centering; a target equal
// to the image's (non-zero) size gives a copy without source format.
CoreResult<CoreImage> pad_image(const CoreImage& image, std::uint32_t width, std::uint32_t height,
                                compute::OptionalColor fill);

// (image width, image height, new width, new height) of a cover or contain
// request. ZeroDivisionError "division by zero" for a zero target or image
// height (and, for cover, a zero-width image made taller).
struct FittedRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t new_width = 0;
  std::uint32_t new_height = 0;
  friend bool operator==(const FittedRequest&, const FittedRequest&) = default;
};
CoreResult<FittedRequest> cover_size(const CoreImage& image, std::uint32_t width, std::uint32_t height);
CoreResult<FittedRequest> contain_size(const CoreImage& image, std::uint32_t width, std::uint32_t height);

// One side times the factor, halves to even: NaN ValueError "cannot convert
// float NaN to integer", an infinity OverflowError "cannot convert float
// infinity to integer", above 4294967295 OverflowError "signed integer is
// greater than maximum"; negative gives 0.
CoreResult<std::uint32_t> scale_size(double factor, std::uint32_t side);

}  // namespace mavrel::image
