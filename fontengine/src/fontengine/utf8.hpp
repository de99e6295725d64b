#pragma once
// UTF-8 checks and the lossy decoding that font names and properties use.
#include <string>

#include "fontengine/bytes.hpp"

namespace mavrel::fontengine {

// True when `bytes` is well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(Bytes bytes);

// `bytes` as UTF-8 with every ill-formed sequence (each maximal subpart)
// replaced by U+FFFD.
std::string utf8_lossy(Bytes bytes);

}  // namespace mavrel::fontengine
