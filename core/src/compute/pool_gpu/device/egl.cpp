/*
 * Opens the surfaceless EGL display and initialises it, returning the display pointer or a message
 * for the step that failed. The calls go through the caller's table unchecked, so its entries must
 * already be filled.
 */
#include "compute/pool_gpu/device/egl.hpp"

#include <cstdio>

namespace mavrel::compute::pool_gpu::device {

namespace {

std::string egl_error_text(const EglProcs& egl) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(egl.get_error()));
  return std::string("EGL error ") + hex;
}

}  // namespace

std::expected<void*, std::string> open_surfaceless_display(const EglProcs& egl) {
  void* display = egl.get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, nullptr, nullptr);
  if (display == nullptr) {
    // EGL's error state covers only the latest call, so it is read at once.
    return std::unexpected("no surfaceless EGL display (" + egl_error_text(egl) + ")");
  }
  std::int32_t major = 0;
  std::int32_t minor = 0;
  if (egl.initialize(display, &major, &minor) == 0) {
    return std::unexpected("the surfaceless EGL display could not be initialised (" + egl_error_text(egl) + ")");
  }
  return display;
}

}  // namespace mavrel::compute::pool_gpu::device
