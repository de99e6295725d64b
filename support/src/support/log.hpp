#pragma once
// The logging facade. Every module logs through `log(target, level, message)`
// with its own target name ("compute::gpu", "mavrel::compute::pool_simd", ...).
// With no sink installed a call costs one relaxed atomic load.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace mavrel::support {

enum class LogLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A sink receives every record at or below the installed maximum level. It may
// be called from any thread, pool workers included.
using LogSink = void (*)(std::string_view target, LogLevel level, std::string_view message);

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
void dispatch(std::string_view target, LogLevel level, std::string_view message);
}  // namespace detail

// Installs (or, with nullptr, removes) the sink and the maximum level it takes.
void set_log_sink(LogSink sink, LogLevel max_level);

inline bool log_enabled(LogLevel level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
         level != LogLevel::Off;
}

inline void log(std::string_view target, LogLevel level, std::string_view message) {
  if (log_enabled(level)) detail::dispatch(target, level, message);
}

// For messages that cost something to build: `make` runs only when enabled.
template <class MakeMessage>
inline void log_with(std::string_view target, LogLevel level, MakeMessage&& make) {
  if (log_enabled(level)) {
    const std::string message = std::forward<MakeMessage>(make)();
    detail::dispatch(target, level, message);
  }
}

}  // namespace mavrel::support
