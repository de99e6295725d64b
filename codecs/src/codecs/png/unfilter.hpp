#pragma once
// Reversal of the PNG scanline filters, one row at a time.
#include <cstddef>
#include <cstdint>

namespace mavrel::codecs::png {

// Reverses filter `filter` (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth) of one
// row of `n` bytes: out[i] = in[i] + predictor (mod 256), where the
// predictor looks at the reconstructed byte one filter unit (`unit` bytes) to
// the left ("left", 0 within the first unit), the reconstructed byte above
// ("above", from `above`, which holds n bytes; all zero for a pass's first
// row) and the byte above-left. `out` may equal `in` or start before it in
// the same buffer (bytes are read before the writes reach them), but must not
// overlap `above`. Returns false, writing nothing, for any other filter byte.
bool unfilter_png_row(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* above,
                      std::size_t n, std::size_t unit);

// The plain one-byte-at-a-time form of the same function; the reference that
// the optimised form is tested against.
bool unfilter_png_row_reference(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
                                const std::uint8_t* above, std::size_t n, std::size_t unit);

}  // namespace mavrel::codecs::png
