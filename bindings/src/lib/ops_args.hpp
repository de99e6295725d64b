#pragma once
// Argument readers shared by the ops_* module functions and the methods
// that take the same kinds of argument: a mask that a wrapper object stands
// for, an RGB colour given as a name or a tuple, and a resampling filter
// read by `optional_str_arg` (lib/str_arg.hpp) in the form the core parses.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "image/front/imageops_args.hpp"
#include "image/front/resample_args.hpp"
#include "lib/image.hpp"
#include "lib/pyx.hpp"
#include "lib/str_arg.hpp"

namespace mavrel::bindings {

// A mask argument: none, the image of a wrapper object, or something else
// (by the `__name__` of its type).
struct MaskArg {
  std::optional<CoreImage> image;
  std::optional<std::string> not_an_image;

  // The argument as the core's mask checks take it; valid while this lives.
  image::MaskArgument argument() const;
};

// `o` is null for a missing argument. None and a missing argument give no
// mask; otherwise the designated image attribute is looked up (its failure
// discarded) and an `Image` there gives a copy of its record, taken under a
// read borrow ("Already mutably borrowed" while it is written). Anything
// else is not an image.
pyx::PyResult<MaskArg> optional_mask_arg(PyObject* o);

// An RGB colour: a str goes through the colour parser (its alpha dropped,
// its errors raised through the mapping); a tuple of three or four integers
// 0 … 255 gives its first three. A Python int is TypeError "'int' object is
// not subscriptable"; anything else TypeError "color must be a color name or
// tuple".
using RgbTriple = std::array<std::uint8_t, 3>;
pyx::PyResult<RgbTriple> rgb_color_arg(PyObject* o);

// A value of `optional_str_arg` as the resampling filter argument.
image::ResampleArg resample_arg(const std::optional<StrOrInt>& value);

}  // namespace mavrel::bindings
