/*
 * Runs jpeg_exif_block over small JPEG byte streams built in memory and compares the block it
 * returns, which is empty when none is found. The helpers assemble each stream from a start
 * marker, length-prefixed segments and stray bytes, so a case differs from a well-formed file in
 * one chosen place.
 */
#include "image/exif.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mavrel::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A marker segment: FF, the marker, the big-endian length (data + 2), the data.
Bytes segment(std::uint8_t marker, const Bytes& data) {
  // The length counts its own two bytes: the 10 bytes of EXIF_DATA give 12, stored as 00 0C.
  const std::size_t len = data.size() + 2;
  Bytes out = {0xFF, marker, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len & 0xFF)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes SOI = {0xFF, 0xD8};
const Bytes EOI = {0xFF, 0xD9};
const Bytes EXIF_DATA = cat({text("Exif"), {0, 0}, {'M', 'M', 0, 42}});
const Bytes XMP_DATA = text("http://ns.adobe.com/xap/1.0/ <x/>");

TEST(JpegExifScan, Cases) {
  struct Case {
    const char* label;
    Bytes file;
    Bytes expected;
  };
  const Bytes app0 = segment(0xE0, text("JFIF\0\1\1"));
  // The expected block starts at the Exif header, without the marker and length. The first APP1
  // decides the result even if it holds XMP, and a scan or end marker stops the search. In the
  // case past the end, length 0x40 claims 62 data bytes where 10 follow. A header of six bytes
  // needs at least one more byte after it to count.
  const std::vector<Case> cases = {
      {"exif first", cat({SOI, segment(0xE1, EXIF_DATA), EOI}), EXIF_DATA},
      {"after APP0 and DQT", cat({SOI, app0, segment(0xDB, Bytes(65, 1)), segment(0xE1, EXIF_DATA), EOI}), EXIF_DATA},
      {"XMP APP1 first ends the search", cat({SOI, segment(0xE1, XMP_DATA), segment(0xE1, EXIF_DATA), EOI}), {}},
      {"non-FF bytes are stepped over", cat({SOI, {0x00, 0x12, 0x34}, segment(0xE1, EXIF_DATA), EOI}), EXIF_DATA},
      {"garbage after a segment", cat({SOI, app0, {0xAB}, segment(0xE1, EXIF_DATA)}), EXIF_DATA},
      {"markers without a length", cat({SOI, {0xFF, 0xD8, 0xFF, 0x01, 0xFF, 0xD3}, segment(0xE1, EXIF_DATA)}),
       EXIF_DATA},
      {"start of scan first", cat({SOI, segment(0xDA, Bytes(4, 0)), segment(0xE1, EXIF_DATA)}), {}},
      {"end of image first", cat({SOI, EOI, segment(0xE1, EXIF_DATA)}), {}},
      {"length below 2", cat({SOI, {0xFF, 0xE0, 0x00, 0x01}, segment(0xE1, EXIF_DATA)}), {}},
      {"segment past the end", cat({SOI, {0xFF, 0xE1, 0x00, 0x40}, EXIF_DATA}), {}},
      {"bare EXIF header is too short", cat({SOI, segment(0xE1, cat({text("Exif"), {0, 0}})), EOI}), {}},
      {"seven bytes suffice", cat({SOI, segment(0xE1, cat({text("Exif"), {0, 0, 9}})), EOI}),
       cat({text("Exif"), {0, 0, 9}})},
      {"wrong header bytes", cat({SOI, segment(0xE1, cat({text("Exif"), {0, 1, 9, 9}})), EOI}), {}},
      {"not a JPEG", cat({{0xFF, 0xD9}, segment(0xE1, EXIF_DATA)}), {}},
      {"shorter than six bytes", {0xFF, 0xD8, 0xFF, 0xE1, 0x00}, {}},
      {"no segment at all", cat({SOI, {0, 0, 0, 0, 0, 0}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(jpeg_exif_block(c.file), c.expected) << c.label;
}

}  // namespace
}  // namespace mavrel::image
