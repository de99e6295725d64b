#pragma once
// RGB to HSV over runs of pixels: three bytes in, three bytes out per pixel,
// each the bytes rgb_to_hsv_reference gives for it.
//
// Three kernels with one signature give the same bytes: a table kernel (two
// lookups per pixel in tables built once from rgb_to_hsv_reference), an AVX2
// twin working on eight pixels at a time and an AVX-512 twin working on
// sixteen. The vector kernels compute H and S from exact integer quotients
// (hsv_rows.cpp shows why those give the reference's bytes) and leave the
// last pixels of a run to the table kernel. rgb_to_hsv_row picks the widest
// kernel the CPU runs, checked once per process.
#include <cstddef>
#include <cstdint>

namespace mavrel::compute::pool_cpu {

// `pixels` RGB pixels from `rgb` to `pixels` HSV pixels at `hsv`; the two
// ranges must not overlap.
void rgb_to_hsv_row(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels);

// The table kernel, on any CPU.
void rgb_to_hsv_row_tables(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels);

// Whether this build and this CPU run the AVX2 kernel.
bool has_avx2_hsv_rows();

// The AVX2 kernel. Calling it where has_avx2_hsv_rows() is false is a broken
// invariant.
void rgb_to_hsv_row_avx2(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels);

// Whether this build and this CPU run the AVX-512 kernel (AVX-512 F, BW and
// VBMI).
bool has_avx512_hsv_rows();

// The AVX-512 kernel. Calling it where has_avx512_hsv_rows() is false is a
// broken invariant.
void rgb_to_hsv_row_avx512(const std::uint8_t* rgb, std::uint8_t* hsv, std::size_t pixels);

}  // namespace mavrel::compute::pool_cpu
