#pragma once
// The body of the vector twins of the layout rows, a template over the
// integer lanes (support/byte_lanes_128.hpp). Included by
// layout_rows_sse41.cpp and layout_rows_avx2.cpp inside their target
// regions, after the lanes; everything here has internal linkage.
//
// A group is 16 pixels per lane. A source is read either as 16 grey bytes
// (with 16 alpha bytes where they are kept) or as four colour chunks of four
// pixels each, the pixels S bytes apart (S = 3 for RGB, 4 for the four-byte
// layouts); every target is written from one of the two forms.
#include <cstddef>
#include <cstdint>

#include "ops/convert/layout_rows.hpp"

namespace mavrel::ops::convert {
namespace {

constexpr std::uint8_t Z = 0x80;  // a shuffle index that yields 0

struct Pattern {
  alignas(16) std::uint8_t b[16];
};

struct LayoutPatterns {
  Pattern rgbx3;          // chunk of four 3-byte pixels to (r, g, b, 0) quads
  Pattern rg[2], bg[2];   // the luma's (r, g) and (b, g) word pairs, S = 3 and 4
  Pattern pack_rgb[3][2];  // RGB chunk k from colour chunks k and k + 1 (S = 4)
  Pattern alpha4[4];      // byte 3 of chunk k's pixels to bytes 4 k to 4 k + 3
  Pattern grey3[3];       // 16 greys to RGB chunk k
  Pattern grey4[4];       // 16 greys to (v, v, v, 0) chunk k
  Pattern quad_top[4];    // byte 4 k + p to byte 4 p + 3 of chunk k
  Pattern quad_low[4];    // byte 4 k + p to byte 4 p of chunk k, zero-extended
  Pattern cmyk_k[2];      // K of pixels (0, 1) and (2, 3) of a chunk in every word of the pixel
};

constexpr LayoutPatterns make_layout_patterns() {
  LayoutPatterns p{};
  for (int j = 0; j < 16; ++j) {
    const int px = j / 4;
    const int c = j % 4;
    p.rgbx3.b[j] = c < 3 ? static_cast<std::uint8_t>(3 * px + c) : Z;
    for (int k = 0; k < 4; ++k) {
      p.alpha4[k].b[j] = px == k ? static_cast<std::uint8_t>(4 * c + 3) : Z;
      p.grey4[k].b[j] = c < 3 ? static_cast<std::uint8_t>(4 * k + px) : Z;
      p.quad_top[k].b[j] = c == 3 ? static_cast<std::uint8_t>(4 * k + px) : Z;
      p.quad_low[k].b[j] = c == 0 ? static_cast<std::uint8_t>(4 * k + px) : Z;
    }
    for (int k = 0; k < 3; ++k) p.grey3[k].b[j] = static_cast<std::uint8_t>((16 * k + j) / 3);
    for (int s = 3; s <= 4; ++s) {
      const int w = j / 2;   // word of the lane
      const int at = w / 2;  // pixel of the chunk
      const bool first = w % 2 == 0;
      p.rg[s - 3].b[j] = j % 2 ? Z : static_cast<std::uint8_t>(s * at + (first ? 0 : 1));
      p.bg[s - 3].b[j] = j % 2 ? Z : static_cast<std::uint8_t>(s * at + (first ? 2 : 1));
    }
    for (int half = 0; half < 2; ++half) {
      const int pixel = 2 * half + j / 8;  // the pixel of words 4 to 7 is the second
      p.cmyk_k[half].b[j] = j % 2 ? Z : static_cast<std::uint8_t>(4 * pixel + 3);
    }
    for (int k = 0; k < 3; ++k) {
      const int at = 16 * k + j;  // byte of the 48-byte RGB group
      const int pixel = at / 3;
      const int chunk = pixel / 4;
      const auto src = static_cast<std::uint8_t>(4 * (pixel % 4) + at % 3);
      p.pack_rgb[k][0].b[j] = chunk == k ? src : Z;
      p.pack_rgb[k][1].b[j] = chunk == k + 1 ? src : Z;
    }
  }
  return p;
}

inline constexpr LayoutPatterns PAT = make_layout_patterns();

template <class V>
[[gnu::always_inline]] inline typename V::R pat(const Pattern& p) {
  return V::bcast16(p.b);
}

template <PixelSource S>
constexpr bool grey_kind = S == PixelSource::L || S == PixelSource::La || S == PixelSource::L16;

// The four colour chunks of a group and the distance of their pixels.
template <class V>
struct Colour {
  typename V::R c[4];
};

template <class V>
[[gnu::always_inline]] inline typename V::R div255_words(typename V::R x) {
  // x / 255 rounded, for x at most 255 × 255: t = x + 128, (t + (t >> 8)) >> 8.
  const typename V::R t = V::add16(x, V::set1_16(128));
  return V::template srli16<8>(V::add16(t, V::template srli16<8>(t)));
}

// The RGB of four CMYK pixels (the fourth byte left meaningless).
template <class V>
[[gnu::always_inline]] inline typename V::R cmyk_chunk(typename V::R q) {
  using R = typename V::R;
  const R zero = V::zero();
  const R white = V::set1_16(255);
  R half[2];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const R ink = h == 0 ? V::unpacklo8(q, zero) : V::unpackhi8(q, zero);
    const R k = V::sub16(white, V::shuffle(q, pat<V>(PAT.cmyk_k[h])));
    half[h] = V::sub16(k, div255_words<V>(V::mullo16(ink, k)));
  }
  return V::packus16(half[0], half[1]);
}

// Pixels past its own that reading a group of S-byte colour pixels may touch
// in `Overlap` form: the last chunk of a lane of 3-byte pixels is the 16
// bytes from its first pixel, 4 bytes past the lane's 48 (for the last lane,
// past the group).
template <PixelSource S>
constexpr std::size_t overlap_pixels = S == PixelSource::Rgb ? 2 : 0;

// Reads one group: the colour chunks of S-byte pixels. Chunk k of lane j is
// loaded on its own from pixel 16 j + 4 k (an insert, not a shuffle, puts it
// in its lane), except for 3-byte pixels without `Overlap`: the group's own
// 48 bytes a lane, cut into chunks by byte alignments.
template <class V, PixelSource S, bool Overlap>
[[gnu::always_inline]] inline Colour<V> read_colour(const std::uint8_t* in) {
  Colour<V> col;
  if constexpr (S == PixelSource::Rgb && !Overlap) {
    typename V::R a, b, c;
    V::load3(in, a, b, c);
    col.c[0] = a;
    col.c[1] = V::template alignr<12>(b, a);
    col.c[2] = V::template alignr<8>(c, b);
    col.c[3] = V::template bsrli<4>(c);
  } else {
    constexpr std::size_t sb = S == PixelSource::Rgb ? 3 : 4;
    const std::uint8_t* lanes[V::W / 16];
#pragma GCC unroll 4
    for (std::size_t j = 0; j < V::W / 16; ++j) lanes[j] = in + 16 * sb * j;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) col.c[k] = V::load_lanes(lanes, 4 * sb * k);
    if constexpr (S == PixelSource::Cmyk) {
#pragma GCC unroll 4
      for (auto& c : col.c) c = cmyk_chunk<V>(c);
    }
  }
  return col;
}

// The 16 greys of a group, and their alphas for an LA source.
template <class V, PixelSource S>
[[gnu::always_inline]] inline void read_grey(const std::uint8_t* in, typename V::R& g, typename V::R& a) {
  using R = typename V::R;
  if constexpr (S == PixelSource::L) {
    g = V::load(in);
  } else {
    R lo, hi;
    V::load2(in, lo, hi);
    if constexpr (S == PixelSource::La) {
      const R low_bytes = V::set1_16(0x00FF);
      g = V::packus16(V::and_(lo, low_bytes), V::and_(hi, low_bytes));
      a = V::packus16(V::template srli16<8>(lo), V::template srli16<8>(hi));
    } else {
      const R top = V::set1_16(255);
      g = V::packus16(V::min_u16(lo, top), V::min_u16(hi, top));
    }
  }
}

// c + 19595 r + 38470 g + 7471 b of the chunk's four pixels, as 32-bit
// lanes: (r, g) · (19595, 19235) + (b, g) · (7471, 19235).
template <class V, int S>
[[gnu::always_inline]] inline typename V::R luma32(typename V::R chunk, typename V::R c) {
  const typename V::R rg = V::shuffle(chunk, pat<V>(PAT.rg[S - 3]));
  const typename V::R bg = V::shuffle(chunk, pat<V>(PAT.bg[S - 3]));
  const typename V::R wrg = V::set1_32((19235u << 16) | 19595u);
  const typename V::R wbg = V::set1_32((19235u << 16) | 7471u);
  return V::add32(V::add32(V::madd16(rg, wrg), V::madd16(bg, wbg)), c);
}

template <class V, int S>
[[gnu::always_inline]] inline typename V::R luma_bytes(const Colour<V>& col, std::uint32_t round) {
  using R = typename V::R;
  const R c = V::set1_32(round);
  R x[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) x[k] = V::template srli32<16>(luma32<V, S>(col.c[k], c));
  return V::packus16(V::packus32(x[0], x[1]), V::packus32(x[2], x[3]));
}

template <class V, PixelSource S, PixelTarget T>
[[gnu::always_inline]] inline void write_colour(const Colour<V>& col, std::uint8_t* out, std::uint32_t round) {
  using R = typename V::R;
  constexpr int s = S == PixelSource::Rgb ? 3 : 4;
  constexpr bool keep_x = S == PixelSource::Rgba;
  if constexpr (T == PixelTarget::L) {
    V::store(out, luma_bytes<V, s>(col, round));
  } else if constexpr (T == PixelTarget::La) {
    const R g = luma_bytes<V, s>(col, round);
    R a = V::set1(255);
    if constexpr (keep_x) {
      a = V::or_(V::or_(V::shuffle(col.c[0], pat<V>(PAT.alpha4[0])), V::shuffle(col.c[1], pat<V>(PAT.alpha4[1]))),
                 V::or_(V::shuffle(col.c[2], pat<V>(PAT.alpha4[2])), V::shuffle(col.c[3], pat<V>(PAT.alpha4[3]))));
    }
    V::store2(out, V::unpacklo8(g, a), V::unpackhi8(g, a));
  } else if constexpr (T == PixelTarget::Rgb) {
    static_assert(s == 4, "RGB to RGB is a copy");
    R o[3];
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) {
      o[k] = V::or_(V::shuffle(col.c[k], pat<V>(PAT.pack_rgb[k][0])),
                    V::shuffle(col.c[k + 1], pat<V>(PAT.pack_rgb[k][1])));
    }
    V::store3(out, o[0], o[1], o[2]);
  } else if constexpr (T == PixelTarget::Rgba) {
    const R top = V::set1_32(0xFF000000u);
    R o[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const R quad = s == 3 ? V::shuffle(col.c[k], pat<V>(PAT.rgbx3)) : col.c[k];
      o[k] = keep_x ? quad : V::or_(quad, top);
    }
    V::store4(out, o[0], o[1], o[2], o[3]);
  } else if constexpr (T == PixelTarget::Cmyk) {
    const R rgb = V::set1_32(0x00FFFFFFu);
    R o[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      o[k] = s == 3 ? V::xor_(V::shuffle(col.c[k], pat<V>(PAT.rgbx3)), rgb) : V::andnot(col.c[k], rgb);
    }
    V::store4(out, o[0], o[1], o[2], o[3]);
  } else if constexpr (T == PixelTarget::I) {
    const R c = V::set1_32(32768u);
    R o[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) o[k] = V::template srli32<16>(luma32<V, s>(col.c[k], c));
    V::store4(out, o[0], o[1], o[2], o[3]);
  } else {
    // 299 r + 587 g + 114 b, exact in 32 bits, then one division.
    const R wrg = V::set1_32((587u << 16) | 299u);
    const R wb = V::set1_32(114u);
    R o[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const R rg = V::madd16(V::shuffle(col.c[k], pat<V>(PAT.rg[s - 3])), wrg);
      const R bg = V::madd16(V::shuffle(col.c[k], pat<V>(PAT.bg[s - 3])), wb);
      o[k] = V::i32_to_f32_div(V::add32(rg, bg), 1000.0f);
    }
    V::store4(out, o[0], o[1], o[2], o[3]);
  }
}

template <class V, PixelSource S, PixelTarget T>
[[gnu::always_inline]] inline void write_grey(typename V::R g, typename V::R a, std::uint8_t* out) {
  using R = typename V::R;
  if constexpr (T == PixelTarget::L) {
    V::store(out, g);
  } else if constexpr (T == PixelTarget::La) {
    const R opaque = V::set1(255);
    V::store2(out, V::unpacklo8(g, opaque), V::unpackhi8(g, opaque));
  } else if constexpr (T == PixelTarget::Rgb) {
    V::store3(out, V::shuffle(g, pat<V>(PAT.grey3[0])), V::shuffle(g, pat<V>(PAT.grey3[1])),
              V::shuffle(g, pat<V>(PAT.grey3[2])));
  } else if constexpr (T == PixelTarget::Rgba) {
    R o[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const R alpha = S == PixelSource::La ? V::shuffle(a, pat<V>(PAT.quad_top[k])) : V::set1_32(0xFF000000u);
      o[k] = V::or_(V::shuffle(g, pat<V>(PAT.grey4[k])), alpha);
    }
    V::store4(out, o[0], o[1], o[2], o[3]);
  } else if constexpr (T == PixelTarget::Cmyk) {
    const R ink = V::xor_(g, V::set1(255));
    V::store4(out, V::shuffle(ink, pat<V>(PAT.quad_top[0])), V::shuffle(ink, pat<V>(PAT.quad_top[1])),
              V::shuffle(ink, pat<V>(PAT.quad_top[2])), V::shuffle(ink, pat<V>(PAT.quad_top[3])));
  } else {
    R o[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      o[k] = V::shuffle(g, pat<V>(PAT.quad_low[k]));
      if constexpr (T == PixelTarget::F) o[k] = V::i32_to_f32_div(o[k], 1.0f);
    }
    V::store4(out, o[0], o[1], o[2], o[3]);
  }
}

template <PixelSource S, PixelTarget T>
constexpr bool is_copy = (S == PixelSource::L && T == PixelTarget::L) ||
                         (S == PixelSource::Rgb && T == PixelTarget::Rgb) ||
                         (S == PixelSource::Rgba && T == PixelTarget::Rgba);

template <class V, PixelSource S, PixelTarget T>
void lanes_rows(const LayoutJob& job, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  const std::size_t sb = layout_bytes(S);
  const std::size_t tb = layout_bytes(T);
  std::size_t i = 0;
  if constexpr (is_copy<S, T>) {
    const std::size_t bytes = n * sb;
    std::size_t k = 0;
    for (; k + 4 * V::W <= bytes; k += 4 * V::W) {
      const typename V::R a = V::load(in + k), b = V::load(in + k + V::W), c = V::load(in + k + 2 * V::W),
                          d = V::load(in + k + 3 * V::W);
      V::store(out + k, a);
      V::store(out + k + V::W, b);
      V::store(out + k + 2 * V::W, c);
      V::store(out + k + 3 * V::W, d);
    }
    for (; k + V::W <= bytes; k += V::W) V::store(out + k, V::load(in + k));
    i = k / sb;
    // The bytes of a pixel cut by the last whole vector are written again.
  } else {
    if constexpr (grey_kind<S>) {
      for (; i + V::W <= n; i += V::W) {
        typename V::R g, a = V::zero();
        read_grey<V, S>(in + i * sb, g, a);
        write_grey<V, S, T>(g, a, out + i * tb);
      }
    } else {
      const std::uint32_t round = job.round;  // held in a register, not read again after every store
      for (; i + V::W + overlap_pixels<S> <= n; i += V::W) {
        write_colour<V, S, T>(read_colour<V, S, true>(in + i * sb), out + i * tb, round);
      }
      if (i + V::W <= n) {
        write_colour<V, S, T>(read_colour<V, S, false>(in + i * sb), out + i * tb, round);
        i += V::W;
      }
    }
  }
  if (i < n) layout_row_scalar(job, in + i * sb, out + i * tb, n - i);
}

template <class V, PixelSource S>
void lanes_source(const LayoutJob& job, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  switch (job.target) {
    case PixelTarget::L: return lanes_rows<V, S, PixelTarget::L>(job, in, out, n);
    case PixelTarget::La: return lanes_rows<V, S, PixelTarget::La>(job, in, out, n);
    case PixelTarget::Rgb: return lanes_rows<V, S, PixelTarget::Rgb>(job, in, out, n);
    case PixelTarget::Rgba: return lanes_rows<V, S, PixelTarget::Rgba>(job, in, out, n);
    case PixelTarget::Cmyk: return lanes_rows<V, S, PixelTarget::Cmyk>(job, in, out, n);
    case PixelTarget::I: return lanes_rows<V, S, PixelTarget::I>(job, in, out, n);
    case PixelTarget::F: return lanes_rows<V, S, PixelTarget::F>(job, in, out, n);
  }
}

template <class V>
void layout_row_lanes(const LayoutJob& job, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  switch (job.source) {
    case PixelSource::L: return lanes_source<V, PixelSource::L>(job, in, out, n);
    case PixelSource::La: return lanes_source<V, PixelSource::La>(job, in, out, n);
    case PixelSource::L16: return lanes_source<V, PixelSource::L16>(job, in, out, n);
    case PixelSource::Rgb: return lanes_source<V, PixelSource::Rgb>(job, in, out, n);
    case PixelSource::Rgba: return lanes_source<V, PixelSource::Rgba>(job, in, out, n);
    case PixelSource::Rgbx: return lanes_source<V, PixelSource::Rgbx>(job, in, out, n);
    case PixelSource::Cmyk: return lanes_source<V, PixelSource::Cmyk>(job, in, out, n);
  }
}

// One group of the alpha rows: pixels i to i + W.
template <class V, PixelSource S, bool Band, bool Overlap>
[[gnu::always_inline]] inline void alpha_group(const AlphaJob& job, const std::uint8_t* in, const std::uint8_t* band,
                                               std::uint8_t* out, std::size_t i) {
  using R = typename V::R;
  const std::size_t sb = layout_bytes(S);
  const R a = Band ? V::load(band + i) : V::set1(job.alpha);
  if constexpr (grey_kind<S>) {
    R g, ignored = V::zero();
    read_grey<V, S>(in + i * sb, g, ignored);
    V::store2(out + 2 * i, V::unpacklo8(g, a), V::unpackhi8(g, a));
  } else {
    const Colour<V> col = read_colour<V, S, Overlap>(in + i * sb);
    const R rgb = V::set1_32(0x00FFFFFFu);
    R o[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const R quad = S == PixelSource::Rgb ? V::shuffle(col.c[k], pat<V>(PAT.rgbx3)) : V::and_(col.c[k], rgb);
      o[k] = V::or_(quad, Band ? V::shuffle(a, pat<V>(PAT.quad_top[k])) : V::set1_32(std::uint32_t{job.alpha} << 24));
    }
    V::store4(out + 4 * i, o[0], o[1], o[2], o[3]);
  }
}

template <class V, PixelSource S, bool Band>
void alpha_lanes(const AlphaJob& job, const std::uint8_t* in, const std::uint8_t* band, std::uint8_t* out,
                 std::size_t n) {
  constexpr std::size_t past = grey_kind<S> ? 0 : overlap_pixels<S>;
  std::size_t i = 0;
  for (; i + V::W + past <= n; i += V::W) alpha_group<V, S, Band, true>(job, in, band, out, i);
  if (i + V::W <= n) {
    alpha_group<V, S, Band, false>(job, in, band, out, i);
    i += V::W;
  }
  if (i < n) {
    alpha_row_scalar(job, in + i * layout_bytes(S), Band ? band + i : nullptr, out + i * alpha_output_bytes(S),
                     n - i);
  }
}

template <class V, bool Band>
void alpha_lanes_source(const AlphaJob& job, const std::uint8_t* in, const std::uint8_t* band, std::uint8_t* out,
                        std::size_t n) {
  switch (job.source) {
    case PixelSource::L: return alpha_lanes<V, PixelSource::L, Band>(job, in, band, out, n);
    case PixelSource::La: return alpha_lanes<V, PixelSource::La, Band>(job, in, band, out, n);
    case PixelSource::Rgb: return alpha_lanes<V, PixelSource::Rgb, Band>(job, in, band, out, n);
    case PixelSource::Cmyk: return alpha_lanes<V, PixelSource::Cmyk, Band>(job, in, band, out, n);
    default: return alpha_lanes<V, PixelSource::Rgba, Band>(job, in, band, out, n);
  }
}

template <class V>
void alpha_row_lanes(const AlphaJob& job, const std::uint8_t* in, const std::uint8_t* band, std::uint8_t* out,
                     std::size_t n) {
  if (band != nullptr) return alpha_lanes_source<V, true>(job, in, band, out, n);
  alpha_lanes_source<V, false>(job, in, band, out, n);
}

}  // namespace
}  // namespace mavrel::ops::convert
