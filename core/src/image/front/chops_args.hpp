#pragma once
// The operand checks of the channel operations between two images.
#include "image/image.hpp"

namespace mavrel::image {

// Both images' modes must have a band count of the channel operations: 1
// for "1", "L", "P"; 2 for "LA", "La", "PA"; 3 for "RGB", "HSV", "YCbCr"; 4
// for "RGBA", "CMYK", "RGBa", "RGBX". The first without one: ValueError
// "image has wrong mode"; the second without one or with another count:
// "images do not match". Sizes are not compared. Errors of reading a mode
// are returned.
CoreResult<void> check_chops_pair(const CoreImage& image1, const CoreImage& image2);

// Both modes must be exactly "1" (the first looked at first): ValueError
// "image has wrong mode" otherwise.
CoreResult<void> check_logical_pair(const CoreImage& image1, const CoreImage& image2);

}  // namespace mavrel::image
