/*
 * Decodes a 'gasp' table of version 0 or 1 by checking its size against the range count and then
 * copying the ranges in file order.
 */
#include "fontengine/tt/gasp.hpp"

#include <string>

namespace mavrel::fontengine {

FontResult<GaspTable> parse_gasp(Bytes data) {
  if (data.size() < 4) return invalid_truetype_font("gasp table too short");
  const std::uint16_t version = u16_at(data, 0);
  if (version > 1) return invalid_truetype_font("unsupported gasp table version " + std::to_string(version));
  const std::size_t n = u16_at(data, 2);
  // Bytes beyond the last range are accepted, because the input may run on into other tables.
  if (data.size() < 4 + 4 * n) return invalid_truetype_font("gasp ranges truncated");
  GaspTable out;
  out.version = version;
  out.ranges.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.ranges[i] = {u16_at(data, 4 + 4 * i), u16_at(data, 6 + 4 * i)};
  return out;
}

}  // namespace mavrel::fontengine
