#pragma once
// RGB to YCbCr over runs of pixels: three bytes in, three bytes out per pixel,
// each the bytes ops::tables::rgb_to_ycbcr gives for it through the eight
// product tables of ops::tables::ycbcr_tables().
//
// Two kernels with one signature give the same bytes: the table kernel (nine
// lookups per pixel) and its AVX2 twin, which computes each of the nine table
// entries in 16-bit lanes, sixteen pixels at a time, from an integer form
// fitted to the tables and checked against all of their entries once per
// process, and leaves the last pixels of a run to the table kernel.
// rgb_to_ycbcr_row picks the AVX2 kernel when the CPU has AVX2 and the check
// passed, decided once per process.
#include <cstddef>
#include <cstdint>

namespace mavrel::compute::pool_cpu {

// `pixels` RGB pixels from `rgb` to `pixels` YCbCr pixels at `ycbcr`; the two
// ranges must not overlap.
void rgb_to_ycbcr_row(const std::uint8_t* rgb, std::uint8_t* ycbcr, std::size_t pixels);

// The table kernel, on any CPU.
void rgb_to_ycbcr_row_tables(const std::uint8_t* rgb, std::uint8_t* ycbcr, std::size_t pixels);

// Whether this build and this CPU run the AVX2 kernel: the CPU has AVX2 and
// every table matched its lane form exactly.
bool has_avx2_ycbcr_rows();

// The AVX2 kernel. Calling it where has_avx2_ycbcr_rows() is false is a
// broken invariant.
void rgb_to_ycbcr_row_avx2(const std::uint8_t* rgb, std::uint8_t* ycbcr, std::size_t pixels);

}  // namespace mavrel::compute::pool_cpu
