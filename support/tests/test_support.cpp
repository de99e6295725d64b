/*
 * Covers four small helpers: checked and saturating arithmetic, a mutex that remembers an
 * exception thrown while it was held, the log sink with its level filter, and debug formatting.
 * The log test works through process-wide state, the installed sink and two globals, so it removes
 * the sink before checking what arrived.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "support/checked.hpp"
#include "support/debug_format.hpp"
#include "support/log.hpp"
#include "support/poisonable_mutex.hpp"

using namespace mavrel::support;

TEST(Checked, OverflowIsReported) {
  // The product is 2^63, which still fits in 64 bits; doubling one factor gives 2^64, the first
  // power of two that does not.
  EXPECT_EQ(checked_mul<std::uint64_t>(1ull << 32, 1ull << 31), 1ull << 63);
  EXPECT_FALSE(checked_mul<std::uint64_t>(1ull << 32, 1ull << 32));
  EXPECT_FALSE(checked_add<std::uint32_t>(0xFFFFFFFFu, 1));
  EXPECT_EQ(saturating_add<std::uint64_t>(std::numeric_limits<std::uint64_t>::max(), 5),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(Checked, SaturateCastTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(saturate_cast<std::uint8_t>(300.0f), 255);
  EXPECT_EQ(saturate_cast<std::uint8_t>(-1.0f), 0);
  // The fraction is cut off, not rounded, so 254.9 gives 254.
  EXPECT_EQ(saturate_cast<std::uint8_t>(254.9f), 254);
  EXPECT_EQ(saturate_cast<std::uint8_t>(nan), 0);
  // The second argument replaces the default result of 0 for NaN.
  EXPECT_EQ(saturate_cast<std::uint8_t>(nan, std::uint8_t{255}), 255);
  EXPECT_EQ(saturate_cast<std::int32_t>(3e9), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_cast<std::int32_t>(-3e9f), std::numeric_limits<std::int32_t>::min());
  // This is 2^31 - 128, the largest float below 2^31, so it must pass through exactly instead of
  // being clamped.
  EXPECT_EQ(saturate_cast<std::int32_t>(2147483520.0f), 2147483520);
  EXPECT_EQ(saturate_cast<std::int64_t>(INFINITY), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_cast<std::uint8_t>(-5), 0);
  EXPECT_EQ(saturate_cast<std::int16_t>(100000u), 32767);
}

TEST(PoisonableMutex, ExceptionWhileHeldPoisons) {
  PoisonableMutex m;
  { auto g = m.lock(); EXPECT_FALSE(g.poisoned()); }
  EXPECT_FALSE(m.is_poisoned());
  try {
    auto g = m.lock();
    // Unwinding destroys the guard while the exception is in flight, and that is what poisons the
    // mutex; the normal release above did not.
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  // A poisoned mutex can still be locked; the guard carries the warning, and the caller decides
  // what to do.
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
}

namespace {
// Nothing resets this count, so the expected total of 1 depends on the sink receiving no other
// records in the process.
int g_records = 0;
std::string g_last;
void sink(std::string_view target, LogLevel level, std::string_view message) {
  ++g_records;
  g_last = std::string(target) + "|" + std::to_string(static_cast<int>(level)) + "|" + std::string(message);
}
}  // namespace

TEST(Log, SinkReceivesRecordsUpToItsLevel) {
  log("t", LogLevel::Error, "dropped");  // no sink yet
  set_log_sink(sink, LogLevel::Info);
  log("compute::gpu", LogLevel::Warn, "[GPU] hello");
  log("compute::gpu", LogLevel::Debug, "too verbose");
  int built = 0;
  // Trace is more verbose than the Info limit, so the message builder must not run at all and
  // built stays 0.
  log_with("x", LogLevel::Trace, [&] { ++built; return std::string("never"); });
  set_log_sink(nullptr, LogLevel::Off);
  log("compute::gpu", LogLevel::Error, "after removal");
  EXPECT_EQ(g_records, 1);
  EXPECT_EQ(g_last, "compute::gpu|2|[GPU] hello");
  EXPECT_EQ(built, 0);
}

TEST(DebugFormat, CompactAndPretty) {
  // The newline has a short escape, but the control byte 1 has none and comes out as its hex code
  // in braces.
  EXPECT_EQ(debug_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
  EXPECT_EQ(debug_tuple("ValueError", {"\"x\""}, false), "ValueError(\"x\")");
  EXPECT_EQ(debug_tuple("ValueError", {"\"x\""}, true), "ValueError(\n    \"x\",\n)");
  EXPECT_EQ(debug_struct("S", {{"a", "1"}, {"b", "Some(2)"}}, false), "S { a: 1, b: Some(2) }");
  // The nested value spans several lines and each is indented again, so the inner 1 ends up eight
  // spaces in.
  EXPECT_EQ(debug_struct("S", {{"a", debug_option(std::string("1"), true)}}, true),
            "S {\n    a: Some(\n        1,\n    ),\n}");
}
