// Font format detection and opening of the non-SFNT formats.
#include "fontengine/font/detect.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "fontengine/font/bdf.hpp"
#include "fontengine/font/builders.hpp"
#include "fontengine/font/fnt.hpp"
#include "fontengine/font/pcf.hpp"
#include "fontengine/font/pfr.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/font/type1.hpp"
#include "fontengine/text.hpp"

namespace mavrel::fontengine {

namespace {

// The text after a PFB segment header of type 1 (taken only when it fits and
// is at least 2 bytes long), else the data itself.
Bytes detect_pfb_text(Bytes data) {
  // The size test covers the 6 header bytes read here and keeps size - 6 from wrapping. The length
  // is little-endian: the hex bytes 10 02 00 00 make 528.
  if (data.size() > 5 && data[0] == 0x80 && data[1] == 1) {
    const std::uint32_t length = std::uint32_t{data[2]} | (std::uint32_t{data[3]} << 8) |
                                 (std::uint32_t{data[4]} << 16) | (std::uint32_t{data[5]} << 24);
    if (length >= 2 && length <= data.size() - 6) return data.subspan(6, length);
  }
  return data;
}

bool detect_starts_with(Bytes data, std::string_view s) {
  // The cast makes bytes from 0x80 up compare equal where char is signed; the size test comes
  // first so that std::equal stays inside the data.
  return data.size() >= s.size() && std::equal(s.begin(), s.end(), data.begin(),
                                                [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

std::optional<std::string_view> first_bdf_word(std::string_view text) {
  std::size_t pos = 0;
  const auto line = next_trimmed_line(text, pos);
  if (!line) return std::nullopt;
  // The line is trimmed, so its word starts at 0 and ends at the first white space or at the
  // line's end.
  std::size_t w = 0;
  while (w < line->size() && white_space_length(*line, w) == 0) ++w;
  return line->substr(0, w);
}

bool is_bdf_keyword(std::string_view word) {
  static constexpr std::array<std::string_view, 14> kKeywords = {
      "BBX",     "FONT",    "SIZE",     "CHARS",     "SWIDTH",    "DWIDTH", "BITMAP",
      "COMMENT", "ENDCHAR", "ENDFONT",  "ENCODING",  "STARTFONT", "STARTCHAR", "FONTBOUNDINGBOX"};
  return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

// The first test that matches decides: if its reader fails, that error is returned and no later
// format is tried.
FontResult<FaceTables> open_face_from_bytes(Bytes data, std::uint64_t face_index, float size,
                                            const TableBytes* file) {
  // 1. PCF.
  if (detect_starts_with(data, "\x01" "fcp")) {
    // The signature literal in the test is split because the \x escape would otherwise take the f
    // and c as further hex digits.
    auto d = load_pcf(data);
    if (!d) return std::unexpected(std::move(d.error()));
    return build_bitmap_face(data, face_index, size, std::move(*d), FontFormat{FontFormat::Kind::Pcf, 0, {}});
  }
  // 2. PFR.
  if (detect_starts_with(data, "PFR0")) return open_pfr_face(data, face_index, size);
  // 3. A raw Windows FNT resource of version 2 or 3.
  if (data.size() >= 2) {
    // Little-endian: bytes 00 03 make 0x0300. The SFNT tag 00 01 00 00 makes 0x0100 and so passes
    // on to the later steps.
    const unsigned version = data[0] | (data[1] << 8);
    if (version == 0x0200 || version == 0x0300) return load_windows_fnt(data, face_index, size);
  }
  // 4. BDF.
  if (data.size() >= 2 && is_valid_utf8(data)) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    const auto word = first_bdf_word(text);
    if (word && is_bdf_keyword(*word)) {
      // A file that starts with another keyword, such as COMMENT, counts as a BDF file without its
      // start line and ends here instead of reaching the later tests.
      if (*word != "STARTFONT") return std::unexpected(FontError(FontErrorKind::BdfMissingStartfont));
      auto d = load_bdf(text);
      if (!d) return std::unexpected(std::move(d.error()));
      return build_bitmap_face(data, face_index, size, std::move(*d), FontFormat{FontFormat::Kind::Bdf, 0, {}});
    }
  }
  // 5. CID-keyed Type 1: the resource header line.
  if (data.size() >= 31 && detect_starts_with(data, "%!PS-Adobe-3.0 Resource-CIDFont")) {
    // This step and the Type 42 one must come before step 7, whose "%!" test would also accept
    // such PostScript files.
    if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
    return read_cid_type1_face(data, size);
  }
  // 6. Type 42.
  if (decode_type42_sfnts(data)) {
    if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
    return read_type42_face(data, size);
  }
  // 7. Type 1.
  if (detect_starts_with(detect_pfb_text(data), "%!")) {
    if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
    // The reader gets the whole file, since the PFB header was skipped for the test alone.
    return read_type1_face(data, size);
  }
  // 8. Control bytes only.
  if (data.size() > 16 && std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b < 0x20; })) {
    return std::unexpected(FontError::invalid_file_format("BDF stream ended before a complete line"));
  }
  // 9. SFNT.
  auto face = assemble_sfnt_face(data, face_index, size, 0, std::nullopt, 0, file);
  if (face) return face;
  // Data that looks like a Windows FNT file but has a version step 3 did not take gets an error
  // naming that format; in other cases the SFNT error stands.
  if (data.size() >= 118 && face_index == 0 && looks_like_windows_fnt(data)) {
    return std::unexpected(FontError::unknown_file_format("unsupported Windows FNT version"));
  }
  return face;
}

}  // namespace mavrel::fontengine
