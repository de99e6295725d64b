#pragma once
// Bands and alpha of a whole image: the band names of its mode, taking one
// band out, and putting an alpha band in.
#include <cstdint>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::image {

// The band names of the image's mode: the mode itself for "1", "L", "P",
// "I", "F"; "I" for the "I;16" family; "L","A" for LA; "L","a" for La;
// "P","A" for PA; "R","G","B" for RGB; "L","A","B" for LAB; "H","S","V";
// "Y","Cb","Cr"; "R","G","B","A" for RGBA; "R","G","B","a" for RGBa;
// "R","G","B","X" for RGBX; "C","M","Y","K" for CMYK; none for any other
// name. Errors of finding the mode name are returned.
CoreResult<std::vector<std::string>> getbands(const CoreImage& image);

// One band of the image. Modes "F" and "I": ValueError "image has wrong
// mode"; a band at or past the channel count of the stored pixels: ValueError
// "band index out of range" (a "P" image stores its indices, one band). A
// "P" image answers with a copy of itself without format; any other image
// with a lazy image extracting the band.
CoreResult<CoreImage> extract_band(const CoreImage& image, std::uint32_t band);

// Puts `alpha` (mode "L" or "1", same size) into `image` as its alpha band:
// the image becomes a lazy image whose mode is LA, RGBA or PA. Errors, in
// the order checked: those of computing alpha's pixels; ValueError "illegal
// image mode"; "images do not match"; "conversion from {} to {} not
// supported" for a mode that needs converting first; "unsupported putalpha
// mode: {}" for a mode without a code. On error the image is unchanged.
CoreResult<void> putalpha(CoreImage& image, const CoreImage& alpha);

}  // namespace mavrel::image
