// Restart segments, the baseline JPEG decoder and the JPEG decode route.
//
// A baseline frame has one scan here (the parser stops at the first SOS).
// Its entropy-coded data is split at restart markers; every MCU is decoded
// into 8x8 blocks that are dequantised, inverse-transformed and stored into
// one sample plane per component, padded to whole MCUs and filled with 128
// beforehand, so that whatever the data does not reach stays mid-grey.
#include "codecs/jpeg/decode/decode.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "codecs/jpeg/decode/bit_reader.hpp"
#include "codecs/jpeg/decode/block.hpp"
#include "codecs/jpeg/decode/huffman.hpp"
#include "codecs/jpeg/decode/progressive.hpp"
#include "codecs/jpeg/decode/upsample.hpp"
#include "codecs/jpeg/inspect.hpp"
#include "codecs/jpeg/kernels.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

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
    // Sixteen vector stores a block: a string store of 256 bytes costs
    // several times as much to start.
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < pending_; ++i) {
      std::int32_t* block = blocks_[slot_[i]];
      for (int j = 0; j < 16; ++j) _mm_store_si128(reinterpret_cast<__m128i*>(block + 4 * j), zero);
    }
    pending_ = 0;
  }

 private:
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
  const bool strips = mode == JpegPlaneMode::Strips && (!single || components.size() == 1) &&
                      components.size() != 2 &&
                      JpegRowWriter::takes_windows(geometry, parsed.max_h, parsed.max_v, kind);
  for (BaselineComponent& c : components) c.unit_rows = single ? 8 : std::size_t{c.v} * 8;
  std::size_t units_down = mcuy;
  if (single) units_down = static_cast<std::size_t>(components[entries[0].component].rows / 8);

  DecodedImage image;
  std::optional<JpegRowWriter> rows;
  std::optional<StripDecoder> strip;
  if (strips) {
    image = allocate_jpeg_raster(parsed.width, parsed.height, kind);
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
  std::array<std::int32_t, 4> predictors{};
  bool tables_checked = false;
  for (std::size_t s = 0; s < segments.segments.size(); ++s) {
    const std::uint64_t first = s * interval;
    if (first >= total) break;
    const std::uint64_t last = std::min<std::uint64_t>(total, first + interval);
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    if (!tables_checked) {
      for (const ScanEntry& e : entries) {
        if (e.dc == nullptr) return std::unexpected(CodecFault::malformed("missing JPEG DC Huffman table"));
        if (e.ac == nullptr) return std::unexpected(CodecFault::malformed("missing JPEG AC Huffman table"));
      }
      tables_checked = true;
    }
    JpegBitReader reader(input, segments.segments[s].first, segments.segments[s].second);
    predictors.fill(0);
    for (std::uint64_t m = first; m < last; ++m) {
      const std::size_t mcu_row = static_cast<std::size_t>(m / units_across);
      const std::size_t mcu_col = static_cast<std::size_t>(m % units_across);
      if (strip) strip->advance_to(mcu_row, writer);
      if (single) {
        const ScanEntry& e = entries[0];
        BaselineComponent& c = components[e.component];
        const int kind =
            decode_jpeg_block(reader, *e.dc, *e.ac, *e.dc_lookup, *e.ac_lookup, predictors[0], c.dequant.data(),
                              writer.buffer());
        if (kind < 0) return std::unexpected(block_fault(kind));
        writer.put(c, mcu_row, mcu_col, kind, predictors[0]);
      } else {
        for (const ScanEntry& e : entries) {
          BaselineComponent& c = components[e.component];
          std::int32_t& predictor = predictors[e.component];
          for (std::size_t bv = 0; bv < c.v; ++bv) {
            for (std::size_t bh = 0; bh < c.h; ++bh) {
              const int kind =
                  decode_jpeg_block(reader, *e.dc, *e.ac, *e.dc_lookup, *e.ac_lookup, predictor, c.dequant.data(),
                                    writer.buffer());
              if (kind < 0) return std::unexpected(block_fault(kind));
              writer.put(c, mcu_row * c.v + bv, mcu_col * c.h + bh, kind, predictor);
            }
          }
        }
      }
      if (reader.exhausted != 0) break;
      if (controller != nullptr && (m + 1) % 1024 == 0) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    }
  }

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
