#include "support/log.hpp"

namespace mavrel::support {
namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
namespace {
std::atomic<LogSink> g_sink{nullptr};
}
void dispatch(std::string_view target, LogLevel level, std::string_view message) {
  if (LogSink sink = g_sink.load(std::memory_order_acquire)) sink(target, level, message);
}
}  // namespace detail

void set_log_sink(LogSink sink, LogLevel max_level) {
  // Lower the level first so that no call sees the level of a removed sink.
  detail::g_max_level.store(0, std::memory_order_relaxed);
  detail::g_sink.store(sink, std::memory_order_release);
  if (sink) detail::g_max_level.store(static_cast<std::uint8_t>(max_level), std::memory_order_relaxed);
}

}  // namespace mavrel::support
