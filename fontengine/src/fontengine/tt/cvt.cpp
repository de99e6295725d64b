/*
 * Decodes signed 16-bit words scaled by 64, so -3 becomes -192; an empty table gives an empty
 * list.
 */
#include "fontengine/tt/cvt.hpp"

namespace mavrel::fontengine {

FontResult<CvtValues> parse_cvt(Bytes t) {
  if (t.size() % 2 != 0) return invalid_truetype_font("cvt: table length must be even");
  CvtValues out;
  out.values.resize(t.size() / 2);
  for (std::size_t i = 0; i < out.values.size(); ++i) out.values[i] = std::int32_t{i16_at(t, 2 * i)} * 64;
  return out;
}

}  // namespace mavrel::fontengine
