#pragma once
// Header segments of a JPEG file (ITU-T T.81 Annex B) and the JFIF, Adobe
// and Exif application segments, appended to one growing byte vector. Every
// multi-byte field is big-endian; length fields saturate at 65535.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/jpeg/encode/quant.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::jpeg {

using ByteVector = support::FileBytes;

inline constexpr std::uint8_t SOF0_BASELINE = 0xC0;
inline constexpr std::uint8_t SOF2_PROGRESSIVE = 0xC2;

struct FrameComponentSpec {
  std::uint8_t component_id = 0;
  std::uint8_t h_sampling = 1;
  std::uint8_t v_sampling = 1;
  std::uint8_t quant_table = 0;
};

struct ScanComponentSpec {
  std::uint8_t component_id = 0;
  std::uint8_t dc_table = 0;
  std::uint8_t ac_table = 0;
};

std::vector<FrameComponentSpec> frame_component_specs(std::span<const JpegComponentBlocks> records);
std::vector<ScanComponentSpec> scan_component_specs(std::span<const JpegComponentBlocks> records);

// FF D8.
void write_soi(ByteVector& out);
// JFIF 1.01, no units, density 1:1, no thumbnail.
void write_jfif_app0(ByteVector& out);
// Adobe, version 100, no flags, transform 0 (no colour transform).
void write_adobe_app14(ByteVector& out);
// APP1 with the payload unchanged. A payload over 65533 bytes appends
// nothing and fails with Parameter "JPEG EXIF payload is too large".
CodecResult<void> write_exif_app1(ByteVector& out, std::span<const std::uint8_t> payload);
// Table number t with 8-bit entries, written in zig-zag order.
void write_dqt(ByteVector& out, std::uint8_t table_number, const QuantTable& entries);
// Width and height are 16-bit fields; larger values are a broken
// precondition (the encoder refuses such images before writing anything).
void write_sof(ByteVector& out, std::uint8_t marker, std::uint64_t width, std::uint64_t height,
               std::span<const FrameComponentSpec> components);
void write_dht(ByteVector& out, std::uint8_t table_class, std::uint8_t table_id, const std::array<std::uint8_t, 16>& bits,
               std::span<const std::uint8_t> huffval);
void write_dri(ByteVector& out, std::uint16_t interval);
void write_sos(ByteVector& out, std::span<const ScanComponentSpec> components, std::uint8_t ss, std::uint8_t se,
               std::uint8_t ah, std::uint8_t al);

}  // namespace mavrel::codecs::jpeg
