#pragma once
// Conversion of any image to the bilevel mode "1": every pixel becomes 0 or
// 255 in 8-bit grey storage. Without dithering, and always for palette
// sources ("P", "PA"), the grey value is thresholded at 128; with dithering
// the grey values are spread with Floyd–Steinberg error diffusion (weights
// 7/16, 3/16, 5/16, 1/16), one left-to-right pass per row.
#include <string_view>

#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::ops::convert {

// `storage_mode` is the source's storage mode name ("RGB", "CMYK", "P", …);
// `dither` the parsed dither flag. The result is a native record of
// ImageLuma8 storage with the mode override "1" and nothing else (no
// palette, alpha table, EXIF, header record or source format). Errors of
// reading the pixels and of the grey converters are returned unchanged.
CoreResult<image::CoreImage> convert_to_bilevel(const image::CoreImage& image, std::string_view storage_mode,
                                                bool dither);

}  // namespace mavrel::ops::convert
