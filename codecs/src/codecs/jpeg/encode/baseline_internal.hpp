#pragma once
// The loop the one-pass baseline encoders share (internal to the encoder):
// restart interval and markers, the header, sample fetch with edge
// replication, transform and quantisation of a four-block group, and block
// coding from a coefficient packet.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <type_traits>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/jpeg/encode/bit_writer.hpp"
#include "codecs/jpeg/encode/block_coder.hpp"
#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/encode/kernels.hpp"
#include "codecs/jpeg/encode/marker.hpp"
#include "codecs/jpeg/encode/quant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::jpeg::baseline {

// The restart option (MCU rows) in MCUs; over 65535 is a Parameter fault.
CodecResult<std::uint16_t> restart_interval_mcus(const JpegEncodeOptions& options, std::uint64_t mcus_per_row);

enum class HeaderKind { Gray, Cmyk, Colour };

// SOI and APP0 (APP14 for CMYK), the EXIF APP1 segment when given, DQT, SOF0,
// the DHT segments of the Annex K tables, DRI when the interval is nonzero,
// and SOS.
CodecResult<void> write_baseline_header(support::FileBytes& out, HeaderKind kind, std::uint64_t width,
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

// The rows of the group at column x0: rows[i] points at 32 readable samples,
// in the plane where the group lies inside the row, else in `padded` (the
// row's last sample repeated to the right).
inline void group_rows(const PlaneView& plane, std::uint64_t x0, const std::uint8_t* (&rows)[8],
                       std::uint8_t (&padded)[8][32]) {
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
}

// Fetches the 8 x 32 samples at column x0, transforms and quantises them.
inline void transform_group(const PlaneView& plane, std::uint64_t x0, const QuantizerX4& quantizer,
                            CoefficientPacket& packet) {
  alignas(16) DctGroup group;
  const std::uint8_t* rows[8];
  alignas(16) std::uint8_t padded[8][32];
  group_rows(plane, x0, rows, padded);
  load_block_group(rows, group);
  forward_dct_x4(group);
  quantize_group_x4(group, quantizer, packet);
}

// transform_group, the four blocks then put into zig-zag order for coding.
inline void transform_group(const PlaneView& plane, std::uint64_t x0, const QuantizerX4& quantizer,
                            ZigzagPacket& blocks) {
  alignas(16) CoefficientPacket packet;
  transform_group(plane, x0, quantizer, packet);
  zigzag_packet(packet, blocks);
}

// Two groups, each as transform_group into zig-zag order: together in one
// pass where the processor has AVX2.
struct GroupSpec {
  const PlaneView* plane;
  std::uint64_t x0;
  const QuantizerX4* quantizer;
  ZigzagPacket* blocks;
};
inline void transform_group_pair(const GroupSpec& a, const GroupSpec& b) {
  static const bool avx2 = has_avx2_encoder_kernels();
  if (!avx2) {
    transform_group(*a.plane, a.x0, *a.quantizer, *a.blocks);
    transform_group(*b.plane, b.x0, *b.quantizer, *b.blocks);
    return;
  }
  const std::uint8_t* rows_a[8];
  const std::uint8_t* rows_b[8];
  alignas(16) std::uint8_t padded_a[8][32], padded_b[8][32];
  group_rows(*a.plane, a.x0, rows_a, padded_a);
  group_rows(*b.plane, b.x0, rows_b, padded_b);
  alignas(16) CoefficientPacket packet_a, packet_b;
  transform_group_pair_avx2(rows_a, rows_b, *a.quantizer, *b.quantizer, packet_a, packet_b);
  zigzag_packet(packet_a, *a.blocks);
  zigzag_packet(packet_b, *b.blocks);
}

// Codes block `lane` of a zig-zag packet into a staging buffer.
inline void stage_packet_block(RawBlockBuffer& buffer, const ZigzagPacket& packet, std::size_t lane,
                               std::int32_t& predictor, const HuffmanCodeTable& dc, const HuffmanCodeTable& ac,
                               const FastAcTable& fast) {
  RawBlockBuffer::Sink sink(buffer);
  block_coding::put_block(sink, packet.block(lane), predictor, dc, ac, &fast);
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

// Images from this many pixels on are coded on the pool (with more than one
// worker).
constexpr std::uint64_t POOLED_MIN_PIXELS = 4 * support::PARALLEL_MIN_PIXELS;

// Runs task(i) for i < n on the pool, each exactly once: tasks the pool did
// not run are run here afterwards, and the first exception of a task is
// thrown here once all have ended.
template <class Task>
void run_each_once(std::size_t n, Task&& task) {
  std::vector<std::uint8_t> done(n, 0);
  std::vector<std::exception_ptr> failures(n);
  (void)support::parallel_for(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      try {
        task(i);
      } catch (...) {
        failures[i] = std::current_exception();
      }
      done[i] = 1;
    }
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (failures[i]) std::rethrow_exception(failures[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (done[i] == 0) task(i);
  }
}

// The MCU rows of a scan: prepare(r, work) converts and transforms row r
// into a work record (one from make_work()), code(r, work) codes it into the
// scan. Rows are coded in order, each from its own prepared record, so the
// bytes do not depend on how the rows are spread: with one worker, or below
// POOLED_MIN_PIXELS, each row is prepared and coded in turn; otherwise rows
// go in groups of 2 x workers, and while one pool task codes the rows of one
// group in order (the only task that touches the coder's state), the other
// workers prepare the rows of the next into the second set of records.
template <class MakeWork, class Prepare, class Code>
void run_mcu_rows(std::uint64_t mcu_rows, std::uint64_t pixels, MakeWork&& make_work, Prepare&& prepare,
                  Code&& code) {
  using Work = std::invoke_result_t<MakeWork&>;
  const std::uint64_t workers = support::worker_count();
  if (workers < 2 || pixels < POOLED_MIN_PIXELS) {
    Work w = make_work();
    for (std::uint64_t r = 0; r < mcu_rows; ++r) {
      prepare(r, w);
      code(r, static_cast<const Work&>(w));
    }
    return;
  }
  const std::uint64_t group = std::min<std::uint64_t>(mcu_rows, 2 * workers);
  std::vector<Work> work;
  work.reserve(2 * group);
  for (std::uint64_t i = 0; i < 2 * group; ++i) work.push_back(make_work());
  const std::uint64_t groups = (mcu_rows + group - 1) / group;
  auto rows_of = [&](std::uint64_t g) { return g < groups ? std::min(group, mcu_rows - g * group) : 0; };
  auto slot = [&](std::uint64_t g, std::uint64_t i) -> Work& { return work[(g % 2) * group + i]; };
  run_each_once(rows_of(0), [&](std::size_t i) { prepare(i, slot(0, i)); });
  for (std::uint64_t g = 0; g < groups; ++g) {
    const std::uint64_t next = rows_of(g + 1);
    run_each_once(1 + next, [&](std::size_t i) {
      if (i == 0) {
        for (std::uint64_t k = 0; k < rows_of(g); ++k) code(g * group + k, static_cast<const Work&>(slot(g, k)));
      } else {
        prepare((g + 1) * group + i - 1, slot(g + 1, i - 1));
      }
    });
  }
}

}  // namespace mavrel::codecs::jpeg::baseline
