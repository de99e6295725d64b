// Damaged fonts: every glyph of copies with flipped bytes in their outline
// tables loads and renders under the load flags that need no hinter, or fails
// with a FontError; nothing crashes or reads out of bounds (the sanitizer
// build runs the same test).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fontengine/api/load.hpp"
#include "fontengine/bytes.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/tt/sfnt.hpp"
#include "api/load_support.hpp"

namespace mavrel::fontengine {
namespace {

constexpr LoadFlags kFlagSets[] = {
    load_flag::NoHinting | load_flag::Render,
    load_flag::NoHinting | load_flag::Render | load_flag::TargetMono,
    load_flag::NoHinting | load_flag::Render | load_flag::TargetLcd,
    load_flag::NoHinting | load_flag::Render | load_flag::TargetLcdV | load_flag::VerticalLayout,
    load_flag::Render | load_flag::Monochrome | load_flag::Color,
    load_flag::Render | load_flag::NoAutohint | load_flag::NoBitmap,
    load_flag::NoScale,
    load_flag::NoRecurse,
};

// Flips bytes inside the table `tag` (or anywhere when it is absent).
std::vector<std::uint8_t> damaged(const std::vector<std::uint8_t>& font, std::uint32_t tag, std::mt19937& rng) {
  std::vector<std::uint8_t> out = font;
  std::size_t begin = 0, length = out.size();
  if (auto dir = read_offset_table(out, 0)) {
    for (const TableRecord& r : *dir) {
      if (r.tag == tag && std::uint64_t{r.offset} + r.length <= out.size() && r.length > 0) {
        begin = r.offset;
        length = r.length;
      }
    }
  }
  const int flips = 1 + static_cast<int>(rng() % 6);
  for (int k = 0; k < flips; ++k) {
    const std::size_t at = begin + rng() % length;
    out[at] = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
  }
  return out;
}

void load_everything(const std::vector<std::uint8_t>& bytes, std::uint32_t ppem, const std::string& what) {
  auto face = assemble_sfnt_face(bytes, 0, 12.0f, 0, std::nullopt, 0);
  if (!face) return;  // refused at opening: fine
  testing::set_pixel_size(*face, ppem);
  const std::uint32_t glyphs = std::min<std::uint32_t>(face->parsed_tables->maxp.num_glyphs, 40);
  for (std::uint32_t g = 0; g < glyphs; ++g) {
    for (LoadFlags f : kFlagSets) {
      GlyphTransform t{1, 0x10000, 0x3000, -0x2000, 0xF000, 100, -40};
      auto r = load_glyph(*face, g, f, t);
      if (r) {
        if (r->bitmap) {
          const GlyphBitmap& b = *r->bitmap;
          ASSERT_GE(b.pitch, 0) << what;
          ASSERT_EQ(b.buffer.size(), static_cast<std::size_t>(b.pitch) * static_cast<std::size_t>(b.rows)) << what;
        }
      } else {
        // A FontError with its display text.
        ASSERT_FALSE(r.error().display().empty()) << what;
      }
    }
  }
}

TEST(DamagedGlyphs, FlippedOutlineBytesLoadOrFail) {
  std::mt19937 rng(2024);
  struct Source {
    std::vector<std::uint8_t> bytes;
    std::uint32_t tag;
    const char* name;
  };
  const Source sources[] = {
      {testing::made_font("composite.ttf"), 0x676C7966u, "composite.ttf glyf"},
      {testing::made_font("composite.ttf"), 0x6C6F6361u, "composite.ttf loca"},
      {testing::made_font("simple.ttf"), 0x686D7478u, "simple.ttf hmtx"},
      {testing::made_font("variable.ttf"), 0x67766172u, "variable.ttf gvar"},
      {testing::made_font("cffops.otf"), 0x43464620u, "cffops.otf CFF"},
      {testing::made_font("cff2.otf"), 0x43464632u, "cff2.otf CFF2"},
  };
  for (const Source& s : sources) {
    ASSERT_FALSE(s.bytes.empty()) << s.name;
    load_everything(s.bytes, 16, s.name);
    for (int round = 0; round < 60; ++round) {
      load_everything(damaged(s.bytes, s.tag, rng), round % 2 ? 9 : 40, std::string(s.name) + " round " + std::to_string(round));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(DamagedGlyphs, HugeSizesAreRefusedBeforeAllocating) {
  // At 60,000 ppem the 'A' passes ten times its size but its 8-bit bitmaps
  // pass the 2^28-byte buffer limit: a clear error, no attempt. (Its 1-bit
  // bitmap, 224 MB, would fit.)
  FaceTables face = testing::open_system_sfnt("truetype/dejavu/DejaVuSans.ttf", 60000);
  for (LoadFlags mode : {LoadFlags{0}, load_flag::TargetLcd, load_flag::TargetLcdV}) {
    auto r = testing::load(face, 36, load_flag::NoHinting | load_flag::Render | mode);
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_EQ(r.error(), FontError(FontErrorKind::RasterizerOverflow)) << mode;
  }
}

}  // namespace
}  // namespace mavrel::fontengine
