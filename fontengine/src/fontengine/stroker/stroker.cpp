// The stroker record: border primitives, counts, reset and rewind, export,
// and the per-thread registry of strokers by handle.
#include "fontengine/stroker/stroker.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fontengine/stroker/border_export_kernels.hpp"
#include "support/invariant.hpp"

namespace mavrel::fontengine {
namespace {

void empty_border(StrokeBorder& b) {
  b.points.clear();
  b.tags.clear();
  b.start.reset();
  b.movable = false;
  b.valid = false;
}

void empty_stored(Stroker& s) {
  for (StoredStroke& o : s.stored) o = StoredStroke{};
  s.stored_counts = {};
}

void clear_contour_state(Stroker& s) {
  s.pending_conic = {};
  s.pending_cubic = {};
  s.incoming_angle = s.outgoing_angle = s.start_angle = 0;
  s.last_line_length = s.first_line_length = 0;
  s.line_count = 0;
  s.fixed_curve_result = false;
  s.lines_only = false;
  s.export_stored = true;
}

}  // namespace

Stroker make_stroker(std::int32_t radius) {
  Stroker s;
  s.radius = radius;
  s.line_cap = 1;
  s.line_join = 0;
  s.miter_limit = 0x10000;
  s.export_stored = true;
  return s;
}

std::int32_t stroke_radius(double width_px) {
  const double r = std::round(width_px * 64.0);
  if (std::isnan(r)) return 0;
  return static_cast<std::int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

// --- Borders -------------------------------------------------------------

void border_close(StrokeBorder& b, bool reverse) {
  if (!b.start) return;
  const std::size_t s = *b.start, n = b.points.size();
  if (n > s + 1) {
    // The contour's first point is replaced by its (adjusted) last point.
    b.points[s] = b.points[n - 1];
    b.tags[s] = b.tags[n - 1];
    b.points.pop_back();
    b.tags.pop_back();
    if (reverse && s + 1 < n - 2) {
      std::reverse(b.points.begin() + static_cast<std::ptrdiff_t>(s + 1), b.points.begin() + static_cast<std::ptrdiff_t>(n - 1));
      std::reverse(b.tags.begin() + static_cast<std::ptrdiff_t>(s + 1), b.tags.begin() + static_cast<std::ptrdiff_t>(n - 1));
    }
    b.tags[s] |= border_tag::Begin;
    b.tags[n - 2] |= border_tag::End;
  } else {
    b.points.resize(s);
    b.tags.resize(s);
  }
  b.start.reset();
  b.movable = false;
  b.valid = false;
}

namespace {

constexpr std::uint64_t kByteOnes = 0x0101010101010101ull;

// The END marks among n tags, counted eight at a time.
std::uint64_t end_count(const std::uint8_t* t, std::size_t n) {
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, t + i, 8);
    // One bit a byte, summed by the multiply into the top byte.
    count += (((word >> 3) & kByteOnes) * kByteOnes) >> 56;
  }
  for (; i < n; ++i) count += (t[i] >> 3) & 1;
  return count;
}

}  // namespace

std::optional<BorderCounts> border_counts(StrokeBorder& b) {
  // Walking the tags, a point opens a contour exactly when the one before it
  // closed one (the first point opens the first): BEGIN of each tag must
  // equal END of the tag before, and the last tag must close. Checked over
  // all tags at once, eight at a time: shifted left by one, each byte's
  // BEGIN bit stands where the byte before has its END bit.
  const std::uint8_t* t = b.tags.data();
  const std::size_t n = b.tags.size();
  std::uint64_t bad = 0;
  if (n != 0) {
    bad |= (t[0] & border_tag::Begin) ^ border_tag::Begin;
    std::size_t i = 1;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t tags, before;
      std::memcpy(&tags, t + i, 8);
      std::memcpy(&before, t + i - 1, 8);
      bad |= ((tags << 1) ^ before) & (kByteOnes * border_tag::End);
    }
    for (; i < n; ++i) bad |= ((t[i] << 1) ^ t[i - 1]) & border_tag::End;
    bad |= (t[n - 1] & border_tag::End) ^ border_tag::End;
  }
  if (bad != 0) {
    b.valid = false;
    return std::nullopt;
  }
  b.valid = true;
  return BorderCounts{static_cast<std::uint32_t>(std::min<std::size_t>(b.points.size(), 0xFFFFFFFFu)),
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(end_count(t, n), 0xFFFFFFFFu))};
}

// --- Lifecycle -------------------------------------------------------------

void stroker_rewind(Stroker& s) {
  for (StrokeBorder& b : s.borders) empty_border(b);
  empty_stored(s);
  s.current_point = s.contour_start = s.line_start = {};
  clear_contour_state(s);
  s.at_contour_start = false;
}

void stroker_reset_to_point(Stroker& s, std::int32_t x, std::int32_t y) {
  clear_contour_state(s);
  s.at_contour_start = true;
  s.current_point = s.contour_start = s.line_start = {x, y};
  // Closed contours of the outline's earlier contours stay; only an open
  // contour is dropped.
  for (StrokeBorder& b : s.borders) b.drop_open_contour();
  empty_stored(s);
}

void drop_stroker(Stroker& s) {
  for (StrokeBorder& b : s.borders) {
    b.points = {};
    b.tags = {};
  }
  for (StoredStroke& o : s.stored) o = StoredStroke{};
}

// --- Export -----------------------------------------------------------------

void stroker_export_border(StrokerHandle handle, std::uint32_t which, FontOutline& out) {
  StrokerAccess s = stroker_shared(handle);
  if (!s) return;
  const std::size_t side = which == 0 ? 0 : 1;
  const std::size_t base = out.points.size();
  // Keep the tag list in step with the points when the output had none.
  if (out.tags.size() < base) {
    for (std::size_t i = out.tags.size(); i < base; ++i) out.tags.push_back(out.points[i].kind);
  }
  auto end_index = [base](std::size_t i) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(std::min<std::size_t>(base + i, 0xFFFF)));
  };
  if (s->export_stored) {
    const StoredStroke& src = s->stored[side];
    for (std::size_t i = 0; i < src.points.size(); ++i) {
      const std::uint8_t tag = i < src.tags.size() ? src.tags[i] : 0;
      out.points.push_back({src.points[i].x, src.points[i].y, tag});
    }
    out.tags.insert(out.tags.end(), src.tags.begin(), src.tags.end());
    for (std::uint16_t e : src.contours) out.contours.push_back(end_index(e));
  } else {
    const StrokeBorder& b = s->borders[side];
    if (!b.valid) return;
    // Room for this border and, when this is border 0, for border 1 after
    // it (a stroke exports both, one after the other).
    const std::size_t n = b.points.size();
    const std::size_t room = base + n + (side == 0 ? s->borders[1].points.size() : 0);
    out.points.reserve(room);
    out.tags.reserve(room);
    out.points.resize(base + n);
    out.tags.resize(base + n);
    // Room for the contour ends too (one list allocation a glyph, not one
    // for every doubling): this border's, and border 1's after border 0.
    const StrokeBorder& next = s->borders[1];
    out.contours.reserve(out.contours.size() + end_count(b.tags.data(), b.tags.size()) +
                         (side == 0 ? end_count(next.tags.data(), next.tags.size()) : 0));
    static const bool avx2 = has_avx2_export_kernel();
    const std::uint8_t* marks = b.tags.data();
    (avx2 ? convert_border_points_avx2 : convert_border_points)(b.points.data(), marks, n, out.points.data() + base,
                                                                out.tags.data() + base);
    // The contour ends: the END marks, looked for eight at a time.
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, marks + i, 8);
      for (std::uint64_t ends = word & 0x0808080808080808ull; ends != 0; ends &= ends - 1) {
        out.contours.push_back(end_index(i + static_cast<std::size_t>(std::countr_zero(ends)) / 8));
      }
    }
    for (; i < n; ++i) {
      if (marks[i] & border_tag::End) out.contours.push_back(end_index(i));
    }
  }
  out.n_contours = static_cast<std::int32_t>(std::min<std::size_t>(out.contours.size(), 0x7FFFFFFF));
}

void convert_border_points(const StrokeVector* from, const std::uint8_t* marks, std::size_t n, OutlinePoint* points,
                           std::uint8_t* tags) {
  for (std::size_t i = 0; i < n; ++i) {
    // On-curve 1, else the cubic bit (2) or 0 for a conic control.
    const std::uint8_t t = marks[i], on = t & border_tag::On;
    const auto tag = static_cast<std::uint8_t>(on | (t & border_tag::Cubic & (on - 1)));
    points[i] = {from[i].x, from[i].y, tag};
    tags[i] = tag;
  }
}

// --- Registry ---------------------------------------------------------------

namespace {

enum class StrokerRegistryState : std::uint8_t { Unused, Alive, Destroyed };

struct StrokerRegistry {
  std::map<StrokerHandle, std::unique_ptr<Stroker>> entries;
  int access = 0;  // 0 free, n > 0 shared lookups, -1 exclusive
};

// Plain thread-locals without destructors: they outlive the registry at
// thread exit, so a late access sees "destroyed".
thread_local StrokerRegistryState t_stroker_registry_state = StrokerRegistryState::Unused;
thread_local StrokerRegistry* t_stroker_registry = nullptr;

struct StrokerRegistryHolder {
  StrokerRegistry registry;
  StrokerRegistryHolder() { t_stroker_registry = &registry; }
  ~StrokerRegistryHolder() {
    drop_stroker_registry();
    t_stroker_registry = nullptr;
  }
};

StrokerRegistry& live_stroker_registry() {
  invariant(t_stroker_registry_state != StrokerRegistryState::Destroyed, "internal error: the stroker registry is used after its thread ended");
  thread_local StrokerRegistryHolder holder;
  t_stroker_registry_state = StrokerRegistryState::Alive;
  return holder.registry;
}

// Exclusive use of the registry's map for an insert or a removal.
class StrokerMapAccess {
 public:
  explicit StrokerMapAccess(StrokerRegistry& r) : r_(r) {
    invariant(r.access == 0, "internal error: the stroker registry is already borrowed");
    r.access = -1;
  }
  ~StrokerMapAccess() { r_.access = 0; }
  StrokerMapAccess(const StrokerMapAccess&) = delete;
  StrokerMapAccess& operator=(const StrokerMapAccess&) = delete;

 private:
  StrokerRegistry& r_;
};

void release_stroker_entry(std::unique_ptr<Stroker>& entry) {
  if (entry) drop_stroker(*entry);
  entry.reset();
}

}  // namespace

void stroker_insert(StrokerHandle handle, Stroker stroker) {
  StrokerRegistry& r = live_stroker_registry();
  StrokerMapAccess access(r);
  auto& slot = r.entries[handle];
  release_stroker_entry(slot);
  slot = std::make_unique<Stroker>(std::move(stroker));
}

StrokerHandle register_stroker(Stroker stroker) {
  StrokerRegistry& r = live_stroker_registry();
  StrokerMapAccess access(r);
  auto record = std::make_unique<Stroker>(std::move(stroker));
  const auto handle = static_cast<StrokerHandle>(reinterpret_cast<std::uintptr_t>(record.get()));
  auto& slot = r.entries[handle];
  release_stroker_entry(slot);
  slot = std::move(record);
  return handle;
}

void stroker_done(StrokerHandle handle) {
  StrokerRegistry& r = live_stroker_registry();
  StrokerMapAccess access(r);
  auto it = r.entries.find(handle);
  if (it == r.entries.end()) return;
  release_stroker_entry(it->second);
  r.entries.erase(it);
}

bool stroker_registered(StrokerHandle handle) {
  StrokerRegistry& r = live_stroker_registry();
  return r.entries.count(handle) != 0;
}

void drop_stroker_registry() {
  if (t_stroker_registry_state == StrokerRegistryState::Alive && t_stroker_registry != nullptr) {
    t_stroker_registry_state = StrokerRegistryState::Destroyed;
    auto& entries = t_stroker_registry->entries;
    while (!entries.empty()) {
      release_stroker_entry(entries.begin()->second);
      entries.erase(entries.begin());
    }
  }
  t_stroker_registry_state = StrokerRegistryState::Destroyed;
}

StrokerAccess::StrokerAccess(StrokerAccess&& other) noexcept
    : stroker_(other.stroker_), exclusive_(other.exclusive_), active_(other.active_) {
  other.stroker_ = nullptr;
  other.active_ = false;
}

StrokerAccess::~StrokerAccess() {
  if (!active_ || t_stroker_registry == nullptr) return;
  if (exclusive_) {
    t_stroker_registry->access = 0;
  } else if (t_stroker_registry->access > 0) {
    --t_stroker_registry->access;
  }
}

StrokerAccess stroker_shared(StrokerHandle handle) {
  StrokerRegistry& r = live_stroker_registry();
  invariant(r.access >= 0, "internal error: the stroker registry is already mutably borrowed");
  auto it = r.entries.find(handle);
  if (it == r.entries.end()) return StrokerAccess(nullptr, false, false);
  ++r.access;
  return StrokerAccess(it->second.get(), false, true);
}

StrokerAccess stroker_exclusive(StrokerHandle handle) {
  StrokerRegistry& r = live_stroker_registry();
  invariant(r.access == 0, "internal error: the stroker registry is already borrowed");
  auto it = r.entries.find(handle);
  if (it == r.entries.end()) return StrokerAccess(nullptr, true, false);
  r.access = -1;
  return StrokerAccess(it->second.get(), true, true);
}

}  // namespace mavrel::fontengine
