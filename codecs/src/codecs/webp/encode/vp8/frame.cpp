// The mode-decision pass: the frame's macroblocks in raster order, each
// predicted from the reconstruction of those already coded, with its
// intra16, luma-type and chroma decisions.
#include <cstring>
#include <atomic>
#include <memory>

#include "codecs/webp/encode/vp8/dsp.hpp"
#include "codecs/webp/encode/vp8/macroblock.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::webp::vp8enc {

namespace {

// Fixed preselection costs of the intra16 modes (the mode costs × 106).
constexpr std::uint32_t kIntra16PreselectCost[4] = {70278, 97414, 92432, 97414};

// State to the left of the macroblock being coded. It belongs to one row, so every worker of the
// wavefront keeps its own copy on its stack, while what lies above is in the shared PassState. It
// holds no usable values until reset_row has run.
struct RowState {
  std::uint8_t left_y[16], left_u[8], left_v[8];
  std::uint8_t corner_y, corner_u, corner_v;
  std::uint32_t left_nz;
  int left_dc;
  std::int8_t left_error[4];
};

// State that outlives a row. The top arrays hold one row for the full frame width, and
// code_macroblock replaces the part of its own column once that column is coded. The mode grid
// covers the whole frame, and top_error holds four values per macroblock, two for U and then two
// for V.
struct PassState {
  std::vector<std::uint8_t> top_y, top_u, top_v;
  std::vector<std::uint32_t> top_nz;
  std::vector<std::uint8_t> modes;  // (w16/4) x (h16/4) sub-block modes
  std::vector<std::int8_t> top_error;
  std::size_t mode_stride;
};

// Sets the upper frame border: samples above the first row read as 127, and contexts, modes and
// errors start at 0. It must run before the first macroblock, and again before any restart,
// because coding overwrites these arrays.
void init_state(PassState& st, const PaddedPlanes& planes, std::size_t mb_w) {
  const std::size_t w = planes.w16, cw = w / 2;
  st.top_y.assign(w, 127);
  st.top_u.assign(cw, 127);
  st.top_v.assign(cw, 127);
  st.top_nz.assign(mb_w, 0);
  st.mode_stride = w / 4;
  st.modes.assign(st.mode_stride * (planes.h16 / 4), 0);
  st.top_error.assign(4 * mb_w, 0);
}

// Scratch for one macroblock. Intra16 and chroma have two slots each, so that the best candidate
// and the one on trial can change places by swapping pointers instead of copying blocks. The
// contents are valid only until the next macroblock uses the same object, so threads must not
// share one.
struct Decisions {
  Intra16Candidate i16;
  Intra16Candidate i16_try;
  Intra4Candidate i4;
  ChromaCandidate uv;
  ChromaCandidate uv_try;
};


// Inputs that stay the same for the whole pass. It holds references and pointers into the caller's
// frame, so it must not outlive encode_vp8_macroblocks. The records are the one part written
// through it, and each macroblock writes only its own entry.
struct FrameContext {
  const LevelCosts& costs;
  const PaddedPlanes& planes;
  const AnalysisResult& analysis;
  const PassSettings& settings;
  const SegmentQuant* quants;
  std::vector<MacroblockRecord>& records;
  std::size_t mb_w, mb_h, w, cw;
  bool diffuse;
};

// Sets the left frame border, where samples read as 129. The corner is 127 on the first row and
// 129 below it; this holds for column 0 only, since code_macroblock then takes the corner from the
// top row.
void reset_row(RowState& row, std::size_t my) {
  std::memset(row.left_y, 129, 16);
  std::memset(row.left_u, 129, 8);
  std::memset(row.left_v, 129, 8);
  row.corner_y = row.corner_u = row.corner_v = my == 0 ? 127 : 129;
  row.left_nz = 0;
  row.left_dc = 0;
  std::memset(row.left_error, 0, 4);
}

// The coding of one macroblock with the state that the macroblocks before it
// left; updates that state for the following ones.
void code_macroblock(const FrameContext& f, PassState& st, RowState& row, Decisions* d, std::size_t mx,
                     std::size_t my, Checkpoints* cp) {
  const PaddedPlanes& planes = f.planes;
  const AnalysisResult& analysis = f.analysis;
  const PassSettings& settings = f.settings;
  const SegmentQuant* quants = f.quants;
  std::vector<MacroblockRecord>& records = f.records;
  const std::size_t mb_w = f.mb_w, w = f.w, cw = f.cw;
  const int method = settings.method;
  const bool diffuse = f.diffuse;
  const std::size_t index = my * mb_w + mx;
  const MacroblockAnalysis& info = analysis.records[index];
  // The segment indexes the four-entry quants array, so a larger number has to stop here.
  if (info.segment >= 4) throw InvariantFailure("VP8 segment number out of range");
  const SegmentQuant& q = quants[info.segment];
  std::uint8_t src[256], src_u[64], src_v[64];
  for (int r = 0; r < 16; ++r) std::memcpy(src + 16 * r, planes.y.data() + (16 * my + r) * w + 16 * mx, 16);
  load_block_8x8(src_u, planes.u.data(), cw, mx, my);
  load_block_8x8(src_v, planes.v.data(), cw, mx, my);
  std::uint8_t top[20];
  std::memcpy(top, st.top_y.data() + 16 * mx, 16);
  // The four samples above and to the right come from the next macroblock's part of the top row.
  // In the last column the index is clamped and the final sample repeats: with w = 64 and mx = 3,
  // indexes 64..67 all become 63.
  for (std::size_t k = 0; k < 4; ++k) top[16 + k] = st.top_y[std::min(16 * mx + 16 + k, w - 1)];
  const std::uint8_t* top_u = st.top_u.data() + 8 * mx;
  const std::uint8_t* top_v = st.top_v.data() + 8 * mx;
  const bool has_top = my > 0, has_left = mx > 0;
  // One bit per block: 0..15 luma in raster order, 16..19 U, 20..23 V and 24 the luma DC block.
  // From above, only bottom-row blocks matter (12..15, 18, 19, 22, 23); from the left, only
  // right-column blocks (3, 7, 11, 15, 17, 19, 21, 23).
  const std::uint32_t T = st.top_nz[mx], L = row.left_nz;

  // Intra16 decision.
  Intra16Inputs i16in{};
  i16in.source = src;
  i16in.top = top;
  i16in.left = row.left_y;
  i16in.corner = row.corner_y;
  i16in.has_top = has_top;
  i16in.has_left = has_left;
  for (int k = 0; k < 4; ++k) {
    i16in.top_nz[k] = (T >> (12 + k)) & 1;
    i16in.left_nz[k] = (L >> (3 + 4 * k)) & 1;
  }
  // Gives 0, 1 or 2. The left part comes from row.left_dc and not from bit 24 of L, because the
  // left macroblock may be intra4 and have no DC block of its own.
  i16in.dc_context = static_cast<int>((T >> 24) & 1) + row.left_dc;
  i16in.segment = &q;
  i16in.lambda = q.intra16_lambda;
  i16in.spectral_weight = q.spectral_lambda;
  i16in.costs = &f.costs;
  i16in.use_trellis = settings.second_pass;
  int first16 = 0;
  // Methods 0 and 1 choose the mode from the prediction error alone, so only one mode gets the
  // costly full evaluation. From method 2 on, first16 stays 0 and the loop further down evaluates
  // modes 1..3 as well.
  if (method <= 1) {
    std::uint64_t best = 0;
    for (int m = 0; m < 4; ++m) {
      std::uint8_t pred[256];
      predict_luma16(pred, m, top, row.left_y, row.corner_y, has_top, has_left);
      const std::uint64_t score = std::uint64_t{block_sse(src, 16, pred, 16, 16, 16)} * 256 + kIntra16PreselectCost[m];
      if (m == 0 || score < best) {
        best = score;
        first16 = m;
      }
    }
  }
  Intra16Candidate* best16 = &d->i16;
  Intra16Candidate* try16 = &d->i16_try;
  evaluate_intra16(i16in, first16, *best16);
  if (method >= 2)
    for (int m = 1; m < 4; ++m) {
      evaluate_intra16(i16in, m, *try16);
      // After a swap the winner may sit in either slot, so later code must go through best16 and
      // not d->i16. The strict comparison keeps the lower mode on a tie.
      if (try16->score < best16->score) std::swap(best16, try16);
    }

  // Intra4 search.
  Intra4Inputs i4in{};
  i4in.source = src;
  i4in.top = top;
  i4in.left = row.left_y;
  i4in.corner = row.corner_y;
  for (int k = 0; k < 4; ++k) {
    // Modes outside the frame count as 0. Inside it, intra16 neighbours also have entries here,
    // since their mode is copied into all sixteen sub-block cells.
    i4in.top_modes[k] = my > 0 ? st.modes[(4 * my - 1) * st.mode_stride + 4 * mx + k] : 0;
    i4in.left_modes[k] = mx > 0 ? st.modes[(4 * my + k) * st.mode_stride + 4 * mx - 1] : 0;
    i4in.top_nz[k] = i16in.top_nz[k];
    i4in.left_nz[k] = i16in.left_nz[k];
  }
  i4in.segment = &q;
  i4in.costs = &f.costs;
  i4in.method = method;
  i4in.second_pass = settings.second_pass;
  search_intra4(i4in, d->i4, cp);
  // A failed search leaves d->i4 incomplete. Returning here keeps it out of the record and the
  // neighbour state; the caller then sees the failure through cp.
  if (cp != nullptr && cp->failed()) return;

  // Luma type.
  const Intra16Candidate& b16 = *best16;
  // The intra16 cost is worked out again with mode_lambda, because b16.score used intra16_lambda
  // and could not be compared with the intra4 score. For example, distortions totalling 1000,
  // costs totalling 500 and a mode_lambda of 10 give 256000 + 5000 = 261000.
  const std::uint64_t s16 = std::uint64_t{b16.distortion + b16.spectral_distortion} * 256 +
                            std::uint64_t{b16.mode_cost + b16.rate} * q.mode_lambda;
  // From method 2 on the cheaper type wins, and a tie goes to intra16. Below that the analysis has
  // already decided, whatever the scores say.
  const bool intra4 = method >= 2 ? d->i4.score < s16 : info.intra4 != 0;

  // Chroma decision.
  ChromaInputs uvin{};
  uvin.source_u = src_u;
  uvin.source_v = src_v;
  uvin.top_u = top_u;
  uvin.top_v = top_v;
  uvin.left_u = row.left_u;
  uvin.left_v = row.left_v;
  uvin.corner_u = row.corner_u;
  uvin.corner_v = row.corner_v;
  uvin.has_top = has_top;
  uvin.has_left = has_left;
  uvin.top_nz[0] = (T >> 18) & 1;
  uvin.top_nz[1] = (T >> 19) & 1;
  uvin.top_nz[2] = (T >> 22) & 1;
  uvin.top_nz[3] = (T >> 23) & 1;
  uvin.left_nz[0] = (L >> 17) & 1;
  uvin.left_nz[1] = (L >> 19) & 1;
  uvin.left_nz[2] = (L >> 21) & 1;
  uvin.left_nz[3] = (L >> 23) & 1;
  const std::int8_t* te = st.top_error.data() + 4 * mx;
  uvin.top_error[0][0] = te[0];
  uvin.top_error[0][1] = te[1];
  uvin.top_error[1][0] = te[2];
  uvin.top_error[1][1] = te[3];
  uvin.left_error[0][0] = row.left_error[0];
  uvin.left_error[0][1] = row.left_error[1];
  uvin.left_error[1][0] = row.left_error[2];
  uvin.left_error[1][1] = row.left_error[3];
  uvin.diffuse = diffuse;
  uvin.segment = &q;
  uvin.lambda = q.chroma_lambda;
  uvin.costs = &f.costs;
  ChromaCandidate* best_uv = &d->uv;
  ChromaCandidate* try_uv = &d->uv_try;
  // Method 0 evaluates a single mode: any nonzero choice of the analysis becomes mode 1. The other
  // methods compare all four modes.
  if (method == 0) {
    evaluate_chroma(uvin, info.chroma_mode != 0 ? 1 : 0, *best_uv);
  } else {
    evaluate_chroma(uvin, 0, *best_uv);
    for (int m = 1; m < 4; ++m) {
      evaluate_chroma(uvin, m, *try_uv);
      if (try_uv->score < best_uv->score) std::swap(best_uv, try_uv);
    }
  }

  // The record.
  MacroblockRecord& rec = records[index];
  const ChromaCandidate& uv = *best_uv;
  const std::uint8_t* luma_recon;
  if (intra4) {
    const Intra4Candidate& b4 = d->i4;
    std::memcpy(rec.luma_levels, b4.levels, sizeof rec.luma_levels);
    std::memset(rec.dc_levels, 0, sizeof rec.dc_levels);
    std::memcpy(rec.sub_modes, b4.modes, 16);
    // Value 4 lies outside the intra16 modes 0..3 and so marks intra4; the real modes are in
    // sub_modes.
    rec.luma_mode = 4;
    rec.luma_nonzero = b4.nonzero;
    rec.luma_distortion = b4.distortion;
    rec.score = b4.score + uv.score;
    rec.distortion = b4.distortion + uv.distortion;
    rec.spectral_distortion = b4.spectral_distortion;
    rec.mode_cost = b4.mode_cost + uv.mode_cost;
    rec.rate = b4.rate + uv.rate;
    luma_recon = b4.reconstruction;
  } else {
    std::memcpy(rec.luma_levels, b16.ac_levels, sizeof rec.luma_levels);
    std::memcpy(rec.dc_levels, b16.dc_levels, sizeof rec.dc_levels);
    // Fills all sixteen cells so that intra4 neighbours to the right and below find a mode context
    // here.
    std::memset(rec.sub_modes, b16.mode, 16);
    rec.luma_mode = b16.mode;
    rec.luma_nonzero = b16.nonzero;
    rec.luma_distortion = b16.distortion;
    // Uses s16 and not b16.score, which keeps the record's score on the same mode_lambda scale as
    // in the intra4 branch.
    rec.score = s16 + uv.score;
    rec.distortion = b16.distortion + uv.distortion;
    rec.spectral_distortion = b16.spectral_distortion;
    rec.mode_cost = b16.mode_cost + uv.mode_cost;
    rec.rate = b16.rate + uv.rate;
    luma_recon = b16.reconstruction;
  }
  std::memcpy(rec.chroma_levels, uv.levels, sizeof rec.chroma_levels);
  rec.chroma_mode = uv.mode;
  rec.segment = info.segment;
  rec.best_intra16_mode = b16.mode;
  rec.nonzero = rec.luma_nonzero | uv.nonzero;
  rec.x = static_cast<std::uint32_t>(mx);
  rec.y = static_cast<std::uint32_t>(my);

  // State for the following macroblocks.
  for (int k = 0; k < 16; ++k)
    st.modes[(4 * my + k / 4) * st.mode_stride + 4 * mx + k % 4] = rec.sub_modes[k];
  // The last samples above this macroblock are the corner of the next one. They must be saved
  // before the copies below replace this part of the top row with the new reconstruction.
  row.corner_y = st.top_y[16 * mx + 15];
  row.corner_u = st.top_u[8 * mx + 7];
  row.corner_v = st.top_v[8 * mx + 7];
  for (int r = 0; r < 16; ++r) row.left_y[r] = luma_recon[16 * r + 15];
  for (int r = 0; r < 8; ++r) {
    row.left_u[r] = uv.reconstruction[8 * r + 7];
    row.left_v[r] = uv.reconstruction[64 + 8 * r + 7];
  }
  std::memcpy(st.top_y.data() + 16 * mx, luma_recon + 16 * 15, 16);
  std::memcpy(st.top_u.data() + 8 * mx, uv.reconstruction + 8 * 7, 8);
  std::memcpy(st.top_v.data() + 8 * mx, uv.reconstruction + 64 + 8 * 7, 8);
  // An intra4 macroblock has no DC block, so it passes on the DC flags it received: left_dc stays
  // as it was, and bit 24 of the top flags is carried over from T in the next statement.
  if (!intra4) row.left_dc = static_cast<int>((rec.nonzero >> 24) & 1);
  // The mask keeps the bits that a right or lower neighbour can read: 3, 7, 11..15, 17..19, 21..23
  // and 24. Blocks inside the macroblock are dropped.
  const std::uint32_t stored = (rec.nonzero & 0x01EEF888u) | (intra4 ? (T & (1u << 24)) : 0);
  row.left_nz = stored;
  st.top_nz[mx] = stored;
  if (method >= 3) {
    const int eU1 = uv.errors[0][0], eU2 = uv.errors[0][1], eU3 = uv.errors[0][2];
    const int eV1 = uv.errors[1][0], eV2 = uv.errors[1][1], eV3 = uv.errors[1][2];
    std::int8_t* t = st.top_error.data() + 4 * mx;
    t[0] = static_cast<std::int8_t>(eU2);
    // The third error is split between the neighbours without losing the remainder: three
    // quarters, rounded down, go right and the rest goes down. An eU3 of 5 sends 3 right and 2
    // down; -5 sends -4 and -1. Below method 3 the stored errors stay 0.
    t[1] = static_cast<std::int8_t>(eU3 - ((3 * eU3) >> 2));
    t[2] = static_cast<std::int8_t>(eV2);
    t[3] = static_cast<std::int8_t>(eV3 - ((3 * eV3) >> 2));
    row.left_error[0] = static_cast<std::int8_t>(eU1);
    row.left_error[1] = static_cast<std::int8_t>((3 * eU3) >> 2);
    row.left_error[2] = static_cast<std::int8_t>(eV1);
    row.left_error[3] = static_cast<std::int8_t>((3 * eV3) >> 2);
  }
}

}  // namespace

// Runs the whole pass and returns one record per macroblock in raster order, or an empty vector
// for a frame without macroblocks. Large frames without active checkpoints go through the
// wavefront; the rest, and frames the pool could not run, go through the serial loop, the only
// place where a checkpoint fault is returned.
CodecResult<std::vector<MacroblockRecord>> encode_vp8_macroblocks(const PaddedPlanes& planes,
                                                                   const AnalysisResult& analysis,
                                                                   const PassSettings& settings, Checkpoints& cp) {
  if (planes.w16 % 16 != 0 || planes.h16 % 16 != 0)
    throw InvariantFailure("VP8 padded planes must be whole macroblocks");
  const SegmentParams params = set_segment_params(analysis, settings.quality);
  SegmentQuant quants[4];
  for (int s = 0; s < 4; ++s) quants[s] = build_segment_quant(params.quant[s], params.uv_dc_delta, params.uv_ac_delta);
  std::vector<MacroblockRecord> records;
  const std::size_t mb_w = planes.w16 / 16, mb_h = planes.h16 / 16;
  if (mb_w == 0 || mb_h == 0) return records;
  records.resize(mb_w * mb_h);

  const std::size_t w = planes.w16, cw = w / 2;
  PassState st;
  init_state(st, planes, mb_w);
  const bool diffuse = settings.quality < 98.0;

  // Built once and then only read, so all workers can share it. The probabilities pointer is
  // followed without a test and must be set.
  const LevelCosts costs(*settings.probabilities);
  const FrameContext f{costs, planes, analysis, settings, quants, records, mb_w, mb_h, w, cw, diffuse};
  // Active checkpoints force the serial loop, because their polls have to come in a fixed order
  // and the workers pass no checkpoints at all.
  if (!cp.active() && mb_h > 1 && mb_w >= 4 && support::worker_count() > 1 &&
      mb_w * mb_h * 256 >= support::PARALLEL_MIN_PIXELS) {
    // Rows in a wavefront: macroblock (x, y) needs (x − 1, y) and, through
    // its top and top-right samples, (x + 1, y − 1). Row y starts macroblock
    // x once row y − 1 has finished x + 1, so the single top row of state
    // can be shared: the row below overwrites a column only after this row
    // read it, and reads it only after this row wrote it. Workers claim rows
    // in order, so the row a worker waits for is always being coded. Same
    // bytes as the serial loop.
    std::vector<std::atomic<std::size_t>> done(mb_h);
    // Each entry counts the finished macroblocks of its row. Relaxed stores are enough, as no
    // worker has started yet.
    for (auto& v : done) v.store(0, std::memory_order_relaxed);
    std::atomic<std::size_t> next_row{0};
    const std::size_t workers = std::min<std::size_t>(support::worker_count(), mb_h);
    const bool ran = support::run_pieces_isolated(workers, [&](std::size_t) {
      auto dec = std::make_unique<Decisions>();
      for (;;) {
        // Relaxed order is enough to hand out each row once; the ordering of the sample data comes
        // from the done counters.
        const std::size_t my = next_row.fetch_add(1, std::memory_order_relaxed);
        if (my >= mb_h) return;
        RowState row;
        reset_row(row, my);
        for (std::size_t mx = 0; mx < mb_w; ++mx) {
          if (my > 0) {
            // A short spin, then sleep until the row above moves on.
            const std::size_t need = std::min(mx + 2, mb_w);
            // With mb_w = 10, column 3 needs 5 finished macroblocks above (0..4). Column 9 needs
            // 10 and not 11, a count that would never be reached.
            std::size_t seen = done[my - 1].load(std::memory_order_acquire);
            for (int spin = 0; seen < need && spin < 256; ++spin) seen = done[my - 1].load(std::memory_order_acquire);
            // A wake-up only means that the count has changed, perhaps not yet to the needed
            // value, hence the loop.
            while (seen < need) {
              done[my - 1].wait(seen, std::memory_order_acquire);
              seen = done[my - 1].load(std::memory_order_acquire);
            }
          }
          code_macroblock(f, st, row, dec.get(), mx, my, nullptr);
          // This release store pairs with the acquire loads of the row below and makes the top row
          // and modes written by code_macroblock visible there. It must stay after that call.
          done[my].store(mx + 1, std::memory_order_release);
          done[my].notify_all();
        }
      }
    });
    if (ran) return records;
    // The pool could not run the rows: start again on this thread.
    st = PassState{};
    // The abandoned run may have overwritten the border values. The records need no reset, as the
    // serial loop writes each of them again.
    init_state(st, planes, mb_w);
  }
  auto d = std::make_unique<Decisions>();
  std::uint64_t counter = 0;
  for (std::size_t my = 0; my < mb_h; ++my) {
    RowState row;
    reset_row(row, my);
    for (std::size_t mx = 0; mx < mb_w; ++mx) {
      code_macroblock(f, st, row, d.get(), mx, my, &cp);
      if (cp.failed()) return std::unexpected(cp.take_fault());
      // Polls after every 64th macroblock, first when counter is 63. The counter stops at its
      // maximum instead of wrapping.
      if (cp.active() && counter != UINT64_MAX && counter % 64 == 63) {
        cp.poll();
        if (cp.failed()) return std::unexpected(cp.take_fault());
      }
      if (counter != UINT64_MAX) ++counter;
    }
  }
  return records;
}

}  // namespace mavrel::codecs::webp::vp8enc
