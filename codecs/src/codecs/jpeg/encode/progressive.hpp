#pragma once
// The progressive JPEG encoder (ITU-T T.81 Annex G, Huffman coding with
// spectral selection and successive approximation). It codes a fixed scan
// script; each scan is first recorded as a list of events (Huffman symbols
// tagged with a table id, and raw bit fields), then written with Huffman
// tables built for that scan alone: its DHT segments, its SOS segment and
// its entropy-coded data. No restart markers are written.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/jpeg/encode/quant.hpp"
#include "codecs/limits.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::jpeg {

struct ScanEvent {
  enum class Kind : std::uint8_t { Symbol = 0, RawBits = 1 };
  Kind kind = Kind::Symbol;
  std::uint8_t symbol = 0;     // Symbol: the Huffman symbol
  std::uint8_t count = 0;      // RawBits: number of bits
  std::uint32_t value = 0;     // RawBits: the bits, low `count` of them
  std::uint64_t table_id = 0;  // Symbol: Huffman table destination

  static ScanEvent make_symbol(std::uint8_t symbol, std::uint64_t table_id) {
    return {Kind::Symbol, symbol, 0, 0, table_id};
  }
  static ScanEvent make_bits(std::uint8_t count, std::uint32_t value) { return {Kind::RawBits, 0, count, value, 0}; }
  friend bool operator==(const ScanEvent&, const ScanEvent&) = default;
};

struct ProgressiveScan {
  std::vector<std::uint64_t> components;  // indices into the component records, in coding order
  std::uint8_t ss = 0;                    // first zig-zag position; 0 marks a DC scan
  std::uint8_t se = 0;                    // last zig-zag position
  std::uint8_t ah = 0;                    // previous bit position; 0 marks a first scan
  std::uint8_t al = 0;                    // this scan's bit position
};

// Ten scans for three components (Y, Cb, Cr), six of component 0 otherwise.
std::vector<ProgressiveScan> default_progressive_scan_script(std::uint8_t component_count);

// Closes a pending end-of-band run R > 0: symbol n << 4 with n = floor(log2
// R), the n bits of R below its leading 1, then the pending correction bits
// one by one; the run and the bits are reset. A run of 0 does nothing.
void emit_eob_run(std::vector<ScanEvent>& events, std::uint64_t ac_table_id, std::uint32_t& eob_run,
                  std::vector<std::uint8_t>& pending_bits);

struct DcScanContext {
  std::span<const JpegComponentBlocks> planes;
  const ProgressiveScan& scan;
  std::vector<std::int32_t>& predictors;  // one per component listed in the scan
  std::vector<ScanEvent>& events;
};

// The DC events of one block: in a first scan the category of (coefficient
// >> Al) - predictor and its bits; in a refinement scan bit Al of the
// coefficient.
void emit_dc_coefficient(DcScanContext& context, std::size_t predictor_index, std::size_t plane_index,
                         std::int16_t coefficient);

// The events of one scan, in coding order.
std::vector<ScanEvent> record_progressive_scan(std::span<const JpegComponentBlocks> planes,
                                               const ProgressiveScan& scan);

// Appends every scan of the script after the SOF2 segment the caller wrote
// (the caller appends EOI). With a controller: checkpoints at the start and
// end of every scan, during recording, and after every 1,024 coefficient
// positions examined, blocks recorded, events counted and entropy bytes
// appended, the countdowns running across all scans. A fault ends the
// encode; the output is then unusable and the caller discards it.
CodecResult<void> encode_progressive_jpeg(support::FileBytes& out,
                                          std::span<const JpegComponentBlocks> planes,
                                          std::uint8_t component_count, LimitsController* controller);

// The same without a controller; it cannot fail.
void encode_progressive_jpeg_without_limits(support::FileBytes& out,
                                            std::span<const JpegComponentBlocks> planes,
                                            std::uint8_t component_count);

}  // namespace mavrel::codecs::jpeg
