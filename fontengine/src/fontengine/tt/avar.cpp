/*
 * Turns design coordinates of a variable font into normalised ones, where -1, 0 and 1 stand for an
 * axis's minimum, default and maximum. Each axis is first scaled linearly between those three
 * values, then bent by its avar segment map if there is one. parse_avar stores the maps in 16.16,
 * so both output forms share one interpolation. One path stays in 16.16 throughout, while the
 * other drops to 2.14 before the map is applied, so their low bits can differ.
 */
#include "fontengine/tt/avar.hpp"

#include <algorithm>
#include <cstdlib>

namespace mavrel::fontengine {
namespace {

// Negates in unsigned arithmetic, so even the lowest 64-bit value has a magnitude.
std::uint64_t magnitude(std::int64_t v) { return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v); }

// (|a| + |b| / 2) / |b| with the sign of `negative` applied afterwards.
std::int64_t rounded_quotient(std::uint64_t a, std::uint64_t b, bool negative) {
  // Halves round away from zero: 3 over 2 gives 2, and -3 over 2 gives -2. The divisor must not be
  // 0.
  const std::uint64_t q = (a + b / 2) / b;
  return negative ? -static_cast<std::int64_t>(q) : static_cast<std::int64_t>(q);
}

// Steps 1 to 4 of the normalisation: one axis to 16.16 in [-1, 1].
std::int32_t normalize_axis(const FvarAxis& axis, std::int32_t v) {
  const std::int64_t def = axis.default_value;
  std::int64_t r = 0;
  if (v == def) return 0;
  if (v < def) {
    // Handling v <= min first keeps the divisor below positive, even when min is not below the
    // default. With default 400 and maximum 900, the value 650 gives 250 · 65536 / 500 = 0x8000,
    // or 0.5.
    if (v <= axis.min) {
      r = -0x10000;
    } else {
      r = rounded_quotient(magnitude(def - v) * 65536, magnitude(def - axis.min), true);
    }
  } else {
    if (v >= axis.max) {
      r = 0x10000;
    } else {
      r = rounded_quotient(magnitude(v - def) * 65536, magnitude(axis.max - def), false);
    }
  }
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, -0x10000, 0x10000));
}

std::vector<std::int32_t> normalize_unmapped(const FvarTable& fvar, std::span<const std::int32_t> design) {
  std::vector<std::int32_t> out(fvar.axes.size(), 0);
  for (std::size_t i = 0; i < fvar.axes.size(); ++i) {
    // Axes without a given coordinate stay at their default, and surplus coordinates are ignored.
    out[i] = i < design.size() ? normalize_axis(fvar.axes[i], design[i]) : 0;
  }
  return out;
}

// The interpolated value, or nothing when no pair brackets it.
std::optional<std::int64_t> interpolate(std::span<const AvarPair> map, std::int64_t value) {
  for (std::size_t k = 1; k < map.size(); ++k) {
    // Finds the first pair above the value. With pairs (0, 0) and (0x8000, 0x4000), the value
    // 0x4000 gives 0x2000. A value below the first pair extends the first step, which is why dv
    // can be negative; one at or past the last pair gets no result, and callers keep it unchanged.
    if (map[k].from <= value) continue;
    const std::int64_t dv = value - map[k - 1].from;
    const std::int64_t dt = std::int64_t{map[k].to} - map[k - 1].to;
    const std::int64_t df = std::int64_t{map[k].from} - map[k - 1].from;
    // A map whose two from values are equal is malformed: such a step adds nothing.
    if (df == 0) return map[k - 1].to;
    const bool negative = ((dv < 0) != (dt < 0)) != (df < 0);
    return map[k - 1].to + rounded_quotient(magnitude(dv) * magnitude(dt), magnitude(df), negative);
  }
  return std::nullopt;
}

}  // namespace

FontResult<AvarTable> parse_avar(Bytes t, std::uint16_t axis_count) {
  if (t.size() < 8) return invalid_truetype_font("avar table too short");
  const std::uint32_t version = u32_at(t, 0);
  if (version != 0x00010000u && version != 0x00020000u) return invalid_truetype_font("unsupported avar version");
  // Compares all 32 bits, so a nonzero upper half fails as well as a wrong count.
  if (u32_at(t, 4) != axis_count) return invalid_truetype_font("avar and fvar axis counts differ");
  AvarTable out;
  out.segment_maps.resize(axis_count);
  std::uint64_t at = 8;
  for (std::size_t i = 0; i < axis_count; ++i) {
    const auto count = read_u16(t, at);
    if (!count) return invalid_truetype_font("avar u16 out of range");
    if (!has_range(t, at + 2, 4ull * *count)) return invalid_truetype_font("avar segment map truncated");
    auto& map = out.segment_maps[i];
    map.resize(*count);
    for (std::size_t k = 0; k < *count; ++k) {
      const std::size_t p = static_cast<std::size_t>(at) + 2 + 4 * k;
      // Times 4 takes 2.14 to 16.16: 0x4000 becomes 0x10000.
      map[k] = {std::int32_t{i16_at(t, p)} * 4, std::int32_t{i16_at(t, p + 2)} * 4};
    }
    at += 2 + 4ull * *count;
  }
  return out;
}

std::vector<std::int32_t> normalize_design_coords(const FvarTable* fvar, const AvarTable* avar,
                                                  std::span<const std::int32_t> design) {
  if (fvar == nullptr) return {};
  std::vector<std::int32_t> out = normalize_unmapped(*fvar, design);
  if (avar != nullptr) {
    // Axes beyond the shorter list keep their unmapped value.
    const std::size_t n = std::min(avar->segment_maps.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto r = interpolate(avar->segment_maps[i], out[i]);
      const std::int64_t v = r ? *r : out[i];
      out[i] = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -0x10000, 0x10000));
    }
  }
  return out;
}

void apply_avar_f2dot14(const AvarTable& avar, std::span<std::int16_t> coords) {
  const std::size_t n = std::min(avar.segment_maps.size(), coords.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = interpolate(avar.segment_maps[i], std::int64_t{coords[i]} * 4);
    // The shift back to 2.14 rounds down, also for negative values. The clamp is to the 16-bit
    // range, not to [-1, 1].
    if (r) coords[i] = static_cast<std::int16_t>(std::clamp<std::int64_t>(*r >> 2, -32768, 32767));
  }
}

std::vector<std::int16_t> normalized_coords_f2dot14(const FvarTable* fvar, const AvarTable* avar,
                                                    std::span<const std::int32_t> design) {
  if (fvar == nullptr) return {};
  const std::vector<std::int32_t> unmapped = normalize_unmapped(*fvar, design);
  std::vector<std::int16_t> out(unmapped.size());
  // The low two bits are lost before the map sees the value: 0x5555 becomes 0x1555, which
  // apply_avar_f2dot14 widens to 0x5554.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(unmapped[i] >> 2);
  if (avar != nullptr) apply_avar_f2dot14(*avar, out);
  return out;
}

}  // namespace mavrel::fontengine
