/*
 * Reads the 'gvar' table and computes the deltas of one glyph at given normalised coordinates.
 * parse_gvar checks the header, copies the table bytes and normalises the glyph offsets, which
 * apply_gvar then uses to find a glyph's data. For each tuple apply_gvar computes a scalar from
 * the coordinates, unpacks point numbers and deltas, infers deltas for points the tuple leaves
 * out, and adds the result to a running total. Deltas are 16.16 throughout, and their sums wrap at
 * 32 bits.
 */
#include "fontengine/tt/gvar.hpp"

#include <algorithm>

namespace mavrel::fontengine {
namespace {

constexpr std::uint16_t kSharedPointNumbers = 0x8000;
constexpr std::uint16_t kTupleCountMask = 0x0FFF;
constexpr std::uint16_t kEmbeddedPeakTuple = 0x8000;
constexpr std::uint16_t kIntermediateRegion = 0x4000;
constexpr std::uint16_t kPrivatePointNumbers = 0x2000;

// The negation is done on the unsigned value, so the lowest 64-bit integer does not overflow.
std::uint64_t magnitude(std::int64_t v) { return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v); }

// Divides to nearest with halves away from zero, so 7 / 2 gives 4 and -7 / 2 gives -4. b must not
// be 0.
std::int64_t rounded_div(std::int64_t a, std::int64_t b) {
  const std::uint64_t q = (magnitude(a) + magnitude(b) / 2) / magnitude(b);
  return ((a < 0) != (b < 0)) ? -static_cast<std::int64_t>(q) : static_cast<std::int64_t>(q);
}

std::int64_t rounded_product(std::int64_t a, std::int64_t b) {
  const std::int64_t p = a * b;
  return (p + 0x8000 - (p < 0 ? 1 : 0)) >> 16;
}

// Adds modulo 2^32 through unsigned arithmetic, because overflow of a signed sum is undefined.
// Only the low 32 bits of b count.
std::int32_t wrap_add(std::int32_t a, std::int64_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// A list of point numbers, or every point.
struct PointList {
  // When set, points stays empty and the k-th delta belongs to point k.
  bool all = false;
  std::vector<std::uint16_t> points;
};

// Unpacks a point list at pos and leaves pos just past it, where the caller goes on to read
// deltas. A list that ends early gives nullopt.
std::optional<PointList> read_packed_points(Bytes d, std::size_t& pos, std::size_t n) {
  if (pos >= d.size()) return std::nullopt;
  const std::uint8_t first = d[pos++];
  PointList out;
  if (first == 0) {
    out.all = true;
    return out;
  }
  std::size_t count = first;
  if (first & 0x80) {
    if (pos >= d.size()) return std::nullopt;
    // A set high bit makes the count 15 bits long: the bytes 0x81 0x02 mean 258 points.
    count = (std::size_t{first & 0x7Fu} << 8) | d[pos++];
  }
  out.points.reserve(count);
  std::uint32_t total = 0;
  while (out.points.size() < count) {
    if (pos >= d.size()) return std::nullopt;
    const std::uint8_t control = d[pos++];
    const bool words = (control & 0x80) != 0;
    // The low 7 bits hold the run length minus one. A run longer than the points still due is cut
    // to fit.
    const std::size_t run = std::min<std::size_t>((control & 0x7F) + 1, count - out.points.size());
    for (std::size_t i = 0; i < run; ++i) {
      if (words) {
        if (pos + 2 > d.size()) return std::nullopt;
        // The stored numbers are differences from the previous point, so 3, 2, 5 stand for points
        // 3, 5 and 10. The sum carries on across runs.
        total += u16_at(d, pos);
        pos += 2;
      } else {
        if (pos >= d.size()) return std::nullopt;
        total += d[pos++];
      }
      out.points.push_back(static_cast<std::uint16_t>(total));
    }
  }
  (void)n;
  return out;
}

// Unpacks count deltas from pos and returns false if the data ends first. The x and y lists of a
// tuple lie back to back, so the second call depends on where the first one left pos.
bool read_packed_deltas(Bytes d, std::size_t& pos, std::size_t count, std::vector<std::int32_t>& out) {
  out.clear();
  out.reserve(count);
  while (out.size() < count) {
    if (pos >= d.size()) return false;
    const std::uint8_t control = d[pos++];
    const std::size_t run = std::min<std::size_t>((control & 0x3F) + 1, count - out.size());
    for (std::size_t i = 0; i < run; ++i) {
      // A zero run stores nothing after its control byte: 0x83 alone yields four zeros. Otherwise
      // bit 0x40 selects 16-bit values over signed bytes.
      if (control & 0x80) {
        out.push_back(0);
      } else if (control & 0x40) {
        if (pos + 2 > d.size()) return false;
        out.push_back(i16_at(d, pos));
        pos += 2;
      } else {
        if (pos >= d.size()) return false;
        out.push_back(static_cast<std::int8_t>(d[pos++]));
      }
    }
  }
  return true;
}

// Interpolates the deltas of one axis for the untouched points between two
// touched points a and b (in contour order, wrapping). `coord` and `delta`
// select the axis.
template <class Coord, class Delta>
void interpolate_untouched_run(const std::vector<PointI32>& unvaried, std::vector<PointI32>& deltas,
                               std::size_t first, std::size_t last, std::size_t run_start, std::size_t run_len,
                               std::size_t a, std::size_t b, Coord coord, Delta delta) {
  std::int64_t ca = coord(unvaried[a]);
  std::int64_t cb = coord(unvaried[b]);
  std::int64_t da = delta(deltas[a]);
  std::int64_t db = delta(deltas[b]);
  // Ordering the pair by coordinate lets the tests below treat ca as the low end and cb as the
  // high end.
  if (ca > cb) {
    std::swap(ca, cb);
    std::swap(da, db);
  }
  const std::size_t contour_len = last - first + 1;
  for (std::size_t k = 0; k < run_len; ++k) {
    // The run may pass the end of the contour and continue at its first point.
    const std::size_t p = first + (run_start - first + k) % contour_len;
    // With both ends at one coordinate there is no slope. The points take the shared delta, or
    // keep what they have when the two deltas differ.
    if (ca == cb) {
      if (da == db) delta(deltas[p]) = static_cast<std::int32_t>(da);
      continue;
    }
    const std::int64_t c = coord(unvaried[p]);
    std::int64_t v;
    // Points outside the span of the two ends move with the nearer end instead of being
    // extrapolated.
    if (c <= ca) {
      v = da;
    } else if (c >= cb) {
      v = db;
    } else {
      // The slope is the 16.16 ratio of moved to original distance. With ca = 0, cb = 100, da = 0
      // and db = 10 it is about 1.1, so a point at 50 lands on 55 and its delta is 5.
      const std::int64_t slope = rounded_div(((cb + db) - (ca + da)) * 65536, cb - ca);
      v = (ca + da + rounded_product(slope, c - ca)) - c;
    }
    delta(deltas[p]) = static_cast<std::int32_t>(v);
  }
}

// Fills in the untouched points of each contour from the touched ones. Points past the last
// contour, such as the phantom points, are not changed, nor is a contour without any touched
// point.
void infer_untouched_deltas(const std::vector<PointI32>& unvaried, const std::vector<std::uint16_t>& ends,
                            const std::vector<std::uint8_t>& touched, std::vector<PointI32>& deltas) {
  const std::size_t limit = std::min(unvaried.size(), deltas.size());
  std::size_t first = 0;
  for (const std::uint16_t end_point : ends) {
    const std::size_t last = end_point;
    // Bad contour ends stop the inference instead of indexing outside the lists.
    if (last < first || last >= limit) break;
    std::vector<std::size_t> hits;
    for (std::size_t p = first; p <= last; ++p) {
      if (touched[p]) hits.push_back(p);
    }
    // One touched point shifts the whole contour by its delta.
    if (hits.size() == 1) {
      const PointI32 d = deltas[hits[0]];
      for (std::size_t p = first; p <= last; ++p) {
        if (p != hits[0]) deltas[p] = {wrap_add(deltas[p].x, d.x), wrap_add(deltas[p].y, d.y)};
      }
    } else if (hits.size() > 1) {
      const std::size_t contour_len = last - first + 1;
      for (std::size_t h = 0; h < hits.size(); ++h) {
        const std::size_t a = hits[h];
        // The last touched point pairs with the first one, which closes the contour. For points 0
        // to 4 with 1 and 3 touched, the runs are point 2, then points 4 and 0.
        const std::size_t b = hits[(h + 1) % hits.size()];
        const std::size_t run_start = a + 1 > last ? first : a + 1;
        const std::size_t run_len = (b + contour_len - a - 1) % contour_len;
        if (run_len == 0) continue;
        interpolate_untouched_run(unvaried, deltas, first, last, run_start, run_len, a, b,
                                  [](const PointI32& q) { return std::int64_t{q.x}; },
                                  [](PointI32& q) -> std::int32_t& { return q.x; });
        interpolate_untouched_run(unvaried, deltas, first, last, run_start, run_len, a, b,
                                  [](const PointI32& q) { return std::int64_t{q.y}; },
                                  [](PointI32& q) -> std::int32_t& { return q.y; });
      }
    }
    first = last + 1;
  }
}

struct TupleHeader {
  // The size of this tuple's point numbers and deltas, not of the header.
  std::uint16_t data_size = 0;
  // Holds the flag bits and, in the low 12 bits, the shared tuple number.
  std::uint16_t index = 0;
  std::vector<std::int32_t> peak;  // 16.16
  // start and end are filled only when kIntermediateRegion is set, and tuple_scalar reads them
  // only then.
  std::vector<std::int32_t> start;
  std::vector<std::int32_t> end;
};

// The caller must have checked that the range fits. Multiplying by 4 turns 2.14 into 16.16.
std::vector<std::int32_t> read_tuple(Bytes d, std::size_t at, std::size_t axes) {
  std::vector<std::int32_t> out(axes);
  for (std::size_t i = 0; i < axes; ++i) out[i] = std::int32_t{i16_at(d, at + 2 * i)} * 4;
  return out;
}

// Multiplies one factor per axis into a 16.16 weight from 0 to 1.0. An axis with peak 0 has no
// influence, and a coordinate outside the region on any other axis makes the whole tuple 0.
std::int64_t tuple_scalar(const TupleHeader& h, std::span<const std::int32_t> coords) {
  std::int64_t scalar = 0x10000;
  const bool intermediate = (h.index & kIntermediateRegion) != 0;
  for (std::size_t i = 0; i < h.peak.size(); ++i) {
    const std::int64_t p = h.peak[i];
    if (p == 0) continue;
    const std::int64_t c = i < coords.size() ? coords[i] : 0;
    if (c == 0) return 0;
    // Handling the peak first also keeps the divisors below from being 0.
    if (c == p) continue;
    if (!intermediate) {
      if ((c > 0 && c < p) || (c < 0 && c > p)) {
        // The weight rises in a straight line from 0 at the default to 1.0 at the peak: peak 1.0
        // and coordinate 0.5 give 0x8000. Beyond the peak it is 0.
        scalar = rounded_div(scalar * c, p);
      } else {
        return 0;
      }
    } else {
      const std::int64_t s = h.start[i];
      const std::int64_t e = h.end[i];
      // The ends of the region already count as outside. With start 0.25, peak 0.5 and end 1.0, a
      // coordinate of 0.75 gives (1.0 - 0.75) / 0.5 = 0.5.
      if (c <= s || c >= e) return 0;
      if (c < p) {
        scalar = rounded_div(scalar * (c - s), p - s);
      } else {
        scalar = rounded_div(scalar * (e - c), e - p);
      }
    }
  }
  return scalar;
}

}  // namespace

FontResult<GvarTable> parse_gvar(Bytes t, std::uint16_t num_glyphs) {
  if (t.size() < 20) return invalid_truetype_font("gvar table too short");
  if (u16_at(t, 0) != 1 || u16_at(t, 2) != 0) return invalid_font_table("unsupported gvar version");
  const std::uint16_t glyph_count = u16_at(t, 12);
  if (glyph_count != num_glyphs) return invalid_font_table("gvar glyph count mismatch");
  GvarTable out;
  out.axis_count = u16_at(t, 4);
  const std::size_t shared_count = u16_at(t, 6);
  const std::uint64_t shared_at = u32_at(t, 8);
  if (!has_range(t, shared_at, 2ull * out.axis_count * shared_count)) return invalid_truetype_font("gvar i16 out of range");
  out.shared_tuples.resize(shared_count);
  for (std::size_t i = 0; i < shared_count; ++i) {
    out.shared_tuples[i].resize(out.axis_count);
    for (std::size_t a = 0; a < out.axis_count; ++a) {
      // Kept as stored in 2.14 and widened to 16.16 when apply_gvar uses the tuple.
      out.shared_tuples[i][a] = i16_at(t, static_cast<std::size_t>(shared_at + 2 * (i * out.axis_count + a)));
    }
  }
  const bool long_offsets = (u16_at(t, 14) & 1) != 0;
  // One more than the glyphs, so that each glyph's end is the next entry.
  const std::size_t entries = std::size_t{glyph_count} + 1;
  if (!has_range(t, 20, entries * (long_offsets ? 4 : 2))) return invalid_truetype_font("gvar offset array out of range");
  const std::uint64_t len = t.size();
  const std::uint64_t data_at = std::min<std::uint64_t>(len, u32_at(t, 16));
  out.data_array_offset = static_cast<std::uint32_t>(data_at);
  out.glyph_offsets.resize(entries);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint64_t raw = long_offsets ? u32_at(t, 20 + 4 * i) : 2ull * u16_at(t, 20 + 2 * i);
    // The running maximum keeps the offsets from decreasing, so end - start in apply_gvar cannot
    // go below zero. Raw offsets 0, 40, 20, 60 become 0, 40, 40, 60, which leaves glyph 1 empty.
    running = std::max(running, data_at + raw);
    out.glyph_offsets[i] = static_cast<std::uint32_t>(std::min(len, running) - data_at);
  }
  out.table_bytes.assign(t.begin(), t.end());
  return out;
}

// Returns n deltas, or an empty optional when the glyph has no variation data. Damaged headers are
// an error, but a tuple whose own data cannot be unpacked is skipped and the others still count.
// Inference needs both unvaried and contour_ends.
FontResult<std::optional<std::vector<PointI32>>> apply_gvar(const GvarTable& gvar, std::uint16_t glyph,
                                                            std::size_t n, std::span<const std::int32_t> coords,
                                                            const std::vector<PointI32>* unvaried,
                                                            const std::vector<std::uint16_t>* contour_ends) {
  using Result = std::optional<std::vector<PointI32>>;
  if (std::size_t{glyph} + 1 >= gvar.glyph_offsets.size()) return Result{};
  const std::uint64_t start = gvar.glyph_offsets[glyph];
  const std::uint64_t end = gvar.glyph_offsets[std::size_t{glyph} + 1];
  if (start == end || end - start < 4) return Result{};
  const Bytes table(gvar.table_bytes);
  const auto data_opt = sub_bytes(table, gvar.data_array_offset + start, end - start);
  if (!data_opt) return invalid_font_table("gvar glyph data out of range");
  const Bytes d = *data_opt;

  const std::uint16_t count_field = u16_at(d, 0);
  const std::size_t tuple_count = count_field & kTupleCountMask;
  const std::size_t data_offset = u16_at(d, 2);
  if (d.size() < 4 + 4 * tuple_count || d.size() < data_offset) {
    return invalid_font_table("gvar tuple headers out of range");
  }
  const std::size_t axes = gvar.axis_count;
  std::vector<TupleHeader> headers(tuple_count);
  std::size_t at = 4;
  // Headers vary in length with their flags, so each one can be found only by walking through
  // those before it.
  for (TupleHeader& h : headers) {
    if (!has_range(d, at, 4)) return invalid_font_table("gvar tuple header out of range");
    h.data_size = u16_at(d, at);
    h.index = u16_at(d, at + 2);
    at += 4;
    if (h.index & kEmbeddedPeakTuple) {
      if (!has_range(d, at, 2 * axes)) return invalid_font_table("gvar embedded peak tuple out of range");
      h.peak = read_tuple(d, at, axes);
      at += 2 * axes;
    } else {
      const std::size_t shared = h.index & 0x0FFF;
      if (shared >= gvar.shared_tuples.size()) return invalid_font_table("gvar shared tuple index out of range");
      h.peak.resize(axes);
      for (std::size_t i = 0; i < axes; ++i) h.peak[i] = std::int32_t{gvar.shared_tuples[shared][i]} * 4;
    }
    if (h.index & kIntermediateRegion) {
      if (!has_range(d, at, 4 * axes)) return invalid_font_table("gvar intermediate tuple out of range");
      h.start = read_tuple(d, at, axes);
      h.end = read_tuple(d, at + 2 * axes, axes);
      at += 4 * axes;
    }
  }

  std::size_t serialized = data_offset;
  std::optional<PointList> shared_points;
  if (count_field & kSharedPointNumbers) {
    // Shared point numbers come before the data of the first tuple, so the tuples start where this
    // list ends.
    std::size_t pos = data_offset;
    shared_points = read_packed_points(d, pos, n);
    if (shared_points) serialized = pos;
  }

  std::vector<PointI32> total(n);
  std::vector<PointI32> tuple_deltas;
  std::vector<std::uint8_t> touched;
  std::vector<std::int32_t> xs, ys;
  const bool can_infer = unvaried != nullptr && contour_ends != nullptr;
  for (const TupleHeader& h : headers) {
    const std::size_t tuple_at = serialized;
    // Advanced before any of the skips below, so that the next tuple is still found when this one
    // is dropped.
    serialized += h.data_size;
    if (tuple_at + h.data_size > d.size()) continue;
    const std::int64_t scalar = tuple_scalar(h, coords);
    if (scalar == 0) continue;
    const Bytes td = d.subspan(tuple_at, h.data_size);
    std::size_t pos = 0;
    std::optional<PointList> points;
    if (h.index & kPrivatePointNumbers) {
      points = read_packed_points(td, pos, n);
      if (!points) continue;
    } else if (shared_points) {
      points = shared_points;
    } else {
      points = PointList{true, {}};
    }
    const std::size_t delta_count = points->all ? n : points->points.size();
    if (!read_packed_deltas(td, pos, delta_count, xs) || !read_packed_deltas(td, pos, delta_count, ys)) continue;
    tuple_deltas.assign(n, PointI32{});
    touched.assign(n, 0);
    bool complete = true;  // the point list is exactly 0 .. n - 1 in order
    if (!points->all) {
      complete = points->points.size() == n;
      for (std::size_t k = 0; k < points->points.size(); ++k) {
        const std::size_t j = points->points[k];
        if (complete && j != k) complete = false;
        // A point number beyond n is ignored, but its delta was still read, which keeps the later
        // deltas matched to their points.
        if (j >= n) continue;
        // The 16.16 scalar times a whole-unit delta is already 16.16: 0x8000 * 10 is 5.0. A point
        // listed twice collects both deltas.
        tuple_deltas[j].x = wrap_add(tuple_deltas[j].x, scalar * xs[k]);
        tuple_deltas[j].y = wrap_add(tuple_deltas[j].y, scalar * ys[k]);
        touched[j] = 1;
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        tuple_deltas[j] = {static_cast<std::int32_t>(scalar * xs[j]), static_cast<std::int32_t>(scalar * ys[j])};
      }
    }
    // Runs on this tuple alone, before it joins the total, because each tuple touches its own set
    // of points and inference starts from zero deltas. A complete list leaves nothing to infer.
    if (!complete && can_infer) infer_untouched_deltas(*unvaried, *contour_ends, touched, tuple_deltas);
    for (std::size_t j = 0; j < n; ++j) {
      total[j].x = wrap_add(total[j].x, tuple_deltas[j].x);
      total[j].y = wrap_add(total[j].y, tuple_deltas[j].y);
    }
  }
  return Result{std::move(total)};
}

}  // namespace mavrel::fontengine
