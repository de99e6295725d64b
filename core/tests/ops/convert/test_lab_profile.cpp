/*
 * Checks a generated ICC profile that maps Lab to Lab unchanged. One test compares its bytes with
 * a copy assembled by hand, with the 12 date bytes at offset 24 blanked because they depend on the
 * time passed in. Two more cover that date, from fixed tick counts and from the running clock. The
 * last walks the profile's own tag table to its lookup table and interpolates through it, so the
 * identity is shown by the resulting numbers as well as by the layout.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ops/convert/lab_profile.hpp"

namespace {

using namespace mavrel::ops::convert;

// Pairs up hex digits into bytes, so "3C" gives 3 * 16 + 12 = 60. Other characters, including
// spaces and lowercase letters, are skipped, which lets callers group digits freely; an unpaired
// last digit is dropped.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int pending = -1;
  for (char ch : text) {
    int v = -1;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    if (v < 0) continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

std::vector<std::uint8_t> ascii(std::string_view text) { return {text.begin(), text.end()}; }
std::vector<std::uint8_t> zeros(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

// The whole profile as the format lays it out, written piece by piece; the
// date is left as 12 zero bytes.
std::vector<std::uint8_t> expected_profile() {
  std::vector<std::uint8_t> p;
  auto add = [&p](const std::vector<std::uint8_t>& b) { p.insert(p.end(), b.begin(), b.end()); };
  // Header.
  add(hex("0000023C"));
  add(ascii("lcms"));
  add(hex("02100000"));
  add(ascii("abstLab Lab "));
  add(zeros(12));  // creation date and time
  add(ascii("acspAPPL"));
  add(zeros(4 + 4 + 4 + 8 + 4));  // flags, manufacturer, model, attributes, intent
  add(hex("0000F6D6 00010000 0000D32D"));
  add(ascii("lcms"));
  add(zeros(16 + 28));  // profile ID, reserved
  // The size checks after each block catch a miscounted piece near its source. They are EXPECT
  // rather than ASSERT because ASSERT returns without a value, which does not compile in a
  // function returning a vector.
  EXPECT_EQ(p.size(), 128u);
  // Tag table.
  add(hex("00000005"));
  // An entry is signature, offset and size. The offsets must match where the blocks below land:
  // desc starts at 0xC0 = 192 and takes 0x9C = 156 bytes, so cprt starts at 348 = 0x15C.
  add(ascii("desc")); add(hex("000000C0 0000009C"));
  add(ascii("cprt")); add(hex("0000015C 00000021"));
  add(ascii("wtpt")); add(hex("00000180 00000014"));
  add(ascii("chad")); add(hex("00000194 0000002C"));
  add(ascii("A2B0")); add(hex("000001C0 0000007C"));
  EXPECT_EQ(p.size(), 192u);
  // desc
  add(ascii("desc")); add(zeros(4));
  // 22 counts the 21 characters plus the terminating zero; the two-byte text further down uses the
  // same count.
  add(hex("00000016"));
  add(ascii("Lab identity built-in")); add(zeros(1));
  add(hex("00000000 00000016"));
  for (char ch : std::string_view("Lab identity built-in")) add({0, static_cast<std::uint8_t>(ch)});
  add(zeros(2));
  add(zeros(2 + 1 + 67));  // ScriptCode code, count and data
  EXPECT_EQ(p.size(), 348u);
  // cprt
  add(ascii("text")); add(zeros(4));
  add(ascii("No copyright, use freely")); add(zeros(1));
  // Padding to a multiple of four that the tag size leaves out: 8 + 24 + 1 = 33 = 0x21 bytes of
  // data from 348 end at 381, and the next tag starts at 384.
  add(zeros(3));
  EXPECT_EQ(p.size(), 384u);
  // wtpt
  add(ascii("XYZ ")); add(zeros(4));
  add(hex("0000F6D6 00010000 0000D32D"));
  // chad
  add(ascii("sf32")); add(zeros(4));
  add(hex("00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 00010000"));
  EXPECT_EQ(p.size(), 448u);
  // A2B0
  add(ascii("mft2")); add(zeros(4));
  add(hex("03 03 02 00"));
  add(hex("00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 00010000"));
  add(hex("0002 0002"));
  add(hex("0000FFFF 0000FFFF 0000FFFF"));
  // Eight grid nodes of three outputs, with the first input varying slowest. Each node stores its
  // own coordinates, so node 5 (1, 0, 1) holds FFFF 0000 FFFF.
  add(hex("0000 0000 0000  0000 0000 FFFF  0000 FFFF 0000  0000 FFFF FFFF"
          "FFFF 0000 0000  FFFF 0000 FFFF  FFFF FFFF 0000  FFFF FFFF FFFF"));
  add(hex("0000FFFF 0000FFFF 0000FFFF"));
  EXPECT_EQ(p.size(), 572u);
  return p;
}

// 2026-12-14 08:40:05 UTC in 100-nanosecond ticks since 1601.
constexpr UtcTicks SAMPLE_TICKS = 134'417'112'050'000'000ULL;

TEST(LabProfile, TemplateBytes) {
  const std::vector<std::uint8_t> profile = lab_identity_profile_at(SAMPLE_TICKS);
  ASSERT_EQ(profile.size(), LAB_PROFILE_SIZE);
  // A capacity equal to the size shows that the buffer was allocated without slack.
  EXPECT_EQ(profile.capacity(), 572u);
  EXPECT_EQ(std::vector<std::uint8_t>(profile.begin(), profile.begin() + 4), hex("00 00 02 3C"));
  std::vector<std::uint8_t> undated = profile;
  std::fill(undated.begin() + 24, undated.begin() + 36, 0);
  const std::vector<std::uint8_t> expected = expected_profile();
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(undated[i], expected[i]) << "byte " << i;
}

TEST(LabProfile, CreationDateStamp) {
  struct Case {
    UtcTicks ticks;
    const char* bytes;
  };
  // The bytes are six big-endian 16-bit fields from year down to second: 07EA is 2026 and 0028 is
  // minute 40. Ticks earlier than 1970 are expected to clamp to 1970-01-01 instead of wrapping.
  const Case cases[] = {
      {SAMPLE_TICKS, "07EA 000C 000E 0008 0028 0005"},
      {SAMPLE_TICKS + 9'999'999, "07EA 000C 000E 0008 0028 0005"},  // fractions are dropped
      {133'537'247'990'000'000ULL, "07E8 0002 001D 0017 003B 003B"},  // 2024-02-29 23:59:59
      {125'963'424'000'000'000ULL, "07D0 0003 0001 0000 0000 0000"},  // 2000-03-01
      {157'519'728'000'000'000ULL, "0834 0002 001C 000C 0000 0000"},  // 2100-02-28 12:00
      {157'520'160'000'000'000ULL, "0834 0003 0001 0000 0000 0000"},  // 2100 has no leap day
      {116'444'736'000'000'000ULL, "07B2 0001 0001 0000 0000 0000"},  // 1970-01-01
      {116'444'735'990'000'000ULL, "07B2 0001 0001 0000 0000 0000"},  // before 1970
      {0, "07B2 0001 0001 0000 0000 0000"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> profile = lab_identity_profile_at(c.ticks);
    EXPECT_EQ(std::vector<std::uint8_t>(profile.begin() + 24, profile.begin() + 36), hex(c.bytes)) << c.ticks;
  }
  EXPECT_EQ(utc_stamp_fields(SAMPLE_TICKS), (std::array<std::uint16_t, 6>{2026, 12, 14, 8, 40, 5}));
}

TEST(LabProfile, CurrentTimeStamp) {
  const auto fields = [](const std::vector<std::uint8_t>& p) {
    std::array<std::uint16_t, 6> f{};
    for (std::size_t i = 0; i < 6; ++i) f[i] = static_cast<std::uint16_t>(p[24 + 2 * i] << 8 | p[25 + 2 * i]);
    return f;
  };
  const UtcTicks before = utc_ticks_now();
  const std::vector<std::uint8_t> profile = lab_identity_profile();
  const UtcTicks after = utc_ticks_now();
  // Arrays compare element by element from the front, so with the year first and the second last
  // this is a chronological comparison. Both bounds lose their fractions just as the stamp does,
  // so equal seconds pass.
  EXPECT_LE(utc_stamp_fields(before), fields(profile));
  EXPECT_LE(fields(profile), utc_stamp_fields(after));
  // The clock agrees with the calendar of the standard library.
  const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{now};
  // This clock is read after the profile was made, so a new year may have begun in between; the
  // stamp may therefore be one year behind but not ahead.
  EXPECT_GE(fields(profile)[0], static_cast<int>(ymd.year()) - 1);
  EXPECT_LE(fields(profile)[0], static_cast<int>(ymd.year()));
  // Only the stamp differs between profiles.
  std::vector<std::uint8_t> a = profile, b = lab_identity_profile_at(0);
  std::fill(a.begin() + 24, a.begin() + 36, 0);
  std::fill(b.begin() + 24, b.begin() + 36, 0);
  EXPECT_EQ(a, b);
}

// Reads the A2B0 table the way a colour-management reader does (curves,
// matrix ignored for a non-XYZ connection space, trilinear grid lookup,
// output curves) and applies it to Lab encodings.
TEST(LabProfile, LookupTableIsTheIdentity) {
  const std::vector<std::uint8_t> p = lab_identity_profile_at(SAMPLE_TICKS);
  auto u32 = [&](std::size_t at) {
    // The first three bytes are widened before shifting, since a plain byte promotes to int and
    // 0x80 << 24 would not fit there.
    return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 | p[at + 3];
  };
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); };
  std::size_t tag = 0;
  for (std::uint32_t i = 0; i < u32(128); ++i) {
    // Entries are 12 bytes from offset 132, after the count at 128. For the fifth entry the
    // signature is at 180 and the offset at 184, giving 448. Zero can mean "not found" because
    // offset 0 lies in the header.
    if (u32(132 + 12 * i) == 0x41324230) tag = u32(136 + 12 * i);
  }
  ASSERT_NE(tag, 0u);
  ASSERT_EQ(u32(tag), 0x6D667432u);  // "mft2"
  const unsigned in = p[tag + 8], out = p[tag + 9], grid = p[tag + 10];
  const unsigned in_entries = u16(tag + 48), out_entries = u16(tag + 50);
  ASSERT_EQ(in, 3u);
  ASSERT_EQ(out, 3u);
  // The tables follow one another without gaps: 448 + 52 = 500 for the input curves, 512 for the
  // grid and 560 for the output curves, which end at 572, the end of the profile.
  const std::size_t in_tables = tag + 52;
  const std::size_t clut = in_tables + 2 * in * in_entries;
  const std::size_t out_tables = clut + 2 * out * grid * grid * grid;
  ASSERT_EQ(out_tables + 2 * out * out_entries, p.size());

  auto curve = [&](std::size_t table, unsigned entries, double v) {  // v in [0, 1]
    const double pos = v * (entries - 1);
    const auto lo = static_cast<unsigned>(std::floor(pos));
    // At v = 1 the position is already the last entry; without this limit the read would run into
    // the next table, or past the profile for the last curve.
    const unsigned hi = std::min(lo + 1, entries - 1);
    const double f = pos - lo;
    return ((1 - f) * u16(table + 2 * lo) + f * u16(table + 2 * hi)) / 65535.0;
  };
  for (std::uint16_t l : {0, 1, 0x8000, 0xFF00, 0xFFFF}) {
    for (std::uint16_t a : {0, 0x8080, 0xFFFF}) {
      for (std::uint16_t b : {0, 0x1234, 0x8080}) {
        const std::uint16_t lab[3] = {l, a, b};
        double x[3];
        for (unsigned c = 0; c < 3; ++c) x[c] = curve(in_tables + 2 * in_entries * c, in_entries, lab[c] / 65535.0);
        double y[3] = {0, 0, 0};
        // Two steps per axis reach the whole grid because it has two points per axis. The weights
        // of the corners with i = 1 add up to x[0], so corners holding their own coordinates give
        // the input back.
        for (unsigned i = 0; i < 2; ++i) {
          for (unsigned j = 0; j < 2; ++j) {
            for (unsigned k = 0; k < 2; ++k) {
              const double w = (i ? x[0] : 1 - x[0]) * (j ? x[1] : 1 - x[1]) * (k ? x[2] : 1 - x[2]);
              const std::size_t at = clut + 2 * out * ((i * grid + j) * grid + k);
              for (unsigned c = 0; c < 3; ++c) y[c] += w * u16(at + 2 * c) / 65535.0;
            }
          }
        }
        for (unsigned c = 0; c < 3; ++c) {
          const double r = curve(out_tables + 2 * out_entries * c, out_entries, y[c]);
          // Rounding to the nearest 16-bit code absorbs the tiny floating-point error, so the
          // comparison can be exact.
          EXPECT_EQ(std::lround(r * 65535.0), lab[c]) << l << " " << a << " " << b << " channel " << c;
        }
      }
    }
  }
}

}  // namespace
