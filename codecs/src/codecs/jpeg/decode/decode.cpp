// Restart segments, the baseline JPEG decoder and the JPEG decode route.
//
// A baseline frame has one scan here (the parser stops at the first SOS).
// Its entropy-coded data is split at restart markers; every MCU is decoded
// into 8x8 blocks that are dequantised, inverse-transformed and stored into
// one sample plane per component, padded to whole MCUs and filled with 128
// beforehand, so that whatever the data does not reach stays mid-grey. In
// strips of large frames the calling thread only decodes the entropy data,
// and the pool transforms and converts the decoded rows behind it.
#include "codecs/jpeg/decode/decode.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "codecs/jpeg/decode/bit_reader.hpp"
#include "codecs/jpeg/decode/block.hpp"
#include "codecs/jpeg/decode/huffman.hpp"
#include "codecs/jpeg/decode/progressive.hpp"
#include "codecs/jpeg/decode/upsample.hpp"
#include "codecs/jpeg/inspect.hpp"
#include "codecs/jpeg/kernels.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"
#include "support/pool_tasks.hpp"

namespace mavrel::codecs::jpeg {
namespace {

constexpr std::uint64_t kMaxPixels = 268'435'456;

CodecFault block_fault(int status) {
  CodecFault fault = status == JPEG_INVALID_DC_CATEGORY ? CodecFault::malformed("invalid JPEG DC coefficient category")
                     : status == JPEG_INVALID_AC_RUN_LENGTH
                         ? CodecFault::malformed("invalid JPEG AC run-length symbol")
                         : jpeg_huffman_fault(status);
  return std::move(fault).with_context("baseline block");
}

std::int32_t dequantize(std::int32_t value, std::int32_t q) { return support::saturating_mul(value, q); }

struct BaselineComponent {
  std::vector<std::uint8_t> plane;  // the whole plane, or a strip: context rows, then one unit row
  std::uint8_t* origin = nullptr;    // where plane row `origin_row` is stored
  std::size_t origin_row = 0;
  std::size_t stride = 0;
  std::size_t rows = 0;    // rows of the whole plane
  std::size_t unit_rows = 0;  // rows of one row of scan units (strips)
  std::array<std::int32_t, 64> dequant{};  // natural order
  std::uint8_t h = 1;
  std::uint8_t v = 1;
};

struct ScanEntry {
  std::size_t component = 0;
  const JpegHuffmanTable* dc = nullptr;
  const JpegHuffmanTable* ac = nullptr;
  const JpegBlockLookup* dc_lookup = nullptr;
  const JpegBlockLookup* ac_lookup = nullptr;
};

const JpegHuffmanTable* table_at(const JpegHuffmanTableList& list, std::uint8_t id) {
  return id < list.size() ? list[id].get() : nullptr;
}

// Writes decoded blocks into the planes. A DC-only block is filled at once;
// full blocks are transformed later, two at a time where the processor has
// the paired transform: a block waits until two more full blocks have been
// decoded, so that the scattered stores of its coefficients have left the
// store buffer before the transform reads them as whole vectors (the order of
// the writes does not matter: every block has its own place in its plane).
class BlockWriter {
 public:
  // The buffer the next block is decoded into (all zero).
  std::int32_t* buffer() { return blocks_[current_]; }

  void put(BaselineComponent& c, std::size_t block_row, std::size_t block_col, int kind, std::int32_t predictor) {
    std::uint8_t* out = c.origin + (block_row * 8 - c.origin_row) * c.stride + block_col * 8;
    if (kind == JPEG_BLOCK_DC_ONLY) {
      const std::uint8_t sample = jpeg_dc_only_sample(dequantize(predictor, c.dequant[0]));
      for (std::size_t r = 0; r < 8; ++r) std::memset(out + r * c.stride, sample, 8);
      return;
    }
    if (pending_ == 2) flush();
    slot_[pending_] = current_;
    out_[pending_] = out;
    stride_[pending_] = c.stride;
    ++pending_;
    // The next block goes into a buffer that is not pending.
    int next = 0;
    while (next == slot_[0] || (pending_ == 2 && next == slot_[1])) ++next;
    current_ = next;
  }

  // Transforms the blocks still pending, if any.
  void flush() {
    if (pending_ == 2 && pair_) {
      jpeg_idct_islow_to_plane_pair_avx2(blocks_[slot_[0]], out_[0], stride_[0], blocks_[slot_[1]], out_[1],
                                         stride_[1]);
    } else {
      for (int i = 0; i < pending_; ++i) jpeg_idct_islow_to_plane(blocks_[slot_[i]], out_[i], stride_[i]);
    }
    // Sixteen vector stores a block, written out: a string store of 256
    // bytes costs several times as much to start, and a loop of the stores
    // is turned into one by the compiler.
    for (int i = 0; i < pending_; ++i) clear_block(blocks_[slot_[i]]);
    pending_ = 0;
  }

 private:
  template <std::size_t... J>
  static void clear_block(std::int32_t* block, std::index_sequence<J...>) {
    const __m128i zero = _mm_setzero_si128();
    (_mm_store_si128(reinterpret_cast<__m128i*>(block + 4 * J), zero), ...);
  }
  static void clear_block(std::int32_t* block) { clear_block(block, std::make_index_sequence<16>{}); }

  alignas(32) std::int32_t blocks_[3][64] = {};
  int current_ = 0;
  int pending_ = 0;
  int slot_[2] = {0, 0};
  std::uint8_t* out_[2] = {nullptr, nullptr};
  std::size_t stride_[2] = {0, 0};
  bool pair_ = jpeg_row_kernels_use_avx2();
};

// Strip decoding: each plane keeps STRIP_CONTEXT rows of the unit row before
// and one row of scan units (an MCU row, or a block row in a scan of one
// component), filled with 128 before it is decoded. When a unit row is
// complete the output rows it makes ready are written straight into the
// raster, the rows still read later move into the context, and the next unit
// row takes its place. Once the entropy data is over, every later unit row is
// all 128, and so are the rows they make: the rest of the raster repeats the
// first of them without decoding anything.
constexpr std::size_t STRIP_CONTEXT = 2;

class StripDecoder {
 public:
  StripDecoder(std::vector<BaselineComponent>& components, std::size_t units_down, JpegRowWriter& writer)
      : components_(components), writer_(writer), units_down_(units_down) {
    for (BaselineComponent& c : components_) {
      c.plane.assign((STRIP_CONTEXT + c.unit_rows) * c.stride, 128);
      c.origin = c.plane.data() + STRIP_CONTEXT * c.stride;
      c.origin_row = 0;
    }
    keep_.assign(components_.size(), 0);
    windows_.resize(components_.size());
    window_rows_.resize(components_.size());
  }

  // Finishes unit rows until `unit_row` is the one being decoded.
  void advance_to(std::size_t unit_row, BlockWriter& blocks) {
    while (current_ < unit_row && current_ < units_down_) finish(blocks);
  }

  // Finishes every remaining unit row; `last_data_row` is the last one any
  // entropy data reached.
  void finish_all(BlockWriter& blocks) {
    const std::size_t data_end = current_ + 1;
    while (current_ < units_down_ && writer_.rows_written() < writer_.height()) {
      // Two unit rows of nothing but 128 past the data: the rows written from
      // them read 128 alone, like every row after them.
      if (current_ >= data_end + 2 && writer_.rows_written() > 0) {
        writer_.repeat_last_row();
        return;
      }
      finish(blocks);
    }
  }

 private:
  void finish(BlockWriter& blocks) {
    blocks.flush();
    for (std::size_t i = 0; i < components_.size(); ++i) {
      const BaselineComponent& c = components_[i];
      const std::size_t rows = std::min(c.unit_rows, c.rows - std::min(c.rows, c.origin_row));
      windows_[i] = JpegPlane{std::span<const std::uint8_t>(c.origin - keep_[i] * c.stride, (keep_[i] + rows) * c.stride),
                              c.stride, c.rows, c.h, c.v, c.origin_row - keep_[i]};
      window_rows_[i] = keep_[i] + rows;
    }
    writer_.write(windows_, window_rows_);
    ++current_;
    for (std::size_t i = 0; i < components_.size(); ++i) {
      BaselineComponent& c = components_[i];
      const std::size_t next_row = c.origin_row + c.unit_rows;
      const std::size_t needed = std::min(writer_.first_row_needed(i), next_row);
      const std::size_t keep = next_row - std::max(needed, next_row - std::min(next_row, STRIP_CONTEXT));
      invariant(needed + STRIP_CONTEXT >= next_row || writer_.rows_written() == writer_.height(),
                "JPEG strip context exceeds its room");
      // The kept rows (the last of this unit row) move in front of the next one.
      if (keep != 0) {
        std::memmove(c.origin - keep * c.stride, c.origin + (c.unit_rows - keep) * c.stride, keep * c.stride);
      }
      keep_[i] = keep;
      std::memset(c.origin, 128, c.unit_rows * c.stride);
      c.origin_row = next_row;
    }
  }

  std::vector<BaselineComponent>& components_;
  JpegRowWriter& writer_;
  std::size_t units_down_ = 0;
  std::size_t current_ = 0;  // the unit row being decoded
  std::vector<std::size_t> keep_;
  std::vector<JpegPlane> windows_;
  std::vector<std::size_t> window_rows_;
};

// The MCUs of the scan in order, across its restart segments, decoded a
// stretch at a time: run(unit_end, sink) stops before the first MCU of unit
// row `unit_end`, and the next call goes on from there. The checkpoints and
// the faults come at the same MCUs however the stretches fall. The sink gives
// the dequantisation table of a component (quant), the all-zero buffer of
// the next block (buffer), takes each decoded block (put), and learns the
// unit row of each MCU before its blocks (at_row).
class alignas(64) McuCursor {
 public:
  McuCursor(std::span<const std::uint8_t> input, const RestartSegments& segments, const std::vector<ScanEntry>& entries,
            const std::vector<BaselineComponent>& components, LimitsController* controller, std::uint64_t total,
            std::uint64_t interval, std::uint32_t units_across)
      : input_(input),
        segments_(segments),
        entries_(entries),
        components_(components),
        controller_(controller),
        total_(total),
        interval_(interval),
        units_across_(units_across) {}

  // Whether every MCU the data holds has been decoded.
  bool finished() const { return finished_; }
  // The unit row of the last MCU decoded (0 before the first).
  std::size_t last_row() const { return last_row_; }

  template <class Sink>
  CodecResult<void> run(std::size_t unit_end, Sink& sink) {
    while (!finished_) {
      if (!open_) {
        const std::uint64_t first = std::uint64_t{segment_} * interval_;
        if (segment_ >= segments_.segments.size() || first >= total_) {
          finished_ = true;
          break;
        }
        if (first / units_across_ >= unit_end) break;
        last_ = std::min<std::uint64_t>(total_, first + interval_);
        MAVREL_CODEC_TRY(LimitsController::checkpoint(controller_));
        if (!tables_checked_) {
          for (const ScanEntry& e : entries_) {
            if (e.dc == nullptr) return std::unexpected(CodecFault::malformed("missing JPEG DC Huffman table"));
            if (e.ac == nullptr) return std::unexpected(CodecFault::malformed("missing JPEG AC Huffman table"));
          }
          tables_checked_ = true;
        }
        reader_.emplace(input_, segments_.segments[segment_].first, segments_.segments[segment_].second);
        predictors_.fill(0);
        m_ = first;
        open_ = true;
      }
      MAVREL_CODEC_TRY(run_segment(unit_end, sink));
      if (open_) break;  // stopped at unit_end
    }
    return {};
  }

 private:
  // Decodes the open segment's MCUs up to the end of the segment, of its
  // data, or of the unit rows below unit_end (open_ stays set then).
  template <class Sink>
  CodecResult<void> run_segment(std::size_t unit_end, Sink& sink) {
    JpegBitReader& reader = *reader_;
    const bool single = entries_.size() == 1;
    const std::uint64_t across = units_across_;
    const std::uint64_t last = last_;
    std::uint64_t m = m_;
    std::size_t row = last_row_;
    // The MCU's row and column, stepped along (no division per MCU).
    std::size_t mcu_row = static_cast<std::size_t>(m / across);
    std::size_t mcu_col = static_cast<std::size_t>(m % across);
    for (; m < last; ++m, ++mcu_col) {
      if (mcu_col == across) {
        mcu_col = 0;
        ++mcu_row;
      }
      if (mcu_row >= unit_end) {
        m_ = m;
        last_row_ = row;
        return {};
      }
      sink.at_row(mcu_row);
      row = mcu_row;
      if (single) {
        const ScanEntry& e = entries_[0];
        const int kind = decode_jpeg_block(reader, *e.dc, *e.ac, *e.dc_lookup, *e.ac_lookup, predictors_[0],
                                           sink.quant(e.component), sink.buffer());
        if (kind < 0) return std::unexpected(block_fault(kind));
        sink.put(e.component, mcu_row, mcu_col, kind, predictors_[0]);
      } else {
        for (const ScanEntry& e : entries_) {
          const BaselineComponent& c = components_[e.component];
          std::int32_t& predictor = predictors_[e.component];
          const std::int32_t* q = sink.quant(e.component);
          for (std::size_t bv = 0; bv < c.v; ++bv) {
            for (std::size_t bh = 0; bh < c.h; ++bh) {
              const int kind =
                  decode_jpeg_block(reader, *e.dc, *e.ac, *e.dc_lookup, *e.ac_lookup, predictor, q, sink.buffer());
              if (kind < 0) return std::unexpected(block_fault(kind));
              sink.put(e.component, mcu_row * c.v + bv, mcu_col * c.h + bh, kind, predictor);
            }
          }
        }
      }
      if (reader.exhausted != 0) break;
      if (controller_ != nullptr && (m + 1) % 1024 == 0) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller_));
    }
    last_row_ = row;
    open_ = false;
    ++segment_;
    return {};
  }

  std::span<const std::uint8_t> input_;
  const RestartSegments& segments_;
  const std::vector<ScanEntry>& entries_;
  const std::vector<BaselineComponent>& components_;
  LimitsController* controller_ = nullptr;
  std::uint64_t total_ = 0;
  std::uint64_t interval_ = 0;
  std::uint32_t units_across_ = 1;

  std::size_t segment_ = 0;  // the segment being decoded, or the next one
  bool open_ = false;        // whether segment_ has been started
  bool finished_ = false;
  bool tables_checked_ = false;
  std::uint64_t m_ = 0;      // the next MCU of the open segment
  std::uint64_t last_ = 0;   // the end of the open segment's MCUs
  std::size_t last_row_ = 0;
  std::optional<JpegBitReader> reader_;
  std::array<std::int32_t, 4> predictors_{};
  char padding_[64] = {};  // nothing else on the last line
};

// The serial road: blocks go into the planes (whole, or strips advanced as
// the unit rows complete).
struct SerialSink {
  std::vector<BaselineComponent>& components;
  BlockWriter& writer;
  StripDecoder* strip;

  const std::int32_t* quant(std::size_t c) const { return components[c].dequant.data(); }
  std::int32_t* buffer() { return writer.buffer(); }
  void at_row(std::size_t unit_row) {
    if (strip != nullptr) strip->advance_to(unit_row, writer);
  }
  void put(std::size_t c, std::size_t block_row, std::size_t block_col, int kind, std::int32_t predictor) {
    writer.put(components[c], block_row, block_col, kind, predictor);
  }
};

// Frames in strips from this many pixels on run the stages after entropy
// decoding on the pool (with more than one worker).
constexpr std::uint64_t POOLED_MIN_PIXELS = support::PARALLEL_MIN_PIXELS;

// Pooled strips: the unit rows go in groups through two stages. The calling
// thread decodes the entropy data group after group into coefficient blocks;
// the pool, a group at a time and in order, inverse-transforms a decoded
// group's blocks into the plane strips (runs of blocks in parallel) and then
// writes the output rows that have become ready straight into the raster
// (bands of rows in parallel, each with a row writer of its own); the strips
// then keep the rows the next group's output still reads, as the serial
// strips do. Every block is transformed once and every row written once, by
// the kernels of the serial road from the same coefficients: the bytes are
// the same. In flight: up to SLOTS groups of coefficients (as decoded, 16
// bits each, dequantised when transformed) and one strip per plane; the
// entropy decoder waits when it is that far ahead.
class PooledStrips {
 public:
  // Unit rows of a group: about 16 output rows, fewer where what is in flight
  // would weigh more than a sixteenth of the raster (or 512 KiB, if that is
  // more: one MCU row of a 1 MP 4:2:0 frame takes about 290 KiB); 0 where
  // even one unit row would (the serial strips serve then).
  static std::size_t group_units(const std::vector<BaselineComponent>& components, std::size_t units_down,
                                 std::size_t out_rows_per_unit, std::uint64_t raster_bytes) {
    std::size_t units = std::max<std::size_t>(1, 16 / std::max<std::size_t>(out_rows_per_unit, 1));
    units = std::min(units, std::max<std::size_t>(units_down, 1));
    for (; units != 0; --units) {
      if (in_flight_bytes(components, units) <= std::max<std::uint64_t>(raster_bytes / 16, 512 * 1024)) break;
    }
    return units;
  }

  PooledStrips(std::vector<BaselineComponent>& components, std::span<const JpegPlane> geometry,
               const ParsedJpeg& parsed, JpegOutputKind kind, DecodedImage& image, std::size_t units_down,
               std::size_t units_per_group)
      : components_(components),
        geometry_(geometry.begin(), geometry.end()),
        master_(geometry, parsed.width, parsed.height, parsed.max_h, parsed.max_v, kind, image),
        units_down_(units_down),
        group_units_(units_per_group),
        pair_(jpeg_row_kernels_use_avx2()) {
    planes_.resize(components_.size());
    for (std::size_t c = 0; c < components_.size(); ++c) {
      const BaselineComponent& comp = components_[c];
      Plane& p = planes_[c];
      p.across = comp.stride / 8;
      p.group_rows = group_units_ * comp.unit_rows;
      p.block_rows = p.group_rows / 8;
      p.strip.assign((STRIP_CONTEXT + p.group_rows) * comp.stride, 128);
      for (Coefficients& slot : p.slots) slot.resize(p.block_rows * p.across);
      // Runs of at most RUN_BLOCKS blocks of one block row.
      for (std::size_t row = 0; row < p.block_rows; ++row) {
        for (std::size_t col = 0; col < p.across; col += RUN_BLOCKS) {
          runs_.push_back({c, row, col, std::min(p.across, col + RUN_BLOCKS)});
        }
      }
    }
    const std::size_t writers = std::max<std::size_t>(1, support::worker_count());
    for (std::size_t i = 0; i < writers; ++i) {
      writers_.push_back(std::make_unique<JpegRowWriter>(geometry, parsed.width, parsed.height, parsed.max_h,
                                                         parsed.max_v, kind, image));
    }
    windows_ = geometry_;
    window_rows_.assign(components_.size(), 0);
  }

  // Decodes the whole scan through `cursor` and fills the raster.
  CodecResult<void> run(McuCursor& cursor) {
    const std::size_t groups = (units_down_ + group_units_ - 1) / group_units_;
    CodecResult<void> entropy;
    std::exception_ptr entropy_failure;
    std::exception_ptr stage_failure;
    // Groups whose entropy stage has ended (published) and whose pool stage
    // has (done). The pool stages run in order, one group after the other,
    // by whichever thread holds the runner's role (`running`).
    std::atomic<std::size_t> published{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> running{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> closed{false};  // nothing more will be published
    std::size_t next_stage = 0;       // touched by the role's holder only
    // Runs the published groups' pool stages while this thread holds the
    // role. A worker (`linger`) then waits a while for the next group before
    // it gives the role up: a worker woken for every group would come late.
    auto drain = [&](bool linger) {
      for (;;) {
        bool idle = false;
        if (!running.compare_exchange_strong(idle, true)) return;
        for (;;) {
          while (next_stage < published.load() && !failed.load()) {
            try {
              finish_group(next_stage);
            } catch (...) {
              stage_failure = std::current_exception();
              failed = true;
            }
            done = ++next_stage;
          }
          if (!linger || failed.load() || closed.load()) break;
          const auto until = std::chrono::steady_clock::now() + LINGER;
          for (unsigned spins = 0; next_stage >= published.load() && !closed.load(); ++spins) {
            if (spins % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
            std::this_thread::yield();
          }
          if (next_stage >= published.load()) break;
        }
        const std::size_t reached = next_stage;
        running = false;
        // A group published after the last look is left to this thread
        // unless the publisher has seen the role free and queued a runner.
        if (failed.load() || reached >= published.load()) return;
      }
    };
    auto runner = [&] { drain(true); };
    // Until the pool stage of `n` groups has ended; where no thread holds
    // the role, this one takes it.
    auto wait_for = [&](std::size_t n) {
      while (done.load() < n && !failed.load()) {
        if (!running.load()) {
          drain(false);
        } else {
          std::this_thread::yield();
        }
      }
    };
    // The entropy stage of group g: its blocks' kinds start at "not decoded"
    // (what the data does not reach stays 128).
    auto decode = [&](std::size_t g) {
      try {
        for (Plane& p : planes_) std::fill_n(p.slots[g % SLOTS].kind.begin(), p.slots[g % SLOTS].kind.size(), 0);
        if (cursor.finished()) return;
        Sink sink(*this, g);
        entropy = cursor.run((g + 1) * group_units_, sink);
        _mm_sfence();  // the streamed coefficients before the group is published
      } catch (...) {
        entropy_failure = std::current_exception();
      }
    };
    std::size_t needed = groups;
    support::run_with_pool_tasks([&](support::PoolTasks& pool) {
      for (std::size_t g = 0; g < needed; ++g) {
        if (g >= SLOTS) wait_for(g - SLOTS + 1);  // slot g % SLOTS is free
        if (failed.load()) break;
        decode(g);
        if (entropy_failure || !entropy) break;
        // Past the data every unit row is all 128, and so are the rows made
        // from them: once two such unit rows are in, the rest of the raster
        // repeats the last row written (as the serial strips do).
        if (cursor.finished()) needed = std::min(needed, (cursor.last_row() + 2) / group_units_ + 1);
        published = g + 1;
        if (!running.load()) pool.spawn(runner);
      }
      closed = true;
      wait_for(published.load());
    });
    if (entropy_failure) std::rethrow_exception(entropy_failure);
    if (stage_failure) std::rethrow_exception(stage_failure);
    if (!entropy) return entropy;
    // Rows made of the fill only, should none have been written yet.
    for (std::size_t g = needed; g < groups && master_.rows_written() == 0; ++g) {
      decode(g);
      finish_group(g);
    }
    master_.repeat_last_row();
    invariant(master_.rows_written() == master_.height(), "JPEG strips do not cover the image");
    return {};
  }

 private:
  static constexpr std::size_t SLOTS = 4;  // groups of coefficients in flight
  static constexpr std::chrono::microseconds LINGER{2000};
  static constexpr std::size_t RUN_BLOCKS = 64;
  static constexpr std::size_t BAND_MIN_ROWS = 8;

  // A group's blocks as decoded: the kind (0 not decoded, 1 DC only, 2
  // full), the DC value, and the 63 AC values in natural order (the first
  // entry unused; 128 bytes a block, on cache lines of their own), none of
  // them dequantised yet.
  struct Coefficients {
    std::vector<std::int16_t> storage;
    std::int16_t* ac = nullptr;
    std::vector<std::int32_t> dc;
    std::vector<std::uint8_t> kind;

    void resize(std::size_t blocks) {
      storage.resize(blocks * 64 + 32);
      const auto at = reinterpret_cast<std::uintptr_t>(storage.data());
      ac = storage.data() + ((64 - at % 64) % 64) / sizeof(std::int16_t);
      dc.resize(blocks);
      kind.assign(blocks, 0);
    }
  };
  struct Plane {
    std::size_t across = 0;      // blocks across
    std::size_t group_rows = 0;  // plane rows of a group
    std::size_t block_rows = 0;  // block rows of a group
    // STRIP_CONTEXT rows, then the rows of the group being finished; the
    // `keep` rows before the group are the last rows of the group before.
    std::vector<std::uint8_t> strip;
    std::size_t keep = 0;
    Coefficients slots[SLOTS];
  };
  struct Run {
    std::size_t component, row, col, col_end;
  };

  static std::uint64_t in_flight_bytes(const std::vector<BaselineComponent>& components, std::size_t units) {
    std::uint64_t bytes = 0;
    for (const BaselineComponent& c : components) {
      const std::uint64_t blocks = std::uint64_t{units} * (c.unit_rows / 8) * (c.stride / 8);
      bytes += SLOTS * blocks * (64 * sizeof(std::int16_t) + sizeof(std::int32_t) + 1);
      bytes += (STRIP_CONTEXT + std::uint64_t{units} * c.unit_rows) * c.stride;
    }
    return bytes;
  }

  // The entropy stage's sink: blocks of group g into coefficient slot
  // g % SLOTS.
  // The decoder is given a table of ones, so its values come as decoded.
  class Sink {
   public:
    Sink(PooledStrips& owner, std::size_t g) : owner_(owner), slot_(g % SLOTS) {
      for (std::size_t c = 0; c < owner.planes_.size(); ++c) first_block_row_[c] = g * owner.planes_[c].block_rows;
    }
    const std::int32_t* quant(std::size_t) const { return ones().data(); }
    std::int32_t* buffer() { return block_; }
    void at_row(std::size_t) {}
    void put(std::size_t c, std::size_t block_row, std::size_t block_col, int kind, std::int32_t predictor) {
      Plane& p = owner_.planes_[c];
      Coefficients& slot = p.slots[slot_];
      const std::size_t i = (block_row - first_block_row_[c]) * p.across + block_col;
      slot.dc[i] = predictor;
      if (kind == JPEG_BLOCK_DC_ONLY) {
        slot.kind[i] = 1;  // the decoder left the buffer all zero
        return;
      }
      slot.kind[i] = 2;
      // Every AC value fits 16 bits (at most 15 magnitude bits); the DC
      // entry, which may not, is kept apart. The block goes past the caches:
      // the pool's threads read it, and this thread's next write to those
      // lines then waits for no other core.
      auto* out = reinterpret_cast<__m128i*>(slot.ac + 64 * i);
      auto* in = reinterpret_cast<__m128i*>(block_);
      const __m128i zero = _mm_setzero_si128();
      for (std::size_t j = 0; j < 8; ++j) {
        _mm_stream_si128(out + j, _mm_packs_epi32(_mm_load_si128(in + 2 * j), _mm_load_si128(in + 2 * j + 1)));
        _mm_store_si128(in + 2 * j, zero);
        _mm_store_si128(in + 2 * j + 1, zero);
      }
    }

   private:
    static const std::array<std::int32_t, 64>& ones() {
      static const std::array<std::int32_t, 64> table = [] {
        std::array<std::int32_t, 64> t{};
        t.fill(1);
        return t;
      }();
      return table;
    }

    PooledStrips& owner_;
    std::size_t slot_ = 0;
    std::size_t first_block_row_[4] = {0, 0, 0, 0};
    alignas(16) std::int32_t block_[64] = {};
  };

  // Plane rows of component c that group g holds.
  std::size_t rows_of(std::size_t c, std::size_t g) const {
    const std::size_t first = g * planes_[c].group_rows;
    const std::size_t rows = components_[c].rows;
    return first >= rows ? 0 : std::min(planes_[c].group_rows, rows - first);
  }

  // A run of blocks of group g into the strip of its plane.
  void transform_run(const Run& run, std::size_t g) {
    const BaselineComponent& comp = components_[run.component];
    Plane& p = planes_[run.component];
    const Coefficients& slot = p.slots[g % SLOTS];
    const std::int32_t* q = comp.dequant.data();
    std::uint8_t* row_out = p.strip.data() + (STRIP_CONTEXT + run.row * 8) * comp.stride;
    alignas(32) std::int32_t blocks[2][64];
    std::uint8_t* pending_out = nullptr;
    int pending = 0;
    for (std::size_t col = run.col; col < run.col_end; ++col) {
      const std::size_t i = run.row * p.across + col;
      std::uint8_t* out = row_out + col * 8;
      if (slot.kind[i] != 2) {
        const std::uint8_t sample =
            slot.kind[i] == 1 ? jpeg_dc_only_sample(dequantize(slot.dc[i], q[0])) : std::uint8_t{128};
        for (std::size_t r = 0; r < 8; ++r) std::memset(out + r * comp.stride, sample, 8);
        continue;
      }
      std::int32_t* block = blocks[pending];
      const std::int16_t* ac = slot.ac + 64 * i;
      block[0] = dequantize(slot.dc[i], q[0]);
      for (std::size_t k = 1; k < 64; ++k) block[k] = std::int32_t{ac[k]} * q[k];
      if (pending == 0 && pair_) {
        pending_out = out;
        pending = 1;
        continue;
      }
      if (pending == 1) {
        jpeg_idct_islow_to_plane_pair_avx2(blocks[0], pending_out, comp.stride, blocks[1], out, comp.stride);
        pending = 0;
      } else {
        jpeg_idct_islow_to_plane(block, out, comp.stride);
      }
    }
    if (pending == 1) jpeg_idct_islow_to_plane(blocks[0], pending_out, comp.stride);
  }

  // Runs body(begin, end) over [0, n) on the pool; pieces are idempotent, so
  // a pool that cannot run them leaves them all to this thread.
  template <class Body>
  void pooled(std::size_t n, Body&& body) {
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto guarded = [&](std::size_t begin, std::size_t end) {
      try {
        body(begin, end);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    };
    if (!support::parallel_for(n, guarded)) guarded(0, n);
    if (failure) std::rethrow_exception(failure);
  }

  // The pool's stage for group g: transform, write the rows now ready, keep
  // the context for the next group.
  void finish_group(std::size_t g) {
    pooled(runs_.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        if (runs_[r].row * 8 < rows_of(runs_[r].component, g)) transform_run(runs_[r], g);
      }
    });
    for (std::size_t c = 0; c < planes_.size(); ++c) {
      const Plane& p = planes_[c];
      const std::size_t stride = components_[c].stride;
      const std::size_t rows = rows_of(c, g);
      windows_[c].samples =
          std::span<const std::uint8_t>(p.strip.data() + (STRIP_CONTEXT - p.keep) * stride, (p.keep + rows) * stride);
      windows_[c].first_row = g * p.group_rows - p.keep;
      window_rows_[c] = p.keep + rows;
    }
    const std::size_t from = master_.rows_written();
    const std::size_t ready = master_.rows_ready(windows_, window_rows_);
    const std::size_t bands = std::min(writers_.size(), (ready + BAND_MIN_ROWS - 1) / BAND_MIN_ROWS);
    pooled(bands, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b) {
        const std::size_t y0 = from + ready * b / bands;
        const std::size_t y1 = from + ready * (b + 1) / bands;
        JpegRowWriter& writer = *writers_[b];
        writer.start_at(y0);
        writer.write(windows_, window_rows_, y1);
        invariant(writer.rows_written() == y1, "JPEG band left rows unwritten");
      }
    });
    master_.start_at(from + ready);
    for (std::size_t c = 0; c < planes_.size(); ++c) {
      Plane& p = planes_[c];
      const std::size_t stride = components_[c].stride;
      const std::size_t next_row = (g + 1) * p.group_rows;
      const std::size_t needed = std::min(master_.first_row_needed(c), next_row);
      const std::size_t keep = next_row - std::max(needed, next_row - std::min(next_row, STRIP_CONTEXT));
      invariant(needed + STRIP_CONTEXT >= next_row || master_.rows_written() == master_.height(),
                "JPEG strip context exceeds its room");
      std::uint8_t* origin = p.strip.data() + STRIP_CONTEXT * stride;
      if (keep != 0) std::memmove(origin - keep * stride, origin + (p.group_rows - keep) * stride, keep * stride);
      p.keep = keep;
    }
  }

  std::vector<BaselineComponent>& components_;
  std::vector<JpegPlane> geometry_;
  JpegRowWriter master_;  // writes nothing itself: the rows written so far
  std::vector<std::unique_ptr<JpegRowWriter>> writers_;
  std::size_t units_down_ = 0;
  std::size_t group_units_ = 1;
  bool pair_ = false;
  std::vector<Plane> planes_;
  std::vector<Run> runs_;
  std::vector<JpegPlane> windows_;
  std::vector<std::size_t> window_rows_;
};

}  // namespace

RestartSegments find_jpeg_restart_segments(std::span<const std::uint8_t> input, std::uint64_t start,
                                           std::uint64_t end) {
  RestartSegments result;
  end = std::min<std::uint64_t>(end, input.size());
  if (start == end && start + 1 < input.size() && input[start] == 0xFF && input[start + 1] == 0xD9) {
    result.segments.emplace_back(start, start);
    result.eoi = start;
    return result;
  }
  const std::uint8_t* base = input.data();
  std::uint64_t segment_start = start;
  std::uint64_t pos = start;
  while (pos < end) {
    const void* hit = std::memchr(base + pos, 0xFF, end - pos);
    if (hit == nullptr) break;
    const std::uint64_t ff = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - base);
    std::uint64_t next = ff + 1;
    while (next < end && base[next] == 0xFF) ++next;
    if (next >= end) break;  // a trailing run of 0xFF bytes
    const std::uint8_t code = base[next];
    if (code == 0x00) {
      pos = next + 1;
    } else if (code == 0xD9) {
      result.segments.emplace_back(segment_start, ff);
      result.eoi = ff;
      return result;
    } else if (code >= 0xD0 && code <= 0xD7) {
      result.segments.emplace_back(segment_start, ff);
      segment_start = next + 1;
      pos = next + 1;
    } else {
      return RestartSegments{};
    }
  }
  if (segment_start < end) result.segments.emplace_back(segment_start, end);
  result.eoi = 0;
  return result;
}

CodecResult<void> check_jpeg_pixel_limit(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > kMaxPixels) {
    return std::unexpected(CodecFault::dimensions("image size " + std::to_string(pixels) + " exceeds MAX_PIXELS (" +
                                                  std::to_string(kMaxPixels) +
                                                  ") \u2014 increase limit with CheckedDims::set_max_pixels()"));
  }
  return {};
}

CodecResult<DecodedImage> decode_baseline_jpeg(const ParsedJpeg& parsed, std::span<const std::uint8_t> input,
                                               LimitsController* controller, JpegPlaneMode mode) {
  MAVREL_CODEC_TRY(check_jpeg_pixel_limit(parsed.width, parsed.height));
  const std::uint32_t max_h = parsed.max_h;
  const std::uint32_t max_v = parsed.max_v;
  const std::uint32_t mcux = (parsed.width + 8 * max_h - 1) / (8 * max_h);
  const std::uint32_t mcuy = (parsed.height + 8 * max_v - 1) / (8 * max_v);

  std::vector<BaselineComponent> components(parsed.components.size());
  for (std::size_t i = 0; i < components.size(); ++i) {
    BaselineComponent& c = components[i];
    c.h = parsed.components[i].h;
    c.v = parsed.components[i].v;
    c.stride = std::size_t{mcux} * c.h * 8;
    c.rows = std::size_t{mcuy} * c.v * 8;
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::uint8_t tq = parsed.components[i].tq;
    if (tq >= parsed.quant_tables.size() || parsed.quant_tables[tq].defined == 0) {
      return std::unexpected(CodecFault::malformed("missing JPEG quantization table"));
    }
    for (std::size_t k = 0; k < 64; ++k) {
      components[i].dequant[JPEG_NATURAL_ORDER[k]] = parsed.quant_tables[tq].values[k];
    }
  }

  // One segment without a search when the parser saw the data end at EOI.
  RestartSegments segments;
  const bool whole_range = parsed.scans.size() == 1 && parsed.progressive == 0 && parsed.restart_markers_seen == 0 &&
                           parsed.scans[0].data_start == parsed.entropy_start &&
                           parsed.scans[0].data_end == parsed.end && parsed.end + 2 <= input.size() &&
                           input[parsed.end] == 0xFF && input[parsed.end + 1] == 0xD9;
  if (whole_range) {
    segments.segments.emplace_back(parsed.entropy_start, parsed.end);
  } else {
    segments = find_jpeg_restart_segments(input, parsed.entropy_start, parsed.end);
  }
  if (segments.segments.empty()) return std::unexpected(CodecFault::malformed("JPEG contains no entropy segment"));

  std::vector<ScanEntry> entries;
  entries.reserve(parsed.scan_components.size());
  // One lookup per distinct table of the scan.
  std::vector<std::pair<const JpegHuffmanTable*, std::unique_ptr<JpegBlockLookup>>> lookups[2];
  auto lookup_of = [&](const JpegHuffmanTable* table, bool ac) -> const JpegBlockLookup* {
    if (table == nullptr) return nullptr;
    auto& list = lookups[ac ? 1 : 0];
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& f) { return f.first == table; });
    if (found == list.end()) {
      list.emplace_back(table, std::make_unique<JpegBlockLookup>(build_jpeg_block_lookup(*table, ac)));
      found = list.end() - 1;
    }
    return found->second.get();
  };
  for (const JpegScanComponent& sc : parsed.scan_components) {
    ScanEntry e{static_cast<std::size_t>(sc.component), table_at(parsed.dc_tables, sc.dc),
                table_at(parsed.ac_tables, sc.ac), nullptr, nullptr};
    e.dc_lookup = lookup_of(e.dc, false);
    e.ac_lookup = lookup_of(e.ac, true);
    entries.push_back(e);
  }

  // A scan of one component codes that component's own blocks, one per MCU
  // (ITU-T T.81 A.2.2); an interleaved scan codes whole MCUs.
  const bool single = entries.size() == 1;
  std::uint32_t units_across = mcux;
  std::uint64_t total64 = std::uint64_t{mcux} * mcuy;
  if (single) {
    const BaselineComponent& c = components[entries[0].component];
    const std::uint64_t comp_w = (std::uint64_t{parsed.width} * c.h + max_h - 1) / max_h;
    const std::uint64_t comp_h = (std::uint64_t{parsed.height} * c.v + max_v - 1) / max_v;
    units_across = static_cast<std::uint32_t>((comp_w + 7) / 8);
    total64 = units_across * ((comp_h + 7) / 8);
  }
  const auto total = static_cast<std::uint32_t>(std::min<std::uint64_t>(total64, 0xFFFFFFFFu));
  const std::uint64_t interval = parsed.restart_interval != 0 ? parsed.restart_interval : total;

  JpegOutputKind kind = JpegOutputKind::Grey;
  if (components.size() == 3) {
    kind = parsed.adobe != 0 && parsed.adobe_transform == 0 ? JpegOutputKind::Rgb : JpegOutputKind::YCbCr;
  } else if (components.size() == 4) {
    kind = parsed.adobe != 0 && parsed.adobe_transform == 2 ? JpegOutputKind::YcckInverted
                                                             : JpegOutputKind::CmykInverted;
  }
  std::vector<JpegPlane> geometry;
  for (const BaselineComponent& c : components) geometry.push_back({{}, c.stride, c.rows, c.h, c.v});
  // Strips serve every interleaved scan and a frame of one component; a scan
  // of one component out of several fills whole planes.
  const bool strips = mode != JpegPlaneMode::Whole && (!single || components.size() == 1) &&
                      components.size() != 2 &&
                      JpegRowWriter::takes_windows(geometry, parsed.max_h, parsed.max_v, kind);
  for (BaselineComponent& c : components) c.unit_rows = single ? 8 : std::size_t{c.v} * 8;
  std::size_t units_down = mcuy;
  if (single) units_down = static_cast<std::size_t>(components[entries[0].component].rows / 8);

  // On cache lines of its own: the pool's stages write beside nothing the
  // entropy decoder writes for every block.
  const auto cursor_owner =
      std::make_unique<McuCursor>(input, segments, entries, components, controller, total, interval, units_across);
  McuCursor& cursor = *cursor_owner;
  DecodedImage image;
  if (strips) {
    image = allocate_jpeg_raster(parsed.width, parsed.height, kind);
    // The stages after entropy decoding on the pool, for large frames.
    const std::size_t out_rows_per_unit = single ? 8 : std::size_t{8} * parsed.max_v;
    const std::size_t group_units =
        PooledStrips::group_units(components, units_down, out_rows_per_unit, image.pixels.size());
    const bool large = std::uint64_t{parsed.width} * parsed.height >= POOLED_MIN_PIXELS &&
                       support::worker_count() > 1 && group_units != 0 && units_down >= 4 * group_units;
    // The stages wait for each other on the pool's threads: only with the
    // workers to this decode (another thread's work holding the pool, the
    // serial strips give the same bytes at less cost).
    std::optional<support::PoolClaim> claim;
    if (mode == JpegPlaneMode::Strips && large) claim.emplace();
    if (mode == JpegPlaneMode::StripsPooled || (claim && claim->held())) {
      PooledStrips pooled(components, geometry, parsed, kind, image, units_down, std::max<std::size_t>(1, group_units));
      MAVREL_CODEC_TRY(pooled.run(cursor));
      return image;
    }
  }
  std::optional<JpegRowWriter> rows;
  std::optional<StripDecoder> strip;
  if (strips) {
    rows.emplace(geometry, parsed.width, parsed.height, parsed.max_h, parsed.max_v, kind, image);
    strip.emplace(components, units_down, *rows);
  } else {
    for (BaselineComponent& c : components) {
      c.plane.assign(c.stride * c.rows, 128);
      c.origin = c.plane.data();
      c.origin_row = 0;
    }
  }

  BlockWriter writer;
  SerialSink sink{components, writer, strip ? &*strip : nullptr};
  MAVREL_CODEC_TRY(cursor.run(SIZE_MAX, sink));

  if (strip) {
    strip->finish_all(writer);
    invariant(rows->rows_written() == parsed.height, "JPEG strips do not cover the image");
    return image;
  }
  writer.flush();

  std::vector<JpegPlane> planes;
  planes.reserve(components.size());
  for (const BaselineComponent& c : components) planes.push_back({c.plane, c.stride, c.rows, c.h, c.v});
  return assemble_jpeg_raster(planes, parsed.width, parsed.height, parsed.max_h, parsed.max_v, kind);
}

namespace {

// Whether inspection's record describes the parsed frame: the same size and
// the layout of its component count.
bool same_frame(const CoreImageInfo& info, const ParsedJpeg& parsed) {
  const PixelLayout layout = parsed.component_count == 1   ? PixelLayout::L8
                             : parsed.component_count == 3 ? PixelLayout::Rgb8
                                                           : PixelLayout::Cmyk8;
  return info.width == parsed.width && info.height == parsed.height && info.layout == layout;
}

}  // namespace

CodecResult<JpegDecoded> decode_jpeg(std::span<const std::uint8_t> input, LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  auto parsed = parse_jpeg_markers(input);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  // The parser reads each segment by its contents (a quantisation table may
  // run past its segment's length); the marker walk of inspection goes by the
  // lengths. Where the two reach different frame headers the file would open
  // as one image and load as another, so it is refused.
  if (const auto inspected = inspect_jpeg_info(input); inspected && !same_frame(*inspected, *parsed)) {
    return std::unexpected(
        CodecFault::malformed("ambiguous JPEG frame header (segment lengths disagree with their contents)"));
  }
  const std::uint64_t consumed = support::saturating_add<std::uint64_t>(parsed->end, 2);
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));

  CodecResult<DecodedImage> image = [&]() -> CodecResult<DecodedImage> {
    if (parsed->progressive != 0) return decode_progressive_jpeg(*parsed, input, controller);
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    return decode_baseline_jpeg(*parsed, input, controller);
  }();
  if (!image) return std::unexpected(std::move(image).error());

  std::vector<KeptSegment> kept;
  kept.reserve(parsed->segments.size());
  for (JpegSegment& segment : parsed->segments) kept.push_back({std::move(segment.marker), std::move(segment.payload)});
  return JpegDecoded{std::move(*image).with_metadata_chunks(std::move(kept)), consumed};
}

}  // namespace mavrel::codecs::jpeg
