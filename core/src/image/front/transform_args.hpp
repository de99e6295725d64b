#pragma once
// The image-level arguments of Image.rotate and Image.transform: the
// rotation's filter and expand checks, the fill colour of both packed for
// the image's mode, and the constructors that validate a transform's
// coefficients and append its Transform operation. Nothing here touches a
// pixel: each either answers with a small value or returns a new lazy image.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "color/color.hpp"
#include "image/image.hpp"
#include "image/front/resample_args.hpp"

namespace mavrel::image {

// The expand argument as the binding read it: a bool, or an integer (true
// when not zero).
struct ExpandArgument {
  bool is_integer = false;
  bool flag = false;
  std::int64_t value = 0;
};

// Checks the resampling filter of a rotation (only when `angle`, the
// requested angle modulo 360 or 1.0 for a NaN, is not zero): NEAREST (0),
// BILINEAR (2) and BICUBIC (3) by number or by exact name pass; 1, 4 and 5
// give "Image.Resampling.<NAME> (<n>) cannot be used. Use …", anything else
// "Unknown resampling filter (<value>). Use …" (None for an absent filter).
// Returns the expand flag.
CoreResult<bool> normalize_rotate_args(double angle, const ResampleArg& filter, ExpandArgument expand);

// A centre or translation argument: absent, a sequence of `length` items,
// or another object known by its type name.
struct PairArgument {
  struct Absent {};
  struct Sequence {
    std::size_t length = 0;
  };
  struct Other {
    std::string type_name;
  };
  std::variant<Absent, Sequence, Other> value;
};
// Absent and sequences of two or more items pass; a shorter sequence is
// IndexError "tuple index out of range", anything else TypeError "'<type>'
// object is not subscriptable".
CoreResult<void> check_optional_pair(const PairArgument& pair);

// A fill colour as the caller gave it.
struct FillArgument {
  struct Unsupported {};
  struct Absent {};
  std::variant<std::int64_t, std::vector<std::int64_t>, std::string, std::vector<double>, double, Unsupported, Absent>
      value;
};

// The fill packed for the image's mode: four bytes in storage order (the
// first in the lowest byte), and whether it stands for a palette index.
struct ParsedFill {
  compute::PackedColor value = 0;
  bool is_index = false;
  std::uint8_t index = 0;
  friend bool operator==(const ParsedFill&, const ParsedFill&) = default;
};

// Indexed images, opened files whose header reports palette pixels, and
// native or lazy images of mode "P".
bool is_palette_image(const CoreImage& image);

// The fill colour for `image`'s mode (see transform_args.cpp for the table).
// A colour text or a three- or four-element tuple for a palette image gives
// index 0 (the colour is not looked up in the palette).
CoreResult<ParsedFill> parse_fill_color(const CoreImage& image, const FillArgument& fill);

// The TypeError of a fill tuple of the wrong length for `mode`.
CoreError fill_shape_error(std::string_view mode);

// A byte, or ValueError "bytes must be in range(0, 256)".
CoreResult<std::uint8_t> check_byte_component(std::uint64_t value);

// A mode colour as four bytes for `mode`.
compute::PackedColor pack_mode_color(std::string_view mode, const color::ModeColor& colour);

// Everything a transform constructor appends besides its coefficients.
struct TransformRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  compute::ResampleFilter resample = compute::ResampleFilter::Nearest;
  compute::PackedColor fill_value = 0;
  bool is_index = false;
  std::uint8_t index = 0;
  bool fill_absent = false;  // no fill colour was given
};

// Affine with a palette-index fill: ValueError "palette fill index requires
// mode P" for an image that is not a palette image; then the affine
// constructor with the fill (index, 0, 0, 255).
CoreResult<CoreImage> check_transform_fill(const CoreImage& image, TransformRequest request,
                                           const std::vector<double>& coefficients);
// Affine: exactly 6 coefficients ("wrong number of matrix entries").
CoreResult<CoreImage> parse_transform_matrix(const CoreImage& image, const TransformRequest& request,
                                             const std::vector<double>& coefficients);
// Perspective and quad: the first 8 coefficients (the caller has checked
// that there are at least 8).
CoreResult<CoreImage> build_perspective_transform(const CoreImage& image, const TransformRequest& request,
                                                  const std::vector<double>& coefficients);
CoreResult<CoreImage> build_quad_transform(const CoreImage& image, const TransformRequest& request,
                                           const std::vector<double>& coefficients);
// Mesh: twelve values per element (output box, then source quad).
CoreResult<CoreImage> build_mesh_transform(const CoreImage& image, const TransformRequest& request,
                                           std::vector<double> mesh);

// One mesh item as the caller gave it: its member count and, for two
// members, the box and the quad.
struct MeshItem {
  std::size_t members = 0;
  std::vector<double> box;
  std::vector<double> quad;
};
// The flat mesh of items given as nested lists: an item of other than two
// members is "too many values to unpack (expected 2)" or "not enough values
// to unpack (expected 2, got <n>)"; a box of other than 4 or a quad of other
// than 8 values IndexError "tuple index out of range".
CoreResult<std::vector<double>> unpack_mesh_items(const std::vector<MeshItem>& items);
// The same for items already known to be (box, quad) pairs: only the
// lengths are checked.
CoreResult<std::vector<double>> collect_mesh_records(const std::vector<MeshItem>& items);

// A transpose method as the caller gave it: a number, a name, or another
// object known by its type name.
struct TransposeArgument {
  struct Other {
    std::string type_name;
  };
  std::variant<std::int64_t, std::string, Other> value;
};
// The method's name: numbers 0 to 6 name "FLIP_LEFT_RIGHT" to
// "TRANSVERSE" (any other number: ValueError "No such transpose operation"),
// a name is returned unchanged, anything else is TypeError "'<type>' object
// cannot be interpreted as an integer".
CoreResult<std::string> parse_transpose_method(const TransposeArgument& method);

// The image with a Transpose appended: numbers 0 to 6 (any other is
// ValueError "No such transpose operation"), the seven names exactly as
// transpose_by_method_name takes them, and TypeError "'<type>' object cannot
// be interpreted as an integer" for anything else.
CoreResult<CoreImage> apply_transpose(const CoreImage& image, const TransposeArgument& method);

// A width × height "P" image of `index` everywhere, with an empty palette.
CoreResult<CoreImage> blank_palette_image(std::uint32_t width, std::uint32_t height, std::uint8_t index);

}  // namespace mavrel::image
