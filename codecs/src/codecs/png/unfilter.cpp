// PNG scanline filter reversal. The reference form follows the filter
// definitions byte by byte; the optimised form gives the same bytes with the
// filter unit known at compile time for the common pixel sizes, so that the
// Sub, Average and Paeth recurrences run over whole pixels.
#include "codecs/png/unfilter.hpp"

#include <cstdlib>
#include <cstring>

namespace mavrel::codecs::png {

namespace {

// The Paeth predictor of the PNG format: the neighbour closest to
// left + above - upper_left, preferring left, then above, then upper-left.
inline std::uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

template <std::size_t Unit>
void sub_row(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i < Unit && i < n; ++i) out[i] = in[i];
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + out[i - Unit]);
}

void up_row(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* above, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + above[i]);
}

template <std::size_t Unit>
void average_row(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* above, std::size_t n) {
  std::size_t i = 0;
  for (; i < Unit && i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + (above[i] >> 1));
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + ((out[i - Unit] + above[i]) >> 1));
}

template <std::size_t Unit>
void paeth_row(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* above, std::size_t n) {
  std::size_t i = 0;
  // Left and upper-left are zero within the first unit: the predictor is above.
  for (; i < Unit && i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + above[i]);
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + paeth(out[i - Unit], above[i], above[i - Unit]));
}

template <std::size_t Unit>
bool unfilter_fixed(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* above,
                    std::size_t n) {
  switch (filter) {
    case 0:
      if (in != out) std::memmove(out, in, n);
      return true;
    case 1: sub_row<Unit>(in, out, n); return true;
    case 2: up_row(in, out, above, n); return true;
    case 3: average_row<Unit>(in, out, above, n); return true;
    case 4: paeth_row<Unit>(in, out, above, n); return true;
    default: return false;
  }
}

}  // namespace

bool unfilter_png_row_reference(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
                                const std::uint8_t* above, std::size_t n, std::size_t unit) {
  if (filter > 4) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const int a = i >= unit ? out[i - unit] : 0;
    const int b = above[i];
    const int c = i >= unit ? above[i - unit] : 0;
    int predictor = 0;
    switch (filter) {
      case 1: predictor = a; break;
      case 2: predictor = b; break;
      case 3: predictor = (a + b) / 2; break;
      case 4: predictor = paeth(a, b, c); break;
      default: break;
    }
    out[i] = static_cast<std::uint8_t>(in[i] + predictor);
  }
  return true;
}

bool unfilter_png_row(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* above,
                      std::size_t n, std::size_t unit) {
  switch (unit) {
    case 1: return unfilter_fixed<1>(filter, in, out, above, n);
    case 2: return unfilter_fixed<2>(filter, in, out, above, n);
    case 3: return unfilter_fixed<3>(filter, in, out, above, n);
    case 4: return unfilter_fixed<4>(filter, in, out, above, n);
    case 6: return unfilter_fixed<6>(filter, in, out, above, n);
    case 8: return unfilter_fixed<8>(filter, in, out, above, n);
    default: return unfilter_png_row_reference(filter, in, out, above, n, unit);
  }
}

}  // namespace mavrel::codecs::png
