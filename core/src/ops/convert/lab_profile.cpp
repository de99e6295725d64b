#include "ops/convert/lab_profile.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mavrel::ops::convert {

namespace {

using Template = std::array<std::uint8_t, LAB_PROFILE_SIZE>;

// Offsets of the layout. The tag table follows the 128-byte header; every
// tag starts with its type signature and four reserved zero bytes.
constexpr std::size_t DATE_OFFSET = 24;
constexpr std::size_t TAG_TABLE = 128;
constexpr std::size_t DESC = 192;
constexpr std::size_t CPRT = 348;
constexpr std::size_t WTPT = 384;
constexpr std::size_t CHAD = 404;
constexpr std::size_t A2B0 = 448;

// The D50 white of the profile connection space as s15Fixed16 numbers.
constexpr std::uint32_t D50_X = 0x0000F6D6;
constexpr std::uint32_t D50_Y = 0x00010000;
constexpr std::uint32_t D50_Z = 0x0000D32D;
constexpr std::uint32_t FIXED_ONE = 0x00010000;

constexpr std::string_view DESCRIPTION = "Lab identity built-in";
constexpr std::string_view COPYRIGHT = "No copyright, use freely";

struct Writer {
  Template bytes{};

  constexpr void u8(std::size_t at, std::uint8_t v) { bytes[at] = v; }
  constexpr void u16(std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(v);
  }
  constexpr void u32(std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
  constexpr void text(std::size_t at, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) bytes[at + i] = static_cast<std::uint8_t>(s[i]);
  }
  // The same characters as UTF-16 big-endian code units (ASCII only).
  constexpr void utf16(std::size_t at, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) u16(at + 2 * i, static_cast<std::uint8_t>(s[i]));
  }
  constexpr void xyz(std::size_t at, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    u32(at, x);
    u32(at + 4, y);
    u32(at + 8, z);
  }
  constexpr void identity3x3(std::size_t at) {
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 3; ++c) u32(at + 4 * (3 * r + c), r == c ? FIXED_ONE : 0);
    }
  }
};

constexpr Template build_template() {
  Writer w;
  // Header. Zero fields (flags, device, intent, profile ID, reserved) and
  // the date, stamped per profile, are left as they are.
  w.u32(0, static_cast<std::uint32_t>(LAB_PROFILE_SIZE));
  w.text(4, "lcms");
  w.u32(8, 0x02100000);  // version 2.1.0
  w.text(12, "abst");
  w.text(16, "Lab ");
  w.text(20, "Lab ");
  w.text(36, "acsp");
  w.text(40, "APPL");
  w.xyz(68, D50_X, D50_Y, D50_Z);
  w.text(80, "lcms");

  // Tag table: signature, offset, size.
  struct Entry {
    std::string_view signature;
    std::uint32_t offset;
    std::uint32_t size;
  };
  constexpr Entry entries[] = {
      {"desc", DESC, CPRT - DESC},
      {"cprt", CPRT, 8 + COPYRIGHT.size() + 1},
      {"wtpt", WTPT, CHAD - WTPT},
      {"chad", CHAD, A2B0 - CHAD},
      {"A2B0", A2B0, LAB_PROFILE_SIZE - A2B0},
  };
  w.u32(TAG_TABLE, 5);
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t at = TAG_TABLE + 4 + 12 * i;
    w.text(at, entries[i].signature);
    w.u32(at + 4, entries[i].offset);
    w.u32(at + 8, entries[i].size);
  }

  // Text description: the ASCII form, the Unicode form and an empty
  // ScriptCode form (code 0, count 0, 67 bytes of zero).
  const auto count = static_cast<std::uint32_t>(DESCRIPTION.size() + 1);
  w.text(DESC, "desc");
  w.u32(DESC + 8, count);
  w.text(DESC + 12, DESCRIPTION);
  const std::size_t unicode = DESC + 12 + count;
  w.u32(unicode, 0);  // language code
  w.u32(unicode + 4, count);
  w.utf16(unicode + 8, DESCRIPTION);

  w.text(CPRT, "text");
  w.text(CPRT + 8, COPYRIGHT);

  w.text(WTPT, "XYZ ");
  w.xyz(WTPT + 8, D50_X, D50_Y, D50_Z);

  w.text(CHAD, "sf32");
  w.identity3x3(CHAD + 8);

  // 16-bit lookup table, 3 inputs, 3 outputs, a 2 × 2 × 2 grid: identity
  // matrix, identity input and output curves (0, 0xFFFF) and grid points
  // that hold their own coordinates.
  w.text(A2B0, "mft2");
  w.u8(A2B0 + 8, 3);
  w.u8(A2B0 + 9, 3);
  w.u8(A2B0 + 10, 2);
  w.identity3x3(A2B0 + 12);
  w.u16(A2B0 + 48, 2);
  w.u16(A2B0 + 50, 2);
  std::size_t at = A2B0 + 52;
  for (int channel = 0; channel < 3; ++channel, at += 4) {
    w.u16(at, 0x0000);
    w.u16(at + 2, 0xFFFF);
  }
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      for (int k = 0; k < 2; ++k, at += 6) {
        w.u16(at, static_cast<std::uint16_t>(i * 0xFFFF));
        w.u16(at + 2, static_cast<std::uint16_t>(j * 0xFFFF));
        w.u16(at + 4, static_cast<std::uint16_t>(k * 0xFFFF));
      }
    }
  }
  for (int channel = 0; channel < 3; ++channel, at += 4) {
    w.u16(at, 0x0000);
    w.u16(at + 2, 0xFFFF);
  }
  return at == LAB_PROFILE_SIZE ? w.bytes : throw "lookup table does not end the profile";
}

constexpr Template TEMPLATE = build_template();

// Ticks between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t UNIX_EPOCH_TICKS = 116'444'736'000'000'000ULL;
constexpr std::uint64_t TICKS_PER_SECOND = 10'000'000ULL;

}  // namespace

UtcTicks utc_ticks_now() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  const std::int64_t since_1970 =
      std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t epoch = static_cast<std::int64_t>(UNIX_EPOCH_TICKS);
  if (since_1970 < -epoch) return 0;
  return static_cast<UtcTicks>(since_1970 + epoch);
}

std::array<std::uint16_t, 6> utc_stamp_fields(UtcTicks ticks) {
  const std::uint64_t seconds = ticks < UNIX_EPOCH_TICKS ? 0 : (ticks - UNIX_EPOCH_TICKS) / TICKS_PER_SECOND;
  const std::uint64_t days = seconds / 86'400;
  const std::uint64_t second_of_day = seconds % 86'400;

  // Proleptic Gregorian date of a day count, with years that begin on
  // 1 March so that the leap day falls at the end of the year: 400-year eras
  // of 146,097 days, then the year of the era, the day of that year and the
  // month counted from March.
  const std::uint64_t z = days + 719'468;
  const std::uint64_t era = z / 146'097;
  const std::uint64_t day_of_era = z - era * 146'097;
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t m = (5 * day_of_year + 2) / 153;
  const std::uint64_t day = day_of_year - (153 * m + 2) / 5 + 1;
  const std::uint64_t month = m < 10 ? m + 3 : m - 9;
  const std::uint64_t year = year_of_era + 400 * era + (month <= 2 ? 1 : 0);

  return {static_cast<std::uint16_t>(year),
          static_cast<std::uint16_t>(month),
          static_cast<std::uint16_t>(day),
          static_cast<std::uint16_t>(second_of_day / 3'600),
          static_cast<std::uint16_t>((second_of_day / 60) % 60),
          static_cast<std::uint16_t>(second_of_day % 60)};
}

std::vector<std::uint8_t> lab_identity_profile_at(UtcTicks ticks) {
  std::vector<std::uint8_t> profile(TEMPLATE.begin(), TEMPLATE.end());
  const std::array<std::uint16_t, 6> fields = utc_stamp_fields(ticks);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    profile[DATE_OFFSET + 2 * i] = static_cast<std::uint8_t>(fields[i] >> 8);
    profile[DATE_OFFSET + 2 * i + 1] = static_cast<std::uint8_t>(fields[i]);
  }
  return profile;
}

std::vector<std::uint8_t> lab_identity_profile() { return lab_identity_profile_at(utc_ticks_now()); }

}  // namespace mavrel::ops::convert
