// The byte-wise end of a VP8 partition: its last bytes, the one padding zero
// byte, then the sticky end state. Kept out of line: it runs only within the
// last eight bytes of a partition.
#include "codecs/webp/native/vp8_arithmetic_decoder.hpp"

namespace mavrel::codecs::webp {

bool Vp8ArithmeticDecoder::load_tail() {
  if (ptr_ < end_) {
    value_ = (value_ << 8) | *ptr_++;
    bits_ += 8;
    return true;
  }
  if (!pad_used_) {
    pad_used_ = true;
    value_ <<= 8;
    bits_ += 8;
    return true;
  }
  at_end_ = true;
  return false;
}

}  // namespace mavrel::codecs::webp
