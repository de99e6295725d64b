#pragma once
// Windows FNT font resources (raw, version 2 or 3): a bitmap-only face with
// the header's names and metrics; the character bitmaps stay in the bytes.
#include <cstdint>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

FontResult<FaceTables> load_windows_fnt(Bytes file, std::uint64_t face_index, float size);

// The header plausibility test for data of at least 118 bytes that SFNT
// assembly refused.
bool looks_like_windows_fnt(Bytes data);

// The header fields in file order (version 3 fields 0 for version 2);
// `data` holds the whole header.
FntHeader read_fnt_header(Bytes data);

}  // namespace mavrel::fontengine
