// The engine's reading of real and made fonts against what fontTools reads
// from the same files (dumps written by tests/fonts/fonts_reference.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "font_files.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/tt/kern.hpp"

namespace mavrel::fontengine {
namespace {

using testing::made_font;
using testing::reference_dump;
using testing::system_font;

// The stem names the font's dump files and its test instance. Each entry of kFonts sets exactly
// one of the two file fields, and SetUp takes the made font whenever that field is set.
struct FontCase {
  const char* stem;
  const char* made;    // file name among the made fonts, or nullptr
  const char* system;  // path under /usr/share/fonts, or nullptr
};

// A new entry needs dumps named after its stem, and its stem must stay distinct once every
// character other than a letter or digit has become an underscore, since the test names are built
// that way.
const FontCase kFonts[] = {
    {"simple", "simple.ttf", nullptr},
    {"composite", "composite.ttf", nullptr},
    {"variable", "variable.ttf", nullptr},
    {"colr", "colr.ttf", nullptr},
    {"bitmap", "bitmap.ttf", nullptr},
    {"colorbitmap", "colorbitmap.ttf", nullptr},
    {"names", "names.ttf", nullptr},
    {"post3", "post3.ttf", nullptr},
    {"DejaVuSans", nullptr, "truetype/dejavu/DejaVuSans.ttf"},
    {"LiberationSans-Regular", nullptr, "truetype/liberation2/LiberationSans-Regular.ttf"},
    {"NotoMono-Regular", nullptr, "truetype/noto/NotoMono-Regular.ttf"},
    {"DroidSansFallbackFull", nullptr, "truetype/droid/DroidSansFallbackFull.ttf"},
    {"Inter-roman.var", nullptr, "truetype/inter-vf/Inter-roman.var.ttf"},
    {"NotoColorEmoji", nullptr, "truetype/noto/NotoColorEmoji.ttf"},
};

std::vector<std::string> dump_lines(const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(reference_dump(name));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Not every font has every kind of dump, so tests ask here before reading one. An unset
// MAVREL_TEST_FONTS also counts as no dump, which makes most callers skip.
bool has_dump(const std::string& name) {
  const char* dir = std::getenv("MAVREL_TEST_FONTS");
  return dir != nullptr && std::filesystem::exists(std::filesystem::path(dir) / "ref" / name);
}

// Empty fields are kept, so "a,,b" gives three parts, and an empty string gives one empty part
// instead of none.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// The coordinates are doubles because the dumps for variable fonts hold unrounded values.
struct RefPoint {
  double x, y;
  long on;
};

std::vector<RefPoint> parse_points(const std::string& text) {
  std::vector<RefPoint> pts;
  // A lone "-" stands for a glyph without points. It must be caught before splitting, since
  // std::stod throws on text that is not a number. Otherwise the form is "x,y,on" with ";" between
  // points, so "0,0,1;10,5,0" gives two points.
  if (text == "-") return pts;
  for (const std::string& p : split(text, ';')) {
    const auto f = split(p, ',');
    pts.push_back({std::stod(f[0]), std::stod(f[1]), std::stol(f[2])});
  }
  return pts;
}

class FontToolsReference : public ::testing::TestWithParam<FontCase> {
 protected:
  void SetUp() override {
    const FontCase& c = GetParam();
    // A missing system font is a failure and not a skip, so an incomplete setup can't pass
    // unnoticed. The fatal failure leaves SetUp at once, and GoogleTest then doesn't run the test
    // body.
    if (c.system != nullptr && !std::filesystem::exists(testing::system_font_path(c.system))) {
      FAIL() << "system font missing (scripts/common.sh installs it): " << c.system;
    }
    bytes_ = c.made != nullptr ? made_font(c.made) : system_font(c.system);
    auto face = assemble_sfnt_face(bytes_, 0, 12.0f, 0, std::nullopt, 0);
    ASSERT_TRUE(face.has_value()) << face.error().display();
    face_ = std::move(*face);
  }
  const ParsedTables& tables() const { return *face_.parsed_tables; }
  // For the stem "simple" and the kind "cmap" this gives "simple.cmap.txt".
  std::string dump(const char* kind) const { return std::string(GetParam().stem) + "." + kind + ".txt"; }

  std::vector<std::uint8_t> bytes_;
  FaceTables face_;
};

// Reports the first few differences of a comparison and counts the rest.
struct Mismatches {
  std::string what;
  int count = 0;
  std::ostringstream first{};
  void add(const std::string& m) {
    // The count goes up on every call, but only the first five messages are stored, so a font with
    // thousands of differences still gives a readable report.
    if (count++ < 5) first << "\n  " << m;
  }
  // The check runs when the object goes out of scope, so a test that leaves early through a fatal
  // assertion still reports what it has gathered.
  ~Mismatches() { EXPECT_EQ(count, 0) << what << ":" << first.str(); }
};

TEST_P(FontToolsReference, CharacterMapsMatch) {
  const CmapTable& cmap = tables().cmap;
  // A font may have several subtables with the same platform, encoding and format. Marking records
  // as used pairs such subtables with the dump in order, so that none is compared twice.
  std::vector<bool> used(cmap.records.size(), false);
  const CmapRecord* rec = nullptr;
  std::set<std::uint32_t> mapped;
  Mismatches bad{"cmap mappings of " + std::string(GetParam().stem)};
  // The dump lists only the codes that are mapped, so this looks for extra mappings in the engine.
  // Each code below 0x3000 that the dump doesn't list must give no glyph or glyph 0. Higher codes
  // are checked only if they are listed.
  const auto probe_unmapped = [&] {
    if (rec == nullptr) return;
    for (std::uint32_t code = 0; code < 0x3000; ++code) {
      if (mapped.count(code)) continue;
      const auto g = cmap_record_lookup(cmap, *rec, code);
      if (g && *g != 0) bad.add("code " + std::to_string(code) + " maps to " + std::to_string(*g) + ", fontTools: none");
    }
  };
  for (const std::string& line : dump_lines(dump("cmap"))) {
    std::istringstream in(line);
    if (line.rfind("sub ", 0) == 0) {
      // A new subtable ends the one before it, which must be probed now, before its record and its
      // set of mapped codes are replaced below.
      probe_unmapped();
      std::string word;
      int platform = 0, encoding = 0, format = 0;
      in >> word >> platform >> encoding >> format;
      rec = nullptr;
      mapped.clear();
      for (std::size_t i = 0; i < cmap.records.size(); ++i) {
        const CmapRecord& r = cmap.records[i];
        if (!used[i] && r.platform_id == platform && r.encoding_id == encoding && r.format == format) {
          used[i] = true;
          rec = &r;
          break;
        }
      }
      // Formats the engine does not decode (0, 2, ...) have no record.
      const bool decoded = format == 4 || format == 6 || format == 12 || format == 13;
      // This works in both directions: a format the engine decodes must have a record left to
      // match, and any other format must have none.
      EXPECT_EQ(rec != nullptr, decoded) << "subtable " << line;
      continue;
    }
    // These mappings belong to a subtable that found no record, so there is nothing to compare
    // them with.
    if (rec == nullptr) continue;
    std::uint32_t code = 0, gid = 0;
    in >> code >> gid;
    mapped.insert(code);
    const auto g = cmap_record_lookup(cmap, *rec, code);
    if (!g || *g != gid) {
      bad.add("code " + std::to_string(code) + ": " + (g ? std::to_string(*g) : "none") + ", fontTools " +
              std::to_string(gid));
    }
  }
  // No further "sub" line follows the last subtable, so it has to be probed here.
  probe_unmapped();
}

TEST_P(FontToolsReference, AdvancesAndSideBearingsMatch) {
  Mismatches bad{"hmtx of " + std::string(GetParam().stem)};
  std::size_t glyphs = 0;
  for (const std::string& line : dump_lines(dump("hmtx"))) {
    std::istringstream in(line);
    std::uint32_t gid = 0;
    int adv = 0, lsb = 0;
    in >> gid >> adv >> lsb;
    ++glyphs;
    if (glyph_advance(tables().hmtx, gid) != adv || glyph_lsb(tables().hmtx, gid) != lsb) {
      bad.add("glyph " + std::to_string(gid) + ": " + std::to_string(glyph_advance(tables().hmtx, gid)) + "/" +
              std::to_string(glyph_lsb(tables().hmtx, gid)) + ", fontTools " + std::to_string(adv) + "/" +
              std::to_string(lsb));
    }
  }
  // The loop sees only glyphs that the dump lists, so the count is needed to show that it covers
  // every glyph of the font.
  EXPECT_EQ(glyphs, tables().maxp.num_glyphs);
}

// Compares one glyph record with fontTools' points, within `tolerance`
// font units.
std::string compare_points(const GlyphRecord& rec, const std::vector<RefPoint>& ref, double tolerance) {
  if (rec.points.size() != ref.size()) {
    return std::to_string(rec.points.size()) + " points, fontTools " + std::to_string(ref.size());
  }
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const GlyphPoint& p = rec.points[i];
    if (std::fabs(p.x - ref[i].x) > tolerance || std::fabs(p.y - ref[i].y) > tolerance || p.on_curve != ref[i].on) {
      return "point " + std::to_string(i) + " (" + std::to_string(p.x) + "," + std::to_string(p.y) + "," +
             std::to_string(p.on_curve) + "), fontTools (" + std::to_string(ref[i].x) + "," + std::to_string(ref[i].y) +
             "," + std::to_string(ref[i].on) + ")";
    }
  }
  return {};
}

TEST_P(FontToolsReference, UnscaledOutlinesMatch) {
  if (!has_dump(dump("glyf"))) GTEST_SKIP() << "no glyf outlines";
  Mismatches bad{"glyf outlines of " + std::string(GetParam().stem)};
  const ParsedTables& t = tables();
  // A default context carries no variation data, so a variable font gives its default outlines
  // here.
  const GlyfLoadContext plain;
  for (const std::string& line : dump_lines(dump("glyf"))) {
    std::istringstream in(line);
    std::uint32_t gid = 0;
    int exact = 1;
    std::string ends, points;
    in >> gid >> exact >> ends >> points;
    auto rec = load_glyf_glyph(t.glyf_bytes, t.loca_bytes, t.index_to_loc_format, static_cast<std::uint16_t>(gid),
                               t.hmtx, plain);
    if (!rec) {
      bad.add("glyph " + std::to_string(gid) + ": " + rec.error().display());
      continue;
    }
    std::string our_ends;
    for (std::size_t i = 0; i < rec->contour_ends.size(); ++i) {
      our_ends += (i ? "," : "") + std::to_string(rec->contour_ends[i]);
    }
    // The dump writes "-" when there are no contours, as an empty field would be lost when reading
    // words split by spaces. Two contours ending at points 3 and 7 read "3,7".
    if (our_ends.empty()) our_ends = "-";
    if (our_ends != ends) bad.add("glyph " + std::to_string(gid) + ": ends " + our_ends + ", fontTools " + ends);
    // Scaled components: fontTools transforms in floating point and rounds.
    const std::string diff = compare_points(*rec, parse_points(points), exact != 0 ? 0.0 : 1.0);
    if (!diff.empty()) bad.add("glyph " + std::to_string(gid) + ": " + diff);
  }
}

TEST_P(FontToolsReference, NameRecordsMatch) {
  // A multiset ignores the order of the records but still counts repeated ones, so a record that
  // is lost or read twice makes the sets differ.
  std::multiset<std::string> ours;
  for (const NameRecord& r : tables().names->name_records) {
    std::ostringstream s;
    s << r.platform_id << " " << r.encoding_id << " " << r.language_id << " " << r.name_id << " ";
    static const char* hex = "0123456789abcdef";
    // The bytes are compared as hex, high half first, so 0x4A becomes "4a". No text encoding is
    // involved, and a failure prints cleanly for any platform.
    for (std::uint8_t b : r.bytes) s << hex[b >> 4] << hex[b & 15];
    ours.insert(s.str());
  }
  std::multiset<std::string> theirs;
  for (const std::string& line : dump_lines(dump("names"))) {
    if (line.size() < 2 || line.substr(line.size() - 2) != " -") theirs.insert(line);  // empty strings are dropped
  }
  EXPECT_EQ(ours, theirs);
}

TEST_P(FontToolsReference, AxesAndInstancesMatch) {
  if (!has_dump(dump("fvar"))) {
    // Without a dump the font is taken to have no axes, so the engine must not find any. This is
    // why the test passes judgement here where others skip.
    EXPECT_FALSE(tables().fvar.has_value());
    return;
  }
  ASSERT_TRUE(tables().fvar.has_value());
  const FvarTable& fvar = *tables().fvar;
  std::size_t axis = 0, instance = 0;
  for (const std::string& line : dump_lines(dump("fvar"))) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "axis") {
      std::string tag;
      std::int32_t lo = 0, def = 0, hi = 0;
      int flags = 0, name_id = 0;
      in >> tag >> lo >> def >> hi >> flags >> name_id;
      // The bound is checked before indexing, so an extra axis in the dump stops the test instead
      // of reading past the end. Axes missing from the dump show up in the counts after the loop.
      ASSERT_LT(axis, fvar.axes.size());
      const FvarAxis& a = fvar.axes[axis++];
      EXPECT_EQ(tag_string(a.tag), tag);
      EXPECT_EQ(a.min, lo);
      EXPECT_EQ(a.default_value, def);
      EXPECT_EQ(a.max, hi);
      EXPECT_EQ(a.flags, flags);
      EXPECT_EQ(a.name_id, name_id);
    } else {
      int subfamily = 0, ps = 0;
      in >> subfamily >> ps;
      ASSERT_LT(instance, fvar.instances.size());
      const FvarInstance& inst = fvar.instances[instance++];
      EXPECT_EQ(inst.subfamily_name_id, subfamily);
      // The dump uses 0xFFFF for an instance without a PostScript name, so the engine's flag is
      // turned into the same value before comparing.
      EXPECT_EQ(inst.has_postscript_name ? inst.postscript_name_id : 0xFFFF, ps);
      for (std::int32_t c : inst.coordinates) {
        std::int32_t v = 0;
        in >> v;
        EXPECT_EQ(c, v);
      }
    }
  }
  EXPECT_EQ(axis, fvar.axes.size());
  EXPECT_EQ(instance, fvar.instances.size());
}

TEST_P(FontToolsReference, VariedOutlinesAndAdvancesMatch) {
  if (!has_dump(dump("var"))) GTEST_SKIP() << "no outlines compared at locations";
  const ParsedTables& t = tables();
  ASSERT_TRUE(t.fvar && t.gvar);
  Mismatches bad{"varied outlines of " + std::string(GetParam().stem)};
  GlyfLoadContext ctx;
  std::vector<std::int16_t> f2dot14;
  std::string where;
  for (const std::string& line : dump_lines(dump("var"))) {
    std::istringstream in(line);
    // A location line sets the context for all glyph lines up to the next one, so the dump has to
    // begin with a location.
    if (line.rfind("loc ", 0) == 0) {
      std::string word;
      in >> word;
      std::vector<std::int32_t> design;
      for (std::int32_t v; in >> v;) design.push_back(v);
      // The context starts afresh for each location, so nothing is carried over from the last one.
      // It holds a pointer into the tables, which the fixture keeps alive for the whole test.
      ctx = GlyfLoadContext{};
      ctx.variations = &*t.gvar;
      ctx.coords = normalize_design_coords(&*t.fvar, t.avar ? &*t.avar : nullptr, design);
      // The same design location is normalized in two forms: the outlines take the coordinates
      // stored in the context, and the advance deltas take the 2.14 values.
      f2dot14 = normalized_coords_f2dot14(&*t.fvar, t.avar ? &*t.avar : nullptr, design);
      where = line;
      continue;
    }
    std::uint32_t gid = 0;
    double advance = 0;
    int exact = 1;
    std::string points;
    in >> gid >> advance >> exact >> points;
    auto rec = load_glyf_glyph(t.glyf_bytes, t.loca_bytes, t.index_to_loc_format, static_cast<std::uint16_t>(gid),
                               t.hmtx, ctx);
    if (!rec) {
      bad.add(where + " glyph " + std::to_string(gid) + ": " + rec.error().display());
      continue;
    }
    // fontTools keeps the unrounded sums of its floating-point deltas; the
    // engine's fixed-point sum rounds to a whole unit, within half a unit of
    // them (and a hair more where 16.16 steps sit at a half).
    const std::string diff = compare_points(*rec, parse_points(points), exact != 0 ? 0.52 : 1.02);
    if (!diff.empty()) bad.add(where + " glyph " + std::to_string(gid) + ": " + diff);
    // Advances are compared only if the font has an HVAR table. The glyph's entry selects a delta
    // set, whose delta at this location is added to the default advance from hmtx.
    if (t.hvar) {
      const DeltaSetEntry e = hvar_advance_entry(*t.hvar, static_cast<std::uint16_t>(gid));
      const long ours = glyph_advance(t.hmtx, gid) + item_variation_delta(t.hvar->store, e.outer, e.inner, f2dot14);
      if (std::fabs(ours - advance) > 0.52) {
        bad.add(where + " glyph " + std::to_string(gid) + ": advance " + std::to_string(ours) + ", fontTools " +
                std::to_string(advance));
      }
    }
  }
}

TEST_P(FontToolsReference, PostTableMatches) {
  if (!has_dump(dump("post"))) GTEST_SKIP();
  ASSERT_TRUE(tables().post != nullptr);
  const PostTable& post = *tables().post;
  std::vector<std::string> names;
  std::size_t indices = 0;
  for (const std::string& line : dump_lines(dump("post"))) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "post") {
      std::int64_t version = 0;
      int position = 0, thickness = 0;
      std::uint32_t fixed_pitch = 0;
      in >> version >> position >> thickness >> fixed_pitch;
      EXPECT_EQ(post.version, static_cast<std::uint32_t>(version));
      EXPECT_EQ(post.underline_position, position);
      EXPECT_EQ(post.underline_thickness, thickness);
      EXPECT_EQ(post.is_fixed_pitch, fixed_pitch);
    } else if (kind == "index") {
      std::size_t gid = 0, index = 0;
      in >> gid >> index;
      ASSERT_LT(gid, post.glyph_name_indices.size());
      EXPECT_EQ(post.glyph_name_indices[gid], index) << "glyph " << gid;
      ++indices;
    } else {
      // This cuts off a prefix of five characters and keeps the rest of the line as it is, so a
      // glyph name with a space in it would stay whole.
      names.push_back(line.substr(5));
    }
  }
  // Names are compared only if the dump listed glyph name indices. The engine may hold more names
  // than the dump, but those it shares must stand at the same positions.
  if (indices != 0) {
    // fontTools renames duplicates; every name it reads must be ours in order.
    ASSERT_GE(post.glyph_names.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(post.glyph_names[i], names[i]);
  }
}

TEST_P(FontToolsReference, KerningPairsMatch) {
  if (!has_dump(dump("kern"))) GTEST_SKIP();
  ASSERT_TRUE(tables().kern != nullptr);
  Mismatches bad{"kern pairs of " + std::string(GetParam().stem)};
  std::size_t pairs = 0;
  for (const std::string& line : dump_lines(dump("kern"))) {
    std::istringstream in(line);
    int left = 0, right = 0, value = 0;
    in >> left >> right >> value;
    ++pairs;
    const int ours = kern_pair_value(*tables().kern, static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(right));
    if (ours != value) bad.add(std::to_string(left) + "," + std::to_string(right) + ": " + std::to_string(ours));
  }
  // The lookups above find wrong or missing values only for pairs in the dump. Comparing the
  // totals also catches pairs that only the engine has.
  EXPECT_EQ(tables().kern->pairs.size(), pairs);
}

INSTANTIATE_TEST_SUITE_P(Fonts, FontToolsReference, ::testing::ValuesIn(kFonts),
                         [](const ::testing::TestParamInfo<FontCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "Inter-roman.var" becomes "Inter_roman_var".
                           std::string name = info.param.stem;
                           for (char& c : name) {
                             // The cast matters where char is signed: std::isalnum is undefined
                             // for negative values other than EOF.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace mavrel::fontengine
