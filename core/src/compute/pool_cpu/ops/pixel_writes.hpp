#pragma once
// CPU executors of the operations that write caller-supplied samples:
// PutPixel (one pixel set to a packed value) and PutData (the image's
// samples replaced from the start by a byte sequence).
#include <cstdint>

#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu {

// PutPixel: record check, then put_pixel with the record's position and value.
ExecutorResult cpu_put_pixel(const DynamicImage& image, const ImageOp& op, ModeName mode);

// A copy of the image with pixel (x, y) set from the packed value (byte 0,
// the lowest, the first band; then green, blue, alpha): grey takes byte 0,
// grey with alpha bytes 0 and 3, RGB bytes 0 to 2, RGBA all four (so "I"
// and "F" images receive the four bytes as they are). Every other storage:
// NotImplementedError "putpixel not supported for this image type". A
// position outside the image (the image layer never sends one) is IndexError
// "image index out of range"; nothing is written.
CoreResult<DynamicImage> put_pixel(const DynamicImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t value);

// PutData: the image brought to the data's layout (1 byte a pixel: grey; 2:
// grey with alpha; 3: RGB; 4: RGBA), its first min(length, need) bytes
// replaced by the data's.
ExecutorResult op_effects_put_data(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
