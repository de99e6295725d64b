#pragma once
// The 16.16 fixed-point form of an affine map, shared by every back end's
// nearest-neighbour transform: the CPU Transform, the SIMD and the GPU
// kernels take the same six integers, so that their pixels agree.
#include <array>
#include <cstdint>
#include <optional>

namespace mavrel::ops {

// Six signed values with 16 fraction bits: A and D step the source x and y
// per output column, B and E per output row, C and F are the source point
// of the centre of output pixel (0, 0).
struct AffineFixed {
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;
  std::int64_t d = 0;
  std::int64_t e = 0;
  std::int64_t f = 0;
  friend bool operator==(const AffineFixed&, const AffineFixed&) = default;
};

// The map (x, y) -> (a·x + b·y + c, d·x + e·y + f) over a width × height
// output in 16.16 fixed point. Nothing when the map has no rotation or shear
// (b and d both exactly 0; a NaN counts as non-zero) or when one of the four
// output corners maps to a coordinate whose magnitude is not below 32768
// (a NaN is not below). Each value is floor(v · 65536 + 0.5) with one
// rounding (fused), saturated to 64 bits, NaN giving 0.
std::optional<AffineFixed> affine_to_fixed_16_16(double a, double b, double c, double d, double e, double f,
                                                 std::uint32_t width, std::uint32_t height);

}  // namespace mavrel::ops
