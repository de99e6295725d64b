#pragma once
// The statistics dict of Image.stat_formatted, which the module function
// stat_from_histogram returns too.
#include "lib/pyx.hpp"
#include "ops/analysis.hpp"

namespace mavrel::bindings {

// A dict with the keys "count", "sum", "sum2", "mean", "median", "rms",
// "var", "stddev" and "extrema", inserted in that order, each a list with one
// entry per band (ints, floats, and (min, max) tuples for "extrema").
pyx::PyResult<pyx::Ref> image_stat_dict(const ops::analysis::ImageStatValues& values);

}  // namespace mavrel::bindings
