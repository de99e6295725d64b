/*
 * Appends the end-of-image marker as two plain bytes, without 0xFF stuffing.
 */
#include "codecs/jpeg/encode/bit_writer.hpp"

namespace mavrel::codecs::jpeg {

void append_eoi_marker(support::FileBytes& out) {
  out.reserve(out.size() + 2);
  out.push_back(0xFF);
  out.push_back(0xD9);
}

}  // namespace mavrel::codecs::jpeg
