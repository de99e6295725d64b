#pragma once
// The whole-scan coders of the general road. Each appends the entropy-coded
// data of one interleaved baseline scan (ITU-T T.81 F.1.2) for the quantised
// blocks of every component, after the SOS segment that the caller wrote:
//
// - encode_sequential_scan: any layout, sampling and restart interval;
// - encode_mcus_420/422/444: the three exact YCbCr layouts with the standard
//   tables and no restart interval, the same bytes faster;
// - encode_baseline_scan_checked: any layout under a limits controller;
// - gather_jpeg_symbol_counts: the symbols those coders emit, counted per
//   table, for optimised Huffman tables.
//
// Geometry: MCUs per row = ceil(blocks_across / H), MCU rows =
// ceil(blocks_down / V), both from the first component with the first
// component's sampling H x V. Block positions outside a component's grid in
// a partial MCU are coded as DC category 0 and EOB, predictor unchanged.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/encode/quant.hpp"
#include "codecs/limits.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::jpeg {

// Code tables by table number (0 luminance, 1 chrominance).
using CodeTablePair = std::array<const HuffmanCodeTable*, 2>;

// count 3, H = V = 2, the first component 2 x 2 and the others 1 x 1, the
// first with blocks, its block counts even and twice the second's, and the
// third's equal to the second's.
bool is_exact_420_layout(std::span<const JpegComponentBlocks> components, std::uint8_t h, std::uint8_t v);
// count 3, H = 2, V = 1, the first 2 x 1 and the others 1 x 1, the first with
// blocks, its blocks_across even and twice the second's, its blocks_down
// equal to the second's, the third's grid equal to the second's.
bool is_fast_422_layout(std::span<const JpegComponentBlocks> components, std::uint8_t h, std::uint8_t v);
// count 3, H = V = 1, all three 1 x 1, the first with blocks, all grids equal.
bool is_fast_444_layout(std::span<const JpegComponentBlocks> components, std::uint8_t h, std::uint8_t v);

// Restart markers D0..D7 cycle every `restart_interval` MCUs (0: none), each
// after 1-bit padding, and reset the DC predictors.
void encode_sequential_scan(support::FileBytes& out, std::span<const JpegComponentBlocks> components,
                            std::uint8_t hmax, std::uint8_t vmax, const CodeTablePair& dc_tables,
                            const CodeTablePair& ac_tables, std::uint16_t restart_interval);

// Y blocks use the luminance tables, Cb and Cr the chrominance ones; the
// records' selectors are not consulted. Any count but 3 writes nothing.
void encode_mcus_420(support::FileBytes& out, std::span<const JpegComponentBlocks> components,
                     const HuffmanCodeTable& dc_luminance, const HuffmanCodeTable& dc_chrominance,
                     const HuffmanCodeTable& ac_luminance, const HuffmanCodeTable& ac_chrominance);
void encode_mcus_422(support::FileBytes& out, std::span<const JpegComponentBlocks> components,
                     const HuffmanCodeTable& dc_luminance, const HuffmanCodeTable& dc_chrominance,
                     const HuffmanCodeTable& ac_luminance, const HuffmanCodeTable& ac_chrominance);
void encode_mcus_444(support::FileBytes& out, std::span<const JpegComponentBlocks> components,
                     const HuffmanCodeTable& dc_luminance, const HuffmanCodeTable& dc_chrominance,
                     const HuffmanCodeTable& ac_luminance, const HuffmanCodeTable& ac_chrominance);

// How the controller-aware coders pace their checkpoints.
struct CheckpointPacer {
  LimitsController* controller = nullptr;
  std::uint64_t bytes_accounted = 0;  // entropy bytes already paced in the current restart segment
  std::uint64_t bytes_to_next = 1024;
  std::uint64_t mcus_to_next = 1024;
};

// The sequential scan with checkpoints: one before each MCU row, one every
// 1,024 MCUs and one per 1,024 bytes of entropy data. On a fault the output
// is dropped (left empty).
CodecResult<void> encode_baseline_scan_checked(support::FileBytes& out,
                                               std::span<const JpegComponentBlocks> components, std::uint8_t h,
                                               std::uint8_t v, const CodeTablePair& dc_tables,
                                               const CodeTablePair& ac_tables, std::uint16_t restart_interval,
                                               LimitsController* controller, CheckpointPacer& pacer);

// Symbol counts by table number and symbol.
struct JpegSymbolCounts {
  std::array<std::array<std::uint64_t, 256>, 2> dc{};
  std::array<std::array<std::uint64_t, 256>, 2> ac{};
};

// With a controller: one checkpoint before each MCU row and one after every
// 1,024th AC position examined.
CodecResult<JpegSymbolCounts> gather_jpeg_symbol_counts(std::span<const JpegComponentBlocks> components,
                                                        std::uint8_t h, std::uint8_t v,
                                                        std::uint16_t restart_interval,
                                                        LimitsController* controller);

}  // namespace mavrel::codecs::jpeg
