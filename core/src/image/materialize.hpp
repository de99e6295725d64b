#pragma once
// Materialising opened and palette images: the pixel fills of
// CoreImage::Encoded and CoreImage::Indexed, the conversion of a decoded
// raster of the codec front end into a DynamicImage, and the translation of
// codec errors into core errors. CoreImage::materialize, the uncached
// evaluation of a lazy image, is declared with the record (image.hpp).
#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "support/error.hpp"
#include "image/image.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::image {

// The pixels of an opened image: the source's own fill when one was
// supplied; otherwise the source's decoding result (decoded once per
// source and shared by every image opened from it), translated with
// map_codec_error when it failed and converted with decoded_to_dynamic_image.
CoreResult<SharedPixels> fill_encoded_pixels(const CoreImage::Encoded& image);

// The pixels of a palette image: its indices as an ImageLuma8, not colours.
CoreResult<SharedPixels> fill_indexed_pixels(const CoreImage::Indexed& image);

// A decoded raster as a DynamicImage: packed bilevel rows unpacked to 0 and
// 255, P8 indices as ImageLuma8, the four-byte layouts (Cmyk8, F32, I32) as
// ImageRgba8 unchanged, every other layout as the variant of its colour
// type (16-bit samples and floats read little-endian).
//
// Errors: DimensionError "invalid packed bilevel buffer", "invalid indexed
// buffer", "invalid four-byte buffer" for rasters too short for their size;
// ValueError "unsupported decoded mode {layout}" for a layout with another
// colour type, with a palette, or too few samples; the pixel-limit
// DimensionError for more pixels than the limit.
CoreResult<raster::DynamicImage> decoded_to_dynamic_image(const codecs::DecodedImage& raster);
// The same, taking the raster's pixel buffer over where its bytes are the
// samples (8-bit layouts): no copy.
CoreResult<raster::DynamicImage> decoded_to_dynamic_image(codecs::DecodedImage&& raster);

// UnknownFormat: UnidentifiedImageError for the file name "memory";
// Malformed: IOError "cannot load this image" (the codec's message is
// dropped); every other codec error: ImageError carrying it unchanged.
CoreError map_codec_error(codecs::CodecError error);

// The parent's pixels computed afresh, touching no cell.
CoreResult<SharedPixels> fresh_pixels(const CoreImage& parent);

}  // namespace mavrel::image
