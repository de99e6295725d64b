#pragma once
// The body of the vector twins of the blend and scaled-sum rows, a template
// over the byte lanes (support/byte_lanes_*.hpp): W bytes a step as two
// halves of 16-bit words (the unpacks and packs keep to each 128-bit lane,
// so bytes come back in order); the last n mod W bytes take the same step
// on zero-padded bytes. Included by chops_rows_sse2.cpp, chops_rows_avx2.cpp
// and chops_rows_avx512.cpp after the lanes of their width; everything here
// has internal linkage.
#include <cstddef>
#include <cstdint>

#include "compute/pool_cpu/ops/chops_rows.hpp"
#include "raster/byte_words.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// a b / 127 or 255 − (255 − a)(255 − b) / 127 by the selector s, for the
// 16-bit words; floor(u / 127) = ((u × 33,027) >> 16) >> 6 for every u up
// to 127 × 255.
template <class V>
inline typename V::R overlay_words(typename V::R a, typename V::R b, typename V::R s) {
  using R = typename V::R;
  const R k = V::mask_gt16(s, V::set1_16(127), V::set1_16(255));
  const R u = V::mullo16(V::xor_(a, k), V::xor_(b, k));
  const R q = V::template srli16<6>(V::mulhi_u16(u, V::set1_16(33027)));
  return V::xor_(q, k);
}

template <class V>
inline typename V::R soft_light_words(typename V::R a, typename V::R b) {
  using R = typename V::R;
  const R m255 = V::set1_16(255);
  const R screen = V::sub16(m255, raster::div255_words<V>(V::mullo16(V::xor_(a, m255), V::xor_(b, m255))));
  const R t1 = raster::div255_words<V>(V::mullo16(a, screen));
  const R f = V::mullo16(a, V::xor_(a, m255));
  return V::add16(t1, V::mulhi_u16(f, b));
}

template <class V, ChopsBlendKind K>
inline typename V::R blend_step(typename V::R a, typename V::R b) {
  using R = typename V::R;
  const R z = V::zero();
  const R al = V::unpacklo8(a, z), ah = V::unpackhi8(a, z);
  const R bl = V::unpacklo8(b, z), bh = V::unpackhi8(b, z);
  if constexpr (K == ChopsBlendKind::SoftLight) {
    return V::packus16(soft_light_words<V>(al, bl), soft_light_words<V>(ah, bh));
  } else if constexpr (K == ChopsBlendKind::Overlay) {
    return V::packus16(overlay_words<V>(al, bl, al), overlay_words<V>(ah, bh, ah));
  } else {
    return V::packus16(overlay_words<V>(al, bl, bl), overlay_words<V>(ah, bh, bh));
  }
}

template <class V, class Step>
void rows_of(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, const Step& step) {
  std::size_t i = 0;
  for (; i + V::W <= n; i += V::W) V::store(out + i, step(V::load(a + i), V::load(b + i)));
  if (i < n) V::store_n(out + i, step(V::load_n(a + i, n - i), V::load_n(b + i, n - i)), n - i);
}

template <class V, ChopsBlendKind K>
struct BlendStep {
  typename V::R operator()(typename V::R x, typename V::R y) const { return blend_step<V, K>(x, y); }
};

template <class V>
void chops_blend_row_lanes(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                           ChopsBlendKind kind) {
  switch (kind) {
    case ChopsBlendKind::Overlay: return rows_of<V>(a, b, out, n, BlendStep<V, ChopsBlendKind::Overlay>{});
    case ChopsBlendKind::HardLight: return rows_of<V>(a, b, out, n, BlendStep<V, ChopsBlendKind::HardLight>{});
    case ChopsBlendKind::SoftLight: return rows_of<V>(a, b, out, n, BlendStep<V, ChopsBlendKind::SoftLight>{});
  }
}

// One step of the plan's fixed-point line, for 16-bit words of u.
template <class V>
struct LineStep {
  using R = typename V::R;
  R fa, fb, mul, add, sub;
  typename V::Count sl, sr;
  explicit LineStep(const ScaledSumPlan& p)
      : fa(V::set1(p.flip_a)),
        fb(V::set1(p.flip_b)),
        mul(V::set1_16(p.mul)),
        add(V::set1_16(p.add)),
        sub(V::set1_16(p.sub)),
        sl(V::shift_count(p.shift_left)),
        sr(V::shift_count(p.shift_right)) {}
  R line(R u) const { return V::srl16(V::subs_u16(V::adds_u16(V::mulhi_u16(V::sll16(u, sl), mul), add), sub), sr); }
  R operator()(R x, R y) const {
    const R z = V::zero();
    x = V::xor_(x, fa);
    y = V::xor_(y, fb);
    const R lo = V::add16(V::unpacklo8(x, z), V::unpacklo8(y, z));
    const R hi = V::add16(V::unpackhi8(x, z), V::unpackhi8(y, z));
    return V::packus16(line(lo), line(hi));
  }
};

// One step of the division in single-precision lanes, as the table was
// built: (a ± b) / scale + offset for the 32-bit lanes of the signed sum,
// clamped (a NaN giving 0) and truncated.
template <class V>
struct DivideStep {
  using R = typename V::R;
  float scale, offset;
  bool subtract;
  explicit DivideStep(const ScaledSumPlan& p) : scale(p.scale), offset(p.offset), subtract(p.subtract) {}
  R quarters(R k16) const {
    const R lo = V::scaled_byte(V::template srai32<16>(V::unpacklo16(k16, k16)), scale, offset);
    const R hi = V::scaled_byte(V::template srai32<16>(V::unpackhi16(k16, k16)), scale, offset);
    return V::packs32(lo, hi);
  }
  R operator()(R x, R y) const {
    const R z = V::zero();
    const R xl = V::unpacklo8(x, z), xh = V::unpackhi8(x, z);
    const R yl = V::unpacklo8(y, z), yh = V::unpackhi8(y, z);
    const R kl = subtract ? V::sub16(xl, yl) : V::add16(xl, yl);
    const R kh = subtract ? V::sub16(xh, yh) : V::add16(xh, yh);
    return V::packus16(quarters(kl), quarters(kh));
  }
};

template <class V>
void scaled_sum_row_lanes(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                          const ScaledSumPlan& p) {
  if (p.fixed) {
    rows_of<V>(a, b, out, n, LineStep<V>(p));
  } else {
    rows_of<V>(a, b, out, n, DivideStep<V>(p));
  }
}

}  // namespace
}  // namespace mavrel::compute::pool_cpu
