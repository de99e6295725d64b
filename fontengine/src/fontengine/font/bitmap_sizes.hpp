#pragma once
// The bitmap sizes a face publishes: one for a BDF or Windows FNT face, one
// per usable strike of its embedded bitmaps (EBLC/CBLC or sbix), none else.
#include <vector>

#include "fontengine/font/face_summary.hpp"

namespace mavrel::fontengine {

using BitmapSizeInfo = BitmapSize;

std::vector<BitmapSizeInfo> compute_available_sizes(const FaceCore& core);

}  // namespace mavrel::fontengine
