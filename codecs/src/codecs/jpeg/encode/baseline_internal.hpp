#pragma once
// The loop the one-pass baseline encoders share (internal to the encoder):
// restart interval and markers, the header, sample fetch with edge
// replication, transform and quantisation of a four-block group, and block
// coding from a coefficient packet.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/jpeg/encode/bit_writer.hpp"
#include "codecs/jpeg/encode/block_coder.hpp"
#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/encode/kernels.hpp"
#include "codecs/jpeg/encode/marker.hpp"
#include "codecs/jpeg/encode/quant.hpp"

namespace mavrel::codecs::jpeg::baseline {

// The restart option (MCU rows) in MCUs; over 65535 is a Parameter fault.
CodecResult<std::uint16_t> restart_interval_mcus(const JpegEncodeOptions& options, std::uint64_t mcus_per_row);

enum class HeaderKind { Gray, Cmyk, Colour };

// SOI and APP0 (APP14 for CMYK), the EXIF APP1 segment when given, DQT, SOF0,
// the DHT segments of the Annex K tables, DRI when the interval is nonzero,
// and SOS.
CodecResult<void> write_baseline_header(std::vector<std::uint8_t>& out, HeaderKind kind, std::uint64_t width,
                                        std::uint64_t height, const QuantTableList& tables,
                                        const JpegEncodeOptions& options, std::span<const FrameComponentSpec> frame,
                                        std::span<const ScanComponentSpec> scan, std::uint16_t restart_interval);

// Capacity to reserve: factor x width x height + extra, saturating.
std::size_t reserve_size(std::uint64_t factor, std::uint64_t width, std::uint64_t height, std::uint64_t extra);

// The sample rows a group is fetched from: row i of an MCU row is plane row
// min(origin + i, last_row); columns past the row length repeat its last
// sample.
struct PlaneView {
  const std::uint8_t* data = nullptr;
  std::uint64_t row_length = 0;
  std::uint64_t last_row = 0;
  std::uint64_t origin = 0;
};

// Fetches the 8 x 32 samples at column x0, transforms and quantises them.
inline void transform_group(const PlaneView& plane, std::uint64_t x0, const QuantizerX4& quantizer,
                            CoefficientPacket& packet) {
  alignas(16) DctGroup group;
  const std::uint8_t* rows[8];
  alignas(16) std::uint8_t padded[8][32];
  const bool inside = x0 + 32 <= plane.row_length;
  for (std::uint64_t i = 0; i < 8; ++i) {
    const std::uint8_t* row = plane.data + std::min(plane.origin + i, plane.last_row) * plane.row_length;
    if (inside) {
      rows[i] = row + x0;
    } else {
      std::memset(padded[i], row[plane.row_length - 1], 32);
      if (x0 < plane.row_length) std::memcpy(padded[i], row + x0, plane.row_length - x0);
      rows[i] = padded[i];
    }
  }
  load_block_group(rows, group);
  forward_dct_x4(group);
  quantize_group_x4(group, quantizer, packet);
}

// Codes lane `lane` of a packet as one block into a staging buffer.
inline void stage_packet_block(RawBlockBuffer& buffer, const CoefficientPacket& packet, std::size_t lane,
                               std::int32_t& predictor, const HuffmanCodeTable& dc, const HuffmanCodeTable& ac,
                               const FastAcTable& fast) {
  block_coding::ZigzagBlock zz;
  block_coding::gather_zigzag<4>(packet.data() + lane, zz.v);
  block_coding::put_block(buffer, zz.v, predictor, dc, ac, &fast);
}

// Restart markers every `interval` MCUs: before an MCU (or group) when the
// countdown is 0, pad with 1-bits, write FF D0+m and reset the predictors.
struct RestartState {
  std::uint16_t interval = 0;
  std::uint32_t countdown = 0;
  unsigned marker = 0;

  explicit RestartState(std::uint16_t interval_mcus) : interval(interval_mcus), countdown(interval_mcus) {}

  template <std::size_t N>
  void check(JpegBitWriter& writer, std::int32_t (&predictors)[N]) {
    if (interval == 0 || countdown != 0) return;
    writer.flush_to_byte();
    writer.append_marker(static_cast<std::uint8_t>(0xD0 + marker));
    marker = (marker + 1) & 7;
    for (auto& p : predictors) p = 0;
    countdown = interval;
  }
  void coded(std::uint64_t mcus) { countdown = countdown > mcus ? countdown - static_cast<std::uint32_t>(mcus) : 0; }
};

}  // namespace mavrel::codecs::jpeg::baseline
