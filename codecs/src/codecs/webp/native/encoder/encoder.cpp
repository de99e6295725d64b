// The lossless encoder's image streams, bitstreams and alpha planes.
#include "codecs/webp/native/encoder/encoder.hpp"

#include <algorithm>
#include <bit>
#include <set>

#include "codecs/webp/native/encoder/entropy.hpp"

namespace mavrel::codecs::webp {

namespace {

// Upper bound on the tiles of a main image, applied in write_image_stream by doubling the tile
// side until the count fits or the tile bits reach 9.
constexpr std::uint64_t MAX_TILE_HISTOGRAMS = 2600;

// The order in which the lengths of the 19 token codes are stored. Lengths of zero at the end of
// this order are dropped, so the table must match the one a reader uses.
constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6,
                                                            7,  8,  9, 10, 11, 12, 13, 14, 15};

// Writes one prefix code and leaves in `lengths`/`codes` what the pixel data
// must use: a code the reader sees with fewer than two symbols costs no bits.
void write_prefix_code(Vp8lBitWriter& w, std::span<std::uint8_t> lengths, std::span<std::uint16_t> codes,
                       Vp8lWorkspace& ws) {
  // The search stops at the third used symbol: the short form below holds at most two, so the
  // exact count beyond that does not matter. The symbols are found in ascending order, which the
  // codes given below rely on.
  std::array<std::size_t, 3> found{};
  std::size_t count = 0;
  for (std::size_t s = 0; s < lengths.size() && count < 3; ++s)
    if (lengths[s] != 0) found[count++] = s;
  // The short form stores a symbol in at most 8 bits, so a length or cache symbol of 256 or more
  // in the first alphabet forces the full form, even when it is the sole symbol.
  if (count <= 2 && (count == 0 || found[0] < 256) && (count < 2 || found[1] < 256)) {
    w.put(1, 1);
    w.put(count == 2 ? 1 : 0, 1);
    const std::size_t first = count == 0 ? 0 : found[0];
    // The first symbol takes one bit when it is 0 or 1 and eight bits otherwise, with a flag
    // telling which. The second symbol has no such flag and takes eight bits.
    if (first <= 1) {
      w.put(0, 1);
      w.put(static_cast<std::uint32_t>(first), 1);
    } else {
      w.put(1, 1);
      w.put(static_cast<std::uint32_t>(first), 8);
    }
    if (count == 2) w.put(static_cast<std::uint32_t>(found[1]), 8);
    // The lengths that were built no longer apply, because the reader derives its own from the
    // short form: nothing for zero or one symbol, one bit each for two. The smaller symbol gets
    // code 0 and the larger code 1.
    std::fill(lengths.begin(), lengths.end(), 0);
    std::fill(codes.begin(), codes.end(), 0);
    if (count == 2) {
      lengths[found[0]] = 1;
      lengths[found[1]] = 1;
      codes[found[1]] = 1;
    }
    return;
  }
  w.put(0, 1);
  code_length_tokens(lengths, ws.tokens);
  std::array<std::uint32_t, 19> token_counts{};
  for (const auto& t : ws.tokens) ++token_counts[t.code];
  std::array<std::uint8_t, 19> cl{};
  std::array<std::uint16_t, 19> cc{};
  // The limit is 7 because each of these lengths is stored in a 3-bit field below.
  build_prefix_code(token_counts, cl, cc, ws.prefix, 7);
  // At least four lengths are stored, since the field holds k - 4. If the last used token code in
  // the order is 6, at position 9, k stops at 10 and the field holds 6.
  std::size_t k = 19;
  while (k > 4 && cl[CODE_LENGTH_ORDER[k - 1]] == 0) --k;
  w.put(static_cast<std::uint32_t>(k - 4), 4);
  for (std::size_t i = 0; i < k; ++i) w.put(cl[CODE_LENGTH_ORDER[i]], 3);
  // A lone token code costs no bits. The lengths are zeroed after they have been written, as the
  // reader needs the real one, but before the tail is costed and the tokens go out.
  if (std::count_if(cl.begin(), cl.end(), [](std::uint8_t l) { return l != 0; }) < 2) {
    cl.fill(0);
    cc.fill(0);
  }
  std::size_t t = ws.tokens.size();
  std::uint32_t trailing = 0;
  // Adds up the bits of the tokens at the end that stand for zero lengths: the plain 0 and the two
  // zero runs, with their 3 or 7 extra bits. Any other token ends the tail, and t is then the
  // number of tokens that must stay.
  while (t > 0) {
    const std::uint8_t c = ws.tokens[t - 1].code;
    if (c != 0 && c != 17 && c != 18) break;
    trailing += cl[c] + (c == 17 ? 3 : c == 18 ? 7 : 0);
    --t;
  }
  // A trimmed code must keep at least two tokens (the count field starts at 2).
  const bool trim = trailing > 12 && t >= 2;
  w.put(trim ? 1 : 0, 1);
  std::size_t written = ws.tokens.size();
  if (trim) {
    // With two tokens n would be 0, for which bit_width(n) - 1 wraps around, so the smallest field
    // is written directly.
    if (t == 2) {
      w.put(0, 3);
      w.put(0, 2);
    } else {
      // The count goes out as n in an even number of bits, preceded by half that number less one.
      // For t = 12, n is 10, h is 3 and pairs is 2, so 1 is written in three bits and 10 in four.
      const std::size_t n = t - 2;
      const unsigned h = static_cast<unsigned>(std::bit_width(n) - 1);
      const unsigned pairs = h / 2 + 1;
      w.put(pairs - 1, 3);
      w.put(static_cast<std::uint32_t>(n), 2 * pairs);
    }
    written = t;
  }
  for (std::size_t i = 0; i < written; ++i) {
    const auto& tok = ws.tokens[i];
    w.put(cc[tok.code], cl[tok.code]);
    if (tok.code == 16) w.put(tok.extra, 2);
    if (tok.code == 17) w.put(tok.extra, 3);
    if (tok.code == 18) w.put(tok.extra, 7);
  }
  // The reader treats a code of one used symbol as a code of no bits.
  if (std::count_if(lengths.begin(), lengths.end(), [](std::uint8_t l) { return l != 0; }) < 2) {
    // This happens for a lone symbol of 256 or more, which the short form could not hold. Its
    // length has been sent by now, so clearing it affects just the pixel data.
    std::fill(lengths.begin(), lengths.end(), 0);
    std::fill(codes.begin(), codes.end(), 0);
  }
}

// Relies on write_prefix_code having adjusted the group: a lone symbol then has length 0, and the
// put adds nothing.
void put_symbol(Vp8lBitWriter& w, const PrefixCodeGroup& g, std::size_t alphabet, std::size_t symbol) {
  w.put(g.codes[alphabet][symbol], g.lengths[alphabet][symbol]);
}

// One candidate's whole stream (colour cache, meta codes, codes, pixels).
EncodeResult<void> write_image_stream(Vp8lBitWriter& w, std::span<const std::uint32_t> pixels, std::uint32_t width,
                                      const RefsCandidate& cand, bool main_image, std::uint8_t histogram_bits,
                                      int quality, Vp8lWorkspace& ws, LimitsController* controller) {
  // The pixels must form whole rows of a width that is not zero, since the height is derived from
  // their number.
  const auto height = static_cast<std::uint32_t>(pixels.size() / width);
  w.put(cand.cache_bits > 0 ? 1 : 0, 1);
  if (cand.cache_bits > 0) w.put(cand.cache_bits, 4);
  // At most MAX_TILE_HISTOGRAMS tile histograms: at the requested bits a large
  // image would need one histogram of up to 9 KB per 64 pixels (34 GB for
  // 16384 x 16384 pixels).
  std::uint8_t tile_bits = main_image ? histogram_bits : 31;
  // For 16384 x 16384 pixels and 3 requested bits there are 2048 x 2048 tiles. At 8 bits there are
  // still 64 x 64 = 4096, above the limit, so the loop ends at 9 with 32 x 32 = 1024. A sub-image
  // keeps 31 bits, which makes it a single tile.
  if (main_image) {
    auto tiles_at = [&](unsigned b) {
      return (((std::uint64_t{width} - 1) >> b) + 1) * (((std::uint64_t{height} - 1) >> b) + 1);
    };
    while (tile_bits < 9 && tiles_at(tile_bits) > MAX_TILE_HISTOGRAMS) ++tile_bits;
  }
  MAVREL_ENCODE_TRY(cluster_vp8l_histograms(cand.refs, width, height, cand.cache_bits, quality, tile_bits,
                                            ws.clusters, controller));
  // A reader counts the groups from the largest index of the entropy image,
  // so groups that no tile uses at the end of the list are not written.
  std::size_t groups = 1;
  for (std::uint16_t s : ws.clusters.symbols) groups = std::max<std::size_t>(groups, std::size_t{s} + 1);
  std::uint8_t bits = 0;
  std::size_t entropy_width = 0;
  // An entropy image is needed only to choose between groups, so one group does without. The flag
  // itself is written for the main image alone, as sub-images have no such field in the format.
  const bool meta = main_image && groups > 1;
  if (main_image) w.put(meta ? 1 : 0, 1);
  if (meta) {
    // The sampling may end up with other bits than tile_bits. From here on the symbols are indexed
    // with the returned bits, which are also what the reader is told.
    auto b = reduce_entropy_image_sampling(ws.clusters.symbols, width, height, tile_bits, controller);
    if (!b) return std::unexpected(b.error());
    bits = *b;
    w.put(bits - 2u, 3);
    ws.entropy_pixels.clear();
    // The 16-bit group index is put in the red and green channels, with its low byte in green.
    for (std::uint16_t s : ws.clusters.symbols) ws.entropy_pixels.push_back(std::uint32_t{s} << 8);
    entropy_width = (std::size_t{width} + (std::size_t{1} << bits) - 1) >> bits;
    // The entropy image is encoded by a recursive call while the clusters and groups of ws are
    // still needed, so it gets a workspace of its own. The recursion stops there, because a
    // sub-image has no entropy image.
    Vp8lWorkspace& nested = get_or_init_vp8l_workspace(ws.nested);
    MAVREL_ENCODE_TRY(encode_vp8l_image(w, ws.entropy_pixels, static_cast<std::uint32_t>(entropy_width), false, 3,
                                        quality, 0, ws.sub_scratch, nested, controller));
  }
  // The list only grows, so the vectors inside it keep their storage between streams. Entries from
  // `groups` on may be left over from an earlier stream and are not used.
  if (ws.groups.size() < groups) ws.groups.resize(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    const Vp8lHistogram& h = ws.clusters.groups[g];
    PrefixCodeGroup& code = ws.groups[g];
    for (std::size_t a = 0; a < ALPHABET_COUNT; ++a) {
      const auto pop = h.population(a);
      code.lengths[a].assign(pop.size(), 0);
      code.codes[a].assign(pop.size(), 0);
      if (controller == nullptr) {
        build_prefix_code(pop, code.lengths[a], code.codes[a], ws.prefix, 15);
      } else {
        MAVREL_ENCODE_TRY(build_prefix_code(pop, code.lengths[a], code.codes[a], ws.prefix, 15, controller));
      }
      // Must run after the code is built and before any pixel is written, since it replaces
      // lengths and codes with those the reader will derive.
      write_prefix_code(w, code.lengths[a], code.codes[a], ws);
    }
  }
  std::uint64_t p = 0;
  std::uint64_t mark = 256;
  // p is the position of the next pixel in scan order. The group is chosen by the tile of a
  // reference's first pixel, so a copy that runs into other tiles still uses the group where it
  // starts.
  for (const BackwardRef& ref : cand.refs) {
    std::size_t group = 0;
    if (meta) {
      const std::uint64_t x = p % width, y = p / width;
      group = ws.clusters.symbols[(x >> bits) + (y >> bits) * entropy_width];
    }
    const PrefixCodeGroup& g = ws.groups[group];
    switch (ref.kind) {
      case BackwardRef::Kind::Literal:
        // The format's channel order is green, red, blue, alpha. Green comes first because its
        // alphabet also holds the length and cache symbols, which tell the reader which kind of
        // reference follows.
        put_symbol(w, g, 0, (ref.argb >> 8) & 0xFF);
        put_symbol(w, g, 1, (ref.argb >> 16) & 0xFF);
        put_symbol(w, g, 2, ref.argb & 0xFF);
        put_symbol(w, g, 3, ref.argb >> 24);
        ++p;
        break;
      case BackwardRef::Kind::CacheIndex:
        // The first alphabet has 256 green values and then 24 length codes, so cache indices start
        // at 280.
        put_symbol(w, g, 0, 280 + ref.index);
        ++p;
        break;
      case BackwardRef::Kind::Copy: {
        // Length and distance are each split into a prefix symbol and raw extra bits. The distance
        // is first mapped to a plane code, which depends on the image width, so width must be that
        // of this very stream.
        const PrefixCoded len = prefix_encode(ref.length);
        put_symbol(w, g, 0, 256 + len.code);
        w.put(len.extra_value, len.extra_bits);
        const PrefixCoded dist = prefix_encode(distance_to_plane_code(width, ref.distance));
        put_symbol(w, g, 4, dist.code);
        w.put(dist.extra_value, dist.extra_bits);
        p += ref.length;
        break;
      }
    }
    if (controller != nullptr) {
      // A loop rather than a test, because one copy can pass several marks. A copy of 600 pixels
      // from position 0 passes 256 and 512, makes two checkpoints and leaves the mark at 768.
      while (p >= mark) {
        MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
        mark += 256;
      }
    }
  }
  return {};
}

// With a controller the bytes go out in blocks of 1024 with a checkpoint after each full one: 2500
// bytes make two checkpoints, and the last 452 bytes none. On an interruption `out` keeps the
// blocks already appended.
template <class Bytes>
EncodeResult<void> append_bytes_with_checkpoints(Bytes& out, std::span<const std::uint8_t> bytes,
                                                 LimitsController* controller) {
  if (controller == nullptr) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  for (std::size_t at = 0; at < bytes.size(); at += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, bytes.size() - at);
    out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + n);
    if (n == 1024) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
  }
  return {};
}

// Charges the bits and bytes written since the last charge to the meter.
struct WorkCharge {
  // `bits` and `bytes` remember how much of the writer has been charged, so one WorkCharge must
  // stay with one writer. They advance after a successful charge.
  EncoderWorkMeter meter;
  std::uint64_t bits = 0;
  std::uint64_t bytes = 0;
  EncodeResult<void> charge(const Vp8lBitWriter& w) {
    if (meter.controller == nullptr) return {};
    MAVREL_ENCODE_TRY(interrupt_of(charge_work_units_by_8(meter, w.written - bits)));
    bits = w.written;
    if (w.bytes.size() > bytes) {
      MAVREL_ENCODE_TRY(interrupt_of(charge_work_units_by_1024(meter, w.bytes.size() - bytes)));
      bytes = w.bytes.size();
    }
    return {};
  }
};

}  // namespace

// The workspace is created on first use and stays owned by the slot; the reference is valid as
// long as the slot keeps it.
Vp8lWorkspace& get_or_init_vp8l_workspace(std::unique_ptr<Vp8lWorkspace>& slot) {
  if (!slot) slot = std::make_unique<Vp8lWorkspace>();
  return *slot;
}

// Each candidate is written in full to a writer of its own, and the shortest result is appended to
// `writer`, which stays untouched until the winner is known. The work of the losing candidates
// does not enter writer.written.
EncodeResult<void> encode_vp8l_image(Vp8lBitWriter& writer, std::span<const std::uint32_t> pixels,
                                     std::uint32_t width, bool main_image, std::uint8_t histogram_bits, int quality,
                                     std::uint8_t cache_bits_max, support::FileBytes& scratch,
                                     Vp8lWorkspace& ws, LimitsController* controller) {
  MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
  MAVREL_ENCODE_TRY(find_backward_refs(pixels, width, main_image, quality, cache_bits_max, ws.refs, controller));
  // The list is taken out of ws while write_image_stream works in the same workspace, and is put
  // back empty at the end so that its storage can be reused.
  std::vector<RefsCandidate> candidates = std::move(ws.refs.candidates);
  Vp8lBitWriter best;
  bool have = false;
  std::uint64_t best_size = 0;
  for (const RefsCandidate& cand : candidates) {
    Vp8lBitWriter w;
    w.bytes = std::move(scratch);
    w.bytes.clear();
    // The candidate continues from the bits still pending in `writer`, because the stream need not
    // start on a byte boundary. Its `written` starts at 0 and so counts the candidate's own bits.
    w.bits = writer.bits;
    w.used = writer.used;
    MAVREL_ENCODE_TRY(write_image_stream(w, pixels, width, cand, main_image, histogram_bits, quality, ws, controller));
    // Sizes are compared in whole bytes, pending bits rounded up. Candidates that differ by a few
    // bits can therefore tie, and the earlier one stays.
    const std::uint64_t size = writer.bytes.size() + w.bytes.size() + (w.used + 7u) / 8u;
    if (!have || size < best_size) {
      // The buffer of the beaten candidate becomes the scratch for the next one, so storage is
      // passed around instead of allocated for each candidate.
      if (have) scratch = std::move(best.bytes);
      best = std::move(w);
      best_size = size;
      have = true;
    } else {
      scratch = std::move(w.bytes);
    }
  }
  MAVREL_ENCODE_TRY(append_bytes_with_checkpoints(writer.bytes, best.bytes, controller));
  // Assigned, not combined: the best candidate began with the writer's pending bits and has
  // already taken them in. This relies on there being at least one candidate.
  writer.bits = best.bits;
  writer.used = best.used;
  writer.written += best.written;
  scratch = std::move(best.bytes);
  candidates.clear();
  ws.refs.candidates = std::move(candidates);
  return {};
}

// Alpha is ignored, and an empty image counts as grey.
bool is_grey_image(std::span<const std::uint32_t> argb) {
  for (std::uint32_t p : argb) {
    const std::uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    if (r != g || g != b) return false;
  }
  return true;
}

// Collects the distinct colours, then estimates the cost of each mode from the entropy of channel
// histograms, without encoding anything. The pixels must number width x height.
EncodeResult<EntropyModeChoice> analyse_vp8l_entropy_mode(std::span<const std::uint32_t> argb, std::uint32_t width,
                                                          std::uint32_t height, LimitsController* controller) {
  EntropyModeChoice out;
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < argb.size(); ++i) {
    // Without a controller the scan stops at 257 colours, enough to rule out a palette, so the
    // returned list may be incomplete. With one, the whole image is scanned.
    if (controller == nullptr) {
      if (colours.size() >= 257) break;
    } else if (i % 1024 == 1023) {
      MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    }
    colours.insert(argb[i]);
  }
  out.colours.assign(colours.begin(), colours.end());
  const std::size_t n = out.colours.size();
  out.tile_bits = n <= 256 ? 5 : 3;
  // Up to 16 colours the indices take at most 4 bits, so two or more pixels share one, and the
  // palette is chosen without looking at costs.
  if (n <= 16) {
    out.mode = EncodeMode::ColourIndexing;
    out.no_cross_colour = true;
    return out;
  }
  std::array<std::array<std::uint32_t, 256>, 13> h{};
  auto palette_hash = [](std::uint32_t p) {
    return static_cast<std::uint32_t>((p + (p >> 19)) * 0x39C5FBA7u) >> 24;
  };
  // Starting from the first pixel makes its own difference 0, so it is skipped below.
  std::uint32_t prev = argb[0];
  for (std::uint32_t y = 0; y < height; ++y) {
    if (y % 16 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    for (std::uint32_t x = 0; x < width; ++x) {
      if (controller != nullptr && x % 1024 == 1023) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
      const std::size_t i = std::size_t{y} * width + x;
      const std::uint32_t pix = argb[i];
      // Subtracts all four channels modulo 256, two at a time. The filler bytes between the two
      // absorb a borrow, so it cannot reach the next channel. For green 5 after 7, the green byte
      // becomes 0xFE and the others are unaffected.
      const std::uint32_t d = ((0x00FF00FFu + (pix & 0xFF00FF00u) - (prev & 0xFF00FF00u)) & 0xFF00FF00u) |
                              ((0xFF00FF00u + (pix & 0x00FF00FFu) - (prev & 0x00FF00FFu)) & 0x00FF00FFu);
      prev = pix;
      // Pixels equal to the one before or the one above are left out, so long repeats do not
      // dominate the histograms. At the start of a row, the one before is the last pixel of the
      // row above.
      if (d == 0 || (y > 0 && pix == argb[i - width])) continue;
      const std::uint32_t a = pix >> 24, r = (pix >> 16) & 0xFF, g = (pix >> 8) & 0xFF, b = pix & 0xFF;
      const std::uint32_t da = d >> 24, dr = (d >> 16) & 0xFF, dg = (d >> 8) & 0xFF, db = d & 0xFF;
      ++h[0][a];
      ++h[1][da];
      ++h[2][g];
      ++h[3][dg];
      ++h[4][r];
      ++h[5][dr];
      ++h[6][b];
      ++h[7][db];
      ++h[8][(r - g) & 0xFF];
      ++h[9][(dr - dg) & 0xFF];
      ++h[10][(b - g) & 0xFF];
      ++h[11][(db - dg) & 0xFF];
      ++h[12][palette_hash(pix)];
    }
  }
  // Pixels with a difference of 0 were skipped, which would leave bin 0 of the difference
  // histograms too empty. One count is put back in each.
  for (int k : {9, 11, 5, 3, 7, 1}) ++h[k][0];
  std::array<std::uint64_t, 13> e{};
  for (std::size_t k = 0; k < 13; ++k) {
    EntropyStats s;
    if (controller == nullptr) {
      s = entropy_with_streaks(h[k]);
    } else {
      auto r = entropy_with_streaks(h[k], {}, controller);
      if (!r) return std::unexpected(r.error());
      s = *r;
    }
    e[k] = refine_bit_entropy(s);
  }
  MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
  // Partly filled tiles count in full: 100 x 50 pixels with 3 tile bits give 13 x 7 = 91 tiles.
  // Both predictor modes pay a fixed price per tile.
  const std::uint64_t tiles = std::uint64_t{((width - 1) >> out.tile_bits) + 1} * (((height - 1) >> out.tile_bits) + 1);
  // The position of a cost is cast to EncodeMode below, so the order here must follow the values
  // of that enum.
  std::array<std::uint64_t, 5> cost = {
      e[0] + e[2] + e[4] + e[6],
      e[1] + e[3] + e[5] + e[7] + tiles * 31938408u,
      e[0] + e[2] + e[8] + e[10],
      e[1] + e[3] + e[9] + e[11] + tiles * 38461453u,
      e[12] + n * (std::uint64_t{1} << 26),
  };
  std::size_t best = 0;
  // The palette, last in the list, competes only when the colours fit in 256 entries. On a tie the
  // lower mode wins.
  for (std::size_t m = 1; m < (n <= 256 ? 5u : 4u); ++m)
    if (cost[m] < cost[best]) best = m;
  out.mode = static_cast<EncodeMode>(best);
  // For each mode, the red and blue histograms as that mode leaves them. If nothing lies outside
  // bin 0, as for a grey image after subtracting green, a cross-colour transform has nothing to
  // improve.
  static constexpr std::array<std::array<int, 2>, 5> PAIRS = {{{4, 6}, {5, 7}, {8, 10}, {9, 11}, {4, 6}}};
  const auto& pair = PAIRS[best];
  out.no_cross_colour = std::all_of(h[pair[0]].begin() + 1, h[pair[0]].end(), [](std::uint32_t v) { return v == 0; }) &&
                        std::all_of(h[pair[1]].begin() + 1, h[pair[1]].end(), [](std::uint32_t v) { return v == 0; });
  return out;
}

namespace {

// Distance around the 256-value circle, so 250 counts as 6 and 128 is the farthest.
int delta_distance(std::uint32_t v) {
  v &= 0xFF;
  return static_cast<int>(std::min(v, 256 - v));
}

std::uint32_t pixel_difference(std::uint32_t a, std::uint32_t b) {
  return ((0x00FF00FFu + (a & 0xFF00FF00u) - (b & 0xFF00FF00u)) & 0xFF00FF00u) |
         ((0xFF00FF00u + (a & 0x00FF00FFu) - (b & 0x00FF00FFu)) & 0x00FF00FFu);
}

// Orders the palette so that its deltas code well; returns the encoded size.
EncodeResult<std::size_t> order_palette(std::vector<std::uint32_t>& palette, LimitsController* controller) {
  const std::size_t k = palette.size();
  // For red, green and blue, `small` records a step of 1 to 127 and `large` one of 128 or more,
  // which is a step down modulo 256. Alpha is not looked at.
  std::array<bool, 3> small{}, large{};
  std::uint32_t prev = 0;
  for (std::uint32_t c : palette) {
    const std::uint32_t d = pixel_difference(c, prev);
    for (int ch = 0; ch < 3; ++ch) {
      const std::uint32_t v = (d >> (16 - 8 * ch)) & 0xFF;
      if (v != 0 && v < 128) small[ch] = true;
      if (v >= 128) large[ch] = true;
    }
    prev = c;
  }
  bool mixed = false;
  for (int ch = 0; ch < 3; ++ch) mixed = mixed || (small[ch] && large[ch]);
  // If no channel has steps of both kinds, the given order is kept. Otherwise each entry in turn
  // is swapped with the nearest of those remaining, starting from 0; a colour step weighs nine
  // times an alpha step.
  if (mixed) {
    std::size_t range = k;
    if (k >= 18 && palette[0] == 0) {
      std::swap(palette[0], palette[k - 1]);
      range = k - 1;
    }
    std::uint32_t pred = 0;
    for (std::size_t i = 0; i < range; ++i) {
      if (i % 64 == 63) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
      std::size_t best = i;
      int best_d = 0;
      for (std::size_t j = i; j < range; ++j) {
        const std::uint32_t d = pixel_difference(palette[j], pred);
        const int dist = 9 * (delta_distance(d >> 16) + delta_distance(d >> 8) + delta_distance(d)) +
                         delta_distance(d >> 24);
        if (j == i || dist < best_d) {
          best = j;
          best_d = dist;
        }
      }
      std::swap(palette[i], palette[best]);
      pred = palette[i];
    }
  }
  // A zero colour at the end need not be stored, as a reader takes indices past the palette as 0.
  // The bound is 18 because 17 entries less one would be 16, and the reader would then expect two
  // indices per pixel.
  return k >= 18 && palette[k - 1] == 0 ? k - 1 : k;
}

// The shift by which a row gets narrower: 3 packs eight 1-bit indices into a pixel, 2 packs four
// of 2 bits, 1 packs two of 4 bits, and 0 leaves one of 8 bits.
unsigned index_bits_of(std::size_t count) { return count <= 2 ? 3 : count <= 4 ? 2 : count <= 16 ? 1 : 0; }

}  // namespace

// Works in place: argb is overwritten by the transforms and does not hold the image afterwards.
// Transforms are written in the order they are applied, and the reader undoes them in reverse.
EncodeResult<support::FileBytes> encode_vp8l_bitstream(std::vector<std::uint32_t>& argb, std::uint32_t width,
                                                       std::uint32_t height, bool alpha, EncodeMode mode,
                                                       bool no_cross_colour, std::uint8_t tile_bits,
                                                       std::vector<std::uint32_t> palette, Vp8lWorkspace& ws,
                                                       LimitsController* controller) {
  Vp8lBitWriter w;
  w.bytes = std::move(ws.output);
  w.bytes.clear();
  WorkCharge meter{EncoderWorkMeter{controller}};
  w.put(0x2F, 8);
  // The sizes are stored less one in 14 bits, so width and height must lie between 1 and 16384.
  w.put(width - 1, 14);
  w.put(height - 1, 14);
  w.put(alpha ? 1 : 0, 1);
  w.put(0, 3);
  MAVREL_ENCODE_TRY(meter.charge(w));
  support::FileBytes& scratch = ws.sub_scratch;
  // Separate from ws.sub_scratch, which the entropy image uses while the main stream is being
  // written.
  support::FileBytes main_scratch;

  // In both branches a 1 bit announces a transform, followed by its 2-bit type, and a 0 bit ends
  // the list before the main image.
  if (mode == EncodeMode::ColourIndexing) {
    auto encoded = order_palette(palette, controller);
    if (!encoded) return std::unexpected(encoded.error());
    const std::size_t size = *encoded;
    w.put(1, 1);
    w.put(3, 2);
    w.put(static_cast<std::uint32_t>(size - 1), 8);
    std::vector<std::uint32_t> deltas(size);
    for (std::size_t i = 0; i < size; ++i) deltas[i] = i == 0 ? palette[0] : pixel_difference(palette[i], palette[i - 1]);
    MAVREL_ENCODE_TRY(encode_vp8l_image(w, deltas, static_cast<std::uint32_t>(size), false, 3, 20, 0, scratch, ws,
                                        controller));
    MAVREL_ENCODE_TRY(meter.charge(w));
    // Uses the full palette size, not the encoded one: pixels may still refer to the dropped zero
    // entry. Both sizes give the same packing.
    const unsigned x = index_bits_of(palette.size());
    const unsigned per = 8u >> x;
    const std::uint32_t packed_width = (width + (1u << x) - 1) >> x;
    // Colour to index through a sorted copy (the palette has at most 256 entries).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lookup;
    for (std::size_t i = 0; i < palette.size(); ++i) lookup.emplace_back(palette[i], static_cast<std::uint32_t>(i));
    std::sort(lookup.begin(), lookup.end());
    // Every pixel's colour must be in the palette, because the result of the search is used
    // without comparing. Index 0 in the key makes the search land on the colour's first pair.
    auto index_of = [&](std::uint32_t c) {
      return std::lower_bound(lookup.begin(), lookup.end(), std::pair<std::uint32_t, std::uint32_t>{c, 0})->second;
    };
    std::size_t out_at = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      if (y % 16 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
      const std::uint32_t* row = argb.data() + std::size_t{y} * width;
      std::vector<std::uint32_t> packed(packed_width, 0);
      for (std::uint32_t px = 0; px < packed_width; ++px) {
        std::uint32_t v = 0xFF000000u;
        for (std::uint32_t j = 0; j < (1u << x); ++j) {
          const std::uint32_t sx = (px << x) + j;
          if (sx >= width) break;
          // Indices fill the green channel from the low bits up. With four per pixel, the indices
          // 1, 3, 0 and 2 give 1 + 12 + 0 + 128 = 141. A row that ends early leaves the remaining
          // bits 0.
          v |= index_of(row[sx]) << (8 + j * per);
        }
        packed[px] = v;
      }
      // Packed rows go back into argb. They are no wider than the source rows, so the write
      // position cannot overtake rows still to be read.
      std::copy(packed.begin(), packed.end(), argb.begin() + static_cast<std::ptrdiff_t>(out_at));
      out_at += packed_width;
    }
    w.put(0, 1);
    // Bounds the colour cache by the palette size: 16 entries allow up to 5 bits, 256 up to 9.
    const auto cache_max = static_cast<std::uint8_t>(std::bit_width(palette.size()));
    MAVREL_ENCODE_TRY(encode_vp8l_image(w, std::span<const std::uint32_t>(argb.data(), out_at), packed_width, true, 5,
                                        80, cache_max, main_scratch, ws, controller));
  } else {
    // Must be tested before green is subtracted, which turns red and blue of a grey pixel into 0.
    const bool grey = is_grey_image(argb);
    if (mode == EncodeMode::SubtractGreen || mode == EncodeMode::SubtractGreenPredictor) {
      w.put(1, 1);
      w.put(2, 2);
      for (std::size_t i = 0; i < argb.size(); ++i) {
        if (controller != nullptr && i % 1024 == 1023) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
        const std::uint32_t p = argb[i];
        const std::uint32_t g = (p >> 8) & 0xFF;
        argb[i] = (p & 0xFF00FF00u) | ((((p >> 16) - g) & 0xFF) << 16) | ((p - g) & 0xFF);
      }
    }
    if (mode == EncodeMode::Predictor || mode == EncodeMode::SubtractGreenPredictor) {
      auto p = grey ? build_grey_predictor_image(argb, width, height, tile_bits, ws.predictor, controller)
                    : build_predictor_image(argb, width, height, tile_bits, ws.predictor, controller);
      if (!p) return std::unexpected(p.error());
      w.put(1, 1);
      w.put(0, 2);
      // The tile bits returned by the builder are what is stored, less 2, and what sets the width
      // of the tile image.
      w.put(*p - 2u, 3);
      // A copy, because encode_vp8l_image receives ws itself as its working storage.
      std::vector<std::uint32_t> tiles = ws.predictor.tiles;
      MAVREL_ENCODE_TRY(encode_vp8l_image(w, tiles, ((width - 1) >> *p) + 1, false, 3, 80, 11, scratch, ws,
                                          controller));
      MAVREL_ENCODE_TRY(meter.charge(w));
      if (!no_cross_colour) {
        auto c = build_cross_colour_image(argb, width, height, tile_bits, ws.cross_colour, ws.predictor, controller);
        if (!c) return std::unexpected(c.error());
        w.put(1, 1);
        w.put(1, 2);
        w.put(*c - 2u, 3);
        std::vector<std::uint32_t> ctiles = ws.cross_colour;
        MAVREL_ENCODE_TRY(encode_vp8l_image(w, ctiles, ((width - 1) >> *c) + 1, false, 3, 80, 11, scratch, ws,
                                            controller));
        MAVREL_ENCODE_TRY(meter.charge(w));
      }
    }
    w.put(0, 1);
    MAVREL_ENCODE_TRY(encode_vp8l_image(w, argb, width, true, 3, 80, 11, main_scratch, ws, controller));
  }
  MAVREL_ENCODE_TRY(meter.charge(w));
  w.flush();
  // The flush adds bytes but does not raise `written`, so this second charge covers just the bytes
  // that were still pending.
  MAVREL_ENCODE_TRY(meter.charge(w));
  return std::move(w.bytes);
}

// Returns one marker byte followed by either the compressed plane or the raw one. The compressed
// form always uses a palette of the alpha levels, carried in green, and has no signature or size
// fields of its own.
EncodeResult<std::vector<std::uint8_t>> encode_alpha_plane(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                           std::uint32_t height, std::vector<std::uint8_t>& plane,
                                                           std::unique_ptr<Vp8lWorkspace>& slot,
                                                           LimitsController* controller) {
  const std::size_t n = std::size_t{width} * height;
  MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
  plane.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (controller != nullptr && i % 1024 == 1023) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    plane[i] = rgba[4 * i + 3];
  }
  Vp8lWorkspace& ws = get_or_init_vp8l_workspace(slot);
  MAVREL_ENCODE_TRY(encoder_checkpoint(controller));

  std::array<bool, 256> present{};
  for (std::uint8_t a : plane) present[a] = true;
  std::array<std::uint8_t, 256> levels{};
  std::size_t count = 0;
  for (int v = 0; v < 256; ++v)
    if (present[v]) levels[count++] = static_cast<std::uint8_t>(v);
  bool small = false, large = false;
  std::uint8_t prev = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto d = static_cast<std::uint8_t>(levels[i] - prev);
    if (d != 0 && d < 128) small = true;
    if (d >= 128) large = true;
    prev = levels[i];
  }
  // The levels ascend, so a step of 128 or more is shorter the other way round the circle. For 100
  // and 250 the steps are 100 and 150; the loop takes 250 first, at distance 6 from 0, and then
  // 100.
  if (small && large) {
    std::size_t range = count;
    // The zero level goes last and takes no part in the ordering, but unlike in order_palette it
    // is still written, as count stays the same.
    if (count >= 18 && levels[0] == 0) {
      std::swap(levels[0], levels[count - 1]);
      range = count - 1;
    }
    int pred = 0;
    for (std::size_t i = 0; i < range; ++i) {
      std::size_t best = i;
      int best_d = 0;
      for (std::size_t j = i; j < range; ++j) {
        const int dist = std::abs(static_cast<int>(static_cast<std::int8_t>(static_cast<std::uint8_t>(levels[j] - pred))));
        if (j == i || dist < best_d) {
          best = j;
          best_d = dist;
        }
      }
      std::swap(levels[i], levels[best]);
      pred = levels[i];
    }
  }
  std::array<std::uint8_t, 256> map{};
  // Must follow the reordering, since it turns a level into its final palette position.
  for (std::size_t i = 0; i < count; ++i) map[levels[i]] = static_cast<std::uint8_t>(i);
  std::vector<std::uint32_t> palette(count);
  // The entries are stored as differences from the previous level modulo 256, the form in which
  // the palette is written.
  for (std::size_t i = 0; i < count; ++i)
    palette[i] = std::uint32_t{static_cast<std::uint8_t>(levels[i] - (i == 0 ? 0 : levels[i - 1]))} << 8;
  const unsigned x = index_bits_of(count);
  const unsigned per = 8u >> x;
  const std::uint32_t pw = (width + (1u << x) - 1) >> x;
  // Packed into a new buffer, because the raw plane may still be needed as the payload.
  std::vector<std::uint32_t> packed(std::size_t{pw} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (y % 16 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    const std::uint8_t* row = plane.data() + std::size_t{y} * width;
    for (std::uint32_t px = 0; px < pw; ++px) {
      std::uint32_t v = 0xFF000000u;
      for (std::uint32_t j = 0; j < (1u << x); ++j) {
        const std::uint32_t sx = (px << x) + j;
        if (sx >= width) break;
        v |= std::uint32_t{map[row[sx]]} << (8 + j * per);
      }
      packed[std::size_t{y} * pw + px] = v;
    }
  }
  Vp8lBitWriter w;
  w.bytes = std::move(ws.output);
  w.bytes.clear();
  WorkCharge meter{EncoderWorkMeter{controller}};
  w.put(1, 1);
  w.put(3, 2);
  w.put(static_cast<std::uint32_t>(count - 1), 8);
  MAVREL_ENCODE_TRY(encode_vp8l_image(w, palette, static_cast<std::uint32_t>(count), false, 3, 20, 0, ws.sub_scratch,
                                      ws, controller));
  w.put(0, 1);
  support::FileBytes main_scratch;
  MAVREL_ENCODE_TRY(encode_vp8l_image(w, packed, pw, true, 5, 32, 2, main_scratch, ws, controller));
  w.flush();
  MAVREL_ENCODE_TRY(meter.charge(w));
  std::vector<std::uint8_t> payload;
  // Compression must save at least one byte. With 100 pixels, 99 compressed bytes give a payload
  // of 100, while 100 compressed bytes lead to the raw form with 101.
  if (w.bytes.size() < n) {
    payload.reserve(w.bytes.size() + 1);
    payload.push_back(0x01);
    MAVREL_ENCODE_TRY(append_bytes_with_checkpoints(payload, w.bytes, controller));
  } else {
    payload.reserve(n + 1);
    payload.push_back(0x00);
    MAVREL_ENCODE_TRY(append_bytes_with_checkpoints(payload, plane, controller));
  }
  MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
  // Hands the buffer back for the next encoding. Clearing the plane likewise keeps its storage
  // with the caller.
  ws.output = std::move(w.bytes);
  plane.clear();
  return payload;
}

}  // namespace mavrel::codecs::webp
