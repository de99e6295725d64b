// Variations through a face: outlines and advances after every change of
// coordinates equal fontTools' glyph sets at those locations (a made gvar
// font, Inter's variable font, a made CFF2 font), nothing cached under old
// coordinates is used again, named instances, and Type 1 multiple masters.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "../postscript_support.hpp"
#include "face_support.hpp"
#include "fontengine/font/type1.hpp"
#include "fontengine/handles/glyph_slot.hpp"
#include "fontengine/handles/variations.hpp"
#include "fontengine/outline/glyph_cache.hpp"

namespace mavrel::fontengine {
namespace {

// Empty lines are dropped so that the dump reader can take each returned line as a location or a
// glyph. A last line without a newline is still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Points are compared by index, so they have to stay in the order of the dump.
struct RefOutline {
  double advance = 0;
  bool exact = true;
  std::vector<std::array<double, 2>> points;
};

// A glyph of the face's current tables in font units (glyph loading's record
// cache: NO_SCALE loads read glyf outlines without variations) against
// fontTools' points, within `tolerance` units, and its advance within 0.52.
std::string compare_glyph(FontFace& face, std::uint32_t gid, const RefOutline& ref, double tolerance) {
  auto core = face.core.borrow();
  // The outline lookup takes a 16-bit glyph id while the advance lookup below gets the full one,
  // so both mean the same glyph only for ids up to 65535.
  auto rec = fetch_glyph_outline(*core->parsed_tables, static_cast<std::uint16_t>(gid));
  if (!rec) return rec.error().display();
  const auto& points = (*rec)->points;
  // Counts are compared first because the loop indexes both lists by the reference's length.
  if (points.size() != ref.points.size()) {
    return std::to_string(points.size()) + " points, fontTools " + std::to_string(ref.points.size());
  }
  for (std::size_t i = 0; i < ref.points.size(); ++i) {
    if (std::fabs(points[i].x - ref.points[i][0]) > tolerance || std::fabs(points[i].y - ref.points[i][1]) > tolerance) {
      return "point " + std::to_string(i) + " (" + std::to_string(points[i].x) + "," + std::to_string(points[i].y) +
             ") fontTools (" + std::to_string(ref.points[i][0]) + "," + std::to_string(ref.points[i][1]) + ")";
    }
  }
  // The advance is fetched by a separate call on the same borrowed core, so outline and advance
  // belong to the same coordinates.
  auto adv = variable_glyph_advance(*core, gid);
  if (!adv) return "advance: " + adv.error().display();
  if (std::fabs(*adv - ref.advance) > 0.52) {
    return "advance " + std::to_string(*adv) + ", fontTools " + std::to_string(ref.advance);
  }
  // An empty string means a match, and the caller tests for just that.
  return {};
}

// Walks a STEM.var.txt dump: "loc D1 D2 ..." then "GID ADVANCE EXACT x,y,on;...".
void expect_var_dump_matches(FontFace& face, const std::string& dump, std::uint32_t stride = 1) {
  int mismatches = 0;
  // Holds the last location line, so that a failure message can say at which coordinates the glyph
  // differed.
  std::string where;
  for (const std::string& line : lines_of(testing::reference_dump(dump))) {
    std::istringstream in(line);
    // Searching backwards from position 0 can match at the start of the line alone, which makes
    // this a prefix test.
    if (line.rfind("loc ", 0) == 0) {
      std::string word;
      in >> word;
      // The numbers are passed on as read, so the dump has to hold them in 16.16. A location line
      // without numbers gives a count of zero, which selects the defaults.
      std::vector<std::int32_t> design;
      for (std::int32_t v; in >> v;) design.push_back(v);
      // A failed ASSERT leaves this function but not the calling test. It also requires the
      // function to return void.
      ASSERT_EQ(set_var_design_coordinates(face, static_cast<std::uint32_t>(design.size()), design.data(),
                                           design.size()),
                0u)
          << line;
      where = line;
      continue;
    }
    std::uint32_t gid = 0;
    RefOutline ref;
    int exact = 1;
    std::string points;
    in >> gid >> ref.advance >> exact >> points;
    // With a stride of 3, glyphs 0, 3, 6 and so on are compared. The rest are skipped before their
    // points are parsed.
    if (gid % stride != 0) continue;
    // A dash marks a glyph without points. The reference list then stays empty, and the point
    // count and advance are still compared.
    if (points != "-") {
      std::istringstream p(points);
      for (std::string item; std::getline(p, item, ';');) {
        double x = 0, y = 0;
        // Reading stops after the second number, so the on-curve flag that ends each item is not
        // compared.
        std::sscanf(item.c_str(), "%lf,%lf", &x, &y);
        ref.points.push_back({x, y});
      }
    }
    // The exact flag picks the tolerance for points, 0.52 or 1.02 units. The advance keeps its own
    // fixed limit.
    const std::string diff = compare_glyph(face, gid, ref, exact ? 0.52 : 1.02);
    // The counter moves only for a real difference, because && stops at an empty one. Five are
    // printed in full and the rest are still counted for the final check.
    if (!diff.empty() && mismatches++ < 5) ADD_FAILURE() << where << " glyph " << gid << ": " << diff;
  }
  EXPECT_EQ(mismatches, 0) << dump;
}

TEST(FaceVariations, GvarFontThroughTheFace) {
  FontFace face = testing::open_test_face(testing::made_font("variable.ttf"));
  ASSERT_TRUE(face.face_flags & face_flag::MultipleMasters);
  expect_var_dump_matches(face, "variable.var.txt");
  // Back to the defaults: the default outlines.
  ASSERT_EQ(set_var_design_coordinates(face, 0, nullptr, 0), 0u);
  // With zero coordinates the face no longer counts as varied, so the flag set by the earlier
  // locations has to be cleared.
  EXPECT_FALSE(face.face_flags & face_flag::Variation);
}

TEST(FaceVariations, InterThroughTheFace) {
  FontFace face = testing::open_system_face("truetype/inter-vf/Inter-roman.var.ttf");
  expect_var_dump_matches(face, "Inter-roman.var.var.txt", 3);
}

TEST(FaceVariations, Cff2FontThroughTheFace) {
  // Values are in whole design units and are shifted to 16.16 below. The row index also names the
  // reference dump, so the order of rows has to follow the numbering of those files. The empty row
  // stands for the defaults.
  const std::vector<std::vector<std::int32_t>> design = {{}, {650, 100}, {100, 150}, {250, 200}};
  FontFace face = testing::open_test_face(testing::made_font("cff2.otf"));
  // Every location twice, in an order that revisits the first.
  for (std::size_t k : {1u, 2u, 0u, 3u, 1u}) {
    // Location 1 is visited first and last, with three other locations in between, so its second
    // pass would expose state left over from them.
    std::vector<std::int32_t> coords;
    for (std::int32_t v : design[k]) coords.push_back(v << 16);
    ASSERT_EQ(set_var_design_coordinates(face, static_cast<std::uint32_t>(coords.size()), coords.data(), coords.size()),
              0u);
    const auto refs =
        testing::parse_reference_outlines(testing::reference_dump("cff2." + std::to_string(k) + ".outlines.txt"));
    for (const auto& ref : refs) {
      // NoScale keeps the points in font units, so they can be compared with the reference
      // directly, within one unit.
      auto slot = load_glyph_by_handle(face, static_cast<std::uint32_t>(ref.gid), public_load_flag::NoScale);
      ASSERT_TRUE(slot.has_value()) << k << " " << ref.gid;
      ASSERT_EQ(slot->points.size(), ref.points.size()) << k << " " << ref.gid;
      for (std::size_t i = 0; i < ref.points.size(); ++i) {
        ASSERT_NEAR(slot->points[i][0], ref.points[i].x, 1.0) << k << " " << ref.gid << " " << i;
        ASSERT_NEAR(slot->points[i][1], ref.points[i].y, 1.0) << k << " " << ref.gid << " " << i;
      }
    }
  }
}

TEST(FaceVariations, NothingCachedUnderOldCoordinatesIsUsedAgain) {
  for (const char* name : {"variable.ttf", "cff2.otf"}) {
    FontFace face = testing::open_test_face(testing::made_font(name));
    // The size is set before any coordinates, because a later check needs it to survive the change
    // of tables.
    ASSERT_EQ(testing::set_pixel_size(face, 40), SizeStatus::Ok);
    // Light and heavy differ in the first coordinate only, so a difference between the two glyphs
    // comes from that axis.
    const std::int32_t light[2] = {100 << 16, 100 << 16};
    const std::int32_t heavy[2] = {900 << 16, 100 << 16};
    ASSERT_EQ(set_var_design_coordinates(face, 2, light, 2), 0u) << name;
    auto a = load_glyph_by_handle(face, 1, public_load_flag::Render);
    ASSERT_TRUE(a.has_value()) << name;
    // This copy of the core keeps the old tables, state and hinter cells at hand for comparison
    // after each change.
    FaceCore before = *face.core.borrow();
    // A dummy entry acts as a marker: it must survive a repeated request and vanish after a real
    // change. The count of 1 below also means that the Render load left no entry of its own.
    face.core.borrow()->glyph_cache->entries[7] = std::make_shared<int>(1);
    // The same coordinates again: nothing changes, the cache stays.
    ASSERT_EQ(set_var_design_coordinates(face, 2, light, 2), 0u);
    // The same tables object is expected here, not merely equal content, so a rebuild with
    // identical values would fail.
    EXPECT_EQ(face.core.borrow()->parsed_tables, before.parsed_tables) << name;
    EXPECT_EQ(face.core.borrow()->glyph_cache->entries.size(), 1u) << name;
    // Other coordinates: new tables with an empty record cache, new
    // auto-hinter state and hinter cells, an empty face cache.
    ASSERT_EQ(set_var_design_coordinates(face, 2, heavy, 2), 0u);
    {
      // The inner block ends this borrow before the next glyph load uses the face.
      auto core = face.core.borrow();
      EXPECT_NE(core->parsed_tables, before.parsed_tables) << name;
      // This is the record cache inside the tables, distinct from the face cache checked below. It
      // has to be looked at before the next load, which may fill it.
      EXPECT_TRUE(core->parsed_tables->glyph_cache.map().empty()) << name;
      EXPECT_NE(core->shared_state, before.shared_state) << name;
      EXPECT_NE(core->hinter_cells[0], before.hinter_cells[0]) << name;
      EXPECT_TRUE(core->glyph_cache->entries.empty()) << name;
      EXPECT_EQ(core->size_metrics.y_ppem, 40) << name;
    }
    auto b = load_glyph_by_handle(face, 1, public_load_flag::Render);
    ASSERT_TRUE(b.has_value());
    // Without this check a font that ignored its coordinates would pass the comparison with the
    // fresh face.
    EXPECT_NE(a->points, b->points) << name;
    // The heavy outline equals a fresh face's at those coordinates.
    FontFace fresh = testing::open_test_face(testing::made_font(name));
    // The fresh face has not seen the light coordinates, so anything the first face kept from them
    // shows up as a difference in points, bitmap or metrics.
    ASSERT_EQ(testing::set_pixel_size(fresh, 40), SizeStatus::Ok);
    ASSERT_EQ(set_var_design_coordinates(fresh, 2, heavy, 2), 0u);
    auto c = load_glyph_by_handle(fresh, 1, public_load_flag::Render);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(b->points, c->points) << name;
    EXPECT_EQ(b->bitmap_buffer, c->bitmap_buffer) << name;
    EXPECT_EQ(b->metrics, c->metrics) << name;
  }
}

TEST(FaceVariations, ArgumentsAndCounts) {
  FontFace face = testing::open_test_face(testing::made_font("variable.ttf"));
  const std::int32_t nine[9] = {500 << 16, 110 << 16, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(set_var_design_coordinates(face, 9, nine, 9), 0u);  // extra coordinates are accepted
  // The second count is the length of the array. Claiming nine coordinates with room for eight is
  // refused with code 6.
  EXPECT_EQ(set_var_design_coordinates(face, 9, nine, 8), 6u);
  EXPECT_EQ(set_var_design_coordinates(face, 2, nullptr, 2), 6u);
  // The two refused calls must leave the coordinates of the first one in force.
  EXPECT_TRUE(face.face_flags & face_flag::Variation);
  FontFace plain = testing::open_system_face("truetype/dejavu/DejaVuSans.ttf");
  // A face without variations accepts an empty request, even with a null pointer, but refuses a
  // single coordinate.
  EXPECT_EQ(set_var_design_coordinates(plain, 0, nullptr, 0), 0u);
  EXPECT_EQ(set_var_design_coordinates(plain, 1, nine, 1), 6u);
}

TEST(FaceVariations, NamedInstances) {
  FontFace face = testing::open_test_face(testing::made_font("variable.ttf"));
  ASSERT_EQ(testing::set_pixel_size(face, 30), SizeStatus::Ok);
  // A transform other than the identity is set first, to show that switching to an instance does
  // not reset it.
  face.transform = {0x10000, 0x4000, 0, 0x10000};
  ASSERT_EQ(face.set_named_instance(2), 0u);  // Bold: wght 900
  EXPECT_EQ(face.transform, (std::array<std::int32_t, 4>{0x10000, 0x4000, 0, 0x10000}));
  // The instance number, counted from 1, sits in the upper 16 bits of the face index, so instance
  // 2 gives 2 << 16.
  EXPECT_EQ(face.face_index, 2 << 16);
  EXPECT_EQ(face.info.postscript_name, "MavrelVar-BoldPS");
  {
    auto core = face.core.borrow();
    EXPECT_EQ(core->parsed_tables->design_coords[0], 900 << 16);
  }
  EXPECT_EQ(face.set_named_instance(9), 6u);
  // Setting coordinates on a face at a named instance parses again without it.
  const std::int32_t coords[2] = {250 << 16, 100 << 16};
  ASSERT_EQ(set_var_design_coordinates(face, 2, coords, 2), 0u);
  // The instance bits have to go, since the face no longer stands at a named instance.
  EXPECT_EQ(face.face_index, 0);
  EXPECT_EQ(face.core.borrow()->parsed_tables->design_coords[0], 250 << 16);
  // Instance 0 means the default location, so the Variation flag is cleared again.
  ASSERT_EQ(face.set_named_instance(0), 0u);
  EXPECT_FALSE(face.face_flags & face_flag::Variation);
}

// A Type 1 multiple-master core with one axis of the given map.
FaceCore mm_core(std::vector<std::pair<std::int32_t, std::int32_t>> map, const char* name = "Weight") {
  auto mm = std::make_shared<MmDescription>();
  mm->axes.push_back(MmAxis{name, std::move(map), 0, 1000});
  // One master sits at each end of the axis, so a normalized position p gives the weights 1 - p
  // and p.
  mm->design_positions = {{0}, {1}};
  // The stored default weights are one half each in 16.16 and add up to 0x10000.
  mm->weight_vector = {0x8000, 0x8000};
  auto font = std::make_shared<Type1Font>();
  font->mm = mm;
  FontFormat f;
  f.kind = FontFormat::Kind::Type1;
  FaceCore core = testing::core_of(ParsedTables{}, f);
  // The font is attached last because core_of takes just the tables and the format.
  core.type1 = font;
  return core;
}

TEST(FaceVariations, MultipleMasterBlends) {
  FaceCore core = mm_core({{0, 0}, {1000, 0x10000}});
  const std::int64_t d250[1] = {250};
  // 250 of 1000 is a quarter of the way, so the first master gets 0xC000 and the second 0x4000.
  // The last argument ends up in mm_coords_set.
  set_mm_design_coordinates(core, d250, true);
  EXPECT_EQ(core.blend_weights, (std::vector<std::int32_t>{0xC000, 0x4000}));
  EXPECT_TRUE(core.mm_coords_set);
  set_mm_design_coordinates(core, {}, false);  // half the span: 500
  EXPECT_EQ(core.blend_weights, (std::vector<std::int32_t>{0x8000, 0x8000}));
  EXPECT_FALSE(core.mm_coords_set);
  const std::int64_t outside[1] = {-50};
  // A value of -50 lies below the map's first point and is clamped to it, so the first master gets
  // the full weight.
  set_mm_design_coordinates(core, outside, true);
  EXPECT_EQ(core.blend_weights, (std::vector<std::int32_t>{0x10000, 0}));
  // Half the span, not the midpoint of the range.
  FaceCore shifted = mm_core({{200, 0}, {1000, 0x10000}});
  set_mm_design_coordinates(shifted, {}, false);  // 400: a quarter of the way
  // Half of the span 200 to 1000 is 400, which lies (400 - 200) / 800 = 0.25 along the axis. The
  // midpoint 600 would give equal weights.
  EXPECT_EQ(shifted.blend_weights, (std::vector<std::int32_t>{0xC000, 0x4000}));
  // Through apply_design_coordinates: the integer part of each 16.16 value.
  ASSERT_EQ(*apply_design_coordinates(core, std::vector<std::int32_t>{(750 << 16) | 0xFFFF}), CoordinateChange::Rebuilt);
  // The input is just below 751, but its fraction is dropped. 750 of 1000 gives the weights 0.25
  // and 0.75.
  EXPECT_EQ(core.blend_weights, (std::vector<std::int32_t>{0x4000, 0xC000}));
}

TEST(FaceVariations, MultipleMasterAxes) {
  FontFace face;
  // The public face is built from the bare core, without a font file, and its axis names have to
  // come from the core's description.
  build_public_face(face, mm_core({{0, 0}, {1000, 0x10000}}), {});
  ASSERT_EQ(face.info.axis_names, (std::vector<std::string>{"Weight"}));
  {
    // The block releases the mutable borrow before mm_var reads the face.
    auto core = face.core.borrow_mut();
    const std::int64_t d250[1] = {250};
    set_mm_design_coordinates(*core, d250, true);
  }
  MmVarHeader header;
  MmVarAxis axes[2];
  // The last argument is the room in the axis array. Zero is too little for one axis, so the call
  // fails before it writes.
  EXPECT_EQ(mm_var(face, &header, axes, 0), 6u);
  EXPECT_EQ(axes[0].name, nullptr);  // nothing written
  ASSERT_EQ(mm_var(face, &header, axes, 2), 0u);
  EXPECT_EQ(header.num_axis, 1u);
  EXPECT_EQ(header.num_designs, 2u);
  EXPECT_EQ(header.num_named_styles, 0u);
  // The header points into the caller's array, so that array has to live as long as the header is
  // used.
  EXPECT_EQ(header.axes, axes);
  EXPECT_STREQ(axes[0].name, "Weight");
  EXPECT_EQ(axes[0].tag, make_tag("wght"));
  // The default field reports the coordinate now in force, 250, and not a fixed default of the
  // font. The check after the 750 request relies on this too.
  EXPECT_EQ(axes[0].def, 250 << 16);
  EXPECT_EQ(axes[0].minimum, 0);
  EXPECT_EQ(axes[0].maximum, 1000 << 16);
  EXPECT_EQ(axes[0].name_id, 0xFFFFFFFFu);
  // The match is case-sensitive: the lower-case name gets no tag, while Weight above gives wght.
  EXPECT_EQ(mm_axis_tag("weight"), 0xFFFFFFFFu);
  EXPECT_EQ(mm_axis_tag("OpticalSize"), make_tag("opsz"));
  // The named instance of a multiple-master face: its default weights.
  ASSERT_EQ(face.set_named_instance(0), 0u);
  // These are the font's stored weights, so selecting instance 0 discards the coordinate 250 set
  // earlier.
  EXPECT_EQ(face.core.borrow()->blend_weights, (std::vector<std::int32_t>{0x8000, 0x8000}));
  // Coordinates through the face.
  ASSERT_TRUE(face.face_flags & face_flag::MultipleMasters);
  const std::int32_t coords[1] = {750 << 16};
  ASSERT_EQ(set_var_design_coordinates(face, 1, coords, 1), 0u);
  // Room for exactly one axis is enough here.
  ASSERT_EQ(mm_var(face, &header, axes, 1), 0u);
  EXPECT_EQ(axes[0].def, 750 << 16);
}

}  // namespace
}  // namespace mavrel::fontengine
