#pragma once
// The body of the byte-shuffle twins of the table row, a template over the
// byte lanes (byte_lanes.hpp). Included by lut_rows_sse41.cpp,
// lut_rows_avx2.cpp and lut_rows_avx512.cpp inside their target regions,
// after byte_lanes.hpp; everything here has internal linkage.
#include "compute/pool_cpu/ops/lut_rows.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// A 256-entry table as 16 slices of 16 entries, each in every lane.
template <class V>
struct SliceTable {
  using R = typename V::R;
  R slice[16];

  SliceTable() = default;
  explicit SliceTable(const std::uint8_t* t) { load(t); }
  void load(const std::uint8_t* t) {
    for (int k = 0; k < 16; ++k) slice[k] = V::bcast16(t + 16 * k);
  }

  // table[idx] for every byte: each slice shuffled by the low nibble, then
  // the high nibble's bits 4, 5, 6 and 7 pick among the 16 candidates, one
  // bit per level of the tree (the bit moved to the top of its byte). The
  // tree is walked depth first, so that no more than a few candidates are
  // live at once: sixteen of them would not fit the 16 registers of AVX2.
  R operator()(R idx) const {
    const R lo = V::and_(idx, V::set1(0x0F));
    const R b4 = V::template slli16<3>(idx);
    const R b5 = V::template slli16<2>(idx);
    const R b6 = V::template slli16<1>(idx);
    const auto pair = [&](int k) {
      return V::select(V::shuffle(slice[2 * k], lo), V::shuffle(slice[2 * k + 1], lo), b4);
    };
    const auto quad = [&](int k) { return V::select(pair(2 * k), pair(2 * k + 1), b5); };
    const auto half = [&](int k) { return V::select(quad(2 * k), quad(2 * k + 1), b6); };
    return V::select(half(0), half(1), idx);
  }
};

// Shuffle patterns of one 48-byte group (16 pixels of three bytes) in a
// lane: plane p (bytes p, p + 3, ...) from the group's three 16-byte chunks,
// and chunk k of the group from the three planes. 0x80 yields 0.
struct PlanePatterns {
  alignas(16) std::uint8_t split[3][3][16];  // [plane][chunk]
  alignas(16) std::uint8_t join[3][3][16];   // [chunk][plane]
};

constexpr PlanePatterns make_plane_patterns() {
  PlanePatterns p{};
  for (int plane = 0; plane < 3; ++plane) {
    for (int chunk = 0; chunk < 3; ++chunk) {
      for (int j = 0; j < 16; ++j) {
        const int at = 3 * j + plane;  // byte of the group that is lane j of the plane
        p.split[plane][chunk][j] = at / 16 == chunk ? static_cast<std::uint8_t>(at % 16) : 0x80;
        const int k = 16 * chunk + j;  // byte of the group that is lane j of the chunk
        p.join[chunk][plane][j] = k % 3 == plane ? static_cast<std::uint8_t>(k / 3) : 0x80;
      }
    }
  }
  return p;
}

inline constexpr PlanePatterns PLANES = make_plane_patterns();

// The OR of the three chunks each shuffled by its pattern.
template <class V>
typename V::R shuffle3(typename V::R c0, typename V::R c1, typename V::R c2, const typename V::R* pattern) {
  return V::or_(V::or_(V::shuffle(c0, pattern[0]), V::shuffle(c1, pattern[1])), V::shuffle(c2, pattern[2]));
}

template <class V>
void lut_one_band(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t) {
  const SliceTable<V> table(t.entries.data());
  std::size_t i = 0;
  for (; i + V::W <= n; i += V::W) V::store(out + i, table(V::load(in + i)));
  for (; i < n; ++i) out[i] = t.entries[in[i]];
}

template <class V>
void lut_three_bands(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t) {
  using R = typename V::R;
  const SliceTable<V> t0(t.entries.data());
  const SliceTable<V> t1(t.entries.data() + 256);
  const SliceTable<V> t2(t.entries.data() + 512);
  R split[3][3];
  R join[3][3];
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      split[a][b] = V::bcast16(PLANES.split[a][b]);
      join[a][b] = V::bcast16(PLANES.join[a][b]);
    }
  }
  std::size_t i = 0;
  for (; i + 3 * V::W <= n; i += 3 * V::W) {
    R c0, c1, c2;
    V::load3(in + i, c0, c1, c2);
    const R p0 = t0(shuffle3<V>(c0, c1, c2, split[0]));
    const R p1 = t1(shuffle3<V>(c0, c1, c2, split[1]));
    const R p2 = t2(shuffle3<V>(c0, c1, c2, split[2]));
    V::store3(out + i, shuffle3<V>(p0, p1, p2, join[0]), shuffle3<V>(p0, p1, p2, join[1]), shuffle3<V>(p0, p1, p2, join[2]));
  }
  lut_row_scalar(in + i, out + i, n - i, t);
}

// Two or four bands: each distinct table that is not the identity looked up
// once per vector and kept on the lanes of its bands.
template <class V>
void lut_masked_bands(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t) {
  using R = typename V::R;
  const std::uint32_t bands = t.bands;
  int owner[4] = {-1, -1, -1, -1};  // the distinct table of each band, -1 for the identity
  int firsts[4] = {};
  int distinct = 0;
  for (std::uint32_t b = 0; b < bands; ++b) {
    if (t.identity >> b & 1u) continue;
    for (int d = 0; d < distinct && owner[b] < 0; ++d) {
      const std::uint8_t* other = t.entries.data() + 256 * firsts[d];
      const std::uint8_t* mine = t.entries.data() + 256 * b;
      bool same = true;
      for (int v = 0; v < 256 && same; ++v) same = other[v] == mine[v];
      if (same) owner[b] = d;
    }
    if (owner[b] < 0) {
      firsts[distinct] = static_cast<int>(b);
      owner[b] = distinct++;
    }
  }
  alignas(64) std::uint8_t lanes[4][V::W];
  SliceTable<V> tables[4];
  R masks[4];
  for (int d = 0; d < distinct; ++d) {
    for (std::size_t k = 0; k < V::W; ++k) lanes[d][k] = owner[k % bands] == d ? 0xFF : 0x00;
    tables[d].load(t.entries.data() + 256 * firsts[d]);
    masks[d] = V::load(lanes[d]);
  }
  const std::size_t full = n - n % V::W;
  for (std::size_t i = 0; i < full; i += V::W) {
    const R v = V::load(in + i);
    R r = v;
    for (int d = 0; d < distinct; ++d) r = V::select(r, tables[d](v), masks[d]);
    V::store(out + i, r);
  }
  lut_row_scalar(in + full, out + full, n - full, t);
}

// The join patterns of the three planes of a lane's 16 pixels into its 48
// bytes.
template <class V>
struct PlaneJoin {
  typename V::R join[3][3];
  PlaneJoin() {
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) join[a][b] = V::bcast16(PLANES.join[a][b]);
    }
  }
  // The planes' 3 W bytes stored at `out`.
  void store(std::uint8_t* out, typename V::R p0, typename V::R p1, typename V::R p2) const {
    V::store3(out, shuffle3<V>(p0, p1, p2, join[0]), shuffle3<V>(p0, p1, p2, join[1]),
              shuffle3<V>(p0, p1, p2, join[2]));
  }
};

template <class V>
void ramp_row_lanes(const std::uint8_t* grey, std::uint8_t* out, std::size_t n, const LutTables& t) {
  using R = typename V::R;
  const SliceTable<V> t0(t.entries.data());
  const SliceTable<V> t1(t.entries.data() + 256);
  const SliceTable<V> t2(t.entries.data() + 512);
  const PlaneJoin<V> planes;
  std::size_t i = 0;
  for (; i + V::W <= n; i += V::W) {
    const R g = V::load(grey + i);
    planes.store(out + 3 * i, t0(g), t1(g), t2(g));
  }
  ramp_row_scalar(grey + i, out + 3 * i, n - i, t);
}

template <class V>
void lut_row_lanes(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const LutTables& t) {
  if (t.uniform) return lut_one_band<V>(in, out, n, t);
  if (t.bands == 3) return lut_three_bands<V>(in, out, n, t);
  return lut_masked_bands<V>(in, out, n, t);
}

}  // namespace
}  // namespace mavrel::compute::pool_cpu
