#pragma once
// The handle layer's size metrics: ascender, descender, height and maximum
// advance of a size from the face's tables.
#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

// Fills ascender, descender, height and max_advance (26.6) of `metrics`,
// whose scales are set. Never fails.
void compute_size_metrics(SizeMetrics& metrics, const ParsedTables& tables);

}  // namespace mavrel::fontengine
