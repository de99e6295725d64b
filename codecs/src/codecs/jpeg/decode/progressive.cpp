// The progressive JPEG decoder.
//
// Scans are decoded in file order into the coefficient store. A scan of one
// component codes that component's own block grid (which may be narrower
// than the padded grid of the store); an interleaved scan codes whole MCUs.
// Restart segments hold `restart_interval` units each and start afresh (bit
// reader, DC predictors, end-of-band run). After the last scan every block
// of the padded grid is dequantised and inverse-transformed, band by band
// on the pool, into strips that are converted straight into the raster; files without
// any AC scan first get their low-frequency coefficients estimated from the
// neighbouring DC values, so that a DC-only image is not a mosaic of flat
// blocks.
#include "codecs/jpeg/decode/progressive.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#include "codecs/jpeg/decode/bit_reader.hpp"
#include "codecs/jpeg/decode/decode.hpp"
#include "codecs/jpeg/decode/huffman.hpp"
#include "codecs/jpeg/decode/upsample.hpp"
#include "codecs/jpeg/kernels.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::jpeg {
namespace {

// Unit decoding statuses besides the Huffman ones (-1 to -3).
constexpr int kMissingDcTable = -20;
constexpr int kMissingAcTable = -21;
constexpr int kInvalidDcCategory = -22;

CodecFault unit_fault(int status) {
  switch (status) {
    case kMissingDcTable:
      return CodecFault::malformed("missing progressive JPEG DC Huffman table");
    case kMissingAcTable:
      return CodecFault::malformed("missing progressive JPEG AC Huffman table");
    case kInvalidDcCategory:
      return CodecFault::malformed("invalid progressive JPEG DC coefficient category");
    default:
      return jpeg_huffman_fault(status);
  }
}

// Shifts keep the low 32 bits.
std::int32_t shl(std::int32_t v, std::uint32_t n) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << n);
}

// Thrown when a value does not fit the 16-bit store: the file is decoded
// again with 32-bit coefficients.
struct WideCoefficient {};

// Stores v in a coefficient slot.
template <class T>
inline void put(T& slot, std::int32_t v) {
  if constexpr (sizeof(T) < sizeof(std::int32_t)) {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) throw WideCoefficient{};
  }
  slot = static_cast<T>(v);
}

// The state of one restart segment.
struct Segment {
  JpegBitReader reader;
  std::array<std::int32_t, 4> predictors{};
  std::uint32_t eob_run = 0;
};

enum class ScanKind { DcFirst, DcRefine, AcFirst, AcRefine };

template <class T>
struct ScanPart {
  typename JpegCoefficientStore<T>::Component* store = nullptr;
  std::size_t component = 0;  // frame index, for the DC predictor
  const JpegHuffmanTable* dc = nullptr;
  const JpegHuffmanTable* ac = nullptr;
  std::uint8_t h = 1;
  std::uint8_t v = 1;
};

struct ScanParams {
  ScanKind kind = ScanKind::DcFirst;
  std::uint32_t ss = 0;
  std::uint32_t se = 0;
  std::uint32_t al = 0;
};

template <class T>
inline int decode_dc_first(Segment& seg, const ScanPart<T>& part, const ScanParams& p, T* block) {
  if (part.dc == nullptr) return kMissingDcTable;
  const int category = decode_jpeg_symbol(*part.dc, seg.reader);
  if (category < 0) return category;
  if (category >= 16) return kInvalidDcCategory;
  std::int32_t& predictor = seg.predictors[part.component];
  if (category > 0) {
    const auto s = static_cast<std::uint32_t>(category);
    predictor = support::saturating_add(predictor, jpeg_extend(seg.reader.read_bits(s), s));
  }
  put(block[0], shl(predictor, p.al));
  return 0;
}

template <class T>
inline int decode_dc_refine(Segment& seg, const ScanParams& p, T* block) {
  if (seg.reader.read_bit() != 0) {
    put(block[0], static_cast<std::int32_t>(static_cast<std::uint32_t>(std::int32_t{block[0]}) | (1u << p.al)));
  }
  return 0;
}

template <class T>
inline int decode_ac_first(Segment& seg, const ScanPart<T>& part, const ScanParams& p, T* block) {
  if (part.ac == nullptr) return kMissingAcTable;
  if (seg.eob_run > 0) {
    --seg.eob_run;
    return 0;
  }
  if (p.ss > 63 || p.se < p.ss) return 0;
  const std::uint32_t limit = std::min<std::uint32_t>(p.se, 63);
  std::uint32_t k = p.ss;
  for (;;) {
    const int symbol = decode_jpeg_symbol(*part.ac, seg.reader);
    if (symbol < 0) return symbol;
    const auto r = static_cast<std::uint32_t>(symbol) >> 4;
    const auto s = static_cast<std::uint32_t>(symbol) & 15;
    if (s > 0) {
      k += r;
      if (k > limit) break;  // the value bits are not read
      put(block[k], shl(jpeg_extend(seg.reader.read_bits(s), s), p.al));
      if (k == limit) break;
      ++k;
    } else if (r == 15) {
      if (k < 48 && k + 16 <= p.se) {
        k += 16;
      } else {
        break;
      }
    } else {
      std::uint32_t run = 1u << r;
      if (r > 0) run += seg.reader.read_bits(r);
      seg.eob_run = run - 1;  // this block is the first of the run
      break;
    }
  }
  return 0;
}

// One correction bit for a coefficient already nonzero: a 1 moves it away
// from zero by p1 unless it already has that bit.
template <class T>
inline void refine_nonzero(Segment& seg, T& c, std::int32_t p1, std::int32_t m1) {
  const std::int32_t v = c;
  if (seg.reader.read_bit() != 0 && (v & p1) == 0) {
    put(c, support::saturating_add(v, v >= 0 ? p1 : m1));
  }
}

template <class T>
inline int decode_ac_refine(Segment& seg, const ScanPart<T>& part, const ScanParams& p, T* block) {
  if (part.ac == nullptr) return kMissingAcTable;
  const std::int32_t p1 = shl(1, p.al);
  const std::int32_t m1 = shl(-1, p.al);
  // The walk below indexes the block: the band never extends past position 63.
  const std::uint32_t se = std::min<std::uint32_t>(p.se, 63);
  std::uint32_t k = p.ss;
  if (seg.eob_run == 0) {
    if (se < p.ss) return 0;
    while (k <= se) {
      const int symbol = decode_jpeg_symbol(*part.ac, seg.reader);
      if (symbol < 0) return symbol;
      std::uint32_t r = static_cast<std::uint32_t>(symbol) >> 4;
      const auto s = static_cast<std::uint32_t>(symbol) & 15;
      std::int32_t value = 0;
      if (s > 0) {
        value = seg.reader.read_bit() != 0 ? p1 : m1;
      } else if (r < 15) {
        std::uint32_t run = 1u << r;
        if (r > 0) run += seg.reader.read_bits(r);
        seg.eob_run = run;
        break;
      }
      while (k <= se) {
        T& c = block[k];
        if (c != 0) {
          refine_nonzero(seg, c, p1, m1);
        } else {
          if (r == 0) break;
          --r;
        }
        ++k;
      }
      if (s > 0 && k <= se) put(block[k], value);
      ++k;
    }
  }
  if (seg.eob_run > 0) {
    for (; k <= se; ++k) {
      if (block[k] != 0) refine_nonzero(seg, block[k], p1, m1);
    }
    --seg.eob_run;
  }
  return 0;
}

template <class T>
inline int decode_block(Segment& seg, const ScanPart<T>& part, const ScanParams& p, T* block) {
  switch (p.kind) {
    case ScanKind::DcFirst:
      return decode_dc_first(seg, part, p, block);
    case ScanKind::DcRefine:
      return decode_dc_refine(seg, p, block);
    case ScanKind::AcFirst:
      return decode_ac_first(seg, part, p, block);
    case ScanKind::AcRefine:
      return decode_ac_refine(seg, part, p, block);
  }
  return 0;
}

const JpegHuffmanTable* table_at(const JpegHuffmanTableList& list, std::uint8_t id) {
  return id < list.size() ? list[id].get() : nullptr;
}

struct Geometry {
  std::uint32_t mcus_x = 0;
  std::uint32_t mcus_y = 0;
};

template <class T>
CodecResult<void> decode_scan(const ParsedJpeg& parsed, const JpegScan& scan, std::span<const std::uint8_t> input,
                              const Geometry& g, JpegCoefficientStore<T>& store, LimitsController* controller) {
  ScanParams params;
  const bool dc_scan = scan.ss == 0 && scan.se == 0;
  params.kind = dc_scan ? (scan.ah == 0 ? ScanKind::DcFirst : ScanKind::DcRefine)
                        : (scan.ah == 0 ? ScanKind::AcFirst : ScanKind::AcRefine);
  params.ss = scan.ss;
  params.se = scan.se;
  params.al = scan.al;

  std::vector<ScanPart<T>> parts;
  parts.reserve(scan.components.size());
  for (const JpegScanComponent& sc : scan.components) {
    const auto index = static_cast<std::size_t>(sc.component);
    const JpegComponent& fc = parsed.components[index];
    parts.push_back({&store.components[index], index, table_at(scan.dc_tables, sc.dc), table_at(scan.ac_tables, sc.ac),
                     fc.h, fc.v});
  }

  const bool single = parts.size() == 1;
  std::uint64_t units_across = g.mcus_x;
  std::uint64_t units = std::uint64_t{g.mcus_x} * g.mcus_y;
  if (single) {
    // The component's own block grid.
    const ScanPart<T>& part = parts[0];
    const std::uint64_t comp_w = (std::uint64_t{parsed.width} * part.h + parsed.max_h - 1) / parsed.max_h;
    const std::uint64_t comp_h = (std::uint64_t{parsed.height} * part.v + parsed.max_v - 1) / parsed.max_v;
    units_across = (comp_w + 7) / 8;
    units = units_across * ((comp_h + 7) / 8);
  }

  const std::uint64_t interval = scan.restart_interval;
  RestartSegments segments;
  if (interval == 0) {
    segments.segments.emplace_back(scan.data_start, scan.data_end);
  } else {
    segments = find_jpeg_restart_segments(input, scan.data_start, scan.data_end);
  }

  for (std::size_t n = 0; n < segments.segments.size(); ++n) {
    const std::uint64_t first = interval == 0 ? 0 : n * interval;
    if (first >= units) break;
    const std::uint64_t last = interval == 0 ? units : std::min(units, first + interval);
    Segment seg{JpegBitReader(input, segments.segments[n].first, segments.segments[n].second), {}, 0};
    for (std::uint64_t u = first; u < last; ++u) {
      const auto row = static_cast<std::size_t>(u / units_across);
      const auto col = static_cast<std::size_t>(u % units_across);
      if (single) {
        const int status = decode_block(seg, parts[0], params, parts[0].store->block(row, col));
        if (status < 0) return std::unexpected(unit_fault(status));
      } else {
        for (const ScanPart<T>& part : parts) {
          for (std::size_t i = 0; i < part.v; ++i) {
            for (std::size_t j = 0; j < part.h; ++j) {
              T* block = part.store->block(row * part.v + i, col * part.h + j);
              const int status = decode_block(seg, part, params, block);
              if (status < 0) return std::unexpected(unit_fault(status));
            }
          }
        }
      }
      if (seg.reader.exhausted != 0) break;
      if (controller != nullptr && (u & 1023) == 1023) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    }
  }
  return {};
}

// The smoothing estimate of one low-frequency coefficient from the weighted
// sum S of neighbouring DC values (in quantised units), rescaled from the DC
// quantiser q0 to the coefficient's quantiser qk with rounding.
std::int32_t smoothing_estimate(std::int64_t q0, std::int64_t qk, std::int64_t sum) {
  if (qk == 0) return 0;
  const std::int64_t num = support::saturating_mul(q0, sum);
  const std::int64_t half = qk << 7;
  const std::int64_t den = qk << 8;
  const std::int64_t estimate =
      num >= 0 ? support::saturating_add(half, num) / den : -(support::saturating_sub(half, num) / den);
  return support::saturate_cast<std::int32_t>(estimate);
}

// Replaces ten coefficients (natural order) of block (row, col) with their
// estimates. D(i, j) reads the stored DC of the block i rows and j columns
// away, clamped to the grid.
template <class T>
void smooth_block(const typename JpegCoefficientStore<T>::Component& comp, std::size_t row, std::size_t col,
                  const std::array<std::int32_t, 64>& q, std::int32_t* nat) {
  const auto rows = static_cast<std::int64_t>(comp.blocks_down);
  const auto cols = static_cast<std::int64_t>(comp.blocks_across);
  std::int64_t d[5][5];
  for (int i = -2; i <= 2; ++i) {
    for (int j = -2; j <= 2; ++j) {
      const std::int64_t r = std::clamp<std::int64_t>(static_cast<std::int64_t>(row) + i, 0, rows - 1);
      const std::int64_t c = std::clamp<std::int64_t>(static_cast<std::int64_t>(col) + j, 0, cols - 1);
      d[i + 2][j + 2] = comp.block(static_cast<std::size_t>(r), static_cast<std::size_t>(c))[0];
    }
  }
  auto D = [&](int i, int j) { return d[i + 2][j + 2]; };
  const std::int64_t q0 = q[0];

  const std::int64_t s00 =
      152 * D(0, 0) + 42 * (D(-1, 0) + D(1, 0) + D(0, -1) + D(0, 1)) + 6 * (D(-1, -1) + D(-1, 1) + D(1, -1) + D(1, 1)) -
      6 * (D(-2, -1) + D(-2, 1) + D(-1, -2) + D(-1, 2) + D(1, -2) + D(1, 2) + D(2, -1) + D(2, 1)) -
      8 * (D(-2, 0) + D(2, 0) + D(0, -2) + D(0, 2)) - 2 * (D(-2, -2) + D(-2, 2) + D(2, -2) + D(2, 2));
  const std::int64_t s01 = 38 * (D(0, -1) - D(0, 1)) + 13 * (D(-1, -1) + D(1, -1) - D(-1, 1) - D(1, 1)) +
                           3 * (D(-1, 2) + D(0, 2) + D(1, 2) - D(-1, -2) - D(0, -2) - D(1, -2)) + D(-2, 1) + D(-2, 2) +
                           D(2, 1) + D(2, 2) - D(-2, -2) - D(-2, -1) - D(2, -2) - D(2, -1);
  const std::int64_t s10 = 38 * (D(-1, 0) - D(1, 0)) + 13 * (D(-1, -1) + D(-1, 1) - D(1, -1) - D(1, 1)) +
                           3 * (D(2, -1) + D(2, 0) + D(2, 1) - D(-2, -1) - D(-2, 0) - D(-2, 1)) + D(1, -2) + D(2, -2) +
                           D(1, 2) + D(2, 2) - D(-2, -2) - D(-1, -2) - D(-2, 2) - D(-1, 2);
  const std::int64_t s20 = D(-2, 0) + D(2, 0) + 2 * (D(-1, -1) + D(-1, 1) + D(1, -1) + D(1, 1)) +
                           7 * (D(-1, 0) + D(1, 0)) - 5 * (D(0, -1) + D(0, 1)) - 14 * D(0, 0);
  const std::int64_t s11 = 9 * (D(-1, -1) + D(1, 1) - D(-1, 1) - D(1, -1)) + D(-2, 2) + D(2, -2) - D(-2, -2) - D(2, 2);
  const std::int64_t s02 = D(0, -2) + D(0, 2) + 2 * (D(-1, -1) + D(-1, 1) + D(1, -1) + D(1, 1)) +
                           7 * (D(0, -1) + D(0, 1)) - 5 * (D(-1, 0) + D(1, 0)) - 14 * D(0, 0);
  const std::int64_t s03 = D(-1, -1) - D(-1, 1) + 2 * (D(0, -1) - D(0, 1)) + D(1, -1) - D(1, 1);
  const std::int64_t s12 = D(-1, -1) - 3 * D(-1, 0) + D(-1, 1) - D(1, -1) + 3 * D(1, 0) - D(1, 1);
  const std::int64_t s21 = D(-1, -1) - D(-1, 1) - 3 * D(0, -1) + 3 * D(0, 1) + D(1, -1) - D(1, 1);
  const std::int64_t s30 = D(-1, -1) + 2 * D(-1, 0) + D(-1, 1) - D(1, -1) - 2 * D(1, 0) - D(1, 1);

  const std::pair<std::size_t, std::int64_t> targets[10] = {
      {0, s00}, {1, s01}, {8, s10}, {16, s20}, {9, s11}, {2, s02}, {3, s03}, {10, s12}, {17, s21}, {24, s30},
  };
  for (const auto& [index, sum] : targets) nat[index] = smoothing_estimate(q0, q[index], sum);
}

template <class T>
CodecResult<DecodedImage> decode_with(const ParsedJpeg& parsed, std::span<const std::uint8_t> input,
                                      LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  // The store holds 128 bytes per block (256 with 32-bit coefficients): its
  // size is bounded by the pixel limit before anything is allocated.
  MAVREL_CODEC_TRY(check_jpeg_pixel_limit(parsed.width, parsed.height));

  Geometry g;
  g.mcus_x = (parsed.width + 8u * parsed.max_h - 1) / (8u * parsed.max_h);
  g.mcus_y = (parsed.height + 8u * parsed.max_v - 1) / (8u * parsed.max_v);
  JpegCoefficientStore<T> store;
  store.components.resize(parsed.components.size());
  for (std::size_t i = 0; i < parsed.components.size(); ++i) {
    auto& c = store.components[i];
    c.blocks_across = std::size_t{g.mcus_x} * parsed.components[i].h;
    c.blocks_down = std::size_t{g.mcus_y} * parsed.components[i].v;
    // Zeroed in pieces on the pool (support::fill_zero).
    c.coefficients.resize(c.blocks_across * c.blocks_down * 64);
    support::fill_zero(c.coefficients.data(), c.coefficients.size() * sizeof(T));
  }

  bool any_ac_scan = false;
  for (const JpegScan& scan : parsed.scans) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    if (scan.ss != 0 || scan.se != 0) any_ac_scan = true;
    MAVREL_CODEC_TRY(decode_scan(parsed, scan, input, g, store, controller));
  }

  std::vector<std::array<std::int32_t, 64>> quant(store.components.size());
  for (std::size_t ci = 0; ci < store.components.size(); ++ci) {
    const JpegComponent& fc = parsed.components[ci];
    if (fc.tq >= parsed.quant_tables.size() || parsed.quant_tables[fc.tq].defined == 0) {
      return std::unexpected(CodecFault::malformed("missing JPEG quantization table"));
    }
    for (std::size_t k = 0; k < 64; ++k) quant[ci][JPEG_NATURAL_ORDER[k]] = parsed.quant_tables[fc.tq].values[k];
  }

  JpegOutputKind kind = JpegOutputKind::Grey;
  if (store.components.size() == 3) {
    kind = parsed.adobe != 0 && parsed.adobe_transform == 0 ? JpegOutputKind::Rgb : JpegOutputKind::YCbCr;
  } else if (store.components.size() == 4) {
    kind = parsed.adobe == 0              ? JpegOutputKind::Cmyk
           : parsed.adobe_transform == 2 ? JpegOutputKind::YcckInverted
                                         : JpegOutputKind::CmykInverted;
  }
  std::vector<JpegPlane> geometry;
  for (std::size_t ci = 0; ci < store.components.size(); ++ci) {
    const auto& comp = store.components[ci];
    geometry.push_back({{}, comp.blocks_across * 8, comp.blocks_down * 8, parsed.components[ci].h,
                        parsed.components[ci].v});
  }

  // Block rows [first, last] of component ci, dequantised and
  // inverse-transformed into `out` (rows of `stride` bytes).
  auto reconstruct = [&](std::size_t ci, std::size_t first, std::size_t last, std::uint8_t* out) {
    const auto& comp = store.components[ci];
    const std::array<std::int32_t, 64>& q = quant[ci];
    const std::size_t stride = comp.blocks_across * 8;
    alignas(16) std::int32_t nat[64];
    for (std::size_t row = first; row <= last; ++row) {
      for (std::size_t col = 0; col < comp.blocks_across; ++col) {
        const T* zz = comp.block(row, col);
        std::int32_t ac_bits = 0;
        for (std::size_t k = 0; k < 64; ++k) {
          nat[JPEG_NATURAL_ORDER[k]] = zz[k];
          if (k > 0) ac_bits |= zz[k];
        }
        if (!any_ac_scan) smooth_block<T>(comp, row, col, q, nat);
        std::uint8_t* block = out + (row - first) * 8 * stride + col * 8;
        if (any_ac_scan && ac_bits == 0) {
          // Only the DC coefficient: the transform gives a flat block.
          const std::uint8_t sample = jpeg_dc_only_sample(support::saturating_mul(nat[0], q[0]));
          for (std::size_t r = 0; r < 8; ++r) std::memset(block + r * stride, sample, 8);
          continue;
        }
        for (std::size_t i = 0; i < 64; ++i) nat[i] = support::saturating_mul(nat[i], q[i]);
        jpeg_idct_islow_to_plane(nat, block, stride);
      }
    }
  };

  if (geometry.size() == 2 || !JpegRowWriter::takes_windows(geometry, parsed.max_h, parsed.max_v, kind)) {
    // Whole planes, assembled at the end.
    std::vector<std::vector<std::uint8_t>> samples(store.components.size());
    std::vector<JpegPlane> planes = geometry;
    for (std::size_t ci = 0; ci < store.components.size(); ++ci) {
      const auto& comp = store.components[ci];
      samples[ci].resize(comp.blocks_across * 8 * comp.blocks_down * 8);
      if (comp.blocks_down != 0) reconstruct(ci, 0, comp.blocks_down - 1, samples[ci].data());
      planes[ci].samples = samples[ci];
    }
    return assemble_jpeg_raster(planes, parsed.width, parsed.height, parsed.max_h, parsed.max_v, kind);
  }

  // Bands of MCU rows, on the pool for large images: each band reconstructs
  // the block rows its output rows read (one more on either side where the
  // upsampling reaches across) into strips of its own, and writes its rows
  // straight into the raster. The bytes do not depend on the banding.
  DecodedImage image = allocate_jpeg_raster(parsed.width, parsed.height, kind);
  const std::size_t band_rows = std::size_t{8} * parsed.max_v * 4;
  const std::size_t bands = (std::size_t{parsed.height} + band_rows - 1) / band_rows;
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto run_bands = [&](std::size_t begin, std::size_t end) {
    try {
      JpegRowWriter writer(geometry, parsed.width, parsed.height, parsed.max_h, parsed.max_v, kind, image);
      std::vector<std::vector<std::uint8_t>> strips(geometry.size());
      std::vector<JpegPlane> windows = geometry;
      std::vector<std::size_t> window_rows(geometry.size(), 0);
      for (std::size_t band = begin; band < end; ++band) {
        const std::size_t y0 = band * band_rows;
        const std::size_t y1 = std::min<std::size_t>(parsed.height, y0 + band_rows);
        for (std::size_t ci = 0; ci < geometry.size(); ++ci) {
          std::size_t lo = 0, hi = 0, lo1 = 0, hi1 = 0;
          window_rows[ci] = 0;
          if (!writer.rows_read(ci, y0, lo, hi)) continue;
          if (writer.rows_read(ci, y1 - 1, lo1, hi1)) hi = std::max(hi, hi1);
          const std::size_t first = lo / 8;
          const std::size_t last = std::min(hi / 8, store.components[ci].blocks_down - 1);
          const std::size_t stride = geometry[ci].stride;
          strips[ci].resize((last - first + 1) * 8 * stride);
          reconstruct(ci, first, last, strips[ci].data());
          windows[ci].samples = strips[ci];
          windows[ci].first_row = first * 8;
          window_rows[ci] = (last - first + 1) * 8;
        }
        writer.start_at(y0);
        writer.write(windows, window_rows, y1);
        invariant(writer.rows_written() == y1, "JPEG band left rows unwritten");
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  const bool parallel = std::uint64_t{parsed.width} * parsed.height >= support::PARALLEL_MIN_PIXELS;
  // A pool that cannot run the bands leaves them to the calling thread.
  if (!parallel || !support::parallel_for(bands, run_bands)) run_bands(0, bands);
  if (failure) std::rethrow_exception(failure);
  return image;
}

}  // namespace

CodecResult<DecodedImage> decode_progressive_jpeg(const ParsedJpeg& parsed, std::span<const std::uint8_t> input,
                                                  LimitsController* controller) {
  try {
    return decode_with<std::int16_t>(parsed, input, controller);
  } catch (const WideCoefficient&) {
    // The 16-bit store is gone by now; the 32-bit one takes its place.
  }
  return decode_with<std::int32_t>(parsed, input, controller);
}

}  // namespace mavrel::codecs::jpeg
