#pragma once
// The table behind unpremultiply_alpha (raster/buffer.hpp), for kernels that
// make single pixels straight while they write them.
#include <cstdint>

namespace mavrel::raster {

// 256 rows of 256 bytes: entry a * 256 + c is what a colour or grey sample c
// of a premultiplied pixel with alpha a becomes, unpremultiply_sample(c, a)
// of raster/alpha_rows.hpp (min(c * 255 / a, 255); c itself for alpha 0).
const std::uint8_t* unpremultiply_table();

}  // namespace mavrel::raster
