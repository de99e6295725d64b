#pragma once
// The JPEG marker parser: reads a whole JPEG file held in memory into its
// frame header, quantisation and Huffman tables, scans (with the byte ranges
// of their entropy-coded data), restart interval, Adobe APP14 transform and
// the APPn/COM segments. It decodes no pixels.
//
// Only 8-bit Huffman-coded frames are recognised: SOF0 (baseline) and SOF2
// (progressive). Every other frame marker is skipped like an unknown segment,
// so such files fail later with "JPEG scan precedes the frame header" or
// "JPEG contains no scan". A baseline parse stops at its first SOS (after
// locating EOI); a progressive parse records every scan up to EOI.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/error.hpp"

namespace mavrel::codecs::jpeg {

// One frame component, in frame order.
struct JpegComponent {
  std::uint8_t id = 0;
  std::uint8_t h = 1;   // horizontal sampling factor, 1 to 4
  std::uint8_t v = 1;   // vertical sampling factor, 1 to 4
  std::uint8_t tq = 0;  // quantisation table selector, 0 to 3
  friend bool operator==(const JpegComponent&, const JpegComponent&) = default;
};

// One DQT table slot. `defined` is 0 for a slot that exists only because a
// higher table id was defined. Values are in zig-zag order, as the segment
// lists them; 8-bit entries are widened.
struct JpegQuantTable {
  std::uint16_t defined = 0;
  std::array<std::uint16_t, 64> values{};
  friend bool operator==(const JpegQuantTable&, const JpegQuantTable&) = default;
};

// The decoding form of one DHT table.
//
// `fast` is indexed by the next 10 bits of the stream: (length << 8) | symbol
// for a code of 1 to 10 bits, 0x0B00 ("longer than 10 bits") otherwise.
// `max_code[L]` is the largest code of length L (-1 when there is none);
// max_code[0] is -1 and max_code[17] a sentinel larger than any 17-bit code.
// `value_offset[L]` maps a code of length L to its index in `values`.
struct JpegHuffmanTable {
  std::vector<std::uint8_t> values;
  std::array<std::uint16_t, 1024> fast{};
  std::array<std::int32_t, 18> max_code{};
  std::array<std::int32_t, 18> value_offset{};
  friend bool operator==(const JpegHuffmanTable&, const JpegHuffmanTable&) = default;
};

inline constexpr std::uint16_t JPEG_FAST_MISS = 0x0B00;
inline constexpr std::int32_t JPEG_MAX_CODE_SENTINEL = 0x7FFFFF;

// Tables are shared read-only: the parser's lists, every progressive scan's
// snapshot and the process-wide standard tables hold references to them.
using SharedJpegHuffmanTable = std::shared_ptr<const JpegHuffmanTable>;
// Indexed by the DHT table id (0 to 3); a null entry is an undefined id.
using JpegHuffmanTableList = std::vector<SharedJpegHuffmanTable>;

struct JpegScanComponent {
  std::uint64_t component = 0;  // index in the frame's component list (not the id)
  std::uint8_t dc = 0;          // Td, 0 to 3
  std::uint8_t ac = 0;          // Ta, 0 to 3
  friend bool operator==(const JpegScanComponent&, const JpegScanComponent&) = default;
};

struct JpegScan {
  std::vector<JpegScanComponent> components;
  // The Huffman table lists as they stood at this SOS; empty for a baseline scan.
  JpegHuffmanTableList dc_tables;
  JpegHuffmanTableList ac_tables;
  std::uint64_t data_start = 0;  // first byte after the SOS header
  std::uint64_t data_end = 0;    // the marker ending the entropy-coded data, or the input length
  std::uint16_t restart_interval = 0;
  std::uint8_t ss = 0;
  std::uint8_t se = 0;
  std::uint8_t ah = 0;
  std::uint8_t al = 0;
};

// An APPn (0xE0 to 0xEF) or COM (0xFE) segment: the one marker code byte and
// the bytes after the length field.
struct JpegSegment {
  std::vector<std::uint8_t> marker;
  std::vector<std::uint8_t> payload;
  friend bool operator==(const JpegSegment&, const JpegSegment&) = default;
};

struct ParsedJpeg {
  std::vector<JpegComponent> components;
  std::vector<JpegQuantTable> quant_tables;  // indexed by Tq
  JpegHuffmanTableList dc_tables;            // as they stood when parsing ended
  JpegHuffmanTableList ac_tables;
  std::vector<JpegScanComponent> scan_components;  // of the first scan
  std::vector<JpegScan> scans;                     // in file order
  std::vector<JpegSegment> segments;               // APPn and COM, in file order
  std::uint64_t entropy_start = 0;                 // data_start of the first scan
  std::uint64_t end = 0;                           // position of the 0xFF of EOI
  std::uint8_t adobe = 0;
  std::uint8_t adobe_transform = 0;  // meaningful only when adobe is 1
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t restart_interval = 0;  // the last DRI value read
  std::uint8_t restart_markers_seen = 0;
  std::uint8_t progressive = 0;
  std::uint8_t component_count = 0;
  std::uint8_t max_h = 0;
  std::uint8_t max_v = 0;
};

// Parses a complete JPEG file. No controller: parsing is bounded by the input.
CodecResult<ParsedJpeg> parse_jpeg_markers(std::span<const std::uint8_t> input);

// The byte at `cursor`, advancing it; past the input, NeedMore {cursor + 1,
// "truncated JPEG byte field"}.
CodecResult<std::uint8_t> read_jpeg_byte_field(std::span<const std::uint8_t> input, std::uint64_t& cursor);

// The position of the first FF D9 pair at or after `start`; none gives
// Malformed "JPEG entropy stream has no EOI marker".
CodecResult<std::uint64_t> find_jpeg_eoi(std::span<const std::uint8_t> input, std::uint64_t start);

// Builds the decoding form of one DHT table from its 16 code-length counts
// and its symbols. Never fails: a code that overflows its length gives the
// unusable table (one value 0, no codes), with which decoding fails.
JpegHuffmanTable build_jpeg_huffman_table(std::span<const std::uint8_t, 16> counts,
                                          std::span<const std::uint8_t> values);

std::vector<JpegScanComponent> copy_scan_components(const std::vector<JpegScanComponent>& components);

// The four tables of ITU-T T.81 Annex K.3, in the order luminance DC,
// chrominance DC, luminance AC, chrominance AC.
enum class StandardJpegTable : std::uint8_t { LuminanceDc = 0, ChrominanceDc = 1, LuminanceAc = 2, ChrominanceAc = 3 };

struct JpegHuffmanSpec {
  std::array<std::uint8_t, 16> counts;
  std::span<const std::uint8_t> values;
};

// The counts and symbols of a standard table.
JpegHuffmanSpec standard_jpeg_huffman_spec(StandardJpegTable table);
// Its decoding form, built once per process on first use and then shared.
const SharedJpegHuffmanTable& standard_jpeg_huffman_table(StandardJpegTable table);

}  // namespace mavrel::codecs::jpeg
