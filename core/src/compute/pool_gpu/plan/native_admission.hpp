#pragma once
// Native-path admission tests: the shader mode code of an image, the display
// names of a batch's operations, the admission of a native band extraction
// and the test that the bands of an RGB merge are "L" images of one size.
// None of them touches the device.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "image/image.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute::pool_gpu {

// The shader mode code of an image: by the mode name when it names one ("1"
// and "P" 0, "PA" 1, "HSV" and "YCbCr" 2, "CMYK" 4, the "I;16" modes 5,
// "RGBX" 6, "I" 7, "F" 8), else by the storage (ImageLuma8 0, ImageLumaA8 1,
// ImageRgb8 2, ImageRgba8 3, ImageLuma16 5, any other 3).
std::uint32_t native_sample_layout_for_mode(raster::DynamicTag tag, ModeName mode);

// The display names of the operations, in order.
std::vector<std::string_view> summarize_ops(std::span<const ImageOp> ops);

// One ExtractBand whose band lies within the channels of an 8-bit image of
// its own mode code, and whose bytes stay below 2^32: (admitted, channels).
std::pair<bool, std::uint32_t> admit_native_extract_band(std::span<const ImageOp> ops,
                                                         const raster::DynamicImage& image, ModeName mode);

// Every image has exactly this size and the mode name "L" (true for none; an
// image whose size or mode cannot be read gives false).
bool images_all_l_of_size(std::span<const image::CoreImage> images, std::uint32_t width, std::uint32_t height);

}  // namespace mavrel::compute::pool_gpu
