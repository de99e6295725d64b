// The SFNT row: face assembly with every table parser, then every reader of
// the parsed tables (glyph outlines with and without variations, metrics,
// character maps, kerning, names, the size step, embedded bitmaps, sbix and
// COLR), each result checked for the invariants its readers rely on.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "font_fuzz.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/tt/colr.hpp"
#include "sfnt_builder.hpp"

namespace mavrel::fontengine::fuzz {
namespace {

// Caps the glyph loop because each id is loaded four times: a font claiming 65535 glyphs costs
// 1200 loads here instead of over 260000.
constexpr std::uint32_t kMaxGlyphs = 300;

// Appends to `findings` and never stops the run. The two loops return at their first hit, so one
// badly damaged record adds one line, not thousands. The order check comes first because the
// bounds check after it looks at the last contour end alone, which is the largest only in an
// increasing list.
void check_record(const GlyphRecord& r, std::uint16_t glyph, const char* how, std::vector<std::string>& findings) {
  const std::string where = "glyph " + std::to_string(glyph) + " (" + how + "): ";
  // Starting at 1 lets an empty list or a single contour pass. Equal neighbours are refused too:
  // ends {3, 3} would describe a second contour with no points.
  for (std::size_t i = 1; i < r.contour_ends.size(); ++i) {
    if (r.contour_ends[i] <= r.contour_ends[i - 1]) {
      findings.push_back(where + "contour ends do not increase");
      return;
    }
  }
  // Contour ends are inclusive point indices, so with 4 points the last end may be 3 but not 4.
  if (!r.contour_ends.empty() && r.contour_ends.back() >= r.points.size()) {
    findings.push_back(where + "a contour ends past the points");
  }
  // The count is compared for simple glyphs only; a record marked composite is exempt.
  if (r.composite == 0 && r.contour_count != r.contour_ends.size()) {
    findings.push_back(where + "contour count differs from the contour list");
  }
  if (r.precise_points && r.precise_points->size() != r.points.size()) {
    findings.push_back(where + "precise points differ in number from the points");
  }
  for (const GlyphPoint& p : r.points) {
    if (p.on_curve > 1) {
      findings.push_back(where + "on-curve byte is not 0 or 1");
      return;
    }
  }
}

// Loads every tested glyph under four contexts, so the same bytes pass through the unscaled,
// scaled, grid-fitting and variation paths. A load that fails is an accepted outcome; only a
// record that was returned is checked.
void exercise_glyphs(const ParsedTables& t, const SizeMetrics& size, std::vector<std::string>& findings) {
  // Both tables must be empty to skip. With just one of them missing the loader still runs and has
  // to cope with the mismatch.
  if (t.glyf_bytes.empty() && t.loca_bytes.empty()) return;
  GlyfLoadContext plain;
  GlyfLoadContext scaled;
  scaled.scale_points = 1;
  scaled.x_scale = size.x_scale;
  scaled.y_scale = size.y_scale;
  GlyfLoadContext hinting;
  hinting.grid_fit_offsets = true;
  hinting.keep_instructions = true;
  hinting.offset_x_scale = size.x_scale;
  hinting.offset_y_scale = size.y_scale;
  // Starts as a copy of `scaled`, so without a gvar table this fourth pass simply repeats the
  // scaled one.
  GlyfLoadContext varied = scaled;
  if (t.gvar) {
    // Borrowed pointer into `t`, which outlives the context. The coordinate list is sized from
    // gvar's own axis count, so it fits the table it is used with whatever fvar says.
    varied.variations = &*t.gvar;
    varied.coords.assign(t.gvar->axis_count, 0x8000);
    varied.fine_rounding = true;
  }
  // The extra 2 tries ids just past the end: 10 glyphs give ids 0 to 11, of which 10 and 11 do not
  // exist. From 300 glyphs on the cap hides these, and the load of 0xFFFF after the loop still
  // asks for a very high id.
  const std::uint32_t count = std::min<std::uint32_t>(t.maxp.num_glyphs + 2u, kMaxGlyphs);
  for (std::uint32_t g = 0; g < count; ++g) {
    const auto glyph = static_cast<std::uint16_t>(g);
    for (const auto& [ctx, how] : {std::pair{&plain, "font units"}, std::pair{&scaled, "scaled"},
                                   std::pair{&hinting, "hinting units"}, std::pair{&varied, "varied"}}) {
      auto r = load_glyf_glyph(t.glyf_bytes, t.loca_bytes, t.index_to_loc_format, glyph, t.hmtx, *ctx);
      if (r) check_record(*r, glyph, how, findings);
    }
    (void)glyph_advance(t.hmtx, g);
    (void)glyph_lsb(t.hmtx, g);
  }
  (void)load_glyf_glyph(t.glyf_bytes, t.loca_bytes, t.index_to_loc_format, 0xFFFF, t.hmtx, plain);
}

void exercise_cmap(const ParsedTables& t, std::vector<std::string>& findings) {
  const CmapTable& c = t.cmap;
  for (const CmapRecord& r : c.records) {
    // The order of this array is the numbering of `r.kind`: kind 2 with index 1 needs at least two
    // format 12 subtables. Adding a kind means extending both the array and the limit of 4, which
    // is tested first so that the array is not read out of range.
    const std::size_t sizes[] = {c.format4.size(), c.format6.size(), c.format12.size(), c.format13.size(),
                                 c.format14.size()};
    if (r.kind > 4 || r.index >= sizes[r.kind]) {
      findings.push_back("cmap record names a missing subtable");
      continue;
    }
    // Mostly edges: zero, the last codes of the 16-bit range, the first code above it, and the
    // last Unicode code point.
    for (std::uint32_t code : {0u, 0x20u, 0x41u, 0xE9u, 0x3000u, 0xFFFEu, 0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
      (void)cmap_record_lookup(c, r, code);
    }
  }
  for (const CmapFormat4& f : c.format4) {
    // `end_codes` is read under the bound of `start_codes`, so the parser must keep the two lists
    // equally long.
    for (std::size_t seg = 0; seg < f.start_codes.size() && seg < 64; ++seg) {
      (void)cmap4_segment_lookup(f, seg, f.start_codes[seg]);
      (void)cmap4_segment_lookup(f, seg, f.end_codes[seg]);
    }
  }
  for (std::uint32_t code = 0; code < 0x200; ++code) (void)cmap_lookup(c, code);
}

void exercise_bitmaps(const ParsedTables& t, std::vector<std::string>& findings) {
  if (t.sbit) {
    const SbitTables& s = *t.sbit;
    for (std::size_t i = 0; i < s.strikes.size() && i < 8; ++i) {
      // `<=` asks for one id past the last glyph when the font has fewer than 64.
      for (std::uint32_t g = 0; g < 64 && g <= t.maxp.num_glyphs; ++g) {
        auto img = find_sbit_glyph_location(s.strikes[i], s.location_bytes, s.data_bytes, static_cast<std::uint16_t>(g), 0);
        if (!img) continue;
        // The sign is tested before the cast, since a negative pitch would become a huge `size_t`.
        // An image of 8 rows at pitch 2 must hold exactly 16 bytes.
        if (img->pitch < 0 || img->buffer.size() != std::size_t{img->rows} * static_cast<std::size_t>(img->pitch)) {
          findings.push_back("embedded bitmap buffer is not rows x pitch");
          continue;
        }
        // The same image is measured again after a successful conversion, as rows, pitch and
        // buffer must still agree then.
        if (sbit_to_glyph_bitmap(*img) && img->buffer.size() != std::size_t{img->rows} * static_cast<std::size_t>(img->pitch)) {
          findings.push_back("coverage buffer is not rows x pitch");
        }
      }
    }
  }
  if (t.sbix) {
    for (std::size_t i = 0; i < t.sbix->strikes.size() && i < 4; ++i) {
      for (std::uint32_t g = 0; g < 64; ++g) {
        (void)load_sbix_glyph(*t.sbix, static_cast<std::uint16_t>(g), t.maxp.num_glyphs, t.sbix->strikes[i].ppem);
      }
    }
    const std::int32_t one = 1;
    BitmapSizeIter it(t.sbix->strikes, t, one, one, 0, t.sbix->strikes.size() + 2);
    // The limit ends the loop even if damaged strikes make the iterator run very long; reaching it
    // is not reported.
    for (int n = 0; n < 100000 && it.next_bitmap_size(); ++n) {
    }
  }
}

void exercise_names(const ParsedTables& t) {
  for (std::uint16_t id = 0; id < 26; ++id) (void)lookup_name_string(t.names->name_records, id);
  (void)preferred_family_name(t.names->name_records, true);
  (void)preferred_style_name(t.names->name_records, false);
  if (t.fvar) {
    // Goes beyond the instance list on purpose: 3 instances give indices 0 to 4.
    for (std::uint32_t i = 0; i <= t.fvar->instances.size() + 1 && i < 16; ++i) {
      (void)named_instance_postscript_name(t.names->name_records, &*t.fvar, i);
    }
  }
}

// Zero, negative and extreme sizes may be refused. What must not happen is a success that reports
// 0 ppem.
void exercise_sizes(const ParsedTables& t, std::vector<std::string>& findings) {
  for (std::int32_t s : {0, 1, 64, 640, 768, 95, 0x7FFFFFFF, -64}) {
    auto m = char_size_metrics(s, s, t);
    if (m && (m->x_ppem == 0 || m->y_ppem == 0)) findings.push_back("a size of 0 ppem");
  }
  for (std::uint32_t p : {1u, 12u, 109u, 65535u}) (void)pixel_size_metrics(p, p, t);
}

std::vector<Bytes> read_folder(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // The error code overload makes a folder that cannot be opened yield an empty list instead of
  // throwing.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".ttf") files.push_back(e.path());
  }
  // Directory order is unspecified. Sorting keeps each seed's position stable between runs, which
  // (seed, index) needs to name the same input again.
  std::sort(files.begin(), files.end());
  std::vector<Bytes> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace

std::vector<Bytes> sfnt_seeds() {
  std::vector<Bytes> seeds;
  if (const char* dir = std::getenv("MAVREL_TEST_FONTS"); dir != nullptr && *dir != '\0') seeds = read_folder(dir);
  // A minimal face, and a collection of two of them.
  const Bytes minimal = testing::build_sfnt(testing::minimal_tables());
  seeds.push_back(minimal);
  testing::ByteWriter ttc;
  // The header takes 4 + 4 + 4 + 2 × 4 = 20 bytes, so the font begins at 20. Both directory
  // offsets point there, and the two faces share one set of bytes.
  ttc.tag("ttcf").u32(0x00010000).u32(2).u32(20).u32(20);
  Bytes moved = minimal;
  testing::ByteWriter w;
  w.b = moved;
  const std::size_t tables = (std::size_t{minimal[4]} << 8) | minimal[5];
  for (std::size_t i = 0; i < tables; ++i) {
    // Records of 16 bytes follow a 12-byte header, with the table offset 8 bytes in: for table 1
    // that is 12 + 16 + 8 = 36.
    const std::size_t rec = 12 + 16 * i + 8;
    // Table offsets count from the start of the file, not of the font, so each grows by the
    // header's 20 bytes: 300 becomes 320.
    w.put_u32(rec, support::load_be32(minimal.data() + rec) + 20);
  }
  ttc.bytes(w.b);
  seeds.push_back(ttc.b);
  // Faces hinted by hostile programs: an endless loop in the font program,
  // recursion without end, a huge control value table, storage, CVT and
  // point indices far outside, a definition inside a glyph program, a
  // backward jump loop in the glyph program, and a deep push.
  using Code = std::vector<std::uint8_t>;
  const Code define0 = {0xB0, 0x00, 0x2C, 0x2D};
  const Code recursion = {0xB0, 0x00, 0x2C, 0xB0, 0x00, 0x2B, 0x2D};
  const Code far = {0xB8, 0x7F, 0xFF, 0x43, 0xB8, 0x7F, 0xFF, 0x45, 0x01, 0xB8, 0x7F, 0xFF, 0xB0, 0x01, 0x38,
                    0xB9, 0x7F, 0xFF, 0x7F, 0xFE, 0x27, 0xB8, 0x7F, 0xF0, 0xC4, 0xB9, 0x7F, 0xF0, 0x00, 0x02, 0xE4,
                    0xB8, 0xFF, 0xF0, 0x10, 0xB0, 0x00, 0x39, 0x31, 0x30};
  const struct {
    Code glyph, fpgm, prep;
    std::size_t cvt;
  } programs[] = {
      {{0x00}, {0xB8, 0xFF, 0xFD, 0x1C}, {}, 1},
      {{0xB0, 0x00, 0x2B}, recursion, {}, 1},
      {{0xB0, 0x00, 0x2B}, define0, {0xB0, 0x00, 0x2B}, 30000},
      {far, define0, {}, 1},
      {{0xB0, 0x05, 0x2C, 0x2D}, define0, {}, 1},
      {{0xB8, 0xFF, 0xFD, 0x1C}, define0, {}, 1},
      {{0x40, 0xFF}, define0, {}, 1},
  };
  for (const auto& p : programs) {
    seeds.push_back(testing::build_sfnt(testing::hinted_square_tables(p.glyph, p.fpgm, p.prep, p.cvt)));
  }
  return seeds;
}

// Changes one directory entry or one 16-bit field in a table. False means the bytes were left
// alone, so the caller can mutate another way; true means a value was written, which may equal the
// old one.
bool mutate_sfnt(Bytes& f, Rng& rng) {
  if (f.size() < 12) return false;
  // In a collection only the first face's directory is used, found through the offset at byte 12;
  // a plain font starts at 0.
  const std::size_t at = support::load_be32(f.data()) == 0x74746366u && f.size() >= 16 ? support::load_be32(f.data() + 12) : 0;
  if (at + 12 > f.size()) return false;
  const std::size_t count = (std::size_t{f[at + 4]} << 8) | f[at + 5];
  // Checks the whole directory once, so any record picked below is readable: 10 tables at offset 0
  // need 172 bytes.
  if (count == 0 || at + 12 + 16 * count > f.size()) return false;
  const std::size_t rec = at + 12 + 16 * rng.below(count);
  const std::size_t off = support::load_be32(f.data() + rec + 8);
  const std::size_t len = support::load_be32(f.data() + rec + 12);
  if (rng.chance(12)) {
    // The directory entry itself: its offset or length.
    const std::size_t field = rec + (rng.chance(50) ? 8 : 12);
    // Aims at boundaries: for a 54-byte table the list holds 27 and one value from 55 to 62,
    // beside the file size and the extremes. The list is built whole, so its random draw happens
    // whichever value is picked; changing the draws changes what a given seed produces.
    const std::uint32_t values[] = {0, 1, static_cast<std::uint32_t>(f.size()), static_cast<std::uint32_t>(len / 2),
                                    0xFFFFFFFFu, static_cast<std::uint32_t>(len + 1 + rng.below(8))};
    const std::uint32_t v = values[rng.below(std::size(values))];
    f[field] = static_cast<std::uint8_t>(v >> 24);
    f[field + 1] = static_cast<std::uint8_t>(v >> 16);
    f[field + 2] = static_cast<std::uint8_t>(v >> 8);
    f[field + 3] = static_cast<std::uint8_t>(v);
    return true;
  }
  if (len == 0 || off >= f.size()) return false;
  const std::size_t end = std::min(f.size(), off + len);
  // A 16-bit field of the table: counts, offsets and lengths sit on even offsets.
  const std::size_t p = off + (rng.below(end - off) & ~std::size_t{1});
  // The offset is rounded down from the table's start, so 7 becomes 6. In a file that ends on an
  // odd table the pick can be the very last byte, which has no partner to write.
  if (p + 1 >= f.size()) return false;
  const std::uint16_t values[] = {0, 1, 2, 3, 0x7FFF, 0x8000, 0xFFFF, 0xFFFE, 0x100, 64, 16384,
                                  static_cast<std::uint16_t>(rng.next())};
  // Three times in ten the field moves by one: the draw of 0 or 1 gives +1 or -1, and the cast
  // wraps 0 - 1 to 0xFFFF.
  const std::uint16_t v = rng.chance(30) ? static_cast<std::uint16_t>(((f[p] << 8) | f[p + 1]) + 1 - 2 * rng.below(2))
                                         : values[rng.below(std::size(values))];
  f[p] = static_cast<std::uint8_t>(v >> 8);
  f[p + 1] = static_cast<std::uint8_t>(v);
  return true;
}

// Only an input that assembles goes past the first step; a refusal with a message returns early
// without a finding. `t` refers into `face`, which must stay alive to the end.
FontExerciseReport exercise_sfnt(std::span<const std::uint8_t> input) {
  FontExerciseReport report;
  auto face = assemble_sfnt_face(input, 0, 12.0f, 0, std::nullopt, 0);
  if (!report.opened_face(face)) return report;
  const ParsedTables& t = *face->parsed_tables;
  // Sizes are compared first because `std::equal` takes its length from the face's copy and would
  // otherwise read past a shorter input.
  if (t.font_bytes.size() != input.size() || !std::equal(t.font_bytes.begin(), t.font_bytes.end(), input.begin())) {
    report.findings.push_back("the face's copy of the file differs from the file");
  }
  // The signed comparison lets a negative index pass; compared as unsigned it would look far too
  // large.
  if (face->unicode_charmap >= static_cast<std::int64_t>(t.cmap->records.size())) {
    report.findings.push_back("the Unicode charmap index is past the cmap records");
  }
  if (t.shared_self() != face->parsed_tables) report.findings.push_back("the self handle is not the record's");
  if (t.fvar && (t.design_coords.size() != t.fvar->axes.size() || t.normalized.size() != t.fvar->axes.size())) {
    report.findings.push_back("coordinate lists differ from the axis count");
  }
  exercise_glyphs(t, face->size_metrics, report.findings);
  exercise_glyph_loading(*face, report.findings);
  exercise_cmap(t, report.findings);
  exercise_bitmaps(t, report.findings);
  exercise_names(t);
  exercise_sizes(t, report.findings);
  if (t.kern) {
    for (std::uint16_t g = 0; g < 40; ++g) (void)kern_pair_value(*t.kern, g, static_cast<std::uint16_t>(g + 1));
  }
  if (const auto colr = find_table(t.directory, t.font_bytes, make_tag("COLR"))) {
    (void)parse_colr_v1(*colr, t.fvar ? t.fvar->axis_count : 0);
  }
  if (t.fvar) {
    // Named instances and design coordinates re-assemble the face.
    for (std::uint64_t i = 1; i <= t.fvar->instances.size() + 1 && i <= 3; ++i) {
      // The instance number sits above the low 16 bits, which stay 0 for the first face: instance
      // 2 is 0x20000. The loop also asks for one past the last instance when there are fewer than
      // 3.
      auto inst = assemble_sfnt_face(input, i << 16, 12.0f, 0, std::nullopt, 0);
      if (inst && inst->parsed_tables->design_coords.size() != t.fvar->axes.size()) {
        report.findings.push_back("a named instance's coordinates differ from the axis count");
      }
    }
    std::vector<std::int32_t> design;
    for (const FvarAxis& a : t.fvar->axes) design.push_back(a.max);
    // The call gets a view of `design`, one maximum per axis in fvar order.
    auto at_max = assemble_sfnt_face(input, 0, 12.0f, 0, std::span<const std::int32_t>(design), 1);
    if (at_max) exercise_glyphs(*at_max->parsed_tables, at_max->size_metrics, report.findings);
  }
  // The same bytes give the same face.
  auto again = assemble_sfnt_face(input, 0, 12.0f, 0, std::nullopt, 0);
  // The first assembly succeeded, so a refusal now is a finding as well. Only the glyph and cmap
  // record counts are compared, not the full tables.
  if (!again || again->parsed_tables->maxp.num_glyphs != t.maxp.num_glyphs ||
      again->parsed_tables->cmap->records.size() != t.cmap->records.size()) {
    report.findings.push_back("a second assembly of the same bytes differs");
  }
  if (face_layer_sampled(input)) exercise_face_layer(input, report.findings);
  return report;
}

}  // namespace mavrel::fontengine::fuzz
