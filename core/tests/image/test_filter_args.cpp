/*
 * Checks the unsharp arithmetic, for single values and whole buffers, and which filter names each
 * image mode accepts. Both are table-driven, with the inputs printed on failure.
 */
#include <gtest/gtest.h>

#include <vector>

#include "image/front/filter_args.hpp"

using namespace mavrel;
using namespace mavrel::image;

TEST(FilterArgs, UnsharpValuesFollowTheRule) {
  struct Case {
    int s, b, percent, threshold, expected;
  };
  // A difference must exceed the threshold to count, and the scaled amount is truncated toward
  // zero before the clamp to 0..255. For 11 over 10 at 150 percent, 1.5 becomes 1 and gives 12;
  // for 9 over 10, -1.5 becomes -1 and gives 8.
  for (const Case& t : {Case{100, 90, 150, 3, 115}, {100, 98, 150, 3, 100}, {250, 200, 150, 3, 255},
                        {10, 13, 150, -1, 6}, {10, 60, 150, 3, 0}, {11, 10, 150, 0, 12}, {9, 10, 150, 0, 8},
                        {13, 10, 150, 0, 17}, {200, 10, 0, 3, 200}, {200, 10, 150, 255, 200}}) {
    EXPECT_EQ(unsharp_value(static_cast<std::uint8_t>(t.s), static_cast<std::uint8_t>(t.b), t.percent, t.threshold),
              t.expected)
        << t.s << " " << t.b;
  }
  const std::vector<std::uint8_t> in = {100, 100, 250, 10};
  // The blurred buffer is overwritten with the result. The last pair differs by exactly 3, so 10
  // stays.
  std::vector<std::uint8_t> blurred = {90, 98, 200, 13};
  EXPECT_TRUE(unsharp_combine_150(in, blurred, 3));
  EXPECT_EQ(blurred, (std::vector<std::uint8_t>{115, 100, 255, 10}));
  // Unequal lengths are refused before anything is written.
  std::vector<std::uint8_t> shorter = {1};
  EXPECT_FALSE(unsharp_combine_150(in, shorter, 3));
  EXPECT_EQ(shorter, std::vector<std::uint8_t>{1});
}

TEST(FilterArgs, ModeChecksOfTheFilterNames) {
  struct Case {
    const char* mode;
    const char* name;
    const char* error;  // nullptr: passes
  };
  // Acceptance depends on mode and filter together: PA passes BoxBlur but not GaussianBlur.
  for (const Case& t : {Case{"P", "Mode", nullptr}, {"P", "MedianFilter", "cannot filter palette images"},
                        {"F", "GaussianBlur", "image has wrong mode"}, {"F", "RankFilter", nullptr},
                        {"PA", "BoxBlur", nullptr}, {"PA", "GaussianBlur", "image has wrong mode"},
                        {"1", "UnsharpMask", "image has wrong mode"}, {"RGBX", "UnsharpMask", nullptr},
                        {"I", "Kernel", nullptr}}) {
    auto image = CoreImage::create(t.mode, 2, 2, 0);
    ASSERT_TRUE(image) << t.mode;
    auto r = validate_filter_for_mode(*image, t.name);
    if (t.error == nullptr) {
      EXPECT_TRUE(r) << t.mode << " " << t.name;
    } else {
      ASSERT_FALSE(r) << t.mode << " " << t.name;
      EXPECT_EQ(r.error().text(), t.error);
    }
  }
}
