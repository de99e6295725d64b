#pragma once
// Bands and alpha of a whole image: the band names of its mode, taking one
// band out (as an image, or as the 8-bit samples of one band or all),
// splitting, and putting an alpha band in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Puts the constant `alpha` into `image` as its alpha band (a lazy PutAlpha);
// the same mode rules and errors as putalpha.
CoreResult<void> putalpha_value(CoreImage& image, std::uint8_t alpha);

// The number of bands of a mode name: 1 for "1", "F", "I", "L", "P" and the
// "I;16" family; 2 for "LA", "La", "PA"; 3 for "RGB", "HSV", "LAB",
// "YCbCr"; 4 for any other name.
std::size_t mode_band_count_str(std::string_view mode);

// The whole image as one band image: a copy of a Native or Indexed record;
// an Encoded or Pipeline record computed into its concrete form. Errors of
// computing the pixels are returned.
CoreResult<CoreImage> split_bands(const CoreImage& image);

// The 8-bit samples of band `band` (one byte per pixel), or without a band
// the interleaved samples of the pixels' 8-bit form ("LAB" hands out its a
// and b bands as signed bytes). A band below 0 or at or past the mode's band
// count: ValueError "band index out of range". Errors of computing the
// pixels are returned.
CoreResult<Bytes> getband(const CoreImage& image, std::optional<std::int32_t> band);

}  // namespace mavrel::image

namespace mavrel::image {

// A merge of `count` bands into `mode`: 1 band for "1", "F", "I", "L", "P"
// and the "I;16" family, 2 for "LA", "La", "PA", 3 for "RGB", "HSV", "LAB",
// "YCbCr", 4 for "RGBA", "RGBX", "RGBa", "CMYK". Any other name: KeyError
// with the name; another count: ValueError "wrong number of bands".
CoreResult<void> merge_band_count(std::string_view mode, std::size_t count);

// One image of mode `mode` from its bands (as many as the mode has, checked
// by merge_band_count first), as a lazy Merge over the first band. In the
// order checked: each band's mode (the band itself for the single-band
// modes, ValueError "images do not match" otherwise; "L" or "P" first and
// "L" after it for the others, ValueError "mode mismatch" otherwise), then
// the sizes (ValueError "size mismatch"). Errors of reading a mode or size
// are returned. The result carries `mode` as its mode name.
CoreResult<CoreImage> merge_bands(std::string_view mode, const std::vector<CoreImage>& bands);

}  // namespace mavrel::image
