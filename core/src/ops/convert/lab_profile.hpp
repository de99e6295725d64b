#pragma once
// The built-in Lab identity colour profile: a 572-byte ICC version 2.1
// abstract profile (Lab in, Lab out) whose A2B0 lookup table maps every Lab
// value to itself. All multi-byte numbers are big-endian. The only bytes
// that change from one profile to the next are the creation date and time at
// offsets 24 to 35 (six unsigned 16-bit numbers: year, month, day, hour,
// minute, second, UTC).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mavrel::ops::convert {

inline constexpr std::size_t LAB_PROFILE_SIZE = 572;

// 100-nanosecond intervals since 1601-01-01 00:00:00 UTC.
using UtcTicks = std::uint64_t;

// The current UTC time in ticks, from the system clock.
UtcTicks utc_ticks_now();

// The profile stamped with the current UTC time (utc_ticks_now). The vector
// has length and capacity 572.
std::vector<std::uint8_t> lab_identity_profile();

// The profile stamped with the given clock reading; a reading before
// 1970-01-01 stamps 1970-01-01 00:00:00.
std::vector<std::uint8_t> lab_identity_profile_at(UtcTicks ticks);

// The six stamped numbers (year, month, day, hour, minute, second) for a
// clock reading.
std::array<std::uint16_t, 6> utc_stamp_fields(UtcTicks ticks);

}  // namespace mavrel::ops::convert
