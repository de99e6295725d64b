#pragma once
// The control value table 'cvt '.
#include <cstdint>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"

namespace mavrel::fontengine {

// Each entry times 64 (26.6 font units).
struct CvtValues {
  std::vector<std::int32_t> values;
};

FontResult<CvtValues> parse_cvt(Bytes table);

}  // namespace mavrel::fontengine
