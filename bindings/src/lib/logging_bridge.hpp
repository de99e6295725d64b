#pragma once
// The bridge from the logging facade (`support::log`) to Python's `logging`.
//
// Each facade target ("compute::gpu", "mavrel::compute::pool_simd") logs to
// the Python logger named after it, with "::" read as the logger hierarchy's
// "." ("compute.gpu"). The bridge forwards records up to debug level; trace
// records never reach Python. A target's logger and the levels it is enabled
// for are looked up once, when the target first logs, and cached for the life
// of the process: a level set on a logger afterwards is not seen.
//
// Records may come from any thread, pool workers included: the bridge takes
// the interpreter lock itself for each record.
#include "lib/pyx.hpp"

namespace mavrel::bindings {

// Imports `logging` and installs the bridge as the facade's process-wide
// sink with maximum level debug. Needs the interpreter lock. A bridge that
// is already installed is kept (a second import of the module changes
// nothing). Fails with the exception of the `logging` import.
pyx::PyResult<void> install_logging_bridge();

}  // namespace mavrel::bindings
