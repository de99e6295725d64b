#pragma once
// Byte arithmetic in 16-bit words, templates over the byte lanes
// (support/byte_lanes_*.hpp), shared by the vector twins of the compositing
// rows. Included after the lanes of a width inside its twin's target
// region; everything here has internal linkage.

namespace mavrel::raster {
namespace {

// floor(x / 255) for every 16-bit x: the exact (x × 32,897) >> 23.
template <class V>
inline typename V::R div255_words(typename V::R x) {
  return V::template srli16<7>(V::mulhi_u16(x, V::set1_16(32897)));
}

}  // namespace
}  // namespace mavrel::raster
