/*
 * Decodes an OS/2 table by copying each field from its fixed byte offset into an Os2Table, with
 * one length check for the fixed part and one per field after it.
 */
#include "fontengine/tt/os2.hpp"

namespace mavrel::fontengine {

std::optional<Os2Table> parse_os2(Bytes t) {
  // One check covers all the reads down to usWinDescent, which takes the last two of these 78
  // bytes.
  if (t.size() < 78) return std::nullopt;
  Os2Table o;
  o.version = u16_at(t, 0);
  o.xAvgCharWidth = i16_at(t, 2);
  o.usWeightClass = u16_at(t, 4);
  o.usWidthClass = u16_at(t, 6);
  o.fsType = u16_at(t, 8);
  o.ySubscriptXSize = i16_at(t, 10);
  o.ySubscriptYSize = i16_at(t, 12);
  o.ySubscriptXOffset = i16_at(t, 14);
  o.ySubscriptYOffset = i16_at(t, 16);
  o.ySuperscriptXSize = i16_at(t, 18);
  o.ySuperscriptYSize = i16_at(t, 20);
  o.ySuperscriptXOffset = i16_at(t, 22);
  o.ySuperscriptYOffset = i16_at(t, 24);
  o.yStrikeoutSize = i16_at(t, 26);
  o.yStrikeoutPosition = i16_at(t, 28);
  o.sFamilyClass = i16_at(t, 30);
  for (std::size_t i = 0; i < 10; ++i) o.panose[i] = t[32 + i];
  o.ulUnicodeRange1 = u32_at(t, 42);
  o.ulUnicodeRange2 = u32_at(t, 46);
  o.ulUnicodeRange3 = u32_at(t, 50);
  o.ulUnicodeRange4 = u32_at(t, 54);
  for (std::size_t i = 0; i < 4; ++i) o.achVendID[i] = t[58 + i];
  o.fsSelection = u16_at(t, 62);
  o.usFirstCharIndex = u16_at(t, 64);
  o.usLastCharIndex = u16_at(t, 66);
  o.sTypoAscender = i16_at(t, 68);
  o.sTypoDescender = i16_at(t, 70);
  o.sTypoLineGap = i16_at(t, 72);
  o.usWinAscent = u16_at(t, 74);
  o.usWinDescent = u16_at(t, 76);
  const std::size_t n = t.size();
  // Each bound is the field's offset plus its size, so a table cut short keeps the fields that fit
  // whole: 87 bytes give both code page ranges and leave sxHeight, which needs 88, at 0.
  if (n >= 82) o.ulCodePageRange1 = u32_at(t, 78);
  if (n >= 86) o.ulCodePageRange2 = u32_at(t, 82);
  if (n >= 88) o.sxHeight = i16_at(t, 86);
  if (n >= 90) o.sCapHeight = i16_at(t, 88);
  if (n >= 92) o.usDefaultChar = u16_at(t, 90);
  if (n >= 94) o.usBreakChar = u16_at(t, 92);
  if (n >= 96) o.usMaxContext = u16_at(t, 94);
  if (n >= 98) o.usLowerOpticalPointSize = u16_at(t, 96);
  if (n >= 100) o.usUpperOpticalPointSize = u16_at(t, 98);
  return o;
}

}  // namespace mavrel::fontengine
