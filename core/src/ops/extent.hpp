#pragma once
// Where and within which range an image has content: the extrema of every
// band, the projection of the non-empty pixels onto the columns and rows,
// and the bounding box of the non-empty pixels.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "image/image.hpp"
#include "support/error.hpp"

namespace mavrel::ops::extent {

// The extrema of an image in one of four shapes.
struct Extrema {
  enum class Kind : std::uint8_t {
    Nones,      // an image without pixels: `nones` absent values (1: a single None)
    IntPair,    // one band of integers ("I", "I;16", one 8-bit band)
    FloatPair,  // "F"
    Bands,      // one (min, max) pair per band
  };
  Kind kind = Kind::Nones;
  std::size_t nones = 1;
  std::pair<std::int64_t, std::int64_t> ints{};
  std::pair<double, double> floats{};
  std::vector<std::pair<std::int64_t, std::int64_t>> bands;
};

// Image.getextrema_formatted: "I;16" the range of the 16-bit samples, "F"
// and "I" the range of their words, every other mode the 8-bit range of each
// band of its storage. Errors: ValueError "image has wrong mode" for
// "I;16L", "I;16B" and "I;16N"; InternalError "I;16 image has no samples",
// "F image has no scalar samples", "I image has no scalar samples"; those of
// the size, the mode name and the pixels.
CoreResult<Extrema> image_extrema(const image::CoreImage& image);

// Image.getprojection: for each column and each row, 1 when it holds a pixel
// that is not empty (what empty means depends on the mode), else 0.
CoreResult<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> image_projection(
    const image::CoreImage& image);

// Image.getbbox: (left, upper, right, lower) of the non-empty pixels; none
// when there is none or the image has no pixels. With `alpha_only`, images
// with an alpha band ("LA"-like storage, "RGBA" and "RGBa") look at alpha
// alone.
CoreResult<std::optional<std::array<std::uint32_t, 4>>> image_bbox(const image::CoreImage& image, bool alpha_only);

}  // namespace mavrel::ops::extent
