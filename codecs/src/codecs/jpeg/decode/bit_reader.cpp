// The bit reader is inline (it sits in the inner loop of both JPEG decoders);
// only its cold failure path lives here.
#include "codecs/jpeg/decode/bit_reader.hpp"

#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {

void jpeg_bit_reader_range_failure() { throw InvariantFailure("JPEG bit reader segment lies outside the input"); }

}  // namespace mavrel::codecs::jpeg
