// The VP8L inverse transforms: row driver and scalar row kernels.
#include "codecs/webp/native/lossless_transform.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/checked.hpp"

namespace mavrel::codecs::webp {

namespace {

// Undoes the VP8L transforms one row at a time. Vp8lInverseTransforms::row copies a coded row into
// a work buffer, applies the kernels in the reverse of the order the transforms were read, and
// copies the result out. The predictor needs the row above as it stood right after its own step,
// so the object keeps that row between calls and rows must come in order from 0. The kernels treat
// pixels as four separate bytes that wrap modulo 256, except where a predictor clamps. Two more
// functions convert finished ARGB rows to bytes.
inline std::uint32_t add_pixels(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t ag = (a & 0xFF00FF00u) + (b & 0xFF00FF00u);
  const std::uint32_t rb = (a & 0x00FF00FFu) + (b & 0x00FF00FFu);
  return (ag & 0xFF00FF00u) | (rb & 0x00FF00FFu);
}

// Averages each byte, rounding down, without needing a ninth bit: a + b equals (a ^ b) + 2 (a &
// b). The mask clears each low bit so that the shift cannot leak into the byte below. Bytes 5 and
// 8 give (12 >> 1) + 0 = 6.
inline std::uint32_t average2(std::uint32_t a, std::uint32_t b) { return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b); }

inline int channel(std::uint32_t v, int shift) { return static_cast<int>((v >> shift) & 0xFF); }

// The estimate itself is never formed: its distance to L is |T - TL| and its distance to T is |L -
// TL|. With L 10, T 20, TL 12 in one channel these are 8 and 2, so T is chosen. A tie also goes to
// T.
inline std::uint32_t select(std::uint32_t l, std::uint32_t t, std::uint32_t tl) {
  int to_l = 0, to_t = 0;  // distances of the estimate L + T - TL to L and to T
  for (int s = 0; s < 32; s += 8) {
    to_l += std::abs(channel(t, s) - channel(tl, s));
    to_t += std::abs(channel(l, s) - channel(tl, s));
  }
  return to_l < to_t ? l : t;
}

inline std::uint32_t clamp_add_subtract_full(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::uint32_t r = 0;
  for (int s = 0; s < 32; s += 8) r |= std::uint32_t{support::clamp_byte(channel(a, s) + channel(b, s) - channel(c, s))} << s;
  return r;
}

// The division rounds toward zero, which a shift would not: for 10 and 13, -3 / 2 is -1 and the
// result 9, where a shift would give 8.
inline std::uint32_t clamp_add_subtract_half(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = 0;
  for (int s = 0; s < 32; s += 8) {
    const int ca = channel(a, s);
    r |= std::uint32_t{support::clamp_byte(ca + (ca - channel(b, s)) / 2)} << s;
  }
  return r;
}

// Gives the predicted pixel from the left, top, top-left and top-right neighbours. Nested averages
// round down at each level, so their grouping affects the result. The caller passes modes 0 to 13
// only.
inline std::uint32_t predict(std::uint32_t mode, std::uint32_t l, std::uint32_t t, std::uint32_t tl, std::uint32_t tr) {
  switch (mode) {
    case 0:
      return 0xFF000000u;
    case 1:
      return l;
    case 2:
      return t;
    case 3:
      return tr;
    case 4:
      return tl;
    case 5:
      return average2(average2(l, tr), t);
    case 6:
      return average2(l, tl);
    case 7:
      return average2(l, t);
    case 8:
      return average2(tl, t);
    case 9:
      return average2(t, tr);
    case 10:
      return average2(average2(l, tl), average2(t, tr));
    case 11:
      return select(l, t, tl);
    case 12:
      return clamp_add_subtract_full(l, t, tl);
    default:
      return clamp_add_subtract_half(average2(l, t), tl);  // 13
  }
}

// Both factors are signed and 32 stands for 1.0: -16 times 10 is -160, and >> 5 gives -5. A
// channel byte of 128 or more counts as negative.
inline int color_delta(std::int8_t t, std::int8_t c) { return (int{t} * int{c}) >> 5; }

}  // namespace

// Restores `cur` in place, left to right, since each prediction may use the pixel just restored.
// Row 0 ignores the modes and `up`: its first pixel is predicted as opaque black, the others from
// the left. In later rows the first pixel is predicted from the one above.
void vp8l_predictor_row_scalar(std::uint32_t* cur, const std::uint32_t* up, std::uint32_t width, std::uint32_t y,
                               const std::uint32_t* modes, int bits) {
  if (width == 0) return;
  if (y == 0) {
    cur[0] = add_pixels(cur[0], 0xFF000000u);
    for (std::uint32_t x = 1; x < width; ++x) cur[x] = add_pixels(cur[x], cur[x - 1]);
    return;
  }
  cur[0] = add_pixels(cur[0], up[0]);
  for (std::uint32_t x = 1; x < width; ++x) {
    const std::uint32_t mode = (modes[x >> bits] >> 8) & 0xFF;
    // Modes 14 and 15 and above predict zero, so the pixel stays as coded.
    if (mode >= 14) continue;
    // The top-right of the last pixel is the first pixel of this row.
    const std::uint32_t tr = x + 1 < width ? up[x + 1] : cur[0];
    cur[x] = add_pixels(cur[x], predict(mode, cur[x - 1], up[x], up[x - 1], tr));
  }
}

void vp8l_cross_color_row(std::uint32_t* row, std::uint32_t width, const std::uint32_t* multipliers, int bits) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t m = multipliers[x >> bits];
    const auto green_to_red = static_cast<std::int8_t>(m & 0xFF);
    const auto green_to_blue = static_cast<std::int8_t>((m >> 8) & 0xFF);
    const auto red_to_blue = static_cast<std::int8_t>((m >> 16) & 0xFF);
    const std::uint32_t argb = row[x];
    const auto green = static_cast<std::int8_t>((argb >> 8) & 0xFF);
    const int red = static_cast<int>((argb >> 16) & 0xFF) + color_delta(green_to_red, green);
    const int red_byte = red & 0xFF;
    // Uses the red just restored, not the coded one, so red has to be computed first.
    const int blue = static_cast<int>(argb & 0xFF) + color_delta(green_to_blue, green) +
                     color_delta(red_to_blue, static_cast<std::int8_t>(red_byte));
    row[x] =
        (argb & 0xFF00FF00u) | (static_cast<std::uint32_t>(red_byte) << 16) | static_cast<std::uint32_t>(blue & 0xFF);
  }
}

void vp8l_add_green_row(std::uint32_t* row, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t argb = row[x];
    const std::uint32_t green = (argb >> 8) & 0xFF;
    // Adds green to red and blue at once. Each has a free byte above it for the carry, which the
    // mask drops: 0xF0 + 0x20 gives 0x10.
    const std::uint32_t rb = ((argb & 0x00FF00FFu) + ((green << 16) | green)) & 0x00FF00FFu;
    row[x] = (argb & 0xFF00FF00u) | rb;
  }
}

// Looks up each pixel's index from the green byte of `coded`, low bits first. `out` must be
// another buffer, as it fills faster than packed input is read. With pack_bits 2, x = 6 reads
// coded[1] with shift 4; a green byte of 0xB4 then gives index 3.
void vp8l_color_index_row(const std::uint32_t* coded, std::uint32_t* out, std::uint32_t width,
                          const std::uint32_t* table, int pack_bits) {
  if (pack_bits == 0) {
    for (std::uint32_t x = 0; x < width; ++x) out[x] = table[(coded[x] >> 8) & 0xFF];
    return;
  }
  const int index_bits = 8 >> pack_bits;
  const std::uint32_t per = 1u << pack_bits;
  const std::uint32_t mask = (1u << index_bits) - 1;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t g = (coded[x >> pack_bits] >> 8) & 0xFF;
    const std::uint32_t shift = (x & (per - 1)) * static_cast<std::uint32_t>(index_bits);
    out[x] = table[(g >> shift) & mask];
  }
}

void vp8l_argb_to_bytes(const std::uint32_t* argb, std::uint8_t* out, std::size_t count, int bpp) {
  if (bpp == 4) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t v = argb[i];
      out[4 * i + 0] = static_cast<std::uint8_t>(v >> 16);
      out[4 * i + 1] = static_cast<std::uint8_t>(v >> 8);
      out[4 * i + 2] = static_cast<std::uint8_t>(v);
      out[4 * i + 3] = static_cast<std::uint8_t>(v >> 24);
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t v = argb[i];
    out[3 * i + 0] = static_cast<std::uint8_t>(v >> 16);
    out[3 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    out[3 * i + 2] = static_cast<std::uint8_t>(v);
  }
}

void vp8l_argb_to_green(const std::uint32_t* argb, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(argb[i] >> 8);
}

// Both work buffers have the full image width, enough for packed rows too. The previous row takes
// the predictor's own width, which is smaller if colour-indexing was read before it.
Vp8lInverseTransforms::Vp8lInverseTransforms(const std::vector<Vp8lTransform>& transforms, std::uint32_t width)
    : transforms_(transforms), width_(width), a_(width), b_(width) {
  for (const Vp8lTransform& t : transforms_)
    if (t.kind == Vp8lTransformKind::Predictor) previous_.assign(t.width, 0);
}

void Vp8lInverseTransforms::row(const std::uint32_t* coded, std::uint32_t y, std::uint32_t* out) {
  if (transforms_.empty()) {
    if (out != coded) std::memcpy(out, coded, std::size_t{width_} * sizeof(std::uint32_t));
    return;
  }
  // The row starts at the coded width of the last transform read.
  const Vp8lTransform& last = transforms_.back();
  const std::uint32_t start_width = last.kind == Vp8lTransformKind::ColorIndexing ? last.coded_width : last.width;
  std::uint32_t* cur = a_.data();
  std::memcpy(cur, coded, std::size_t{start_width} * sizeof(std::uint32_t));
  for (auto it = transforms_.rbegin(); it != transforms_.rend(); ++it) {
    const Vp8lTransform& t = *it;
    switch (t.kind) {
      case Vp8lTransformKind::Predictor: {
        const std::size_t blocks = (t.width + (1u << t.size_bits) - 1) >> t.size_bits;
        vp8l_predictor_row(cur, previous_.data(), t.width, y, t.data.data() + (y >> t.size_bits) * blocks, t.size_bits);
        // Saved here, before the remaining transforms change the row, because the next row is
        // predicted from this state and not from final pixels.
        std::memcpy(previous_.data(), cur, std::size_t{t.width} * sizeof(std::uint32_t));
        break;
      }
      case Vp8lTransformKind::CrossColor: {
        const std::size_t blocks = (t.width + (1u << t.size_bits) - 1) >> t.size_bits;
        vp8l_cross_color_row(cur, t.width, t.data.data() + (y >> t.size_bits) * blocks, t.size_bits);
        break;
      }
      case Vp8lTransformKind::SubtractGreen:
        vp8l_add_green_row(cur, t.width);
        break;
      case Vp8lTransformKind::ColorIndexing: {
        // Expanding cannot be done in place, so the row moves to the other buffer.
        std::uint32_t* next = cur == a_.data() ? b_.data() : a_.data();
        vp8l_color_index_row(cur, next, t.width, t.data.data(), t.pack_bits);
        cur = next;
        break;
      }
    }
  }
  std::memcpy(out, cur, std::size_t{width_} * sizeof(std::uint32_t));
}

// Handles a whole image with a fresh object, going from row 0 upwards as the predictor requires.
// Input rows are coded_width apart, output rows width apart.
void apply_vp8l_inverse_transforms(const std::vector<Vp8lTransform>& transforms, const std::uint32_t* coded,
                                   std::uint32_t coded_width, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t* out) {
  Vp8lInverseTransforms undo(transforms, width);
  for (std::uint32_t y = 0; y < height; ++y)
    undo.row(coded + std::size_t{y} * coded_width, y, out + std::size_t{y} * width);
}

}  // namespace mavrel::codecs::webp
