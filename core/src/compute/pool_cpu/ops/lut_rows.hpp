#pragma once
// Row kernel of the table-driven point operations (Eval, the tables of
// Autocontrast, Equalize and Contrast): every byte of a row of interleaved
// pixels mapped through the table of its band.
//
// A scalar reference and an AVX-512 VBMI twin with the same signature and
// the same bits, chosen once per process (the twin when the CPU has
// AVX-512 F, BW and VBMI).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mavrel::compute::pool_cpu {

// out[i] = table[256 × (i mod bands) + in[i]] for i < n, `in` starting at a
// pixel boundary; bands 1 to 4, `table` holding 256 entries per band. `in`
// and `out` are the same buffer or do not overlap.
using LutRow = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t bands,
                        const std::uint8_t* table);
void lut_row_scalar(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t bands,
                    const std::uint8_t* table);
void lut_row_avx512(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t bands,
                    const std::uint8_t* table);
// Whether the CPU runs lut_row_avx512.
bool has_avx512_lut_row();
LutRow lut_row();

// The identity table of `bands` × 256 entries (entry b × 256 + v is v).
std::vector<std::uint8_t> identity_point_table(std::size_t bands);

// Whether every 256-entry band of `table` is the identity.
bool is_identity_point_table(std::span<const std::uint8_t> table);

}  // namespace mavrel::compute::pool_cpu
