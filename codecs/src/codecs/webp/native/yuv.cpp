// YUV to RGB row drivers and the scalar row conversion.
#include "codecs/webp/native/yuv.hpp"

#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::webp {

namespace {

// Turns a decoded frame's luma and half-resolution chroma planes into packed RGB or RGBA rows. The
// whole-frame entry points check the sizes, then run the row driver either directly or in 16-row
// tasks on the pool. The driver picks two chroma rows for each output row and hands them to the
// row conversion, whose scalar form interpolates chroma across the row and writes pixels in fixed
// point. Tasks share only the read-only frame and the output buffer, where each writes its own
// rows.
inline std::uint8_t clip_fixed(int v) {
  v >>= 6;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The sums carry six fraction bits, which clip_fixed drops before clamping. For y = 16 and u = v =
// 128, red is 1192 + 13074 - 14234 = 32, which shifts down to 0; y = 235 gives 16352 and so 255.
inline void put_pixel(std::uint8_t* out, int y, int u, int v) {
  const int luma = (y * 19077) >> 8;
  out[0] = clip_fixed(luma + ((v * 26149) >> 8) - 14234);
  out[1] = clip_fixed(luma - ((u * 6419) >> 8) - ((v * 13320) >> 8) + 8708);
  out[2] = clip_fixed(luma + ((u * 33050) >> 8) - 17685);
}

// The chroma sample of every pixel of a row, from vertically weighted
// samples w[k] = 3 near[k] + far[k] (four times the sample): pixel 0 and the
// last pixel of an even width take (4 w + 8) >> 4, pixels 2k - 1 and 2k
// (3 w[k-1] + w[k] + 8) >> 4 and (w[k-1] + 3 w[k] + 8) >> 4.
inline int weighted(const std::uint8_t* near, const std::uint8_t* far, std::uint32_t k) { return 3 * near[k] + far[k]; }

}  // namespace

void yuv_row_pairs_scalar(std::uint8_t* out, int bpp, const std::uint8_t* y, const std::uint8_t* u_near,
                          const std::uint8_t* u_far, const std::uint8_t* v_near, const std::uint8_t* v_far,
                          std::uint32_t width, std::uint32_t k_begin) {
  // The weighted sample left of the first pair seeds the loop, so k_begin = 0 would wrap the
  // index.
  int wu = weighted(u_near, u_far, k_begin - 1);
  int wv = weighted(v_near, v_far, k_begin - 1);
  std::uint32_t x = 2 * k_begin - 1;
  for (std::uint32_t k = k_begin; 2 * k < width; ++k, x += 2) {
    const int nu = weighted(u_near, u_far, k);
    const int nv = weighted(v_near, v_far, k);
    // With weighted samples 400 and 800 (chroma 100 and 200), this pixel gets 2008 >> 4 = 125 and
    // the next 2808 >> 4 = 175.
    put_pixel(out + bpp * (2 * k - 1), y[2 * k - 1], (3 * wu + nu + 8) >> 4, (3 * wv + nv + 8) >> 4);
    put_pixel(out + bpp * (2 * k), y[2 * k], (wu + 3 * nu + 8) >> 4, (wv + 3 * nv + 8) >> 4);
    wu = nu;
    wv = nv;
  }
  // Only an even width leaves a pixel here: width 4 writes 1 and 2 in the loop and 3 now, while
  // width 5 ends with the pair 3 and 4.
  if (x < width) put_pixel(out + bpp * x, y[x], (4 * wu + 8) >> 4, (4 * wv + 8) >> 4);
}

// Pixel 0 is written unconditionally, so width must be at least 1.
void yuv_row_to_rgb_interpolated_scalar(std::uint8_t* out, int bpp, const std::uint8_t* y, const std::uint8_t* u_near,
                                        const std::uint8_t* u_far, const std::uint8_t* v_near,
                                        const std::uint8_t* v_far, std::uint32_t width) {
  const int wu = weighted(u_near, u_far, 0);
  const int wv = weighted(v_near, v_far, 0);
  put_pixel(out, y[0], (4 * wu + 8) >> 4, (4 * wv + 8) >> 4);
  if (width > 1) yuv_row_pairs_scalar(out, bpp, y, u_near, u_far, v_near, v_far, width, 1);
}

void yuv_convert_rows(const Vp8Frame& frame, std::uint8_t* out, int bpp, std::uint32_t row_begin,
                      std::uint32_t row_end) {
  const std::uint32_t width = frame.width;
  const std::uint32_t height = frame.height;
  const std::size_t out_stride = std::size_t{width} * static_cast<std::size_t>(bpp);
  // The height bound lets a caller pass a rounded-up row_end: at height 40 the third task asks for
  // rows 32 to 48 and stops at 40.
  for (std::uint32_t r = row_begin; r < row_end && r < height; ++r) {
    std::uint32_t near = r / 2, far = r / 2;
    if (r > 0) {
      if (r & 1) {
        near = (r - 1) / 2;
        // At height 4, row 3 would otherwise pair chroma row 1 with row 2, past the two that cover
        // the picture.
        far = r + 1 < height ? (r + 1) / 2 : near;  // the last row of an even height
      } else {
        far = r / 2 - 1;
      }
    }
    const std::uint8_t* u = frame.u.get();
    const std::uint8_t* v = frame.v.get();
    yuv_row_to_rgb_interpolated(out + r * out_stride, bpp, frame.y.get() + r * frame.y_stride,
                                u + near * frame.uv_stride, u + far * frame.uv_stride, v + near * frame.uv_stride,
                                v + far * frame.uv_stride, width);
  }
}

namespace {

void convert_frame(const Vp8Frame& frame, std::span<std::uint8_t> out, int bpp) {
  const std::uint32_t width = frame.width;
  const std::uint32_t height = frame.height;
  invariant(width > 0 && height > 0, "YUV conversion of an empty frame");
  invariant(out.size() >= std::size_t{width} * height * static_cast<std::size_t>(bpp),
            "YUV conversion output is too small");
  std::uint8_t* dst = out.data();
  // The product is formed in 64 bits so that large dimensions cannot wrap and look small.
  if (std::uint64_t{width} * height < support::PARALLEL_MIN_PIXELS) {
    yuv_convert_rows(frame, dst, bpp, 0, height);
    return;
  }
  // Rows are independent: 16 rows a task.
  const std::size_t tasks = (height + 15) / 16;
  auto done = support::parallel_for(tasks, [&](std::size_t begin, std::size_t end) {
    yuv_convert_rows(frame, dst, bpp, static_cast<std::uint32_t>(begin * 16), static_cast<std::uint32_t>(end * 16));
  });
  invariant(done.has_value(), "YUV conversion task failed");
}

}  // namespace

void yuv_to_rgb_rows(const Vp8Frame& frame, std::span<std::uint8_t> out) { convert_frame(frame, out, 3); }
// Four bytes only widens the pixel spacing.
void yuv_to_rgba_rows(const Vp8Frame& frame, std::span<std::uint8_t> out) { convert_frame(frame, out, 4); }

}  // namespace mavrel::codecs::webp
