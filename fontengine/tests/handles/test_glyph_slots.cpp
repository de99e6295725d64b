// Glyph loading through a face: index and size checks, the sbix precheck,
// flag mapping, the face transform, the auto-hinter arrays kept in step, and
// the slot's copies of the loaded glyph.
#include <gtest/gtest.h>

#include <vector>

#include "face_support.hpp"
#include "fontengine/autohint/style_coverage.hpp"
#include "fontengine/handles/glyph_slot.hpp"

namespace mavrel::fontengine {
namespace {

// Loads glyphs through load_glyph_by_handle and checks either the slot that comes back or the
// error code. Most tests open a real font, set a pixel size and load glyph 36 or 37, then compare
// the slot with its own `loaded` record, with an earlier slot, or with the state shared through
// the face's core. The order of calls matters: a size must be active before a load can succeed,
// and changes to the face's styles or hinting option are looked for in the shared state after the
// next load. The last test also builds an sbix face from bytes, with no font file behind it.
TEST(GlyphSlots, IndexAndSizeChecks) {
  FontFace face = testing::open_system_face("truetype/dejavu/DejaVuSans.ttf");
  const auto count = static_cast<std::uint32_t>(face.info.num_glyphs);
  ASSERT_EQ(testing::set_pixel_size(face, 16), SizeStatus::Ok);
  const auto coverage_before = face.core.borrow()->shared_state->coverage;
  // 0x10000 is one more than 16 bits can hold: cut to 16 bits it would turn into glyph 0 and load,
  // so the check has to see the full 32-bit index.
  EXPECT_EQ(load_glyph_by_handle(face, 0x10000, 0).error(), 6u);
  EXPECT_EQ(load_glyph_by_handle(face, count, 0).error(), 6u);
  EXPECT_EQ(face.core.borrow()->shared_state->coverage, coverage_before);  // untouched
  // Glyph 36 is in range, so the 5 in the bits from 16 up is what fails here, with a code of its
  // own.
  EXPECT_EQ(load_glyph_by_handle(face, 36, 0x4 | (5u << 16)).error(), 19u);
  // The last valid index; together with the failure at `count` this pins the bound exactly.
  ASSERT_TRUE(load_glyph_by_handle(face, count - 1, 0).has_value());
  // With no active size even a valid glyph is refused, with a code different from the index and
  // flag failures.
  face.sizes.borrow_mut()->active.reset();
  EXPECT_EQ(load_glyph_by_handle(face, 36, 0).error(), 0x24u);
}

TEST(GlyphSlots, SlotCopiesTheLoadedGlyph) {
  FontFace face = testing::open_system_face("truetype/dejavu/DejaVuSans.ttf");
  ASSERT_EQ(testing::set_pixel_size(face, 32), SizeStatus::Ok);
  auto slot = load_glyph_by_handle(face, 36, public_load_flag::Render);  // 'A'
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->format, glyph_format_tag::Bitmap);
  EXPECT_TRUE(slot->owns_bitmap);
  EXPECT_EQ(slot->pixel_mode, 2u);
  EXPECT_EQ(slot->num_grays, 256);
  ASSERT_TRUE(slot->loaded.bitmap.has_value());
  EXPECT_EQ(slot->bitmap_buffer, slot->loaded.bitmap->buffer);
  EXPECT_EQ(slot->bitmap_rows, static_cast<std::uint32_t>(slot->loaded.bitmap->rows));
  EXPECT_EQ(slot->bitmap_offset[0], slot->loaded.bitmap_left);
  EXPECT_EQ(slot->bitmap_offset[1], slot->loaded.bitmap_top);
  EXPECT_EQ(slot->glyph_index, 36u);
  EXPECT_EQ(slot->load_flags, 0x1u);
  EXPECT_EQ(slot->metrics[4], slot->loaded.metrics[4]);
  // The advance is a separate field of the loaded glyph, but in the slot it becomes element 8 of
  // the metrics array.
  EXPECT_EQ(slot->metrics[8], slot->loaded.advance[0]);
  EXPECT_EQ(slot->extra_metrics[0], slot->loaded.cbox[0]);
  ASSERT_TRUE(slot->loaded.outline.has_value());
  ASSERT_EQ(slot->points.size(), slot->loaded.outline->points.size());
  EXPECT_EQ(slot->tags.size(), slot->points.size());
  ASSERT_FALSE(slot->loaded.outline->tags.empty());
  EXPECT_EQ(slot->tags, slot->loaded.outline->tags);
  // Only bit 0 of the tag is compared with the point's kind; higher bits may hold something else.
  EXPECT_EQ(slot->tags[0] & 1, slot->loaded.outline->points[0].kind);
  ASSERT_TRUE(slot->core_copy);
  EXPECT_EQ(slot->core_copy->size_metrics.y_ppem, 32);
  EXPECT_EQ(slot->glyph_cache_ref, face.core.borrow()->glyph_cache);
  // A second load shares the same copy of the unchanged core; a size change
  // makes a new one.
  auto again = load_glyph_by_handle(face, 37, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->core_copy, slot->core_copy);
  EXPECT_EQ(again->format, glyph_format_tag::Outline);
  ASSERT_EQ(testing::set_pixel_size(face, 20), SizeStatus::Ok);
  auto later = load_glyph_by_handle(face, 37, 0);
  ASSERT_TRUE(later.has_value());
  EXPECT_NE(later->core_copy, slot->core_copy);
  EXPECT_EQ(slot->core_copy->size_metrics.y_ppem, 32);  // the old copy stays as it was
}

TEST(GlyphSlots, TheIdentityTransformIsTheIgnoreTransformFlag) {
  FontFace face = testing::open_system_face("truetype/dejavu/DejaVuSans.ttf");
  ASSERT_EQ(testing::set_pixel_size(face, 24), SizeStatus::Ok);
  auto plain = load_glyph_by_handle(face, 36, 0);
  auto ignored = load_glyph_by_handle(face, 36, public_load_flag::IgnoreTransform);
  ASSERT_TRUE(plain && ignored);
  EXPECT_EQ(plain->points, ignored->points);
  EXPECT_EQ(plain->metrics, ignored->metrics);
  // Set after the first two loads, so those are the unshifted reference. The next load without the
  // flag must give x + 64 for the first point, and the one with IgnoreTransform must give the
  // reference points again.
  face.delta = {64, 0};
  auto moved = load_glyph_by_handle(face, 36, 0);
  auto unmoved = load_glyph_by_handle(face, 36, public_load_flag::IgnoreTransform);
  ASSERT_TRUE(moved && unmoved);
  // The sizes must agree before points[0] of both slots is compared.
  ASSERT_EQ(moved->points.size(), plain->points.size());
  EXPECT_EQ(moved->points[0][0], plain->points[0][0] + 64);
  EXPECT_EQ(unmoved->points, plain->points);
}

TEST(GlyphSlots, AutohintArraysFollowTheGlyphStyles) {
  FontFace face = testing::open_system_face("truetype/dejavu/DejaVuSans.ttf");
  ASSERT_EQ(testing::set_pixel_size(face, 16), SizeStatus::Ok);
  ASSERT_TRUE(load_glyph_by_handle(face, 36, 0).has_value());
  // The later checks read `coverage` again through this same state, so a rebuild shows up as a
  // value that differs from `first`.
  const auto globals = face.core.borrow()->shared_state;
  const auto first = globals->coverage;
  ASSERT_TRUE(first);
  ASSERT_EQ(first->styles.size(), static_cast<std::size_t>(face.info.num_glyphs));
  EXPECT_EQ(first->styles[36], 32u);  // Latin
  // 58 is also what the id table at the end of this test gives for ids without a style of their
  // own, such as 13, 30 and 48.
  EXPECT_EQ(first->styles[0], 58u);
  const std::uint16_t zero = char_to_glyph_index(face.core, '0');
  EXPECT_EQ(first->digit[zero], 1);
  ASSERT_TRUE(load_glyph_by_handle(face, 37, 0).has_value());
  EXPECT_EQ(globals->coverage, first);  // unchanged styles: built once
  // Equal styles in a new list are still not rebuilt; changed ones are.
  face.glyph_styles = std::make_shared<const std::vector<std::uint16_t>>(*face.glyph_styles);
  ASSERT_TRUE(load_glyph_by_handle(face, 37, 0).has_value());
  EXPECT_EQ(globals->coverage, first);
  auto changed = *face.glyph_styles;
  // Id 22 maps to style 13, and the added 0x2000 bit must not disturb that: the check below
  // expects 13 for this glyph.
  changed[36] = 22 | 0x2000;
  face.glyph_styles = std::make_shared<const std::vector<std::uint16_t>>(changed);
  face.hinting_option = 3;
  // Glyph 37 is loaded, yet the style of glyph 36 is checked next: the rebuild covers the whole
  // face, not just the glyph asked for.
  ASSERT_TRUE(load_glyph_by_handle(face, 37, 0).has_value());
  EXPECT_NE(globals->coverage, first);
  EXPECT_EQ(globals->coverage->styles[36], 13u);
  EXPECT_EQ(globals->hinting_option, 3);
  // The style id table.
  struct Id {
    std::uint16_t id;
    std::uint8_t style;
  };
  // The pairs sit around the gaps and jumps of the mapping: 12 keeps its number, 13 falls to 58,
  // 22 gives 13, and 57, 58, 59 give 32, 30, 31, so no fixed offset would do. 0x1FFF is the
  // largest value below the 0x2000 bit used above.
  for (const Id& c : std::vector<Id>{{0, 0}, {12, 12}, {13, 58}, {22, 13}, {29, 20}, {30, 58}, {39, 21}, {47, 29},
                                     {48, 58}, {57, 32}, {58, 30}, {59, 31}, {60, 33}, {65, 38}, {66, 58}, {67, 39},
                                     {85, 57}, {86, 58}, {0x1FFF, 58}}) {
    EXPECT_EQ(autohint_style_of_id(c.id), c.style) << c.id;
  }
}

TEST(GlyphSlots, CompositesUnrecursedAndSbixPrecheck) {
  FontFace face = testing::open_test_face(testing::made_font("composite.ttf"));
  ASSERT_EQ(testing::set_pixel_size(face, 20), SizeStatus::Ok);
  bool found = false;
  for (std::uint32_t g = 0; g < static_cast<std::uint32_t>(face.info.num_glyphs); ++g) {
    auto slot = load_glyph_by_handle(face, g, public_load_flag::NoRecurse);
    ASSERT_TRUE(slot.has_value()) << g;
    if (slot->format != glyph_format_tag::Composite) continue;
    found = true;
    EXPECT_GT(slot->element_count, 0u);
    EXPECT_EQ(slot->extra_metrics, (std::array<std::int32_t, 8>{}));
  }
  // Without this the loop would pass on a font that has no composite at all.
  EXPECT_TRUE(found);

  // An sbix face at a size of no strike skips the precheck; at a strike's
  // size a glyph's image of an unsupported type fails with its code.
  ParsedTables t;
  t.maxp.num_glyphs = 2;
  SbixTable sbix;
  testing::ByteWriter w;
  w.u16(1).u16(0).u32(1).u32(12);                 // header, one strike at 12
  // Offsets count from the start of the strike: 4 bytes of ppem and resolution plus three 4-byte
  // offsets make 16. Glyph 0 runs from 16 to 16, so it is empty; glyph 1's record of 2 + 2 + 4 + 4
  // = 12 bytes ends at 28.
  w.u16(20).u16(72).u32(16).u32(16).u32(28);      // ppem 20: glyph 0 empty, glyph 1 at 16..28
  w.i16(0).i16(0).tag("png ").u32(0);             // its image
  sbix.table_bytes = w.b;
  sbix.strikes = {{12, 20, 72}};
  t.sbix = sbix;
  t.glyf_bytes = {0};
  FontFace bare;
  build_public_face(bare, testing::core_of(std::move(t)), {});
  {
    // The inner block ends this mutable borrow before update_size_info and the loads use the core.
    auto core = bare.core.borrow_mut();
    core->size_metrics.y_ppem = core->size_metrics.x_ppem = 20;
  }
  bare.update_size_info();
  EXPECT_EQ(load_glyph_by_handle(bare, 1, 0).error(), 7u);
  // Only the face's size_info moves off the strike; the core keeps 20. That the code 7 goes away
  // shows the precheck goes by size_info.
  bare.size_info.y_ppem = 21;
  EXPECT_NE(load_glyph_by_handle(bare, 1, 0).error(), 7u);
}

}  // namespace
}  // namespace mavrel::fontengine
