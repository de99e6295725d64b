/*
 * Holds the decoded fields of one OS/2 table as plain values, filled by a single parse call that
 * returns nothing when the fixed part is incomplete.
 */
#pragma once
// The OS/2 and Windows metrics table.
#include <array>
#include <cstdint>
#include <optional>

#include "fontengine/bytes.hpp"

namespace mavrel::fontengine {

struct Os2Table {
  std::uint16_t version = 0;
  std::int16_t xAvgCharWidth = 0;
  std::uint16_t usWeightClass = 0;
  std::uint16_t usWidthClass = 0;
  std::uint16_t fsType = 0;
  std::int16_t ySubscriptXSize = 0;
  std::int16_t ySubscriptYSize = 0;
  std::int16_t ySubscriptXOffset = 0;
  std::int16_t ySubscriptYOffset = 0;
  std::int16_t ySuperscriptXSize = 0;
  std::int16_t ySuperscriptYSize = 0;
  std::int16_t ySuperscriptXOffset = 0;
  std::int16_t ySuperscriptYOffset = 0;
  std::int16_t yStrikeoutSize = 0;
  std::int16_t yStrikeoutPosition = 0;
  std::int16_t sFamilyClass = 0;
  // Raw bytes in table order, copied without a check of their values.
  std::array<std::uint8_t, 10> panose{};
  std::uint32_t ulUnicodeRange1 = 0;
  std::uint32_t ulUnicodeRange2 = 0;
  std::uint32_t ulUnicodeRange3 = 0;
  std::uint32_t ulUnicodeRange4 = 0;
  // Four raw bytes with no terminator, so this cannot be passed on as a C string.
  std::array<std::uint8_t, 4> achVendID{};
  std::uint16_t fsSelection = 0;
  std::uint16_t usFirstCharIndex = 0;
  std::uint16_t usLastCharIndex = 0;
  std::int16_t sTypoAscender = 0;
  std::int16_t sTypoDescender = 0;
  std::int16_t sTypoLineGap = 0;
  std::uint16_t usWinAscent = 0;
  std::uint16_t usWinDescent = 0;
  // Later fields: 0 unless the table is long enough (by length, never by version).
  std::uint32_t ulCodePageRange1 = 0;
  // A stored 0 and a field past the table's end look the same here; telling them apart takes the
  // table's length, which is not kept.
  std::uint32_t ulCodePageRange2 = 0;
  std::int16_t sxHeight = 0;
  std::int16_t sCapHeight = 0;
  std::uint16_t usDefaultChar = 0;
  std::uint16_t usBreakChar = 0;
  std::uint16_t usMaxContext = 0;
  std::uint16_t usLowerOpticalPointSize = 0;
  std::uint16_t usUpperOpticalPointSize = 0;
};

// Absent for fewer than 78 bytes.
std::optional<Os2Table> parse_os2(Bytes table);

}  // namespace mavrel::fontengine
