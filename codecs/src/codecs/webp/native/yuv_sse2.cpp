// The vector form of the YUV row conversion. Not yet specialised: the scalar
// reference serves.
#include "codecs/webp/native/yuv.hpp"

namespace mavrel::codecs::webp {

void yuv_row_to_rgb_interpolated(std::uint8_t* out, int bpp, const std::uint8_t* y, const std::uint8_t* u_near,
                                 const std::uint8_t* u_far, const std::uint8_t* v_near, const std::uint8_t* v_far,
                                 std::uint32_t width) {
  yuv_row_to_rgb_interpolated_scalar(out, bpp, y, u_near, u_far, v_near, v_far, width);
}

}  // namespace mavrel::codecs::webp
