// The coverage rasterizer: cells of signed cover and area per pixel, walked
// along every line with one reciprocal per segment, curves flattened into
// lines (conics by forward differences, cubics by bisection on an explicit
// stack), then a sweep per scanline.
#include "fontengine/grays/gray_raster.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace mavrel::fontengine {

namespace {

constexpr std::int64_t kOne = 256;  // one pixel in 24.8

// Cover and area sum with wrapping: a pathological outline that sends more
// crossings through one cell than 32 bits hold wraps instead of overflowing.
inline std::int32_t wrap_add(std::int32_t a, std::int64_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

struct Pos {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// A non-negative quotient num / d through the segment's reciprocal
// r = (2^32 - 1) / d: both operands have the same sign, so their product as
// unsigned 64-bit values is the product of their magnitudes.
inline std::int64_t recip_div(std::int64_t num, std::int64_t r) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(num) * static_cast<std::uint64_t>(r)) >> 32);
}

// 0 for a single line, else the bisection level k of 2^k lines (at most 16,
// which flattens any arc of 64-bit coordinates that reach this rasterizer).
int conic_split_level(std::int64_t dev) {
  if (dev <= 64) return 0;
  int k = 1;
  while (k < 16 && (dev >> (2 * k)) > 64) ++k;
  return k;
}

class GrayRaster {
 public:
  GrayRaster(GrayCellPool& pool, const GrayTarget& target, const GrayClip& clip)
      : pool_(pool), target_(target), clip_(clip) {}

  FontResult<void> run(std::span<const OutlinePoint> points, std::span<const std::uint8_t> tags,
                       std::span<const std::int16_t> contours, std::int32_t n_contours);
  void sweep();

 private:
  Pos convert(std::int64_t x, std::int64_t y) const {
    return {(x + target_.shift_x) * 4, (y + target_.shift_y) * 4};
  }
  bool rows_outside(std::int64_t a, std::int64_t b) const {
    return (a >= clip_.max_ey && b >= clip_.max_ey) || (a < clip_.min_ey && b < clip_.min_ey);
  }
  void set_cell(std::int64_t ex, std::int64_t ey) {
    if (dense_) {
      set_dense_cell(ex, ey);
    } else {
      set_listed_cell(ex, ey);
    }
  }
  void set_dense_cell(std::int64_t ex, std::int64_t ey) {
    if (ey < clip_.min_ey || ey >= clip_.max_ey || ex >= clip_.max_ex) {
      cell_ = nullptr;
      return;
    }
    ex = std::max<std::int64_t>(ex, std::int64_t{clip_.min_ex} - 1);
    GrayAccum& a = pool_.dense[static_cast<std::size_t>((ey - clip_.min_ey) * dense_width_ + (ex - clip_.min_ex + 1))];
    cell_ = &a.cover;
  }
  void set_listed_cell(std::int64_t ex, std::int64_t ey);
  // cell_ points at the current cell's cover, its area follows it.
  void add(std::int64_t cover, std::int64_t area) {
    if (cell_ != nullptr) {
      cell_[0] = wrap_add(cell_[0], cover);
      cell_[1] = wrap_add(cell_[1], area);
    }
  }
  void sweep_dense();
  // What both sweeps write by: the fill rule, the rows of the clip box, the
  // buffer with its length and stride.
  struct SweepTarget {
    bool even_odd;
    std::int64_t rows;
    std::int64_t len;
    std::uint8_t* buf;
    std::int64_t stride;
  };
  SweepTarget sweep_target() {
    return {(target_.flags & outline_flag::EvenOdd) != 0,
            std::max<std::int64_t>(0, std::int64_t{clip_.max_ey} - clip_.min_ey),
            static_cast<std::int64_t>(target_.buffer.size()), target_.buffer.data(), target_.stride};
  }
  // The offset of the first byte of row y.
  std::int64_t row_offset(std::int64_t y) const { return target_.start + (target_.rows - 1 - y) * target_.pitch; }
  void line_to(Pos to);
  void conic_to(Pos control, Pos to);
  void cubic_to(Pos control1, Pos control2, Pos to);

  GrayCellPool& pool_;
  const GrayTarget& target_;
  GrayClip clip_;
  bool dense_ = false;             // the run accumulates into pool_.dense
  std::int64_t dense_width_ = 0;   // its cells per row
  std::int32_t* cell_ = nullptr;   // the current cell's cover, or none
  std::int64_t cell_row_ = -1;     // its row index in the pool
  std::size_t cell_pos_ = 0;       // its position in that row
  std::int64_t cell_ex_ = 0, cell_ey_ = 0;
  bool cell_valid_ = false;        // (cell_ex_, cell_ey_) names the selection
  Pos pos_;
  std::vector<std::array<Pos, 4>> cubic_stack_;
};

void GrayRaster::set_listed_cell(std::int64_t ex, std::int64_t ey) {
  if (ey < clip_.min_ey || ey >= clip_.max_ey || ex >= clip_.max_ex) {
    cell_ = nullptr;
    cell_valid_ = false;
    return;
  }
  ex = std::max<std::int64_t>(ex, std::int64_t{clip_.min_ex} - 1);
  if (cell_valid_ && cell_ != nullptr && ex == cell_ex_ && ey == cell_ey_) return;
  const std::int64_t row_index = ey - clip_.min_ey;
  std::vector<GrayCell>& row = pool_.rows[static_cast<std::size_t>(row_index)];
  const auto x = static_cast<std::int32_t>(ex);
  std::size_t at;
  if (row_index == cell_row_ && cell_pos_ < row.size() && row[cell_pos_].x == x) {
    at = cell_pos_;
  } else if (row_index == cell_row_ && cell_pos_ < row.size() && row[cell_pos_].x + 1 == x) {
    // A step right along the row: the next cell or a new one right after.
    at = cell_pos_ + 1;
    if (at == row.size() || row[at].x != x) row.insert(row.begin() + static_cast<std::ptrdiff_t>(at), GrayCell{x, 0, 0});
  } else if (row_index == cell_row_ && cell_pos_ < row.size() && row[cell_pos_].x - 1 == x) {
    // A step left: the previous cell or a new one right before.
    at = cell_pos_;
    if (at == 0 || row[at - 1].x != x) {
      row.insert(row.begin() + static_cast<std::ptrdiff_t>(at), GrayCell{x, 0, 0});
    } else {
      --at;
    }
  } else if (!row.empty() && row.back().x == x) {
    at = row.size() - 1;
  } else if (row.empty() || x > row.back().x) {
    row.push_back(GrayCell{x, 0, 0});
    at = row.size() - 1;
  } else {
    auto it = std::lower_bound(row.begin(), row.end(), x, [](const GrayCell& c, std::int32_t v) { return c.x < v; });
    at = static_cast<std::size_t>(it - row.begin());
    if (it == row.end() || it->x != x) row.insert(it, GrayCell{x, 0, 0});
  }
  static_assert(offsetof(GrayCell, area) == offsetof(GrayCell, cover) + sizeof(std::int32_t));
  cell_ = &row[at].cover;
  cell_row_ = row_index;
  cell_pos_ = at;
  cell_ex_ = ex;
  cell_ey_ = ey;
  cell_valid_ = true;
}

void GrayRaster::line_to(Pos to) {
  std::int64_t ey1 = pos_.y >> 8;
  const std::int64_t ey2 = to.y >> 8;
  if (rows_outside(ey1, ey2)) {
    pos_ = to;
    return;
  }
  std::int64_t ex1 = pos_.x >> 8;
  const std::int64_t ex2 = to.x >> 8;
  std::int64_t fx1 = pos_.x & 255;
  std::int64_t fy1 = pos_.y & 255;
  const std::int64_t dx = to.x - pos_.x;
  const std::int64_t dy = to.y - pos_.y;

  if (ex1 == ex2 && ey1 == ey2) {
    // Inside one cell: only the last piece below.
  } else if (dy == 0) {
    set_cell(ex2, ey2);
  } else if (dx == 0) {
    if (dy > 0) {
      do {
        add(kOne - fy1, (kOne - fy1) * 2 * fx1);
        ++ey1;
        set_cell(ex1, ey1);
        fy1 = 0;
      } while (ey1 != ey2);
    } else {
      do {
        add(-fy1, -fy1 * 2 * fx1);
        --ey1;
        set_cell(ex1, ey1);
        fy1 = kOne;
      } while (ey1 != ey2);
    }
  } else {
    std::int64_t prod = dx * fy1 - dy * fx1;
    const std::int64_t rx = ex1 != ex2 ? static_cast<std::int64_t>(0xFFFFFFFFll) / dx : 0;
    const std::int64_t ry = ey1 != ey2 ? static_cast<std::int64_t>(0xFFFFFFFFll) / dy : 0;
    // The walk visits exactly one cell per column and row boundary crossed.
    std::int64_t steps = (ex2 > ex1 ? ex2 - ex1 : ex1 - ex2) + (ey2 > ey1 ? ey2 - ey1 : ey1 - ey2);
    do {
      std::int64_t fx2, fy2;
      if (prod <= 0 && prod - dx * kOne > 0) {  // left
        fx2 = 0;
        fy2 = recip_div(prod, rx);
        prod -= dy * kOne;
        add(fy2 - fy1, (fy2 - fy1) * (fx1 + fx2));
        fx1 = kOne;
        fy1 = fy2;
        --ex1;
      } else if (prod - dx * kOne <= 0 && prod - dx * kOne + dy * kOne > 0) {  // up
        prod -= dx * kOne;
        fx2 = recip_div(-prod, ry);
        fy2 = kOne;
        add(fy2 - fy1, (fy2 - fy1) * (fx1 + fx2));
        fx1 = fx2;
        fy1 = 0;
        ++ey1;
      } else if (prod + dy * kOne >= 0 && prod - dx * kOne + dy * kOne <= 0) {  // right
        prod += dy * kOne;
        fx2 = kOne;
        fy2 = recip_div(prod, rx);
        add(fy2 - fy1, (fy2 - fy1) * (fx1 + fx2));
        fx1 = 0;
        fy1 = fy2;
        ++ex1;
      } else {  // down
        fy2 = 0;
        fx2 = recip_div(-prod, ry);
        prod += dx * kOne;
        add(fy2 - fy1, (fy2 - fy1) * (fx1 + fx2));
        fx1 = fx2;
        fy1 = kOne;
        --ey1;
      }
      set_cell(ex1, ey1);
    } while ((ex1 != ex2 || ey1 != ey2) && --steps > 0);
  }
  const std::int64_t fy2 = to.y & 255;
  add(fy2 - fy1, (fy2 - fy1) * (fx1 + (to.x & 255)));
  pos_ = to;
}

void GrayRaster::conic_to(Pos p1, Pos p2) {
  const Pos p0 = pos_;
  const std::int64_t r0 = p0.y >> 8, r1 = p1.y >> 8, r2 = p2.y >> 8;
  if ((r0 >= clip_.max_ey && r1 >= clip_.max_ey && r2 >= clip_.max_ey) ||
      (r0 < clip_.min_ey && r1 < clip_.min_ey && r2 < clip_.min_ey)) {
    pos_ = p2;
    return;
  }
  const std::int64_t ax = p0.x + p2.x - 2 * p1.x, ay = p0.y + p2.y - 2 * p1.y;
  const std::int64_t bx = p1.x - p0.x, by = p1.y - p0.y;
  const std::int64_t dev = std::max(ax < 0 ? -ax : ax, ay < 0 ? -ay : ay);
  const int k = conic_split_level(dev);
  if (k == 0) {
    line_to(p2);
    return;
  }
  // Forward differences in 32.32 fixed point; 128-bit sums so that far-off
  // coordinates cannot overflow.
  using Wide = __int128;
  Wide px = Wide{p0.x} * (Wide{1} << 32), py = Wide{p0.y} * (Wide{1} << 32);
  Wide qx = Wide{bx} * (Wide{1} << (33 - k)) + Wide{ax} * (Wide{1} << (32 - 2 * k));
  Wide qy = Wide{by} * (Wide{1} << (33 - k)) + Wide{ay} * (Wide{1} << (32 - 2 * k));
  const Wide rx = Wide{ax} * (Wide{1} << (33 - 2 * k)), ry = Wide{ay} * (Wide{1} << (33 - 2 * k));
  for (int n = 1 << k; n > 0; --n) {
    px += qx;
    py += qy;
    qx += rx;
    qy += ry;
    line_to(Pos{static_cast<std::int64_t>(px >> 32), static_cast<std::int64_t>(py >> 32)});
  }
}

void GrayRaster::cubic_to(Pos c1, Pos c2, Pos to) {
  cubic_stack_.clear();
  cubic_stack_.push_back({to, c2, c1, pos_});
  while (!cubic_stack_.empty()) {
    std::array<Pos, 4>& arc = cubic_stack_.back();
    const std::int64_t y0 = arc[0].y >> 8, y1 = arc[1].y >> 8, y2 = arc[2].y >> 8, y3 = arc[3].y >> 8;
    if ((y0 >= clip_.max_ey && y1 >= clip_.max_ey && y2 >= clip_.max_ey && y3 >= clip_.max_ey) ||
        (y0 < clip_.min_ey && y1 < clip_.min_ey && y2 < clip_.min_ey && y3 < clip_.min_ey)) {
      pos_ = arc[0];
      cubic_stack_.pop_back();
      continue;
    }
    const Pos e = arc[0], q2 = arc[1], q1 = arc[2], s = arc[3];
    auto mag = [](std::int64_t v) { return v < 0 ? -v : v; };
    // Halving an arc halves its extent: within 40 levels any arc of 64-bit
    // coordinates that reach this rasterizer is flat, so the stack stays short.
    const bool flat = mag(2 * e.x - 3 * q2.x + s.x) <= 128 && mag(2 * e.y - 3 * q2.y + s.y) <= 128 &&
                      mag(e.x - 3 * q1.x + 2 * s.x) <= 128 && mag(e.y - 3 * q1.y + 2 * s.y) <= 128;
    if (flat || cubic_stack_.size() > 40) {
      line_to(e);
      cubic_stack_.pop_back();
      continue;
    }
    const Pos m01{(s.x + q1.x) >> 1, (s.y + q1.y) >> 1};
    const Pos m23{(q2.x + e.x) >> 1, (q2.y + e.y) >> 1};
    const Pos m012{(s.x + 2 * q1.x + q2.x) >> 2, (s.y + 2 * q1.y + q2.y) >> 2};
    const Pos m123{(q1.x + 2 * q2.x + e.x) >> 2, (q1.y + 2 * q2.y + e.y) >> 2};
    const Pos mid{(s.x + 3 * q1.x + 3 * q2.x + e.x) >> 3, (s.y + 3 * q1.y + 3 * q2.y + e.y) >> 3};
    arc = {e, m23, m123, mid};
    cubic_stack_.push_back({mid, m012, m01, s});
  }
}

FontResult<void> GrayRaster::run(std::span<const OutlinePoint> points, std::span<const std::uint8_t> tags,
                                 std::span<const std::int16_t> contours, std::int32_t n_contours) {
  // Preparation: the zeroed dense cells of the clip box, or one emptied cell
  // list per scanline of it.
  const std::int64_t n = std::max<std::int64_t>(0, std::int64_t{clip_.max_ey} - clip_.min_ey);
  const std::int64_t w = std::max<std::int64_t>(0, std::int64_t{clip_.max_ex} - clip_.min_ex) + 1;
  dense_ = !target_.sink && target_.stride > 0 && clip_.min_ex >= 0 && n <= kGrayDenseCells / w;
  if (dense_) {
    dense_width_ = w;
    const auto cells = static_cast<std::size_t>(n * w);
    if (pool_.dense.size() < cells) pool_.dense.resize(cells);
    std::memset(static_cast<void*>(pool_.dense.data()), 0, cells * sizeof(GrayAccum));
  } else {
    if (pool_.rows.size() < static_cast<std::size_t>(n)) {
      const std::size_t old = pool_.rows.size();
      pool_.rows.resize(static_cast<std::size_t>(n));
      for (std::size_t i = old; i < pool_.rows.size(); ++i) pool_.rows[i].reserve(4);
    }
    for (std::int64_t i = 0; i < n; ++i) pool_.rows[static_cast<std::size_t>(i)].clear();
  }
  cell_ = nullptr;
  cell_valid_ = false;
  cell_row_ = -1;

  auto kind = [&](std::int64_t i) -> std::uint8_t {
    const auto u = static_cast<std::size_t>(i);
    return u < tags.size() ? static_cast<std::uint8_t>(tags[u] & 3) : points[u].kind;
  };
  auto mid = [](const OutlinePoint& a, const OutlinePoint& b) {
    return std::array<std::int64_t, 2>{(std::int64_t{a.x} + b.x) / 2, (std::int64_t{a.y} + b.y) / 2};
  };
  auto cv = [&](const OutlinePoint& p) { return convert(p.x, p.y); };

  const std::size_t count = std::min<std::size_t>(contours.size(), static_cast<std::size_t>(std::max(0, n_contours)));
  std::int64_t prev = -1;
  for (std::size_t ci = 0; ci < count; ++ci) {
    const std::int64_t end = contours[ci];
    if (end <= prev) return invalid_glyph_outline("outline: contour end before start");
    if (end >= static_cast<std::int64_t>(points.size())) return invalid_glyph_outline("outline: contour end beyond points");
    const std::int64_t first = prev + 1;
    std::int64_t last = end;
    prev = end;

    Pos start;
    std::int64_t i;  // the walk looks at point i + 1 next
    const std::uint8_t k0 = kind(first);
    if (k0 == 2) return invalid_glyph_outline("outline: contour starts with cubic");
    if (k0 == 0) {
      if (kind(last) == 1) {
        start = cv(points[last]);
        --last;
      } else {
        const auto m = mid(points[first], points[last]);
        start = convert(m[0], m[1]);
      }
      i = first - 1;  // point `first` is then handled as a control point
    } else {
      start = cv(points[first]);
      i = first;
    }
    pos_ = start;
    set_cell(start.x >> 8, start.y >> 8);

    bool closed = false;
    while (!closed && i < last) {
      const std::int64_t next = i + 1;
      const std::uint8_t kn = kind(next);
      if (kn == 1) {
        line_to(cv(points[next]));
        i = next;
      } else if (kn == 0) {
        OutlinePoint c = points[next];
        std::int64_t j = next + 1;
        for (;;) {
          if (j > last) {
            conic_to(cv(c), start);
            closed = true;
            break;
          }
          const std::uint8_t kj = kind(j);
          if (kj == 0) {
            const auto m = mid(c, points[j]);
            conic_to(cv(c), convert(m[0], m[1]));
            c = points[j];
            ++j;
          } else if (kj == 1) {
            conic_to(cv(c), cv(points[j]));
            i = j;
            break;
          } else {
            return invalid_glyph_outline("outline: expected conic tag");
          }
        }
      } else {
        const std::int64_t j = next + 1;
        if (j > last || j >= static_cast<std::int64_t>(tags.size()) || (tags[j] & 3) != 2) {
          return invalid_glyph_outline("outline: bad cubic tag sequence");
        }
        if (j + 1 <= last) {
          cubic_to(cv(points[next]), cv(points[j]), cv(points[j + 1]));
          i = j + 1;
        } else {
          cubic_to(cv(points[next]), cv(points[j]), start);
          closed = true;
        }
      }
    }
    if (!closed) line_to(start);
  }
  return {};
}

void GrayRaster::sweep() {
  if (dense_) return sweep_dense();
  const auto [even_odd, n, len, buf, stride] = sweep_target();
  for (std::int64_t index = 0; index < n; ++index) {
    const std::vector<GrayCell>& row = pool_.rows[static_cast<std::size_t>(index)];
    if (row.empty()) continue;
    const std::int64_t y = clip_.min_ey + index;
    const std::int64_t row_off = row_offset(y);
    auto fill = [&](std::int64_t c0, std::int64_t c1, std::uint8_t v) {  // columns [c0, c1)
      if (c1 <= c0) return;
      if (target_.sink) {
        (*target_.sink)(static_cast<std::int32_t>(y), static_cast<std::int32_t>(c0), static_cast<std::int32_t>(c1 - c0), v);
        return;
      }
      // Only bytes inside the buffer: clip the column range to offsets [0, len).
      if (stride <= 0) return;
      std::int64_t lo = c0, hi = c1;
      if (row_off + lo * stride < 0) lo = (-row_off + stride - 1) / stride;
      if (row_off + (hi - 1) * stride >= len) hi = (len - row_off + stride - 1) / stride;
      if (hi <= lo) return;
      if (stride == 1) {
        std::memset(buf + row_off + lo, v, static_cast<std::size_t>(hi - lo));
      } else {
        for (std::int64_t c = lo; c < hi; ++c) buf[row_off + c * stride] = v;
      }
    };
    std::int64_t acc = 0;
    std::int64_t col = clip_.min_ex;
    for (const GrayCell& cell : row) {
      if (acc != 0 && col < cell.x) fill(col, cell.x, gray_value(acc >> 9, even_odd));
      acc += std::int64_t{cell.cover} * 512;
      if (acc != cell.area && cell.x >= clip_.min_ex) fill(cell.x, std::int64_t{cell.x} + 1, gray_value((acc - cell.area) >> 9, even_odd));
      col = std::int64_t{cell.x} + 1;
    }
    if (acc != 0) fill(col, clip_.max_ex, gray_value(acc >> 9, even_odd));
  }
}

// The sweep of the dense cells: the same values as the sweep of the lists
// (the running cover, less each cell's area), written wherever the lists'
// sweep writes: at every pixel whose accumulation is not zero. The column
// left of the box only adds its cover. Dense runs have a positive stride
// and no column left of 0, so the bytes inside the buffer are those whose
// offset lies in [0, len).
void GrayRaster::sweep_dense() {
  const auto [even_odd, n, len, buf, stride] = sweep_target();
  for (std::int64_t index = 0; index < n; ++index) {
    const GrayAccum* cells = pool_.dense.data() + index * dense_width_;
    const std::int64_t y = clip_.min_ey + index;
    const std::int64_t row_off = row_offset(y);
    // Columns [lo, hi) of the box land inside the buffer.
    std::int64_t lo = clip_.min_ex, hi = clip_.max_ex;
    if (row_off < 0) lo = std::max(lo, (-row_off + stride - 1) / stride);
    if (len - row_off <= 0) {
      hi = lo;
    } else {
      hi = std::min(hi, (len - row_off + stride - 1) / stride);
    }
    std::int64_t acc = std::int64_t{cells[0].cover} * 512;
    std::int64_t c = clip_.min_ex;
    for (; c < lo; ++c) acc += std::int64_t{cells[c - clip_.min_ex + 1].cover} * 512;
    if (stride == 1) {
      for (; c < hi; ++c) {
        const GrayAccum& a = cells[c - clip_.min_ex + 1];
        acc += std::int64_t{a.cover} * 512;
        const std::int64_t v = acc - a.area;
        if (v != 0) buf[row_off + c] = gray_value(v >> 9, even_odd);
      }
    } else {
      for (; c < hi; ++c) {
        const GrayAccum& a = cells[c - clip_.min_ex + 1];
        acc += std::int64_t{a.cover} * 512;
        const std::int64_t v = acc - a.area;
        if (v != 0) buf[row_off + c * stride] = gray_value(v >> 9, even_odd);
      }
    }
  }
}

}  // namespace

int gray_conic_lines(std::int64_t deviation) { return 1 << conic_split_level(deviation); }

FontResult<void> rasterize_gray(GrayCellPool& pool, const GrayTarget& target, std::span<const OutlinePoint> points,
                                std::span<const std::uint8_t> tags, std::span<const std::int16_t> contours,
                                std::int32_t n_contours, const GrayClip& clip) {
  GrayRaster raster(pool, target, clip);
  auto r = raster.run(points, tags, contours, n_contours);
  if (!r) return r;
  raster.sweep();
  return {};
}

}  // namespace mavrel::fontengine
