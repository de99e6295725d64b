// The "bitmap" row: BDF, PCF, PFR and Windows FNT files opened by format
// detection, each face checked for what its readers rely on.
#include <algorithm>

#include "bitmap_builder.hpp"
#include "font_fuzz.hpp"
#include "fontengine/font/detect.hpp"
#include "fontengine/font/pfr.hpp"

namespace mavrel::fontengine::fuzz {
namespace {

Bytes bitmap_text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Ends before the properties and the glyph count, so that each seed adds its own. Its leading S is
// what mutate_bitmap takes as the sign of a text file.
const char* const kBdfHeader = "STARTFONT 2.1\nFONT -Seed-Fixed-Medium\nSIZE 12 75 75\nFONTBOUNDINGBOX 8 16 0 -4\n";

// Builds a PCF font of 16 glyphs for the codes 0x20 to 0x2F; only the format word of the
// accelerator table varies.
testing::ByteVec small_pcf(std::uint32_t accelerator_format) {
  using namespace testing;
  std::vector<std::uint16_t> cells;
  for (int c = 0x20; c <= 0x2F; ++c) cells.push_back(static_cast<std::uint16_t>(c - 0x20));
  // The encoding range runs one code further, to 0x30, and 0xFFFF marks that code as having no
  // glyph.
  cells.push_back(0xFFFF);
  std::vector<PcfSpecTable> tables = {
      pcf_properties({{"FAMILY_NAME", true, "Fixed"}, {"CHARSET_REGISTRY", true, "ISO10646"},
                      {"CHARSET_ENCODING", true, "1"}, {"PIXEL_SIZE", false, "13"}}),
      pcf_metrics(16, 0, 6, 6, 11, 2), pcf_accelerators(11, 2, accelerator_format, 100), pcf_bitmaps(16),
      pcf_encodings(0x20, 0x30, 0, 0, cells)};
  return pcf_file(tables);
}

}  // namespace

std::vector<Bytes> bitmap_seeds() {
  std::vector<Bytes> seeds;
  // The box is 8 pixels wide and 2 rows high, so the bitmap is two lines of one byte each.
  const std::string glyph = "STARTCHAR A\nENCODING 65\nSWIDTH 500 0\nDWIDTH 8 0\nBBX 8 2 0 0\nBITMAP\nFF\n81\nENDCHAR\n";
  seeds.push_back(bitmap_text(std::string(kBdfHeader) +
                              "STARTPROPERTIES 3\nPIXEL_SIZE 13\nCHARSET_REGISTRY \"ISO8859\"\nCHARSET_ENCODING \"1\"\n"
                              "ENDPROPERTIES\nCHARS 2\n" + glyph +
                              "STARTCHAR B\nENCODING 66\nBBX 0 0 0 0\nBITMAP\nENDCHAR\nENDFONT\n"));
  // Announces one glyph but goes on with a second, which has encoding -1 and neither box nor
  // bitmap.
  seeds.push_back(bitmap_text(std::string(kBdfHeader) + "CHARS 1\n" + glyph + "STARTCHAR C\nENCODING -1\nENDCHAR\nENDFONT\n"));
  seeds.push_back(small_pcf(0));
  seeds.push_back(small_pcf(0x10E));
  seeds.push_back(testing::pfr_file(testing::pfr_physical({})));
  {
    testing::PfrPhysicalSpec s;
    s.flags = 0x80 | 0x02 | 0x08;
    s.extra_count = 1;
    s.extra_items = {7, 4, 1, 0xFE, 0xD4, 1, 0x00, 0x41, 0x00, 0x56, 0xF0};
    s.extra_items[0] = 9;
    seeds.push_back(testing::pfr_file(testing::pfr_physical(s), 2, 0x04, {9, 1, 2, 3}));
  }
  seeds.push_back(testing::fnt_file(0x0200, 130, 130));
  seeds.push_back(testing::fnt_file(0x0300, 160, 160));
  return seeds;
}

// Overwrites one byte in place and keeps the size. False means that nothing was written.
bool mutate_bitmap(Bytes& f, Rng& rng) {
  if (f.size() < 8) return false;
  // In a text (BDF) a digit changes, so that the lines keep their keywords;
  // in binary files a byte past the first headers does.
  if (f[0] == 'S') {
    // These are random probes, not a scan, so a text with few digits can end without a change.
    for (int tries = 0; tries < 32; ++tries) {
      const std::size_t at = rng.below(f.size());
      if (f[at] >= '0' && f[at] <= '9') {
        f[at] = static_cast<std::uint8_t>('0' + rng.below(10));
        return true;
      }
    }
    return false;
  }
  // Leaves the first quarter alone: for 400 bytes the offset is 100 plus a draw below 300.
  const std::size_t at = f.size() / 4 + rng.below(f.size() - f.size() / 4);
  const std::uint8_t values[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x0E, 0x10};
  f[at] = rng.chance(60) ? values[rng.below(std::size(values))] : static_cast<std::uint8_t>(rng.next());
  return true;
}

// Opens faces 0 and 1 and records broken rules as findings. Refusing the input is a normal
// outcome, reported for face 0 alone; it becomes a finding only when the error has no message.
FontExerciseReport exercise_bitmap(std::span<const std::uint8_t> input) {
  FontExerciseReport report;
  for (std::uint64_t index : {0u, 1u}) {
    auto face = open_face_from_bytes(input, index, 12.0f);
    if (!face) {
      if (index == 0) report.refusal = face.error().display();
      if (face.error().display().empty()) report.findings.push_back("an error without a message");
      continue;
    }
    if (index == 0) report.opened = true;
    const ParsedTables& t = *face->parsed_tables;
    const CmapTable& c = t.cmap;
    for (const CmapRecord& r : c.records) {
      if (r.kind != static_cast<std::uint64_t>(CmapKind::Format12) || r.index >= c.format12.size()) {
        report.findings.push_back("a cmap record names a missing subtable");
      }
    }
    // Sorted alone would let 32, 33, 33 pass, so adjacent_find also rejects equal neighbours.
    for (const CmapFormat12& f : c.format12) {
      if (!std::is_sorted(f.start_codes.begin(), f.start_codes.end()) ||
          std::adjacent_find(f.start_codes.begin(), f.start_codes.end()) != f.start_codes.end()) {
        report.findings.push_back("bitmap character codes are not sorted and unique");
      }
      // Glyph 0 stands for a missing character, so a mapped code must give 1 to 0xFFFF.
      for (std::uint32_t g : f.start_glyph_ids) {
        if (g == 0 || g >= 0x10000) report.findings.push_back("a character maps to no glyph or past 16 bits");
      }
    }
    if (t.units_per_em == 0 && face->format.kind != FontFormat::Kind::Pfr) {
      report.findings.push_back("a bitmap face of 0 units per EM");
    }
    if (face->size_metrics.x_ppem == 0 || face->size_metrics.y_ppem == 0) report.findings.push_back("a size of 0 ppem");
    // Compares identity, not contents: the tables' own handle must be the very one the face holds.
    if (t.shared_self() != face->parsed_tables) report.findings.push_back("the self handle is not the record's");
    if (face->pfr && face->pfr->advances.size() != face->pfr->char_codes.size()) {
      report.findings.push_back("PFR advances differ in number from the codes");
    }
    // The results are dropped, since the lookups only have to run: on 0, on common codes, and on
    // both sides of the 16-bit limit.
    for (std::uint32_t code : {0u, 0x20u, 0x41u, 0xFFFFu, 0x10000u}) (void)cmap_lookup(c, code);
  }
  // Runs whether or not a face opened above. The choice hangs on a hash of the bytes, so replaying
  // an input takes the same path.
  if (face_layer_sampled(input)) exercise_face_layer(input, report.findings);
  return report;
}

}  // namespace mavrel::fontengine::fuzz
