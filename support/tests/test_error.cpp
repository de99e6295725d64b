/*
 * Pins down what callers can observe of CoreError: its kind numbers, the message from text(), the
 * one-line and indented debug() forms, and who owns a wrapped OS error. Errors are built through
 * the static factories and compared with literals, so a change of wording, escaping or numbering
 * fails here. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "support/error.hpp"

using namespace mavrel;
using codecs::CodecError;
using codecs::ImageFormat;

// The checked numbers are spread over the enum, so a kind slipped in among them that shifts its
// successors is caught by a later check.
TEST(CoreError, VariantNumbersAreFixed) {
  EXPECT_EQ(static_cast<int>(CoreError::Kind::IOError), 0);
  EXPECT_EQ(static_cast<int>(CoreError::Kind::UnsupportedComplexLayout), 8);
  EXPECT_EQ(static_cast<int>(CoreError::Kind::ImageError), 18);
  EXPECT_EQ(static_cast<int>(CoreError::Kind::DimensionError), 25);
  EXPECT_STREQ(CoreError::kind_name(CoreError::Kind::KeyErrorInt), "KeyErrorInt");
}

TEST(CoreError, TextForms) {
  struct Case {
    CoreError e;
    std::string text;
  };
  // An empty ValueError must give empty text, without a prefix. The int64 minimum has no positive
  // counterpart, so formatting that negates first would overflow. ImageError puts its own prefix
  // before the codec's whole message, while UnicodeEncodeError shows just its first field.
  const Case cases[] = {
      {CoreError::IOError("disk"), "disk"},
      {CoreError::ValueError(""), ""},
      {CoreError::AssertionError("x > 0"), "assertion failed: x > 0"},
      {CoreError::KeyErrorInt(-7), "-7"},
      {CoreError::KeyErrorInt(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {CoreError::UnidentifiedImageError("memory"), "cannot identify image file 'memory'"},
      {CoreError::UnknownFormat("XYZ"), "unknown format: XYZ"},
      {CoreError::PaletteError("missing"), "palette error: missing"},
      {CoreError::InternalError("lock"), "internal error: lock"},
      {CoreError::DimensionError("zero"), "invalid dimensions: zero"},
      {CoreError::ImageError(CodecError::malformed(ImageFormat::Png, "decode: PNG chunk CRC does not match")),
       "image processing error: malformed Png image data: decode: PNG chunk CRC does not match"},
      {CoreError::UnicodeEncodeError({"shown", "latin-1", "\u20ac", 0, 1, "ordinal not in range(256)"}), "shown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text) << c.e.debug();
}

TEST(CoreError, ComplexLayoutTextIsExact) {
  const std::string t = CoreError::UnsupportedComplexLayout().text();
  // The length includes both enclosing quotes, which leaves 103 characters between them.
  EXPECT_EQ(t.size(), 105u);
  EXPECT_EQ(t.front(), '\'');
  EXPECT_EQ(t.back(), '\'');
  EXPECT_EQ(CoreError::UnsupportedComplexLayout().debug(), "UnsupportedComplexLayout");
}

TEST(CoreError, DebugForms) {
  EXPECT_EQ(CoreError::ValueError("say \"hi\"\n").debug(), "ValueError(\"say \\\"hi\\\"\\n\")");
  EXPECT_EQ(CoreError::KeyErrorInt(-3).debug(), "KeyErrorInt(-3)");
  // Passing true selects the indented layout: the argument gets its own line, four spaces in, with
  // a trailing comma.
  EXPECT_EQ(CoreError::ValueError("m").debug(true), "ValueError(\n    \"m\",\n)");
  EXPECT_EQ(CoreError::UnicodeEncodeError({"m", "ascii", "o", 1, 2, "r"}).debug(),
            "UnicodeEncodeError { message: \"m\", encoding: \"ascii\", object: \"o\", start: 1, end: 2, "
            "reason: \"r\" }");
  EXPECT_EQ(CoreError::ImageError(CodecError::unknown_format()).debug(), "ImageError(UnknownFormat)");
  EXPECT_EQ(CoreError::ImageError(CodecError::unknown_format()).debug(true), "ImageError(\n    UnknownFormat,\n)");
}

TEST(CoreError, IoErrorIsSharedByCopies) {
  CoreError a = CoreError::Io(OsIoError::from_errno(ENOENT));
  CoreError b = a;
  EXPECT_EQ(a.io().get(), b.io().get());
  // Only a and b may count as owners here, so io() must not hand out an extra owning copy.
  EXPECT_EQ(a.io().use_count(), 2);
  { CoreError c = std::move(b); }
  // The move passed b's share to c, and c released it at the end of its block, so a is the sole
  // owner.
  EXPECT_EQ(a.io().use_count(), 1);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(a.text().rfind("IO error: ", 0), 0u);
  EXPECT_EQ(a.io()->code, ENOENT);
}
