/*
 * Loads the WebGPU and EGL libraries at run time and fills tables of function pointers from them.
 * The public loaders each do their work once and keep the outcome, success or failure, for the
 * process; gpu_procs then hands out the WebGPU table. Both loaders read the device seam, which can
 * replace the candidate paths or the EGL name, so a seam has to be set before the first load to
 * count. The two size checks probe a loaded library to confirm that the structs it writes match
 * the declared ones.
 */
#include "compute/pool_gpu/device/loader.hpp"

#include "compute/pool_gpu/device/handles.hpp"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "support/invariant.hpp"

#ifndef MAVREL_WEBGPU_INSTALL_DIR
#define MAVREL_WEBGPU_INSTALL_DIR ""
#endif

namespace mavrel::compute::pool_gpu::device {

namespace {

constexpr const char* WEBGPU_FILE = "libwebgpu_wrapper.so";
constexpr const char* EGL_FILE = "libEGL.so.1";

DeviceSeam& seam_storage() {
  static DeviceSeam seam;
  return seam;
}

std::string dl_error_text() {
  // dlerror clears the message as it returns it, so this is called once, directly after the failed
  // call.
  const char* e = dlerror();
  return e ? std::string(e) : std::string("unknown error");
}

// The folder of the binary (shared object or program) that holds this code.
std::string own_folder() {
  Dl_info info{};
  // The address of this function itself tells dladdr which binary to report; an empty result makes
  // the caller skip this folder.
  if (dladdr(reinterpret_cast<const void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  // A path /opt/m/libm.so gives /opt/m, and a bare file name gives the current folder.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

std::expected<void, std::string> load_webgpu_entry_points(void* handle, const std::string& path, WebGpuProcs& procs) {
  // A newer revision of the interface changed struct layouts our
  // declarations fix; it announces itself by these entry points.
  for (const char* newer : {"wgpuGetInstanceLimits", "wgpuHasInstanceFeature"}) {
    if (dlsym(handle, newer) != nullptr) {
      return std::unexpected("WebGPU library " + path + " is of a newer interface revision (it exports " + newer +
                             ")");
    }
  }
// Expands to one lookup per entry point and returns from the enclosing function at the first
// missing symbol, so success means every listed member is set.
#define MAVREL_WGPU_LOOKUP(member, symbol, type)                                                     \
  if (void* found = dlsym(handle, #symbol); found != nullptr) {                                      \
    procs.member = reinterpret_cast<type>(found);                                                    \
  } else {                                                                                           \
    return std::unexpected("WebGPU library " + path + " lacks the entry point " + std::string(#symbol)); \
  }
  MAVREL_WGPU_ENTRY_POINTS(MAVREL_WGPU_LOOKUP)
#undef MAVREL_WGPU_LOOKUP
  return {};
}

std::expected<void, std::string> load_egl(EglProcs& egl) {
  const std::string name = device_seam().egl_library.value_or(EGL_FILE);
  // RTLD_NOW makes unresolved functions fail here instead of at their first call, and RTLD_LOCAL
  // keeps the library's symbols out of the lookups of libraries loaded later.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected("EGL library " + name + " could not be loaded: " + dl_error_text());
  egl.get_proc_address = reinterpret_cast<decltype(egl.get_proc_address)>(dlsym(handle, "eglGetProcAddress"));
  if (egl.get_proc_address == nullptr) return std::unexpected("EGL library " + name + " lacks eglGetProcAddress");
  // eglGetPlatformDisplay is EGL 1.5; the extension form serves older ones.
  egl.get_platform_display =
      reinterpret_cast<decltype(egl.get_platform_display)>(dlsym(handle, "eglGetPlatformDisplay"));
  if (egl.get_platform_display == nullptr) {
    egl.get_platform_display =
        reinterpret_cast<decltype(egl.get_platform_display)>(egl.get_proc_address("eglGetPlatformDisplayEXT"));
  }
  egl.initialize = reinterpret_cast<decltype(egl.initialize)>(dlsym(handle, "eglInitialize"));
  egl.get_error = reinterpret_cast<decltype(egl.get_error)>(dlsym(handle, "eglGetError"));
  if (egl.get_platform_display == nullptr || egl.initialize == nullptr || egl.get_error == nullptr) {
    return std::unexpected("EGL library " + name + " lacks eglGetPlatformDisplay or eglInitialize");
  }
  return {};
}

std::expected<const GpuLibraries*, std::string> load_once() {
  auto* libs = new GpuLibraries();  // lives for the process, as do the libraries
  std::vector<std::string> tried;
  void* handle = nullptr;
  // The first candidate that opens ends the search; if it then fails the entry point check, later
  // candidates are not tried.
  for (const std::string& path : webgpu_library_candidates()) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
      libs->webgpu_path = path;
      break;
    }
    tried.push_back(path + " (" + dl_error_text() + ")");
  }
  if (handle == nullptr) {
    std::string cause = "WebGPU library not found:";
    // Two failed paths are joined as: A (reason); B (reason).
    for (std::size_t i = 0; i < tried.size(); ++i) cause += (i == 0 ? " " : "; ") + tried[i];
    if (tried.empty()) cause += " no folder to look in";
    delete libs;
    return std::unexpected(cause);
  }
  if (auto ok = load_webgpu_entry_points(handle, libs->webgpu_path, libs->wgpu); !ok) {
    delete libs;
    return std::unexpected(ok.error());
  }
  return libs;
}

std::expected<const EglProcs*, std::string> load_egl_once() {
  auto* egl = new EglProcs();  // lives for the process, as does the library
  if (auto ok = load_egl(*egl); !ok) {
    delete egl;
    return std::unexpected(ok.error());
  }
  return egl;
}

// Fills memory with a pattern, lets `write` fill the struct at its start,
// and reports whether the library wrote a struct of another size: a byte
// past `declared` changed, or the last four bytes of it (the last field of
// every struct checked here) kept the pattern.
template <class Write>
bool other_size(std::size_t declared, Write&& write) {
  constexpr unsigned char CANARY = 0xA5;
  alignas(16) unsigned char bytes[512];
  std::memset(bytes, CANARY, sizeof bytes);
  // The chain pointer at offset 0 must be null.
  std::memset(bytes, 0, sizeof(void*));
  write(static_cast<void*>(bytes));
  // With a declared size of 24, a change in bytes 24 to 511 means the library wrote a longer
  // struct.
  for (std::size_t i = declared; i < sizeof bytes; ++i) {
    if (bytes[i] != CANARY) return true;
  }
  bool last_written = false;
  // For 24 these are bytes 20 to 23, which a 16-byte struct would leave at the pattern. One
  // changed byte is enough, as a field's value may contain the pattern byte itself.
  for (std::size_t i = declared - 4; i < declared; ++i) last_written = last_written || bytes[i] != CANARY;
  return !last_written;
}

}  // namespace

std::vector<std::string> webgpu_library_candidates() {
  // A replaced list is used as it stands, even when empty, and load_once then reports that there
  // was no folder to look in.
  if (const auto& replaced = device_seam().webgpu_candidates) return *replaced;
  std::vector<std::string> candidates;
  if (std::string folder = own_folder(); !folder.empty()) candidates.push_back(folder + "/" + WEBGPU_FILE);
  const std::string installed = MAVREL_WEBGPU_INSTALL_DIR;
  if (!installed.empty()) {
    std::string path = installed + "/" + WEBGPU_FILE;
    // When both folders are the same the path is listed once, so a failed load is neither repeated
    // nor named twice.
    if (candidates.empty() || candidates.front() != path) candidates.push_back(std::move(path));
  }
  return candidates;
}

std::expected<const GpuLibraries*, std::string> load_gpu_libraries() {
  // A local static is initialised once even with concurrent callers, who wait for it; a failure is
  // kept too and not retried.
  static const std::expected<const GpuLibraries*, std::string> outcome = load_once();
  return outcome;
}

std::expected<const EglProcs*, std::string> load_egl_library() {
  static const std::expected<const EglProcs*, std::string> outcome = load_egl_once();
  return outcome;
}

std::expected<void, std::string> check_instance_capabilities_size(const WebGpuProcs& procs) {
  std::uint32_t status = 0;
  const bool past = other_size(sizeof(wgpu::InstanceCapabilities), [&](void* p) {
    status = procs.get_instance_capabilities(static_cast<wgpu::InstanceCapabilities*>(p));
  });
  // Checked before the size, because a refused call may leave the struct unwritten, which
  // other_size also reports as a mismatch.
  if (status != wgpu::status::Success) return std::unexpected("WebGPU library refused to report its instance capabilities");
  if (past) return std::unexpected("WebGPU library writes an InstanceCapabilities of other than 24 bytes");
  return {};
}

std::expected<void, std::string> check_adapter_output_sizes(const WebGpuProcs& procs, wgpu::Adapter adapter) {
  bool info_ok = true;
  const bool info_past = other_size(sizeof(wgpu::AdapterInfo), [&](void* p) {
    auto* info = static_cast<wgpu::AdapterInfo*>(p);
    info_ok = procs.adapter_get_info(adapter, info) == wgpu::status::Success;
    // The library allocates the strings in the struct, so they are released while it still lies in
    // the probe buffer.
    if (info_ok) procs.adapter_info_free_members(*info);
  });
  if (!info_ok) return std::unexpected("WebGPU adapter refused to report its information");
  if (info_past) return std::unexpected("WebGPU library writes an AdapterInfo of other than 96 bytes");
  bool limits_ok = true;
  const bool limits_past = other_size(sizeof(wgpu::Limits), [&](void* p) {
    limits_ok = procs.adapter_get_limits(adapter, static_cast<wgpu::Limits*>(p)) == wgpu::status::Success;
  });
  if (!limits_ok) return std::unexpected("WebGPU adapter refused to report its limits");
  if (limits_past) return std::unexpected("WebGPU library writes a Limits of other than 152 bytes");
  return {};
}

const WebGpuProcs& gpu_procs() {
  auto libs = load_gpu_libraries();
  // A failed load has no table to return, so callers must come here only after load_gpu_libraries
  // succeeded.
  invariant(libs.has_value(), "GPU entry points used without a loaded library");
  return (*libs)->wgpu;
}

void set_device_seam(DeviceSeam seam) { seam_storage() = std::move(seam); }

const DeviceSeam& device_seam() { return seam_storage(); }

}  // namespace mavrel::compute::pool_gpu::device
