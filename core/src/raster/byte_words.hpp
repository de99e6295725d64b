#pragma once
// Byte arithmetic in 16-bit words, templates over the byte lanes
// (support/byte_lanes_*.hpp), shared by the vector twins of the compositing
// rows and of the text coverage rows. Included after the lanes of a width
// inside its twin's target region; everything here has internal linkage.

namespace mavrel::raster {
namespace {

// floor(x / 255) for every 16-bit x: the exact (x × 32,897) >> 23.
template <class V>
inline typename V::R div255_words(typename V::R x) {
  return V::template srli16<7>(V::mulhi_u16(x, V::set1_16(32897)));
}

// Byte results in 16-bit words: (s w + d (255 − w) + 127) / 255 (the sum is
// at most 65,152), or for a premultiplied weight (s + p) mod 256 with
// t = d (255 − w) + 128 and p = (t + (t >> 8)) >> 8 (t + (t >> 8) is at most
// 65,407).
template <class V, bool Premultiplied>
inline typename V::R blend_words(typename V::R s, typename V::R d, typename V::R w) {
  using R = typename V::R;
  const R iw = V::sub16(V::set1_16(255), w);
  if constexpr (Premultiplied) {
    const R t = V::add16(V::mullo16(d, iw), V::set1_16(128));
    const R p = V::template srli16<8>(V::add16(t, V::template srli16<8>(t)));
    return V::and_(V::add16(s, p), V::set1_16(0xFF));
  } else {
    const R v = V::add16(V::add16(V::mullo16(s, w), V::mullo16(d, iw)), V::set1_16(127));
    return div255_words<V>(v);
  }
}

}  // namespace
}  // namespace mavrel::raster
