// Every glyph of the Type 1 fonts of xfonts-scalable loaded and rendered at
// 100 pixels: advances equal to the AFM widths, bitmaps within a pixel of the
// exact outline box fontTools computes.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fontengine/api/load.hpp"
#include "api/load_support.hpp"

namespace mavrel::fontengine {
namespace {

// One line of STEM.afm.boxes.txt: the AFM width (absent for a glyph the AFM
// file does not list) and the outline's exact box (absent when empty).
struct AfmBox {
  std::optional<double> width;
  std::optional<std::array<double, 4>> box;
};

std::vector<AfmBox> parse_afm_boxes(const std::string& dump) {
  std::vector<AfmBox> out;
  std::istringstream in(dump);
  std::string gid, width, first;
  while (in >> gid >> width >> first) {
    AfmBox b;
    if (width != "-") b.width = std::stod(width);
    if (first != "-") {
      std::array<double, 4> box{std::stod(first)};
      in >> box[1] >> box[2] >> box[3];
      b.box = box;
    }
    out.push_back(b);
  }
  return out;
}

TEST(Type1Glyphs, BitstreamFontsMeasureAndDrawAt100Pixels) {
  const auto names = testing::bitstream_type1_names();
  if (names.empty()) GTEST_SKIP() << "xfonts-scalable is not installed";
  EXPECT_EQ(names.size(), 8u);
  constexpr double kScale = 100.0 / 1000.0;  // pixels per unit at 100 px (1000 units per EM)
  for (const std::string& name : names) {
    FaceTables face = testing::open_any(testing::read_font_file(testing::bitstream_type1_path(name + ".pfb")), 100);
    ASSERT_NE(face.parsed_tables, nullptr) << name;
    const auto refs = parse_afm_boxes(testing::reference_dump(name + ".afm.boxes.txt"));
    ASSERT_EQ(refs.size(), face.parsed_tables->maxp.num_glyphs) << name;
    int listed = 0;
    for (std::uint32_t g = 0; g < refs.size(); ++g) {
      const std::string what = name + " glyph " + std::to_string(g);
      const AfmBox& ref = refs[g];
      auto unhinted = testing::load(face, g, load_flag::NoHinting);
      ASSERT_TRUE(unhinted.has_value()) << what << ": " << unhinted.error().display();
      auto hinted = testing::load(face, g, load_flag::Render);
      ASSERT_TRUE(hinted.has_value()) << what << ": " << hinted.error().display();
      if (ref.width) {
        ++listed;
        // 26.6: the width scaled exactly, and rounded to whole pixels when
        // grid-fitted.
        const double exact = *ref.width * kScale * 64.0;
        EXPECT_NEAR(unhinted->advance[0], exact, 0.5) << what;
        EXPECT_EQ(hinted->advance[0], 64 * std::lround(*ref.width * kScale)) << what;
      }
      if (!ref.box) {
        EXPECT_FALSE(hinted->bitmap.has_value() && hinted->bitmap->rows > 0) << what;
        continue;
      }
      ASSERT_TRUE(hinted->bitmap.has_value()) << what;
      const GlyphBitmap& b = *hinted->bitmap;
      const auto& [x_min, y_min, x_max, y_max] = *ref.box;
      EXPECT_NEAR(hinted->bitmap_left, x_min * kScale, 1.0) << what;
      EXPECT_NEAR(hinted->bitmap_left + b.width, x_max * kScale, 1.0) << what;
      EXPECT_NEAR(hinted->bitmap_top, y_max * kScale, 1.0) << what;
      EXPECT_NEAR(hinted->bitmap_top - b.rows, y_min * kScale, 1.0) << what;
    }
    EXPECT_GT(listed, 200) << name;
  }
}

}  // namespace
}  // namespace mavrel::fontengine
