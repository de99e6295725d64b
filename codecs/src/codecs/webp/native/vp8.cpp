// The VP8 key-frame decoder: frame header, partitions, per-macroblock modes
// and tokens, reconstruction through the prediction and transform kernels,
// and the loop filter over the finished frame.
#include "codecs/webp/native/vp8.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "codecs/webp/native/loop_filter.hpp"
#include "codecs/webp/native/row_pipeline.hpp"
#include "codecs/webp/native/vp8_arithmetic_decoder.hpp"
#include "codecs/webp/native/vp8_dsp.hpp"
#include "codecs/webp/native/vp8_tables.hpp"
#include "codecs/webp/native/yuv.hpp"
#include "support/byte_order.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::webp {

namespace {

constexpr std::size_t BPS = 32;  // work-area stride

struct Segment {
  std::int32_t ydc = 0, yac = 0, y2dc = 0, y2ac = 0, uvdc = 0, uvac = 0;
  std::int8_t quantizer_level = 0;
  std::int8_t filter_level = 0;
  bool delta_values = false;
};

// What the loop filter needs of one macroblock.
struct MacroblockFilter {
  std::uint8_t segment = 0;
  bool bpred = false;
  bool inner = false;
};

// What reconstruction needs of one parsed macroblock (its coefficients lie
// in the coefficient rows beside it).
struct ParsedMacroblock {
  std::uint32_t nonzero = 0;  // blocks that need an inverse transform
  std::uint32_t ac = 0;       // blocks with AC coefficients
  std::uint8_t luma_mode = 0;
  std::uint8_t chroma_mode = 0;
  std::array<std::uint8_t, 16> bpred{};
};

constexpr std::size_t COEFFS_PER_MB = 24 * 16;

// Token-reading result bits.
constexpr unsigned HAS_COEFFS = 1;  // the first token was not end-of-block
constexpr unsigned HAS_AC = 2;      // a non-zero coefficient after the first position


std::unique_ptr<std::uint8_t[]> plane_storage(std::size_t bytes) {
  // Every sample is written by reconstruction before it is read. Fresh pages
  // are made ready on the pool, not one fault at a time on the decoding thread.
  std::unique_ptr<std::uint8_t[]> plane(new std::uint8_t[bytes == 0 ? 1 : bytes]);
  support::prefault_for_writing(plane.get(), bytes);
  return plane;
}

// Reads one block's tokens into dequantised coefficients at their raster
// positions (the block must be zero on entry).
using PlaneProbs = std::uint8_t[VP8_NUM_BANDS][VP8_NUM_CONTEXTS][VP8_NUM_TOKEN_PROBS];

unsigned read_coefficients(Vp8ArithmeticDecoder& br, const PlaneProbs& plane, int ctx, int first,
                           std::int32_t dc_factor, std::int32_t ac_factor, std::int32_t* out) {
  int i = first;
  const std::uint8_t* p = plane[VP8_BANDS[i]][ctx];
  if (!br.read_bool(p[0])) return 0;
  unsigned result = HAS_COEFFS;
  for (;;) {
    while (!br.read_bool(p[1])) {  // DCT_0
      if (++i == 16) return result;
      p = plane[VP8_BANDS[i]][0];
    }
    std::int32_t v;
    int next_ctx;
    if (!br.read_bool(p[2])) {
      v = 1;
      next_ctx = 1;
    } else {
      next_ctx = 2;
      if (!br.read_bool(p[3])) {
        if (!br.read_bool(p[4]))
          v = 2;
        else
          v = 3 + br.read_bool(p[5]);
      } else if (!br.read_bool(p[6])) {
        if (!br.read_bool(p[7])) {
          v = 5 + br.read_bool(VP8_CAT1_PROBS[0]);
        } else {
          v = 7 + 2 * br.read_bool(VP8_CAT2_PROBS[0]);
          v += br.read_bool(VP8_CAT2_PROBS[1]);
        }
      } else {
        const int bit1 = br.read_bool(p[8]);
        const int bit0 = br.read_bool(p[9 + bit1]);
        const int cat = 2 * bit1 + bit0;
        static constexpr const std::uint8_t* CAT_PROBS[4] = {VP8_CAT3_PROBS, VP8_CAT4_PROBS, VP8_CAT5_PROBS,
                                                             VP8_CAT6_PROBS};
        v = 0;
        for (const std::uint8_t* cp = CAT_PROBS[cat]; *cp != 0; ++cp) v = v + v + br.read_bool(*cp);
        v += 3 + (8 << cat);
      }
    }
    out[VP8_ZIGZAG[i]] = br.read_signed(v) * (i > 0 ? ac_factor : dc_factor);
    if (i > 0) result |= HAS_AC;
    if (++i == 16) return result;
    p = plane[VP8_BANDS[i]][next_ctx];
    if (!br.read_bool(p[0])) return result;
  }
}

std::uint8_t read_subblock_mode(Vp8ArithmeticDecoder& br, const std::uint8_t* p) {
  if (!br.read_bool(p[0])) return B_DC_PRED;
  if (!br.read_bool(p[1])) return B_TM_PRED;
  if (!br.read_bool(p[2])) return B_VE_PRED;
  if (!br.read_bool(p[3])) {
    if (!br.read_bool(p[4])) return B_HE_PRED;
    return br.read_bool(p[5]) ? B_VR_PRED : B_RD_PRED;
  }
  if (!br.read_bool(p[6])) return B_LD_PRED;
  if (!br.read_bool(p[7])) return B_VL_PRED;
  return br.read_bool(p[8]) ? B_HU_PRED : B_HD_PRED;
}

class FrameDecoder {
 public:
  explicit FrameDecoder(std::span<const std::uint8_t> payload) : data_(payload) {}

  WebpResult<Vp8Frame> run();
  // The fused road: decoding, filtering and conversion overlapped by rows.
  WebpResult<void> run_to_rgb(std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> out, int bpp);

 private:
  WebpResult<void> read_header();
  void read_quantizers();
  void compute_filter_strengths();
  // Coefficient and mode storage for `rows` macroblock rows (row y in slot y % rows).
  void allocate_rows(std::uint32_t rows);
  WebpResult<void> decode_macroblocks();
  // Reads the modes and tokens of macroblock row `mby` into its slot.
  WebpResult<void> parse_row(std::uint32_t mby);
  // Predicts and adds the residuals of row `mby` (parsed, with the row above
  // reconstructed) into the planes; leaves its slot's coefficients zero.
  void reconstruct_row(std::uint32_t mby);
  void filter_row(std::uint32_t mby);
  void decode_modes(std::uint32_t mbx, ParsedMacroblock& mb);
  WebpResult<bool> decode_residuals(Vp8ArithmeticDecoder& br, std::uint32_t mbx, const Segment& seg,
                                    ParsedMacroblock& mb, std::int32_t* c);
  void reconstruct(std::uint32_t mbx, std::uint32_t mby, const ParsedMacroblock& mb, std::int32_t* c);
  void filter_frame();
  void filter_macroblock(std::uint32_t mbx, std::uint32_t mby);

  std::span<const std::uint8_t> data_;
  // When set, a key frame of another size is refused before its planes are allocated.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> expected_size_;
  Vp8Frame frame_;
  Vp8ArithmeticDecoder header_;
  std::array<Vp8ArithmeticDecoder, 8> parts_;
  std::uint32_t num_parts_ = 1;

  bool segmentation_enabled_ = false;
  bool update_segment_map_ = false;
  bool filter_adjustments_ = false;
  std::array<Segment, 4> segments_{};
  std::array<std::int32_t, 4> ref_delta_{};
  std::array<std::int32_t, 4> mode_delta_{};
  std::array<std::uint8_t, 3> segment_probs_{255, 255, 255};
  Vp8TokenProbs probs_{};
  std::optional<std::uint8_t> skip_prob_;
  std::array<std::array<Vp8FilterStrength, 2>, 4> strengths_{};

  // Per-macroblock state of the one being parsed.
  std::uint8_t segment_ = 0;
  bool skipped_ = false;

  // Token contexts: 9 non-zero flags per macroblock column above, 9 for the
  // macroblock to the left ([0] Y2, [1..4] luma, [5..6] U, [7..8] V); the
  // sub-block modes of the bottom row above and of the right column to the left.
  std::vector<std::uint8_t> top_nz_;
  std::array<std::uint8_t, 9> left_nz_{};
  std::vector<std::uint8_t> top_modes_;
  std::array<std::uint8_t, 4> left_modes_{};

  // Unfiltered bottom rows of the macroblock row above (luma with four
  // samples of slack for the above-right of the last column).
  std::vector<std::uint8_t> top_y_, top_u_, top_v_;
  // Work areas: luma 16x16 at y_ with its edges, chroma 8x8 at u_ and v_.
  alignas(16) std::array<std::uint8_t, BPS * 17> work_y_{};
  alignas(16) std::array<std::uint8_t, BPS * 9> work_u_{};
  alignas(16) std::array<std::uint8_t, BPS * 9> work_v_{};
  std::uint8_t* y_ = work_y_.data() + BPS + 8;
  std::uint8_t* u_ = work_u_.data() + BPS + 8;
  std::uint8_t* v_ = work_v_.data() + BPS + 8;
  // Parsed macroblock rows waiting for reconstruction: `slots_` rows of
  // records and of coefficients (zero except while a row is parsed and
  // not yet reconstructed).
  std::uint32_t slots_ = 0;
  std::vector<ParsedMacroblock> parsed_;
  std::unique_ptr<std::int32_t[]> coeff_rows_;

  std::vector<MacroblockFilter> mb_filter_;
};

WebpResult<void> FrameDecoder::read_header() {
  if (data_.size() < 3) return std::unexpected(WebpDecodingError::IoError);
  const std::uint32_t tag = support::load_le24(data_.data());
  frame_.keyframe = (tag & 1) == 0;
  frame_.version = static_cast<std::uint8_t>((tag >> 1) & 7);
  frame_.show_frame = ((tag >> 4) & 1) != 0;
  const std::uint32_t first_partition_size = tag >> 5;
  std::size_t pos = 3;

  if (frame_.keyframe) {
    if (data_.size() < 10) return std::unexpected(WebpDecodingError::IoError);
    const std::uint8_t* p = data_.data() + 3;
    if (p[0] != 0x9D || p[1] != 0x01 || p[2] != 0x2A) return std::unexpected(WebpDecodingError::Vp8MagicInvalid);
    frame_.width = static_cast<std::uint16_t>(support::load_le16(p + 3) & 0x3FFF);
    frame_.height = static_cast<std::uint16_t>(support::load_le16(p + 5) & 0x3FFF);
    if (expected_size_ && (frame_.width != expected_size_->first || frame_.height != expected_size_->second))
      return std::unexpected(WebpDecodingError::InconsistentImageSizes);
    pos = 10;
    frame_.mb_width = (frame_.width + 15u) / 16u;
    frame_.mb_height = (frame_.height + 15u) / 16u;
    frame_.y_stride = 16 * std::size_t{frame_.mb_width};
    frame_.uv_stride = 8 * std::size_t{frame_.mb_width};
    frame_.y = plane_storage(frame_.y_stride * 16 * frame_.mb_height);
    frame_.u = plane_storage(frame_.uv_stride * 8 * frame_.mb_height);
    frame_.v = plane_storage(frame_.uv_stride * 8 * frame_.mb_height);
    top_nz_.assign(std::size_t{frame_.mb_width} * 9, 0);
    top_modes_.assign(std::size_t{frame_.mb_width} * 4, B_DC_PRED);
    top_y_.assign(frame_.y_stride + 4, 127);
    top_u_.assign(frame_.uv_stride, 127);
    top_v_.assign(frame_.uv_stride, 127);
    mb_filter_.resize(std::size_t{frame_.mb_width} * frame_.mb_height);
  }

  if (data_.size() - pos < first_partition_size) return std::unexpected(WebpDecodingError::IoError);
  header_.init(data_.subspan(pos, first_partition_size));
  pos += first_partition_size;
  Vp8ArithmeticDecoder& br = header_;

  if (frame_.keyframe) {
    const std::uint32_t color_space = br.read_literal(1);
    frame_.clamping_type = static_cast<std::uint8_t>(br.read_literal(1));
    if (color_space == 1) return std::unexpected(WebpDecodingError::ColorSpaceInvalid);
  }

  segmentation_enabled_ = br.read_flag();
  if (segmentation_enabled_) {
    update_segment_map_ = br.read_flag();
    const bool update_data = br.read_flag();
    if (update_data) {
      const bool absolute = br.read_flag();
      for (Segment& s : segments_) s.delta_values = !absolute;
      for (Segment& s : segments_) s.quantizer_level = static_cast<std::int8_t>(br.read_optional_signed(7));
      for (Segment& s : segments_) s.filter_level = static_cast<std::int8_t>(br.read_optional_signed(6));
    }
    if (update_segment_map_)
      for (std::uint8_t& prob : segment_probs_)
        prob = br.read_flag() ? static_cast<std::uint8_t>(br.read_literal(8)) : 255;
    if (br.at_end()) return std::unexpected(WebpDecodingError::BitStreamError);
  }

  frame_.simple_filter = br.read_flag();
  frame_.filter_level = static_cast<std::uint8_t>(br.read_literal(6));
  frame_.sharpness = static_cast<std::uint8_t>(br.read_literal(3));
  filter_adjustments_ = br.read_flag();
  if (filter_adjustments_) {
    if (br.read_flag()) {
      for (std::int32_t& d : ref_delta_) d = br.read_optional_signed(6);
      for (std::int32_t& d : mode_delta_) d = br.read_optional_signed(6);
    }
    if (br.at_end()) return std::unexpected(WebpDecodingError::BitStreamError);
  }

  const std::uint32_t k = br.read_literal(2);
  if (br.at_end()) return std::unexpected(WebpDecodingError::BitStreamError);
  num_parts_ = 1u << k;

  // Partition sizes, then the partitions; the last takes the rest of the chunk.
  const std::size_t sizes_bytes = 3 * std::size_t{num_parts_ - 1};
  if (data_.size() - pos < sizes_bytes) return std::unexpected(WebpDecodingError::IoError);
  std::size_t part_pos = pos + sizes_bytes;
  for (std::uint32_t i = 0; i + 1 < num_parts_; ++i) {
    const std::size_t size = support::load_le24(data_.data() + pos + 3 * i);
    if (data_.size() - part_pos < size) return std::unexpected(WebpDecodingError::IoError);
    parts_[i].init(data_.subspan(part_pos, size));
    part_pos += size;
  }
  parts_[num_parts_ - 1].init(data_.subspan(part_pos));

  read_quantizers();
  if (br.at_end()) return std::unexpected(WebpDecodingError::BitStreamError);
  if (!frame_.keyframe) return std::unexpected(WebpDecodingError::UnsupportedFeature);

  br.read_literal(1);  // refresh_entropy_probs: nothing persists between frames here
  for (std::size_t t = 0; t < VP8_NUM_PLANE_TYPES; ++t)
    for (std::size_t b = 0; b < VP8_NUM_BANDS; ++b)
      for (std::size_t c = 0; c < VP8_NUM_CONTEXTS; ++c)
        for (std::size_t n = 0; n < VP8_NUM_TOKEN_PROBS; ++n)
          if (br.read_bool(VP8_TOKEN_UPDATE_PROBS[t][b][c][n]))
            probs_.p[t][b][c][n] = static_cast<std::uint8_t>(br.read_literal(8));
  if (br.at_end()) return std::unexpected(WebpDecodingError::BitStreamError);

  if (br.read_literal(1) == 1) skip_prob_ = static_cast<std::uint8_t>(br.read_literal(8));
  if (br.at_end()) return std::unexpected(WebpDecodingError::BitStreamError);
  return {};
}

void FrameDecoder::read_quantizers() {
  Vp8ArithmeticDecoder& br = header_;
  const int base = static_cast<int>(br.read_literal(7));
  const int ydc_delta = br.read_optional_signed(4);
  const int y2dc_delta = br.read_optional_signed(4);
  const int y2ac_delta = br.read_optional_signed(4);
  const int uvdc_delta = br.read_optional_signed(4);
  const int uvac_delta = br.read_optional_signed(4);
  const std::size_t count = segmentation_enabled_ ? 4 : 1;
  for (std::size_t i = 0; i < count; ++i) {
    Segment& s = segments_[i];
    int q = base;
    if (segmentation_enabled_) q = s.quantizer_level + (s.delta_values ? base : 0);
    auto index = [q](int delta) { return static_cast<std::size_t>(std::clamp(q + delta, 0, 127)); };
    s.ydc = VP8_DC_QUANT[index(ydc_delta)];
    s.yac = VP8_AC_QUANT[index(0)];
    s.y2dc = 2 * VP8_DC_QUANT[index(y2dc_delta)];
    s.y2ac = std::max<std::int32_t>(VP8_AC_QUANT[index(y2ac_delta)] * 155 / 100, 8);
    s.uvdc = std::min<std::int32_t>(VP8_DC_QUANT[index(uvdc_delta)], 132);
    s.uvac = VP8_AC_QUANT[index(uvac_delta)];
  }
}

void FrameDecoder::compute_filter_strengths() {
  const Vp8FilterHeader header{frame_.filter_level, frame_.sharpness, segmentation_enabled_,
                               filter_adjustments_, ref_delta_[0],    mode_delta_[0]};
  for (std::size_t s = 0; s < 4; ++s)
    for (std::size_t bpred = 0; bpred < 2; ++bpred)
      strengths_[s][bpred] =
          vp8_filter_strength(header, segments_[s].filter_level, segments_[s].delta_values, bpred != 0);
}

void FrameDecoder::decode_modes(std::uint32_t mbx, ParsedMacroblock& mb) {
  Vp8ArithmeticDecoder& br = header_;
  segment_ = 0;
  if (segmentation_enabled_ && update_segment_map_) {
    segment_ = !br.read_bool(segment_probs_[0]) ? static_cast<std::uint8_t>(br.read_bool(segment_probs_[1]))
                                                : static_cast<std::uint8_t>(2 + br.read_bool(segment_probs_[2]));
  }
  skipped_ = skip_prob_ ? br.read_bool(*skip_prob_) : false;

  std::uint8_t* top = top_modes_.data() + 4 * std::size_t{mbx};
  if (!br.read_bool(VP8_KF_YMODE_PROBS[0])) {
    mb.luma_mode = B_PRED;
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        const std::uint8_t mode = read_subblock_mode(br, VP8_KF_BMODE_PROBS[top[x]][left_modes_[y]]);
        mb.bpred[4 * y + x] = mode;
        top[x] = mode;
        left_modes_[y] = mode;
      }
    }
  } else {
    if (!br.read_bool(VP8_KF_YMODE_PROBS[1]))
      mb.luma_mode = br.read_bool(VP8_KF_YMODE_PROBS[2]) ? V_PRED : DC_PRED;
    else
      mb.luma_mode = br.read_bool(VP8_KF_YMODE_PROBS[3]) ? TM_PRED : H_PRED;
    static constexpr std::uint8_t IMPLIED[4] = {B_DC_PRED, B_VE_PRED, B_HE_PRED, B_TM_PRED};
    const std::uint8_t implied = IMPLIED[mb.luma_mode];
    std::memset(top, implied, 4);
    left_modes_.fill(implied);
  }
  if (!br.read_bool(VP8_KF_UVMODE_PROBS[0]))
    mb.chroma_mode = DC_PRED;
  else if (!br.read_bool(VP8_KF_UVMODE_PROBS[1]))
    mb.chroma_mode = V_PRED;
  else
    mb.chroma_mode = br.read_bool(VP8_KF_UVMODE_PROBS[2]) ? TM_PRED : H_PRED;
}

// Reads the macroblock's tokens into `c` (24 blocks of 16, zero on entry).
// Returns whether any block needs an inverse transform; the masks of blocks
// with coefficients and with AC coefficients are left in `mb`.
WebpResult<bool> FrameDecoder::decode_residuals(Vp8ArithmeticDecoder& br, std::uint32_t mbx, const Segment& seg,
                                                ParsedMacroblock& mb, std::int32_t* c) {
  std::uint8_t* top = top_nz_.data() + 9 * std::size_t{mbx};
  std::uint32_t nonzero = 0, ac = 0;
  int first = 0;
  const PlaneProbs* luma_plane = &probs_.p[3];
  if (mb.luma_mode != B_PRED) {
    std::int32_t y2[16] = {};
    const unsigned r = read_coefficients(br, probs_.p[1], top[0] + left_nz_[0], 0, seg.y2dc, seg.y2ac, y2);
    top[0] = left_nz_[0] = (r & HAS_COEFFS) ? 1 : 0;
    if (br.at_end()) return std::unexpected(WebpDecodingError::BitStreamError);
    std::int32_t dc[16];
    vp8_inverse_wht(y2, dc);
    for (int i = 0; i < 16; ++i) c[16 * i] = dc[i];
    first = 1;
    luma_plane = &probs_.p[0];
  }
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const int n = 4 * y + x;
      std::int32_t* block = c + 16 * n;
      const unsigned r =
          read_coefficients(br, *luma_plane, top[1 + x] + left_nz_[1 + y], first, seg.ydc, seg.yac, block);
      const std::uint8_t flag = (r & HAS_COEFFS) ? 1 : 0;
      top[1 + x] = left_nz_[1 + y] = flag;
      if (br.at_end()) return std::unexpected(WebpDecodingError::BitStreamError);
      if (flag || block[0] != 0) nonzero |= 1u << n;
      if (r & HAS_AC) ac |= 1u << n;
    }
  }
  for (int plane = 0; plane < 2; ++plane) {
    const int ctx_base = 5 + 2 * plane;
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        const int n = 16 + 4 * plane + 2 * y + x;
        std::int32_t* block = c + 16 * n;
        const unsigned r = read_coefficients(br, probs_.p[2], top[ctx_base + x] + left_nz_[ctx_base + y], 0, seg.uvdc,
                                             seg.uvac, block);
        const std::uint8_t flag = (r & HAS_COEFFS) ? 1 : 0;
        top[ctx_base + x] = left_nz_[ctx_base + y] = flag;
        if (br.at_end()) return std::unexpected(WebpDecodingError::BitStreamError);
        if (flag) nonzero |= 1u << n;
        if (r & HAS_AC) ac |= 1u << n;
      }
    }
  }
  mb.nonzero = nonzero;
  mb.ac = ac;
  return nonzero != 0;
}

void FrameDecoder::reconstruct(std::uint32_t mbx, std::uint32_t mby, const ParsedMacroblock& mb, std::int32_t* c) {
  const std::uint32_t nonzero = mb.nonzero;
  const std::uint32_t ac = mb.ac;
  const bool last_column = mbx + 1 == frame_.mb_width;
  // Edges. Row -1 (and the corner) and column -1 of the work areas.
  if (mby > 0) {
    std::memcpy(y_ - BPS, top_y_.data() + 16 * std::size_t{mbx}, 16);
    if (last_column)
      std::memset(y_ - BPS + 16, top_y_[16 * std::size_t{mbx} + 15], 4);
    else
      std::memcpy(y_ - BPS + 16, top_y_.data() + 16 * std::size_t{mbx} + 16, 4);
    std::memcpy(u_ - BPS, top_u_.data() + 8 * std::size_t{mbx}, 8);
    std::memcpy(v_ - BPS, top_v_.data() + 8 * std::size_t{mbx}, 8);
  }
  if (mbx == 0) {
    const std::uint8_t corner = mby == 0 ? 127 : 129;
    y_[-1 - static_cast<std::ptrdiff_t>(BPS)] = corner;
    u_[-1 - static_cast<std::ptrdiff_t>(BPS)] = corner;
    v_[-1 - static_cast<std::ptrdiff_t>(BPS)] = corner;
    for (std::size_t r = 0; r < 16; ++r) y_[r * BPS - 1] = 129;
    for (std::size_t r = 0; r < 8; ++r) u_[r * BPS - 1] = v_[r * BPS - 1] = 129;
  }
  // The above-right samples serve the right-hand sub-blocks of every row.
  std::uint32_t above_right;
  std::memcpy(&above_right, y_ - BPS + 16, 4);
  for (std::size_t r = 3; r < 15; r += 4) std::memcpy(y_ + r * BPS + 16, &above_right, 4);

  auto add_block = [&](int n, std::uint8_t* dst) {
    std::int32_t* block = c + 16 * n;
    if (ac & (1u << n)) {
      vp8_inverse_dct_add(block, dst, BPS);
      std::memset(block, 0, 16 * sizeof(std::int32_t));
    } else if (nonzero & (1u << n) || block[0] != 0) {
      vp8_inverse_dc_add(block[0], dst, BPS);
      block[0] = 0;
    }
  };

  if (mb.luma_mode == B_PRED) {
    for (int n = 0; n < 16; ++n) {
      std::uint8_t* dst = y_ + (n >> 2) * 4 * BPS + (n & 3) * 4;
      vp8_predict_subblock(mb.bpred[static_cast<std::size_t>(n)], dst, BPS);
      add_block(n, dst);
    }
  } else {
    vp8_predict_luma16(mb.luma_mode, y_, BPS, mby > 0, mbx > 0);
    for (int n = 0; n < 16; ++n) add_block(n, y_ + (n >> 2) * 4 * BPS + (n & 3) * 4);
  }
  vp8_predict_chroma8(mb.chroma_mode, u_, BPS, mby > 0, mbx > 0);
  vp8_predict_chroma8(mb.chroma_mode, v_, BPS, mby > 0, mbx > 0);
  for (int n = 0; n < 4; ++n) {
    const std::size_t offset = (n >> 1) * 4 * BPS + (n & 1) * 4;
    add_block(16 + n, u_ + offset);
    add_block(20 + n, v_ + offset);
  }

  // Out to the planes; keep the unfiltered bottom rows and right columns.
  std::uint8_t* ydst = frame_.y.get() + 16 * mby * frame_.y_stride + 16 * std::size_t{mbx};
  for (std::size_t r = 0; r < 16; ++r) std::memcpy(ydst + r * frame_.y_stride, y_ + r * BPS, 16);
  std::uint8_t* udst = frame_.u.get() + 8 * mby * frame_.uv_stride + 8 * std::size_t{mbx};
  std::uint8_t* vdst = frame_.v.get() + 8 * mby * frame_.uv_stride + 8 * std::size_t{mbx};
  for (std::size_t r = 0; r < 8; ++r) {
    std::memcpy(udst + r * frame_.uv_stride, u_ + r * BPS, 8);
    std::memcpy(vdst + r * frame_.uv_stride, v_ + r * BPS, 8);
  }
  std::memcpy(top_y_.data() + 16 * std::size_t{mbx}, y_ + 15 * BPS, 16);
  std::memcpy(top_u_.data() + 8 * std::size_t{mbx}, u_ + 7 * BPS, 8);
  std::memcpy(top_v_.data() + 8 * std::size_t{mbx}, v_ + 7 * BPS, 8);
  for (std::ptrdiff_t r = -1; r < 16; ++r)
    y_[r * static_cast<std::ptrdiff_t>(BPS) - 1] = y_[r * static_cast<std::ptrdiff_t>(BPS) + 15];
  for (std::ptrdiff_t r = -1; r < 8; ++r) {
    u_[r * static_cast<std::ptrdiff_t>(BPS) - 1] = u_[r * static_cast<std::ptrdiff_t>(BPS) + 7];
    v_[r * static_cast<std::ptrdiff_t>(BPS) - 1] = v_[r * static_cast<std::ptrdiff_t>(BPS) + 7];
  }
}

void FrameDecoder::allocate_rows(std::uint32_t rows) {
  slots_ = rows;
  parsed_.assign(std::size_t{rows} * frame_.mb_width, ParsedMacroblock{});
  // Zero: token reading adds into zero blocks, reconstruction clears them again.
  coeff_rows_.reset(new std::int32_t[std::size_t{rows} * frame_.mb_width * COEFFS_PER_MB]());
}

WebpResult<void> FrameDecoder::parse_row(std::uint32_t mby) {
  const std::size_t slot = std::size_t{mby % slots_} * frame_.mb_width;
  Vp8ArithmeticDecoder& tokens = parts_[mby & (num_parts_ - 1)];
  left_nz_.fill(0);
  left_modes_.fill(B_DC_PRED);
  for (std::uint32_t mbx = 0; mbx < frame_.mb_width; ++mbx) {
    ParsedMacroblock& mb = parsed_[slot + mbx];
    decode_modes(mbx, mb);
    if (header_.at_end()) return std::unexpected(WebpDecodingError::BitStreamError);
    const Segment& seg = segments_[segment_];
    bool any_nonzero = false;
    mb.nonzero = mb.ac = 0;
    if (!skipped_) {
      auto r = decode_residuals(tokens, mbx, seg, mb, coeff_rows_.get() + (slot + mbx) * COEFFS_PER_MB);
      if (!r) return std::unexpected(r.error());
      any_nonzero = *r;
    } else {
      std::uint8_t* top = top_nz_.data() + 9 * std::size_t{mbx};
      if (mb.luma_mode != B_PRED) top[0] = left_nz_[0] = 0;
      std::memset(top + 1, 0, 8);
      std::memset(left_nz_.data() + 1, 0, 8);
    }
    MacroblockFilter& f = mb_filter_[std::size_t{mby} * frame_.mb_width + mbx];
    f.segment = segment_;
    f.bpred = mb.luma_mode == B_PRED;
    f.inner = f.bpred || (!skipped_ && any_nonzero);
  }
  return {};
}

void FrameDecoder::reconstruct_row(std::uint32_t mby) {
  if (mby == 0) {
    // Above the first macroblock row every edge sample is 127.
    std::memset(work_y_.data(), 127, BPS);
    std::memset(work_u_.data(), 127, BPS);
    std::memset(work_v_.data(), 127, BPS);
  }
  const std::size_t slot = std::size_t{mby % slots_} * frame_.mb_width;
  for (std::uint32_t mbx = 0; mbx < frame_.mb_width; ++mbx)
    reconstruct(mbx, mby, parsed_[slot + mbx], coeff_rows_.get() + (slot + mbx) * COEFFS_PER_MB);
}

WebpResult<void> FrameDecoder::decode_macroblocks() {
  allocate_rows(1);
  for (std::uint32_t mby = 0; mby < frame_.mb_height; ++mby) {
    MAVREL_WEBP_TRY(parse_row(mby));
    reconstruct_row(mby);
  }
  return {};
}

// Filters one macroblock row once it is reconstructed and the row above is
// filtered (the filter runs in raster order: a macroblock's top edge reads
// pixels that the row above changes, up to its next macroblock's left edge).
void FrameDecoder::filter_row(std::uint32_t mby) {
  for (std::uint32_t mbx = 0; mbx < frame_.mb_width; ++mbx) filter_macroblock(mbx, mby);
}

void FrameDecoder::filter_macroblock(std::uint32_t mbx, std::uint32_t mby) {
  const MacroblockFilter& mb = mb_filter_[std::size_t{mby} * frame_.mb_width + mbx];
  const Vp8FilterStrength& s = strengths_[mb.segment][mb.bpred ? 1 : 0];
  if (s.level == 0) return;
  const int limit = 2 * s.level + s.interior;
  const auto ys = static_cast<std::ptrdiff_t>(frame_.y_stride);
  const auto uvs = static_cast<std::ptrdiff_t>(frame_.uv_stride);
  std::uint8_t* y = frame_.y.get() + 16 * mby * frame_.y_stride + 16 * std::size_t{mbx};
  if (frame_.simple_filter) {
    const auto mb_limit = static_cast<std::uint8_t>(limit + 4);
    const auto sub_limit = static_cast<std::uint8_t>(limit);
    if (mbx > 0) vp8_simple_filter(y, 1, ys, 16, mb_limit);
    if (mb.inner)
      for (int x = 4; x < 16; x += 4) vp8_simple_filter(y + x, 1, ys, 16, sub_limit);
    if (mby > 0) vp8_simple_filter(y, ys, 1, 16, mb_limit);
    if (mb.inner)
      for (int r = 4; r < 16; r += 4) vp8_simple_filter(y + r * ys, ys, 1, 16, sub_limit);
    return;
  }
  std::uint8_t* u = frame_.u.get() + 8 * mby * frame_.uv_stride + 8 * std::size_t{mbx};
  std::uint8_t* v = frame_.v.get() + 8 * mby * frame_.uv_stride + 8 * std::size_t{mbx};
  const Vp8EdgeFilter mb_edge{static_cast<std::uint8_t>(limit + 4), s.interior, s.hev_threshold};
  const Vp8EdgeFilter sub_edge{static_cast<std::uint8_t>(limit), s.interior, s.hev_threshold};
  if (mbx > 0) {
    vp8_macroblock_filter(y, 1, ys, 16, mb_edge);
    vp8_macroblock_filter(u, 1, uvs, 8, mb_edge);
    vp8_macroblock_filter(v, 1, uvs, 8, mb_edge);
  }
  if (mb.inner) {
    for (int x = 4; x < 16; x += 4) vp8_subblock_filter(y + x, 1, ys, 16, sub_edge);
    vp8_subblock_filter(u + 4, 1, uvs, 8, sub_edge);
    vp8_subblock_filter(v + 4, 1, uvs, 8, sub_edge);
  }
  if (mby > 0) {
    vp8_macroblock_filter(y, ys, 1, 16, mb_edge);
    vp8_macroblock_filter(u, uvs, 1, 8, mb_edge);
    vp8_macroblock_filter(v, uvs, 1, 8, mb_edge);
  }
  if (mb.inner) {
    for (int r = 4; r < 16; r += 4) vp8_subblock_filter(y + r * ys, ys, 1, 16, sub_edge);
    vp8_subblock_filter(u + 4 * uvs, uvs, 1, 8, sub_edge);
    vp8_subblock_filter(v + 4 * uvs, uvs, 1, 8, sub_edge);
  }
}

void FrameDecoder::filter_frame() {
  if (frame_.filter_level == 0) return;
  for (std::uint32_t mby = 0; mby < frame_.mb_height; ++mby)
    for (std::uint32_t mbx = 0; mbx < frame_.mb_width; ++mbx) filter_macroblock(mbx, mby);
}

WebpResult<void> FrameDecoder::run_to_rgb(std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> out,
                                          int bpp) {
  std::memcpy(probs_.p, VP8_DEFAULT_TOKEN_PROBS, sizeof(probs_.p));
  expected_size_ = std::pair{width, height};
  MAVREL_WEBP_TRY(read_header());
  if (frame_.width != width || frame_.height != height)
    return std::unexpected(WebpDecodingError::InconsistentImageSizes);
  compute_filter_strengths();
  invariant(out.size() >= std::size_t{width} * height * static_cast<std::size_t>(bpp),
            "VP8 conversion output is too small");

  // Four stages per macroblock row y, each a chain over the rows: parse
  // (modes and tokens into one of the row slots), reconstruct, filter, and
  // the conversion of output rows 16 y .. 16 y + 15. Reconstructing row y
  // needs row y parsed and row y - 1 reconstructed (its unfiltered bottom
  // row and right column are kept aside, so filtering may run behind); the
  // filter of row y needs row y reconstructed and row y - 1 filtered; the
  // conversion of row y needs the filter of row y + 1 (its top edge is the
  // last change to row y's samples, and its first chroma row is the last one
  // row y's output reads) or, unfiltered, the reconstruction of row y + 1.
  // Parsing row y reuses the slot of row y - SLOTS, so it waits for that
  // row's reconstruction.
  //
  // Tasks come in steps s = 0 .. rows + 2: parse s, reconstruct s - 1,
  // filter s - 2, convert s - 3 (those that exist), so every task waits
  // only for tasks before it. Counters: 0 rows parsed, 1 rows reconstructed,
  // 2 rows filtered.
  const std::uint32_t rows = frame_.mb_height;
  const bool filtering = frame_.filter_level != 0;
  const bool parallel = std::uint64_t{width} * height >= support::PARALLEL_MIN_PIXELS;
  // At least two slots (with two rows or more): the parse of row y then waits
  // for a reconstruction that comes earlier in the task order.
  constexpr std::uint32_t SLOTS = 4;
  allocate_rows(std::min(SLOTS, rows));
  RowPipeline pipe(3);
  WebpResult<void> decoded;
  enum Stage : std::uint32_t { Parse, Reconstruct, Filter, Convert };
  struct Task {
    Stage stage;
    std::uint32_t row;
  };
  std::vector<Task> tasks;
  tasks.reserve(4 * std::size_t{rows});
  for (std::uint32_t s = 0; s < rows + 3; ++s) {
    if (s < rows) tasks.push_back({Parse, s});
    if (s >= 1 && s - 1 < rows) tasks.push_back({Reconstruct, s - 1});
    if (filtering && s >= 2 && s - 2 < rows) tasks.push_back({Filter, s - 2});
    if (s >= 3 && s - 3 < rows) tasks.push_back({Convert, s - 3});
  }
  auto task = [&](std::size_t t) {
    const std::uint32_t y = tasks[t].row;
    switch (tasks[t].stage) {
      case Parse:
        if (!pipe.wait(0, y)) return;
        if (y >= slots_ && !pipe.wait(1, y - slots_ + 1)) return;
        decoded = parse_row(y);
        if (!decoded) {
          pipe.stop();
          return;
        }
        pipe.publish(0, y + 1);
        return;
      case Reconstruct:
        if (!pipe.wait(0, y + 1) || !pipe.wait(1, y)) return;
        reconstruct_row(y);
        pipe.publish(1, y + 1);
        return;
      case Filter:
        if (!pipe.wait(1, y + 1) || !pipe.wait(2, y)) return;
        filter_row(y);
        pipe.publish(2, y + 1);
        return;
      case Convert: {
        const std::uint32_t ready = std::min(y + 2, rows);
        if (!pipe.wait(filtering ? 2 : 1, ready)) return;
        yuv_convert_rows(frame_, out.data(), bpp, 16 * y, std::min(16 * y + 16, height));
        return;
      }
    }
  };
  pipe.run(tasks.size(), parallel, task);
  return decoded;
}

WebpResult<Vp8Frame> FrameDecoder::run() {
  std::memcpy(probs_.p, VP8_DEFAULT_TOKEN_PROBS, sizeof(probs_.p));
  MAVREL_WEBP_TRY(read_header());
  compute_filter_strengths();
  MAVREL_WEBP_TRY(decode_macroblocks());
  filter_frame();
  return std::move(frame_);
}

}  // namespace

WebpResult<Vp8FrameSize> read_vp8_frame_size(std::span<const std::uint8_t> payload) {
  if (payload.size() < 3) return std::unexpected(WebpDecodingError::IoError);
  if ((payload[0] & 1) != 0) return Vp8FrameSize{};
  if (payload.size() < 10) return std::unexpected(WebpDecodingError::IoError);
  const std::uint8_t* p = payload.data() + 3;
  if (p[0] != 0x9D || p[1] != 0x01 || p[2] != 0x2A) return std::unexpected(WebpDecodingError::Vp8MagicInvalid);
  return Vp8FrameSize{true, static_cast<std::uint16_t>(support::load_le16(p + 3) & 0x3FFF),
                      static_cast<std::uint16_t>(support::load_le16(p + 5) & 0x3FFF)};
}

WebpResult<Vp8Frame> decode_vp8_frame(std::span<const std::uint8_t> payload) {
  auto decoder = std::make_unique<FrameDecoder>(payload);
  return decoder->run();
}

WebpResult<void> decode_vp8_to_rgb(std::span<const std::uint8_t> payload, std::uint32_t width, std::uint32_t height,
                                   std::span<std::uint8_t> out, int bpp) {
  auto decoder = std::make_unique<FrameDecoder>(payload);
  return decoder->run_to_rgb(width, height, out, bpp);
}

}  // namespace mavrel::codecs::webp
