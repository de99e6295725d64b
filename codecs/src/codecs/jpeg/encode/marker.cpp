/*
 * Appends JPEG header segments to a byte vector that the caller owns. Every segment with a body
 * carries a big-endian length that counts its own two bytes and the body, but not the two marker
 * bytes. The writers keep no state between calls, so segment order is wholly the caller's job. The
 * two spec builders reduce component records to the fields that the frame and scan headers list,
 * in record order.
 */
#include "codecs/jpeg/encode/marker.hpp"

#include <algorithm>

#include "codecs/jpeg/encode/huffman.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {

namespace {

// Clamps instead of wrapping: 70000 is written as FF FF, where a plain cast would give 11 70.
void put16(ByteVector& out, std::uint64_t value) {
  const auto v = static_cast<std::uint16_t>(std::min<std::uint64_t>(value, 0xFFFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put_marker(ByteVector& out, std::uint8_t marker) {
  out.push_back(0xFF);
  out.push_back(marker);
}

}  // namespace

std::vector<FrameComponentSpec> frame_component_specs(std::span<const JpegComponentBlocks> records) {
  std::vector<FrameComponentSpec> specs;
  specs.reserve(records.size());
  for (const auto& r : records) specs.push_back({r.component_id, r.h_sampling, r.v_sampling, r.quant_table});
  return specs;
}

std::vector<ScanComponentSpec> scan_component_specs(std::span<const JpegComponentBlocks> records) {
  std::vector<ScanComponentSpec> specs;
  specs.reserve(records.size());
  for (const auto& r : records) specs.push_back({r.component_id, r.dc_table, r.ac_table});
  return specs;
}

void write_soi(ByteVector& out) { put_marker(out, 0xD8); }

void write_jfif_app0(ByteVector& out) {
  // The length 00 10 is 16: all 18 bytes of the array except the marker pair.
  static constexpr std::uint8_t segment[] = {0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                                             0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  out.insert(out.end(), std::begin(segment), std::end(segment));
}

void write_adobe_app14(ByteVector& out) {
  static constexpr std::uint8_t segment[] = {0xFF, 0xEE, 0x00, 0x0E, 'A',  'd',  'o',  'b',
                                             'e',  0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00};
  out.insert(out.end(), std::begin(segment), std::end(segment));
}

CodecResult<void> write_exif_app1(ByteVector& out, std::span<const std::uint8_t> payload) {
  // 65533 plus the two length bytes is 65535, the largest value the field holds. The test comes
  // before the first append, so a refused payload leaves the vector unchanged.
  if (payload.size() > 65533) return std::unexpected(CodecFault::parameter("JPEG EXIF payload is too large"));
  put_marker(out, 0xE1);
  put16(out, payload.size() + 2);
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

void write_dqt(ByteVector& out, std::uint8_t table_number, const QuantTable& entries) {
  put_marker(out, 0xDB);
  // 67 is 2 length bytes, 1 table byte and 64 entries.
  put16(out, 67);
  out.push_back(table_number);
  // Only the low byte of an entry is kept, so entries must not exceed 255; 256 would be stored as
  // 0.
  for (std::size_t k = 0; k < 64; ++k) out.push_back(static_cast<std::uint8_t>(entries[ZIGZAG_ORDER[k]] & 0xFF));
}

void write_sof(ByteVector& out, std::uint8_t marker, std::uint64_t width, std::uint64_t height,
               std::span<const FrameComponentSpec> components) {
  invariant(width <= 0xFFFF && height <= 0xFFFF, "JPEG frame dimensions exceed 16 bits");
  put_marker(out, marker);
  // The fixed 8 bytes are length 2, precision 1, height 2, width 2 and count 1. Three components
  // give 17.
  put16(out, 8 + 3 * components.size());
  out.push_back(8);
  // The format puts height before width, the reverse of the parameter order.
  put16(out, height);
  put16(out, width);
  out.push_back(static_cast<std::uint8_t>(components.size()));
  for (const auto& c : components) {
    out.push_back(c.component_id);
    // Horizontal factor in the high four bits, vertical in the low four: 2 x 2 gives 0x22.
    out.push_back(static_cast<std::uint8_t>(c.h_sampling << 4 | (c.v_sampling & 0x0F)));
    out.push_back(c.quant_table);
  }
}

void write_dht(ByteVector& out, std::uint8_t table_class, std::uint8_t table_id, const std::array<std::uint8_t, 16>& bits,
               std::span<const std::uint8_t> huffval) {
  put_marker(out, 0xC4);
  // 19 is 2 length bytes, 1 class and id byte and 16 code counts; 12 symbols give 31. The counts
  // in bits must add up to huffval.size(), since a reader finds the end of the symbols from them.
  put16(out, huffval.size() + 19);
  out.push_back(static_cast<std::uint8_t>(table_class << 4 | (table_id & 0x0F)));
  out.insert(out.end(), bits.begin(), bits.end());
  out.insert(out.end(), huffval.begin(), huffval.end());
}

void write_dri(ByteVector& out, std::uint16_t interval) {
  put_marker(out, 0xDD);
  put16(out, 4);
  put16(out, interval);
}

void write_sos(ByteVector& out, std::span<const ScanComponentSpec> components, std::uint8_t ss, std::uint8_t se,
               std::uint8_t ah, std::uint8_t al) {
  put_marker(out, 0xDA);
  // 6 is 2 length bytes, 1 count byte and the 3 closing bytes; three components give 12.
  put16(out, 6 + 2 * components.size());
  out.push_back(static_cast<std::uint8_t>(components.size()));
  for (const auto& c : components) {
    out.push_back(c.component_id);
    out.push_back(static_cast<std::uint8_t>(c.dc_table << 4 | (c.ac_table & 0x0F)));
  }
  out.push_back(ss);
  out.push_back(se);
  out.push_back(static_cast<std::uint8_t>(ah << 4 | (al & 0x0F)));
}

}  // namespace mavrel::codecs::jpeg
