#pragma once
// Our own EGL display for the library's OpenGL ES back end: Mesa's
// surfaceless platform (EGL_PLATFORM_SURFACELESS_MESA), which needs neither
// a window system nor any setting in the environment. It is opened once,
// chained into the adapter request, and kept for the process (a display
// made by the library itself would cost a set of driver threads each time).
#include <expected>
#include <string>

#include "compute/pool_gpu/device/loader.hpp"

namespace mavrel::compute::pool_gpu::device {

inline constexpr std::uint32_t EGL_PLATFORM_SURFACELESS_MESA = 0x31DD;

// The initialised display, or why there is none.
std::expected<void*, std::string> open_surfaceless_display(const EglProcs& egl);

}  // namespace mavrel::compute::pool_gpu::device
