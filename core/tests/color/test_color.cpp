/*
 * Pins the colour readers and converters to exact values, error kinds and error texts. Most tests
 * walk a table and check the result before dereferencing it, so a refused input ends that test
 * while a wrong value lets the next row run. The same spellings go through the lenient CSS reader,
 * the stricter parse_color_string and resolve_color, whose accepted sets and range handling
 * differ, so a change to one reader can break rows in another test. The later tests cover the
 * conversion of parsed numbers to an image mode and the narrowing of integer paste colours. No
 * state passes between the tests.
 */
#include "color/color.hpp"

#include <gtest/gtest.h>

#include <string>

#include "color/css.hpp"

namespace mavrel::color {
namespace {

using Rgba = std::array<int, 4>;

// Widens the bytes to int so that a failed comparison prints numbers; gtest shows 8-bit values as
// characters.
Rgba bytes_of(PackedRgba c) { return {rgba_byte(c, 0), rgba_byte(c, 1), rgba_byte(c, 2), rgba_byte(c, 3)}; }

std::string error_text(const CoreError& e) { return e.message(); }

TEST(ParseColorString, AcceptedSpecifiers) {
  struct Case {
    const char* text;
    Rgba rgba;
  };
  // Halves round up: 50% of 255 is 127.5 and gives 128. A short hex digit is doubled, so #1234
  // reads as 11 22 33 44. Alpha in rgba() is an integer on the 0 to 255 scale, while in hsla() it
  // is a fraction, where 0.5 gives 128.
  const Case cases[] = {
      {"red", {255, 0, 0, 255}},
      {"RED", {255, 0, 0, 255}},
      {"RebeccaPurple", {0x66, 0x33, 0x99, 255}},
      {"lightgoldenrodyellow", {0xfa, 0xfa, 0xd2, 255}},
      {"#fff", {255, 255, 255, 255}},
      {"#FF8000", {255, 128, 0, 255}},
      {"#12345678", {0x12, 0x34, 0x56, 0x78}},
      {"#1234", {0x11, 0x22, 0x33, 0x44}},
      {"rgb(255, 128, 0)", {255, 128, 0, 255}},
      {"RGB(10,20,30)", {10, 20, 30, 255}},
      {"rgb( 10 , 20 , 30 )", {10, 20, 30, 255}},
      {"rgb(100%, 50%, 0%)", {255, 128, 0, 255}},
      {"rgb(300, 0, 0)", {255, 0, 0, 255}},  // the CSS reader clamps
      {"rgba(255, 0, 0, 128)", {255, 0, 0, 128}},
      {"rgba(1,2,3,4)", {1, 2, 3, 4}},
      {"hsl(0, 100%, 50%)", {255, 0, 0, 255}},
      {"hsl(120, 100%, 25%)", {0, 128, 0, 255}},
      {"hsl(240deg 100% 50%)", {0, 0, 255, 255}},
      {"hsl(0.5turn, 100%, 50%)", {0, 255, 255, 255}},
      {"hsla(0, 0%, 100%, 0.5)", {255, 255, 255, 128}},
      {"hwb(0 0% 0%)", {255, 0, 0, 255}},
      {"hwb(0 50% 50%)", {128, 128, 128, 255}},
  };
  for (const Case& c : cases) {
    const auto r = parse_color_string(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(bytes_of(*r), c.rgba) << c.text;
  }
}

TEST(ParseColorString, RejectedSpecifiersQuoteTheLowerCasedText) {
  // Several of these are near misses of accepted forms: outer spaces are not trimmed, hex needs
  // its #, and rgba() refuses both a fractional alpha and a 256 where rgb() clamps 300. The name
  // transparent is refused here although the CSS reader takes it.
  const char* rejected[] = {
      "",           " red",        "red ",          "fff",          "abcd",        "ff0000",
      "deadbeef",   "transparent", "TRANSPARENT",   "currentColor", "nosuchcolour", "rgb(1,2)",
      "rgb(1,2,3,4)", "rgb()",     "rgb(1.5,2,3)",  "rgba(255, 0, 0, 0.5)", "rgba(256,0,0,0)", "rgba(1,2,3)",
      "rgba(",      "#ggg",        "#12345",        "hsl(0, 100%)",
  };
  for (const char* text : rejected) {
    const auto r = parse_color_string(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
    std::string lowered = text;
    // std::tolower is undefined for negative values other than EOF, and plain char may be signed,
    // hence the cast through unsigned char.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(error_text(r.error()), "unknown color specifier: '" + lowered + "'") << text;
  }
}

TEST(ParseColorString, UnicodeWhiteSpaceAtEitherEndIsRejected) {
  EXPECT_FALSE(parse_color_string("\u00a0red").has_value());
  EXPECT_FALSE(parse_color_string("red\u3000").has_value());
  EXPECT_FALSE(parse_color_string("r\u00e9d").has_value());  // not a colour; the multi-byte text is read safely
}

TEST(ParseColorString, LengthLimitIsOneHundredBytes) {
  // Exactly at the limit, the text must fail as an unknown specifier and not as too long.
  const std::string ok = "#fff" + std::string(96, ' ');  // 100 bytes, trailing spaces: refused as a specifier
  EXPECT_EQ(error_text(parse_color_string(ok).error()), "unknown color specifier: '" + ok + "'");
  // 4 + 91 + 6 bytes is one over the limit, and the length error wins even though the zeros only
  // pad the number 1. With one zero fewer the same shape parses.
  const std::string hundred = "rgb(" + std::string(91, '0') + "1,2,3)";
  ASSERT_EQ(hundred.size(), 101u);
  EXPECT_EQ(error_text(parse_color_string(hundred).error()), "color specifier is too long");
  const std::string exact = "rgb(" + std::string(90, '0') + "1,2,3)";
  ASSERT_EQ(exact.size(), 100u);
  EXPECT_EQ(bytes_of(*parse_color_string(exact)), (Rgba{1, 2, 3, 255}));
}

TEST(ResolveColor, FunctionalNotationsAreNotClamped) {
  struct Case {
    const char* text;
    ResolvedColor rgba;
  };
  // Values past 255 survive here: 200% becomes 510, and an alpha of 400 stays 400. Percentages
  // still round, so 50% is 128.
  const Case cases[] = {
      {"RGB(10,20,30)", {10, 20, 30, 255}},
      {"rgb( 10 , 20 , 30 )", {10, 20, 30, 255}},
      {"rgb(300, 0, 0)", {300, 0, 0, 255}},
      {"rgb(100%, 50%, 0%)", {255, 128, 0, 255}},
      {"rgb(200%, 0%, 0%)", {510, 0, 0, 255}},
      {"rgba(1, 2, 3, 4)", {1, 2, 3, 4}},
      {"rgba(1000, 2, 3, 400)", {1000, 2, 3, 400}},
      {"red", {255, 0, 0, 255}},
      {"hsl(0, 100%, 50%)", {255, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    const auto r = resolve_color(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.rgba) << c.text;
  }
}

TEST(ResolveColor, Rejections) {
  // Percentages and plain numbers cannot be mixed in one rgb(), and a component that does not fit
  // 32 bits is refused rather than wrapped.
  const char* rejected[] = {" rgb(1,2,3)", "rgb(1,2,3) ", "rgb(100%, 50, 0)", "rgb(1,2)", "rgb(1,2,3,4)", "rgb()",
                            "rgb(%,1,2)", "rgb(99999999999,0,0)", "rgba(255, 0, 0, 0.5)", "rgba(-1,2,3,4)",
                            "hsla(0, 100%, 50%, 1)", "rgb(1,2,3"};
  for (const char* text : rejected) {
    const auto r = resolve_color(text);
    ASSERT_FALSE(r.has_value()) << text;
    std::string lowered = text;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(error_text(r.error()), "unknown color specifier: '" + lowered + "'") << text;
  }
}

TEST(ColorComponents, SplitTrimsAndKeepsEmptyPieces) {
  const auto pieces = split_color_components(" 1 ,,\u20032\t, ");
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], "1");
  EXPECT_EQ(pieces[1], "");
  EXPECT_EQ(pieces[2], "2");
  EXPECT_EQ(pieces[3], "");

  // The second argument is the text quoted in the error, independent of the pieces being parsed.
  EXPECT_EQ(*parse_color_components({"+5", "-7", "0"}, "x"), (std::vector<std::int32_t>{5, -7, 0}));
  const auto bad = parse_color_components({"1", "2x"}, "rgba(1,2x)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_text(bad.error()), "unknown color specifier: 'rgba(1,2x)'");
  EXPECT_FALSE(parse_color_components({"2147483648"}, "s").has_value());
  EXPECT_EQ(*parse_color_components({"-2147483648"}, "s"), (std::vector<std::int32_t>{INT32_MIN}));

  // This checks only the shape of each component, so a mix of numbers and percentages passes here
  // although resolve_color refuses it.
  EXPECT_TRUE(is_plain_rgb_function("rgb(1, 2%, 3)"));
  EXPECT_FALSE(is_plain_rgb_function("rgb(%, 2, 3)"));
  EXPECT_FALSE(is_plain_rgb_function("rgb(1, 2%%, 3)"));
  EXPECT_FALSE(is_plain_rgb_function("rgb("));
}

TEST(ColorForMode, TableOfModes) {
  using K = ModeColor::Kind;
  struct Case {
    const char* mode;
    std::array<std::int32_t, 4> rgba;
    ModeColor expected;
  };
  // Slots a kind does not use are 0 in the expected value. Pure red has luma 0.299 * 255 = 76.2,
  // stored as 76. La drops the alpha while LA keeps it. Hue runs over 0 to 255, so blue at 240 of
  // 360 degrees is 170; greys and black have hue and saturation 0.
  const Case cases[] = {
      {"L", {255, 255, 255, 255}, {K::Single, {255, 0, 0, 0}}},
      {"L", {255, 0, 0, 255}, {K::Single, {76, 0, 0, 0}}},
      {"I;16BS", {255, 0, 0, 255}, {K::Single, {76, 0, 0, 0}}},
      {"La", {255, 0, 0, 9}, {K::Single, {76, 0, 0, 0}}},
      {"LA", {255, 0, 0, 9}, {K::GreyAlpha, {76, 9, 0, 0}}},
      {"P", {1, 2, 3, 4}, {K::Rgb, {1, 2, 3, 0}}},
      {"YCbCr", {1, 2, 3, 4}, {K::Rgb, {1, 2, 3, 0}}},
      {"PA", {1, 2, 3, 4}, {K::Rgba, {1, 2, 3, 4}}},
      {"HSV", {255, 0, 0, 255}, {K::Hsv, {0, 255, 255, 0}}},
      {"HSV", {0, 0, 0, 255}, {K::Hsv, {0, 0, 0, 0}}},
      {"HSV", {128, 128, 128, 255}, {K::Hsv, {0, 0, 128, 0}}},
      {"HSV", {0, 0, 255, 255}, {K::Hsv, {170, 255, 255, 0}}},
  };
  for (const Case& c : cases) {
    const auto r = color_for_mode(c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3], c.mode);
    ASSERT_TRUE(r.has_value()) << c.mode;
    EXPECT_EQ(*r, c.expected) << c.mode;
  }
  // Mode names are case-sensitive, and the KeyError message is the bare mode name.
  for (const char* mode : {"rgb", "", "I;64"}) {
    const auto r = color_for_mode(1, 2, 3, 4, mode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::KeyError);
    EXPECT_EQ(r.error().message(), mode);
  }
  // Unclamped values never fault: grey wraps, HSV saturates.
  EXPECT_TRUE(color_for_mode(INT32_MAX, INT32_MAX, INT32_MAX, 0, "L").has_value());
  // Only success is checked for out-of-range input; the resulting values are not pinned.
  EXPECT_TRUE(color_for_mode(-5, 0, 0, 0, "HSV").has_value());
}

TEST(PasteColorHelpers, BytesModesAndNarrowing) {
  EXPECT_EQ(*paste_color_byte(255), 255);
  EXPECT_EQ(error_text(paste_color_byte(256).error()), "im must be Image or color");

  struct Case {
    const char* mode;
    const char* message;
  };
  // The message depends on how many elements the mode accepts, and an unknown mode gets the same
  // text as RGB.
  const Case cases[] = {
      {"1", "color must be int or single-element tuple"},
      {"I;16N", "color must be int or single-element tuple"},
      {"F", "must be real number, not tuple"},
      {"PA", "color must be int, or tuple of one or two elements"},
      {"RGB", "color must be int, or tuple of one, three or four elements"},
      {"XYZ", "color must be int, or tuple of one, three or four elements"},
  };
  for (const Case& c : cases) {
    const CoreError e = check_paste_color(c.mode);
    EXPECT_EQ(e.kind(), CoreError::Kind::TypeError);
    EXPECT_EQ(e.message(), c.message) << c.mode;
  }

  // For I;16 the value is cut to its low byte, 300 - 256 = 44, while L keeps 300 whole and marks
  // it Wide. 255 is the largest value L still reports as Byte.
  EXPECT_EQ(classify_int_paste_color(300, "I;16"), (IntPasteColor{IntPasteColor::Kind::Byte, 44}));
  EXPECT_EQ(classify_int_paste_color(300, "L"), (IntPasteColor{IntPasteColor::Kind::Wide, 300}));
  EXPECT_EQ(classify_int_paste_color(255, "L"), (IntPasteColor{IntPasteColor::Kind::Byte, 255}));

  // Both 32-bit limits are probed: the minimum itself passes, and one step outside either end has
  // its own message.
  EXPECT_EQ(*int_to_i32_checked(-2147483648LL), INT32_MIN);
  EXPECT_EQ(error_text(int_to_i32_checked(2147483648LL).error()), "signed integer is greater than maximum");
  EXPECT_EQ(error_text(int_to_i32_checked(-2147483649LL).error()), "signed integer is less than minimum");
}

TEST(CssReader, NotationsAndRefusals) {
  // Unlike parse_color_string, the CSS reader trims outer spaces, and it returns floats from 0 to
  // 1.
  const auto grey = css::parse_css_color("  Gray  ");
  ASSERT_TRUE(grey.has_value());
  EXPECT_FLOAT_EQ((*grey)[0], 128.0f / 255.0f);
  EXPECT_FLOAT_EQ((*grey)[3], 1.0f);
  EXPECT_EQ(*css::parse_css_color("transparent"), (std::array<float, 4>{0, 0, 0, 0}));
  EXPECT_EQ(*css::parse_css_color("rgb(0 0 255 / 50%)"), (std::array<float, 4>{0, 0, 1, 0.5f}));
  // Among the refusals, separators must be all commas or all spaces, and in the spaced form a
  // fourth value needs a slash before it.
  for (const char* text : {"", "nosuch", "#", "#12", "rgb(1,2)", "rgb(1 2 3 4)", "rgb(1, 2 3)", "rgb(1px, 2, 3)",
                           "hsl(10, 20%, 30%, 40%, 5)", "rgb((1), 2, 3)", "foo(1, 2, 3)", "rgb(1, 2, 3"}) {
    EXPECT_FALSE(css::parse_css_color(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace mavrel::color
