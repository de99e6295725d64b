/*
 * Checks the routing of mode conversions: which kind of record comes back for a pair of modes, and
 * that its pixels are right. A result may be a copy that shares the source's pixels, a pipeline
 * with a deferred operation, or a native record computed at once; a large table fixes this choice
 * pair by pair, and materialising the result then proves that it can be computed. Further tests
 * pin the exact bytes, the metadata kept or dropped, the error texts and the order in which
 * arguments are checked. Where a deferred and an immediate route lead to the same answer, their
 * bytes are compared.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/materialized.hpp"
#include "compute/op.hpp"
#include "image/image.hpp"
#include "image/modes/mode.hpp"
#include "ops/convert/convert_fixtures.hpp"
#include "ops/convert/dispatch.hpp"
#include "ops/convert/helpers.hpp"
#include "ops/convert/lab_profile.hpp"
#include "ops/quantize/fixed_palette.hpp"
#include "ops/convert/quantize.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"

namespace {

using namespace mavrel::ops::convert;
using convert_test::bytes_image;
using convert_test::bytes_of;
using convert_test::indexed;
using convert_test::native;
using convert_test::scalar_image;
using mavrel::CoreError;
using mavrel::CoreResult;
using mavrel::compute::ImageOp;
using mavrel::compute::ImageOpKind;
using mavrel::image::Bytes;
using mavrel::image::CoreImage;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;

// Stands for an absent matrix, dither or mode argument.
constexpr auto NONE = std::nullopt;



// `samples` must hold w × h values in row order, as the buffer is dereferenced without a check.
DynamicImage luma16_image(std::uint32_t w, std::uint32_t h, std::vector<std::uint16_t> samples) {
  return DynamicImage(*mavrel::raster::L16Buffer::from_raw(w, h, {samples.begin(), samples.end()}));
}

// A small image of `mode` with varied pixels: every sample differs, palettes
// hold a few colours, scalar modes hold small values.
CoreImage sample_image(const std::string& mode) {
  constexpr std::uint32_t W = 3, H = 2;
  // Four colours but only two alpha entries, so indices 2 and 3 lie past the end of the alpha
  // table and count as opaque.
  if (mode == "P") {
    return indexed(W, H, {0, 1, 2, 3, 1, 0}, {0, 0, 0, 200, 100, 50, 255, 255, 255, 10, 128, 240}, {255, 0});
  }
  // The values run below 0 and above 255, so that conversions down to 8 bits have to clamp at both
  // ends.
  if (mode == "I" || mode == "F") {
    if (mode == "I") return native(scalar_image<std::int32_t>({0, 7, 128, 255, 300, -4}), "I");
    return native(scalar_image<float>({0.0f, 7.5f, 128.0f, 255.0f, 300.0f, -4.0f}), "F");
  }
  // The prefix also catches suffixed names such as "I;16B" and "I;16N", which share the same
  // 16-bit storage here.
  if (mode.starts_with("I;16")) return native(luma16_image(W, H, {0, 7, 128, 255, 300, 65535}), mode);
  // The remaining modes take their channel count from the library's own table; an unknown name
  // throws and so fails the test that asked for it.
  auto storage = mavrel::image::mode_storage(mode);
  if (!storage) throw std::runtime_error("no storage for " + mode);
  const std::size_t channels = mavrel::raster::channel_count(storage->tag);
  std::vector<std::uint8_t> bytes(W * H * channels);
  // The factor 37 is odd, so the bytes repeat only after 256 steps, and the largest image here has
  // 24.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // A bilevel image holds just 0 and 255, so the pattern is replaced.
  if (mode == "1") bytes = {0, 255, 255, 0, 0, 255};
  // The name is stored only where the storage keeps it; otherwise the record has no mode override,
  // as with "RGB".
  CoreImage image = native(bytes_image(channels, W, H, std::move(bytes)),
                           storage->keeps_name ? std::optional<std::string>(mode) : std::nullopt);
  // The palette has three colours, while the index bytes of the pattern (11, 85, 159, …) all lie
  // beyond it. The pairs with a "PA" source therefore also run with indices that have no palette
  // entry.
  if (mode == "PA") {
    image.get_if<CoreImage::Native>()->palette = Bytes{0, 0, 0, 1, 2, 3, 90, 80, 70};
  }
  return image;
}

// Unwraps a conversion that has to succeed. A failure throws with the error text, which gtest
// reports as a failure of the running test, so callers can nest calls without checking each one.
CoreImage must(CoreResult<CoreImage> r) {
  if (!r) throw std::runtime_error("conversion failed: " + r.error().text());
  return std::move(*r);
}

// Asks the record for its pixels, which computes a deferred pipeline, and copies them out. The
// double dereference unwraps first the result and then the pointer to the image.
std::vector<std::uint8_t> materialised(const CoreImage& image) {
  auto pixels = image.pixels();
  if (!pixels) throw std::runtime_error("materialisation failed: " + pixels.error().text());
  return bytes_of(**pixels);
}

// What kind of record a conversion gave.
enum class Kind {
  Copy,       // clone of the source
  Lazy,       // one operation appended
  Eager,      // native record without palette
  PaletteNative,  // native record with a palette ("PA" results, "PA" to "P")
  PaletteLazy,    // "P" pipeline with no operation over a native index image
};

// Gives readable names for failure messages. The switch has no default, so a compiler with switch
// warnings on points out a new enumerator that lacks a name.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Copy: return "copy";
    case Kind::Lazy: return "lazy";
    case Kind::Eager: return "eager";
    case Kind::PaletteNative: return "palette native";
    case Kind::PaletteLazy: return "palette lazy";
  }
  return "?";
}

// One row of the table below. `op` and `code` are compared only for Lazy rows, and `code` only
// when the operation is Convert; a Grayscale or ConvertLab row leaves it at −1.
struct PairCase {
  const char* source;
  const char* target;
  Kind kind;
  const char* mode;                  // image_mode_name of the result
  ImageOpKind op = ImageOpKind::Convert;  // for Lazy: the appended operation
  int code = -1;                     // for Lazy Convert: the target code
};

// Classifies `result` against `source`; for Lazy, the appended operation.
Kind classify(const CoreImage& source, const CoreImage& result, std::optional<ImageOp>* appended) {
  if (const auto* p = result.get_if<CoreImage::Pipeline>()) {
    // A pipeline without operations only puts a palette over its parent, so it is told apart
    // before an operation is read; reading one from the empty list would dereference null.
    if (p->ops == nullptr || p->ops->count == 0) return Kind::PaletteLazy;
    // Only the operation held by the final list node is passed out. That more than one was
    // appended would not be noticed here.
    if (appended) *appended = p->ops->op;
    return Kind::Lazy;
  }
  if (const auto* n = result.get_if<CoreImage::Native>()) {
    // Sharing the same pixel object is what marks a copy; equal bytes in a new buffer count as a
    // conversion. This comes before the palette check, or a copied "PA" record would count as
    // PaletteNative.
    if (const auto* s = source.get_if<CoreImage::Native>(); s != nullptr && s->pixels == n->pixels) return Kind::Copy;
    return n->palette ? Kind::PaletteNative : Kind::Eager;
  }
  // For two indexed records the kind of record alone decides; their contents are not compared.
  if (result.get_if<CoreImage::Indexed>() && source.get_if<CoreImage::Indexed>()) return Kind::Copy;
  return Kind::Eager;
}

using K = Kind;
// Short names keep each table row on one line.
constexpr auto GREY = ImageOpKind::Grayscale;
constexpr auto LAB = ImageOpKind::ConvertLab;
constexpr auto CONV = ImageOpKind::Convert;

const PairCase PAIRS[] = {
    // "L" row
    {"L", "L", K::Copy, "L"},
    {"L", "LA", K::Lazy, "LA", CONV, 1},
    {"L", "RGB", K::Lazy, "RGB", CONV, 2},
    {"L", "RGBA", K::Lazy, "RGBA", CONV, 3},
    {"L", "CMYK", K::Lazy, "CMYK", CONV, 4},
    {"L", "P", K::PaletteLazy, "P"},
    {"L", "1", K::Eager, "1"},
    {"L", "YCbCr", K::Lazy, "YCbCr", CONV, 5},
    {"L", "PA", K::PaletteNative, "PA"},
    {"L", "LAB", K::Lazy, "LAB", LAB},
    {"L", "I;16", K::Eager, "I;16"},
    {"L", "RGBX", K::Eager, "RGBX"},
    // "LA" row
    {"LA", "L", K::Lazy, "L", CONV, 0},
    {"LA", "LA", K::Copy, "LA"},
    {"LA", "RGB", K::Lazy, "RGB", CONV, 2},
    {"LA", "RGBA", K::Lazy, "RGBA", CONV, 3},
    {"LA", "CMYK", K::Lazy, "CMYK", CONV, 4},
    {"LA", "P", K::PaletteLazy, "P"},
    {"LA", "1", K::Eager, "1"},
    {"LA", "La", K::Eager, "La"},
    {"LA", "RGBX", K::Eager, "RGBX"},
    // "RGB" row
    {"RGB", "L", K::Lazy, "L", GREY},
    {"RGB", "LA", K::Lazy, "LA", CONV, 1},
    {"RGB", "RGB", K::Copy, "RGB"},
    {"RGB", "RGBA", K::Lazy, "RGBA", CONV, 3},
    {"RGB", "CMYK", K::Lazy, "CMYK", CONV, 4},
    {"RGB", "P", K::PaletteLazy, "P"},
    {"RGB", "1", K::Eager, "1"},
    {"RGB", "HSV", K::Lazy, "HSV", CONV, 6},
    {"RGB", "YCbCr", K::Lazy, "YCbCr", CONV, 5},
    {"RGB", "I", K::Lazy, "I", CONV, 7},
    {"RGB", "F", K::Lazy, "F", CONV, 8},
    {"RGB", "LAB", K::Lazy, "LAB", LAB},
    {"RGB", "RGBa", K::Eager, "RGBa"},
    {"RGB", "La", K::Eager, "La"},
    {"RGB", "RGBX", K::Eager, "RGBX"},
    {"RGB", "PA", K::PaletteNative, "PA"},
    {"RGB", "I;16B", K::Eager, "I;16B"},
    // "RGBA" row
    {"RGBA", "L", K::Lazy, "L", CONV, 0},
    {"RGBA", "LA", K::Lazy, "LA", CONV, 1},
    {"RGBA", "RGB", K::Lazy, "RGB", CONV, 2},
    {"RGBA", "RGBA", K::Copy, "RGBA"},
    {"RGBA", "CMYK", K::Lazy, "CMYK", CONV, 4},
    {"RGBA", "P", K::PaletteLazy, "P"},
    {"RGBA", "1", K::Eager, "1"},
    {"RGBA", "RGBa", K::Eager, "RGBa"},
    // "P" row
    {"P", "L", K::Eager, "L"},
    {"P", "LA", K::Eager, "LA"},
    {"P", "RGB", K::Eager, "RGB"},
    {"P", "RGBA", K::Eager, "RGBA"},
    {"P", "CMYK", K::Eager, "CMYK"},
    {"P", "P", K::Copy, "P"},
    {"P", "1", K::Eager, "1"},
    {"P", "PA", K::PaletteNative, "PA"},
    {"P", "RGBX", K::Eager, "RGBX"},
    {"P", "HSV", K::Lazy, "HSV", CONV, 6},
    // "PA" row
    {"PA", "L", K::Eager, "L"},
    {"PA", "LA", K::Eager, "LA"},
    {"PA", "RGB", K::Lazy, "RGB", CONV, 2},
    {"PA", "RGBA", K::Eager, "RGBA"},
    {"PA", "CMYK", K::Eager, "CMYK"},
    {"PA", "P", K::PaletteNative, "P"},
    {"PA", "1", K::Eager, "1"},
    {"PA", "RGBX", K::Eager, "RGBX"},
    // "CMYK" row
    {"CMYK", "L", K::Eager, "L"},
    {"CMYK", "LA", K::Eager, "LA"},
    {"CMYK", "RGB", K::Lazy, "RGB", CONV, 2},
    {"CMYK", "RGBA", K::Eager, "RGBA"},
    {"CMYK", "CMYK", K::Copy, "CMYK"},
    {"CMYK", "P", K::PaletteLazy, "P"},
    {"CMYK", "1", K::Eager, "1"},
    {"CMYK", "I", K::Eager, "I"},
    {"CMYK", "F", K::Eager, "F"},
    // "YCbCr" row
    {"YCbCr", "L", K::Eager, "L"},
    {"YCbCr", "LA", K::Eager, "LA"},
    {"YCbCr", "RGB", K::Eager, "RGB"},
    {"YCbCr", "RGBA", K::Eager, "RGBA"},
    {"YCbCr", "CMYK", K::Eager, "CMYK"},
    {"YCbCr", "P", K::PaletteLazy, "P"},
    {"YCbCr", "1", K::Eager, "1"},
    {"YCbCr", "I;16", K::Eager, "I;16"},
    // "HSV" row
    {"HSV", "L", K::Eager, "L"},
    {"HSV", "LA", K::Eager, "LA"},
    {"HSV", "RGB", K::Eager, "RGB"},
    {"HSV", "RGBA", K::Eager, "RGBA"},
    {"HSV", "CMYK", K::Eager, "CMYK"},
    {"HSV", "P", K::PaletteLazy, "P"},
    {"HSV", "1", K::Eager, "1"},
    // "F" row: to "RGB" and "I" at once, everything else through "L"
    {"F", "L", K::Eager, "L"},
    {"F", "LA", K::Lazy, "LA", CONV, 1},
    {"F", "RGB", K::Eager, "RGB"},
    {"F", "RGBA", K::Lazy, "RGBA", CONV, 3},
    {"F", "CMYK", K::Lazy, "CMYK", CONV, 4},
    {"F", "P", K::PaletteLazy, "P"},
    {"F", "1", K::Eager, "1"},
    {"F", "I", K::Eager, "I"},
    {"F", "PA", K::PaletteNative, "PA"},
    // "I" row
    {"I", "L", K::Eager, "L"},
    {"I", "LA", K::Lazy, "LA", CONV, 1},
    {"I", "RGB", K::Eager, "RGB"},
    {"I", "RGBA", K::Lazy, "RGBA", CONV, 3},
    {"I", "CMYK", K::Lazy, "CMYK", CONV, 4},
    {"I", "P", K::PaletteLazy, "P"},
    {"I", "1", K::Eager, "1"},
    {"I", "F", K::Eager, "F"},
    {"I", "I;16", K::Eager, "I;16"},
    {"I", "I;16N", K::Eager, "I;16N"},
    // premultiplied, padded and 16-bit sources
    {"RGBa", "RGBA", K::Eager, "RGBA"},
    {"RGBa", "L", K::Lazy, "L", GREY},
    {"RGBa", "La", K::Eager, "La"},
    {"RGBa", "P", K::PaletteLazy, "P"},
    {"La", "LA", K::Eager, "LA"},
    {"La", "La", K::Copy, "La"},
    {"RGBX", "RGB", K::Lazy, "RGB", CONV, 2},
    {"RGBX", "RGBA", K::Lazy, "RGBA", CONV, 3},
    {"1", "L", K::Eager, "L"},
    {"1", "RGB", K::Lazy, "RGB", CONV, 2},
    {"1", "RGBX", K::Eager, "RGBX"},
    {"1", "1", K::Copy, "1"},
    {"I;16", "I", K::Eager, "I"},
    {"I;16", "F", K::Eager, "F"},
    {"I;16", "L", K::Lazy, "L", CONV, 0},
    {"I;16", "I;16B", K::Eager, "I;16B"},
    {"I;16", "CMYK", K::Eager, "CMYK"},
    {"I;16", "LAB", K::Lazy, "LAB", LAB},
    {"I;16", "P", K::PaletteLazy, "P"},
    {"I;16N", "I", K::Lazy, "I", CONV, 7},
    {"LAB", "RGB", K::Lazy, "RGB", CONV, 2},
};

// Runs each row through conversion, classification, mode name and pixels. Since the deferred
// results are materialised too, a row with the right kind but an operation that cannot run still
// fails.
TEST(ConvertDispatch, ResultKindAndModeByPair) {
  for (const PairCase& c : PAIRS) {
    // Names the pair in the failures below, which otherwise would not show which row they belong
    // to.
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    const CoreImage source = sample_image(c.source);
    auto result = convert_image(source, c.target, NONE, NONE);
    ASSERT_TRUE(result) << result.error().text();

    std::optional<ImageOp> appended;
    const Kind kind = classify(source, *result, &appended);
    EXPECT_EQ(kind, c.kind) << "got " << kind_name(kind) << ", expected " << kind_name(c.kind);
    // Both kinds are tested because the check above does not stop the test: with a mismatch there
    // may be no operation to look at, or none to compare it with.
    if (kind == Kind::Lazy && c.kind == Kind::Lazy) {
      ASSERT_TRUE(appended.has_value());
      EXPECT_EQ(appended->kind(), c.op);
      if (c.op == ImageOpKind::Convert) {
        const auto* conv = appended->get_if<ImageOp::Convert>();
        EXPECT_EQ(static_cast<int>(conv->target), c.code);
        // These conversions work pixel by pixel, so neither a dither choice nor a conversion table
        // may be attached.
        EXPECT_EQ(conv->dither, mavrel::compute::DitherCode::NotApplicable);
        EXPECT_EQ(conv->conversion_table, nullptr);
      }
    }
    // An immediate result is a fresh record that carries none of the source's metadata. The
    // palette needs no check, since classify has already sorted out records that have one.
    if (kind == Kind::Eager) {
      const auto& n = *result->get_if<CoreImage::Native>();
      EXPECT_FALSE(n.palette_alpha);
      EXPECT_FALSE(n.exif);
      EXPECT_FALSE(n.info);
      EXPECT_FALSE(n.format);
    }

    // The name is worked out from the record, so it also covers results that store no mode and are
    // recognised by their storage.
    auto mode = mavrel::image::image_mode_name(*result);
    ASSERT_TRUE(mode) << mode.error().text();
    EXPECT_EQ(*mode, c.mode);

    // Every result computes its pixels, at the source's size.
    auto pixels = result->pixels();
    ASSERT_TRUE(pixels) << pixels.error().text();
    const auto src = *source.pixels();
    EXPECT_EQ((*pixels)->width(), src->width());
    EXPECT_EQ((*pixels)->height(), src->height());
  }
}

// A copy loses only its file format. The native and the indexed form are separate kinds of record,
// so each is checked.
TEST(ConvertDispatch, SameModeCopyKeepsEverythingButTheFormat) {
  CoreImage source = sample_image("CMYK");
  auto& n = *source.get_if<CoreImage::Native>();
  n.format = mavrel::codecs::ImageFormat::Tiff;
  n.exif = Bytes{1, 2, 3};
  const CoreImage copy = must(convert_image(source, "CMYK", NONE, NONE));
  const auto& c = *copy.get_if<CoreImage::Native>();
  EXPECT_FALSE(c.format);
  EXPECT_EQ(c.mode, std::optional<std::string>("CMYK"));
  EXPECT_EQ(c.exif, n.exif);
  // Compares pointers: the copy shares the pixel object and does not duplicate it.
  EXPECT_EQ(c.pixels, n.pixels);
  EXPECT_TRUE(n.format);  // the source is untouched

  CoreImage p = sample_image("P");
  // The indexed record has a format field of its own, which must be cleared just the same.
  p.get_if<CoreImage::Indexed>()->format = mavrel::codecs::ImageFormat::Gif;
  const CoreImage pc = must(convert_image(p, "P", NONE, NONE));
  ASSERT_NE(pc.get_if<CoreImage::Indexed>(), nullptr);
  EXPECT_FALSE(pc.get_if<CoreImage::Indexed>()->format);
  EXPECT_EQ(pc.get_if<CoreImage::Indexed>()->palette, p.get_if<CoreImage::Indexed>()->palette);
}

// One failing call. Kind and text are compared exactly, so changing the wording of a message means
// changing its row here.
struct ErrorCase {
  const char* source;
  const char* target;
  std::optional<std::vector<double>> matrix;
  std::optional<std::string_view> dither;
  CoreError::Kind kind;
  const char* message;
};

TEST(ConvertDispatch, ErrorTexts) {
  using E = CoreError::Kind;
  // The accepted length depends on the target: "L" takes 4 numbers, "RGB" takes 4 or 12, and
  // "RGBA" takes none. That is why 12 for "L" and 4 for "RGBA" are refused with a text that lists
  // both lengths.
  const std::vector<double> m4(4, 0.5), m12(12, 0.25), m5(5, 1.0);
  // The rows also fix the order of checks and the route. "La" is refused before the target is
  // looked at, so even "XYZ" gets the "La to L" text. "LA", "F", "I" and "I;16" pass through "L"
  // first, so their errors name "L" as the source. An empty dither text is an error and not the
  // same as none.
  const ErrorCase cases[] = {
      {"La", "RGBA", NONE, NONE, E::ValueError, "conversion from La to L not supported"},
      {"La", "L", NONE, NONE, E::ValueError, "conversion from La to L not supported"},
      {"La", "XYZ", NONE, NONE, E::ValueError, "conversion from La to L not supported"},
      {"RGB", "XYZ", NONE, NONE, E::ValueError, "image has wrong mode"},
      {"RGB", "rgb", NONE, NONE, E::ValueError, "image has wrong mode"},
      {"RGB", "L", m12, NONE, E::ValueError, "Matrix must be 4 or 12 elements, got 12"},
      {"RGB", "RGB", m5, NONE, E::ValueError, "Matrix must be 4 or 12 elements, got 5"},
      {"RGB", "RGBA", m4, NONE, E::ValueError, "Matrix must be 4 or 12 elements, got 4"},
      {"L", "La", NONE, NONE, E::ValueError, "conversion from L to La not supported"},
      {"L", "RGBa", NONE, NONE, E::ValueError, "conversion from L to RGBa not supported"},
      {"LA", "RGBa", NONE, NONE, E::ValueError, "conversion from L to RGBa not supported"},
      {"F", "La", NONE, NONE, E::ValueError, "conversion from L to La not supported"},
      {"I", "RGBa", NONE, NONE, E::ValueError, "conversion from L to RGBa not supported"},
      {"I;16", "La", NONE, NONE, E::ValueError, "conversion from L to La not supported"},
      {"P", "RGBa", NONE, NONE, E::ValueError, "conversion not supported"},
      {"P", "La", NONE, NONE, E::ValueError, "conversion not supported"},
      {"P", "I;16", NONE, NONE, E::ValueError, "conversion not supported"},
      {"RGB", "L", NONE, "bogus", E::TypeError, "'str' object cannot be interpreted as an integer"},
      {"RGB", "PA", NONE, "Floyd", E::TypeError, "'str' object cannot be interpreted as an integer"},
      {"L", "1", NONE, "", E::TypeError, "'str' object cannot be interpreted as an integer"},
      {"CMYK", "1", NONE, "x", E::TypeError, "'str' object cannot be interpreted as an integer"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    // The source is built anew for each case, so no case depends on the one before.
    auto result = convert_image(sample_image(c.source), c.target, c.matrix, c.dither);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
  }

  // A 16-bit grey name over storage that is not 16-bit grey.
  const CoreImage fake16 = native(bytes_image(1, 2, 1, {1, 2}), "I;16");
  for (const char* target : {"I", "F"}) {
    auto r = convert_image(fake16, target, NONE, NONE);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), E::InternalError);
    EXPECT_EQ(r.error().message(), "invalid unsigned-16 storage");
  }
}

// Fixes when a bad dither text is noticed. "RGB" to "RGB" returns its copy before the text is
// read, while "RGB" to "RGBA" rejects it although it dithers nothing.
TEST(ConvertDispatch, DitherTextIsOnlyReadWhereTheConversionNeedsIt) {
  // Same mode comes first; deferred per-pixel targets still parse it.
  EXPECT_TRUE(convert_image(sample_image("RGB"), "RGB", NONE, "bogus"));
  EXPECT_FALSE(convert_image(sample_image("RGB"), "RGBA", NONE, "bogus").has_value());
  // The fully upper-case and fully lower-case spellings are accepted.
  for (const char* spelling : {"NONE", "none", "FLOYDSTEINBERG", "floydsteinberg"}) {
    EXPECT_TRUE(convert_image(sample_image("RGB"), "1", NONE, spelling)) << spelling;
  }
}

// Follows the structure of a palette result from top to bottom: the pipeline holds the name and
// the palette, and its parent holds the index bytes.
TEST(ConvertDispatch, RgbToFixedPaletteWithDefaultDither) {
  const CoreImage rgb = native(bytes_image(3, 3, 1, {255, 255, 255, 51, 0, 0, 26, 0, 0}));
  const CoreImage p = must(convert_image(rgb, "P", NONE, NONE));
  const auto* pipe = p.get_if<CoreImage::Pipeline>();
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(pipe->mode, std::optional<std::string>("P"));
  ASSERT_TRUE(pipe->palette);
  // 678 bytes are 226 colours of three bytes, so the index 225 given to white below is the last
  // colour.
  EXPECT_EQ(pipe->palette->size(), 678u);
  const auto& fixed = mavrel::ops::quantize::fixed_palette();
  // std::equal walks the length of the fixed palette and trusts the other range to be as long; the
  // size check above covers that.
  EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), pipe->palette->begin()));
  EXPECT_FALSE(pipe->palette_alpha);
  EXPECT_FALSE(pipe->format);
  ASSERT_NE(pipe->parent, nullptr);
  const auto* parent = pipe->parent->get_if<CoreImage::Native>();
  ASSERT_NE(parent, nullptr);
  // The parent is named "P" but has no palette of its own. The palette lives on the pipeline
  // alone, so the parent cannot stand in for the result.
  EXPECT_EQ(parent->mode, std::optional<std::string>("P"));
  EXPECT_FALSE(parent->palette);
  EXPECT_EQ(bytes_of(*parent->pixels), (std::vector<std::uint8_t>{225, 11, 0}));
  // With no operation to run, materialising gives the parent's index bytes unchanged.
  EXPECT_EQ(materialised(p), (std::vector<std::uint8_t>{225, 11, 0}));
  EXPECT_EQ(*mavrel::image::image_mode_name(p), "P");
}

TEST(ConvertDispatch, PaletteTargetFromGreyAndRgbaAndTheParentKeepsSourceMetadata) {
  CoreImage grey = native(bytes_image(1, 3, 1, {0, 128, 255}));
  grey.get_if<CoreImage::Native>()->exif = Bytes{9, 9};
  grey.get_if<CoreImage::Native>()->format = mavrel::codecs::ImageFormat::Png;
  const CoreImage p = must(convert_image(grey, "P", NONE, NONE));
  const auto& pipe = *p.get_if<CoreImage::Pipeline>();
  // The ramp has one entry per grey level, so a pixel's index is its grey value and the bytes stay
  // 0, 128, 255.
  EXPECT_EQ(*pipe.palette, grey_ramp_palette(0, 255));
  EXPECT_EQ(materialised(p), (std::vector<std::uint8_t>{0, 128, 255}));
  const auto& parent = *pipe.parent->get_if<CoreImage::Native>();
  // EXIF and format stay on the parent record, while the pipeline above it has no format.
  EXPECT_EQ(parent.exif, std::optional<Bytes>(Bytes{9, 9}));
  EXPECT_EQ(parent.format, std::optional(mavrel::codecs::ImageFormat::Png));
  EXPECT_FALSE(pipe.format);

  // "RGBA" always goes to the octree quantizer with 256 colours.
  const CoreImage rgba = native(bytes_image(4, 2, 2, {255, 0, 0, 255, 0, 0, 255, 0, 1, 2, 3, 128, 255, 0, 0, 255}));
  const CoreImage q = must(convert_image(rgba, "P", NONE, "NONE"));
  const CoreImage expected = must(mavrel::ops::convert::quantize_image(rgba, 256, 0, 2));
  // Compares with a direct call to the quantizer, so the test follows changes inside the quantizer
  // and pins only the arguments it is called with.
  EXPECT_EQ(q.palette_bytes(), expected.palette_bytes());
  EXPECT_EQ(q.palette_alpha(), expected.palette_alpha());
  EXPECT_EQ(materialised(q), materialised(expected));
}

// Dropping the alpha band of a "PA" image gives a native record with a palette, not an indexed
// one. Unlike a same-mode copy, it keeps the file format.
TEST(ConvertDispatch, PaToPKeepsPaletteAlphaExifAndFormat) {
  // The pixels are the pairs (2, 10), (0, 20) and (1, 255); the indices 2, 0, 1 are what must
  // remain.
  CoreImage pa = native(bytes_image(2, 3, 1, {2, 10, 0, 20, 1, 255}), "PA");
  auto& n = *pa.get_if<CoreImage::Native>();
  n.palette = Bytes{0, 0, 0, 1, 2, 3, 4, 5, 6};
  n.palette_alpha = Bytes{255, 7};
  n.exif = Bytes{1};
  n.format = mavrel::codecs::ImageFormat::Png;
  const CoreImage p = must(convert_image(pa, "P", NONE, NONE));
  const auto& r = *p.get_if<CoreImage::Native>();
  EXPECT_EQ(r.mode, std::optional<std::string>("P"));
  EXPECT_EQ(r.palette, n.palette);
  // This is the palette's own alpha table, which is kept; the alpha stored with each pixel is what
  // gets lost.
  EXPECT_EQ(r.palette_alpha, n.palette_alpha);
  EXPECT_EQ(r.exif, n.exif);
  EXPECT_EQ(r.format, n.format);
  EXPECT_EQ(r.layout, mavrel::image::PixelLayout::L8);
  EXPECT_EQ(bytes_of(*r.pixels), (std::vector<std::uint8_t>{2, 0, 1}));
}

TEST(ConvertDispatch, PaletteAlphaReachesRgbxRgbaAndLa) {
  const Bytes palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  // The alpha table has two entries for three colours. The missing third counts as 255 in the
  // three targets below.
  const CoreImage p = indexed(3, 1, {0, 1, 2}, palette, {0, 128});

  const CoreImage rgbx = must(convert_image(p, "RGBX", NONE, NONE));
  EXPECT_EQ(*rgbx.get_if<CoreImage::Native>()->mode, "RGBX");
  // The fourth byte of "RGBX" carries the alpha from the table although the mode has no alpha by
  // name.
  EXPECT_EQ(materialised(rgbx), (std::vector<std::uint8_t>{10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255}));

  const CoreImage rgba = must(convert_image(p, "RGBA", NONE, NONE));
  EXPECT_EQ(materialised(rgba), (std::vector<std::uint8_t>{10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255}));

  const CoreImage la = must(convert_image(p, "LA", NONE, NONE));
  // Adding 32768, half of 65536, rounds to nearest, unlike the grey used for the bilevel
  // threshold, which is cut off. For (10, 20, 30) the sum is 1,222,248, and shifted by 16 that
  // gives 18.
  const auto g = [](int r, int gg, int b) { return static_cast<std::uint8_t>((19595 * r + 38470 * gg + 7471 * b + 32768) >> 16); };
  EXPECT_EQ(materialised(la), (std::vector<std::uint8_t>{g(10, 20, 30), 0, g(40, 50, 60), 128, g(70, 80, 90), 255}));

  // Without a table the padding byte is 255 and RGBA is opaque.
  const CoreImage opaque = indexed(3, 1, {0, 1, 2}, palette);
  EXPECT_EQ(materialised(must(convert_image(opaque, "RGBX", NONE, NONE))),
            (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255}));
  EXPECT_EQ(materialised(must(convert_image(opaque, "RGBA", NONE, NONE))),
            (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255}));
}

// Walks the premultiplied modes in both directions. Exact bytes are used where the arithmetic is
// simple, and the raster functions serve as the reference elsewhere.
TEST(ConvertDispatch, PremultipliedAlphaBothWays) {
  // (100, 50, 0) at alpha 128, premultiplied, back to straight alpha.
  const CoreImage rgba_pm = native(bytes_image(4, 2, 1, {100, 50, 0, 128, 9, 9, 9, 0}), "RGBa");
  const CoreImage straight = must(convert_image(rgba_pm, "RGBA", NONE, NONE));
  const auto& n = *straight.get_if<CoreImage::Native>();
  EXPECT_FALSE(n.mode);
  // 100 × 255 / 128 = 199.2 and 50 × 255 / 128 = 99.6 are cut to 199 and 99. With alpha 0 there is
  // nothing to divide by, and the colour stays as it is.
  EXPECT_EQ(bytes_of(*n.pixels), (std::vector<std::uint8_t>{199, 99, 0, 128, 9, 9, 9, 0}));

  // "RGBA" → "RGBa" → "RGBA" gives the straight alpha of the premultiplied bytes.
  const CoreImage rgba = native(bytes_image(4, 2, 1, {201, 33, 7, 3, 255, 128, 0, 255}));
  const CoreImage pm = must(convert_image(rgba, "RGBa", NONE, NONE));
  EXPECT_EQ(*pm.get_if<CoreImage::Native>()->mode, "RGBa");
  const auto pm_bytes = materialised(pm);
  EXPECT_EQ(pm_bytes, bytes_of(mavrel::raster::premultiply_alpha(bytes_image(4, 2, 1, {201, 33, 7, 3, 255, 128, 0, 255}))));
  const auto back = materialised(must(convert_image(pm, "RGBA", NONE, NONE)));
  EXPECT_EQ(back, bytes_of(mavrel::raster::unpremultiply_alpha(bytes_image(4, 2, 1, std::vector<std::uint8_t>(pm_bytes)))));
  // Only the opaque pixel is compared with its original bytes. At alpha 3 the colour cannot be
  // recovered: 201 × 3 / 255 is about 2.4, and the stored byte keeps no fraction.
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + 4, back.end()), (std::vector<std::uint8_t>{255, 128, 0, 255}));

  // "LA" → "La" and back; "RGB" → "La" is grey with opaque alpha.
  const CoreImage la = native(bytes_image(2, 2, 1, {200, 51, 80, 255}));
  // 200 × 51 / 255 is exactly 40 and 40 × 255 / 51 is exactly 200, so this pair of conversions
  // loses nothing.
  const CoreImage la_pm = must(convert_image(la, "La", NONE, NONE));
  EXPECT_EQ(*la_pm.get_if<CoreImage::Native>()->mode, "La");
  EXPECT_EQ(materialised(la_pm), (std::vector<std::uint8_t>{40, 51, 80, 255}));
  EXPECT_EQ(materialised(must(convert_image(la_pm, "LA", NONE, NONE))), (std::vector<std::uint8_t>{200, 51, 80, 255}));
  const CoreImage rgb = native(bytes_image(3, 1, 1, {255, 255, 255}));
  EXPECT_EQ(materialised(must(convert_image(rgb, "La", NONE, NONE))), (std::vector<std::uint8_t>{255, 255}));
  // "RGBa" to "RGBa" is the same mode.
  EXPECT_EQ(must(convert_image(pm, "RGBa", NONE, NONE)).get_if<CoreImage::Native>()->pixels,
            pm.get_if<CoreImage::Native>()->pixels);
}

// A matrix has four numbers per output channel: three weights and an offset added as it stands.
TEST(ConvertDispatch, MatrixConversions) {
  const CoreImage rgb = native(bytes_image(3, 2, 1, {10, 20, 30, 200, 100, 0}));
  // 4 numbers to "L": r × 0.5 + g × 0.25 + b × 0 + 1.
  const CoreImage l = must(convert_image(rgb, "L", std::vector<double>{0.5, 0.25, 0.0, 1.0}, NONE));
  // No mode override is stored, since the 8-bit grey storage already says "L".
  EXPECT_FALSE(l.get_if<CoreImage::Native>()->mode);
  EXPECT_EQ(l.get_if<CoreImage::Native>()->pixels->tag(), DynamicTag::ImageLuma8);
  // The first pixel gives 5 + 5 + 0 + 1 = 11, the second 100 + 25 + 0 + 1 = 126.
  EXPECT_EQ(materialised(l), (std::vector<std::uint8_t>{11, 126}));
  // 4 numbers to "RGB": (v, 0, 0).
  const CoreImage r = must(convert_image(rgb, "RGB", std::vector<double>{0.5, 0.25, 0.0, 1.0}, NONE));
  EXPECT_EQ(materialised(r), (std::vector<std::uint8_t>{11, 0, 0, 126, 0, 0}));
  // 12 numbers: a channel swap with an offset, clamped.
  const std::vector<double> swap = {0, 0, 1, 0, 0, 1, 0, 5, 1, 0, 0, 100};
  EXPECT_EQ(materialised(must(convert_image(rgb, "RGB", swap, NONE))),
            (std::vector<std::uint8_t>{30, 25, 110, 0, 105, 255}));
  // Alpha is dropped; a "1" source is matrix-converted as its "L" form.
  const CoreImage bilevel = native(bytes_image(1, 2, 1, {0, 1}), "1");
  // The stored byte 1 first becomes 255, as in any bilevel to "L" conversion; without that step
  // the result would be 1.
  EXPECT_EQ(materialised(must(convert_image(bilevel, "L", std::vector<double>{1.0, 0.0, 0.0, 0.0}, NONE))),
            (std::vector<std::uint8_t>{0, 255}));
  // A matrix lets "La" through to any target the matrix allows.
  const CoreImage la_pm = native(bytes_image(2, 1, 1, {50, 0}), "La");
  // The grey 50 comes through as stored. Its alpha of 0 is ignored and nothing is divided by it.
  // Without the matrix the same pair of modes is an error.
  EXPECT_EQ(materialised(must(convert_image(la_pm, "L", std::vector<double>{1.0, 0.0, 0.0, 0.0}, NONE))),
            (std::vector<std::uint8_t>{50}));
  // An image without pixels gives an empty result.
  const CoreImage empty = native(bytes_image(3, 0, 0, {}));
  const CoreImage e = must(convert_image(empty, "RGB", swap, NONE));
  // The image is 0 × 0, and the conversion must still return a record.
  EXPECT_EQ(e.get_if<CoreImage::Native>()->pixels->sample_count(), 0u);
}

TEST(ConvertDispatch, BilevelSourceMapsEveryNonZeroByteToWhite) {
  // Bytes other than 0 and 255 can occur under the name "1", so the test includes 1 and 200.
  const CoreImage one = native(bytes_image(1, 3, 1, {0, 1, 200}), "1");
  EXPECT_EQ(materialised(must(convert_image(one, "RGB", NONE, NONE))),
            (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 255}));
  EXPECT_EQ(materialised(must(convert_image(one, "L", NONE, NONE))), (std::vector<std::uint8_t>{0, 255, 255}));
  // The padding byte is 255 for the black pixel too; it does not follow the colour.
  EXPECT_EQ(materialised(must(convert_image(one, "RGBX", NONE, NONE))),
            (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255}));
}

TEST(ConvertDispatch, BilevelTargetDithersExceptForPalettes) {
  const CoreImage grey = native(bytes_image(1, 2, 1, {128, 128}));
  // The threshold takes 128 as white, so both pixels are 255 without dithering.
  EXPECT_EQ(materialised(must(convert_image(grey, "1", NONE, "NONE"))), (std::vector<std::uint8_t>{255, 255}));
  EXPECT_EQ(materialised(must(convert_image(grey, "1", NONE, "none"))), (std::vector<std::uint8_t>{255, 255}));
  // Leaving the dither argument out means diffusion, not the plain threshold.
  const auto dithered = materialised(must(convert_image(grey, "1", NONE, NONE)));
  EXPECT_EQ(dithered[0], 0);  // 128 is not above 128; its error pushes the next pixel up
  EXPECT_EQ(dithered[1], 255);
  // The palette colour is the same grey 128. Diffusion would give 0 and 255 as above, so two white
  // pixels show that only the threshold was applied.
  const CoreImage p = indexed(2, 1, {0, 0}, {128, 128, 128});
  EXPECT_EQ(materialised(must(convert_image(p, "1", NONE, NONE))), (std::vector<std::uint8_t>{255, 255}));
}

TEST(ConvertDispatch, SixteenBitGrey) {
  // 300 tells the routes apart: it survives a direct conversion and becomes 255 on any route
  // through 8-bit grey.
  const CoreImage i16 = native(luma16_image(3, 1, {7, 300, 65535}), "I;16");
  // Straight to "I" and "F", values kept.
  const CoreImage i = must(convert_image(i16, "I", NONE, NONE));
  EXPECT_EQ(*i.get_if<CoreImage::Native>()->mode, "I");
  EXPECT_EQ(convert_test::scalars_of<std::int32_t>(**i.pixels()), (std::vector<std::int32_t>{7, 300, 65535}));
  const CoreImage f = must(convert_image(i16, "F", NONE, NONE));
  EXPECT_EQ(convert_test::scalars_of<float>(**f.pixels()), (std::vector<float>{7.0f, 300.0f, 65535.0f}));
  // "I;16N" and the other 16-bit targets pass through 8-bit grey.
  const CoreImage i16n = native(luma16_image(3, 1, {7, 300, 65535}), "I;16N");
  // "I;16N" takes the long way to "I" and loses everything above 255, whereas plain "I;16" does
  // not.
  EXPECT_EQ(convert_test::scalars_of<std::int32_t>(**must(convert_image(i16n, "I", NONE, NONE)).pixels()),
            (std::vector<std::int32_t>{7, 255, 255}));
  // Even between two 16-bit modes the values pass through 8 bits, so 300 and 65535 both end as
  // 255.
  const CoreImage b = must(convert_image(i16, "I;16B", NONE, NONE));
  EXPECT_EQ(*b.get_if<CoreImage::Native>()->mode, "I;16B");
  EXPECT_EQ(b.get_if<CoreImage::Native>()->pixels->tag(), DynamicTag::ImageLuma16);
  EXPECT_EQ(materialised(b), bytes_of(luma16_image(3, 1, {7, 255, 255})));
  // "I" keeps 16 bits, clamped to 0..65535.
  const CoreImage si = native(scalar_image<std::int32_t>({-5, 300, 70000}), "I");
  EXPECT_EQ(materialised(must(convert_image(si, "I;16", NONE, NONE))), bytes_of(luma16_image(3, 1, {0, 300, 65535})));
  // "I" to "I;16N" goes through "L".
  EXPECT_EQ(materialised(must(convert_image(si, "I;16N", NONE, NONE))), bytes_of(luma16_image(3, 1, {0, 255, 255})));
  // 8-bit grey widened by value, not scaled.
  const CoreImage l = native(bytes_image(1, 2, 1, {200, 3}));
  // A scaled conversion would turn 200 into 51400; here it stays 200.
  EXPECT_EQ(materialised(must(convert_image(l, "I;16L", NONE, NONE))), bytes_of(luma16_image(2, 1, {200, 3})));
  // "CMYK" from 16-bit grey: (0, 0, 0, 255 − L).
  EXPECT_EQ(materialised(must(convert_image(i16, "CMYK", NONE, NONE))),
            (std::vector<std::uint8_t>{0, 0, 0, 248, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ConvertDispatch, SpecialStoragesExpandEagerly) {
  // "YCbCr" to "L" is its Y band, to "LA" (Y, 255).
  const CoreImage ycc = native(bytes_image(3, 2, 1, {76, 84, 255, 149, 43, 21}), "YCbCr");
  // Y is read directly and no RGB step comes between, which could shift it by rounding.
  EXPECT_EQ(materialised(must(convert_image(ycc, "L", NONE, NONE))), (std::vector<std::uint8_t>{76, 149}));
  EXPECT_EQ(materialised(must(convert_image(ycc, "LA", NONE, NONE))), (std::vector<std::uint8_t>{76, 255, 149, 255}));
  // "CMYK" to "RGBA" is opaque; to "I" / "F" the grey of its RGB form.
  const CoreImage cmyk = native(bytes_image(4, 2, 1, {0, 0, 0, 0, 255, 0, 0, 0}), "CMYK");
  EXPECT_EQ(materialised(must(convert_image(cmyk, "RGBA", NONE, NONE))),
            (std::vector<std::uint8_t>{255, 255, 255, 255, 0, 255, 255, 255}));
  // Cyan is (0, 255, 255) in RGB, whose grey is about 179.3 with the rounded integer weights. "F"
  // below keeps the decimal result 178.755 instead.
  EXPECT_EQ(convert_test::scalars_of<std::int32_t>(**must(convert_image(cmyk, "I", NONE, NONE)).pixels()),
            (std::vector<std::int32_t>{255, 179}));
  EXPECT_EQ(convert_test::scalars_of<float>(**must(convert_image(cmyk, "F", NONE, NONE)).pixels()),
            (std::vector<float>{255.0f, static_cast<float>(587 * 255 + 114 * 255) / 1000.0f}));
  // Scalars: "I" to "L" clamps, "F" to "RGB" repeats the value.
  const CoreImage si = native(scalar_image<std::int32_t>({-5, 300}), "I");
  EXPECT_EQ(materialised(must(convert_image(si, "L", NONE, NONE))), (std::vector<std::uint8_t>{0, 255}));
  const CoreImage sf = native(scalar_image<float>({7.9f, 1000.0f}), "F");
  // 7.9 is cut to 7 and 1000 is clamped to 255 before the value is repeated.
  EXPECT_EQ(materialised(must(convert_image(sf, "RGB", NONE, NONE))), (std::vector<std::uint8_t>{7, 7, 7, 255, 255, 255}));
  // "I" has room for 1000, so only the fraction of 7.9 is lost and nothing is clamped.
  EXPECT_EQ(convert_test::scalars_of<std::int32_t>(**must(convert_image(sf, "I", NONE, NONE)).pixels()),
            (std::vector<std::int32_t>{7, 1000}));
  // "PA" to "RGBA": the palette colour with the pixel's own alpha.
  CoreImage pa = native(bytes_image(2, 2, 1, {1, 9, 0, 200}), "PA");
  pa.get_if<CoreImage::Native>()->palette = Bytes{5, 6, 7, 50, 60, 70};
  EXPECT_EQ(materialised(must(convert_image(pa, "RGBA", NONE, NONE))),
            (std::vector<std::uint8_t>{50, 60, 70, 9, 5, 6, 7, 200}));
}

// The profile travels inside the deferred operation, so it is read from there without computing
// any pixels.
TEST(ConvertDispatch, LabCarriesTheIdentityProfile) {
  const CoreImage rgb = sample_image("RGB");
  const CoreImage lab = must(convert_image(rgb, "LAB", NONE, NONE));
  const auto& p = *lab.get_if<CoreImage::Pipeline>();
  EXPECT_EQ(p.mode, std::optional<std::string>("LAB"));
  const auto* op = p.ops->op->get_if<ImageOp::ConvertLab>();
  ASSERT_NE(op, nullptr);
  ASSERT_NE(op->profile, nullptr);
  // Stops the test on a wrong size, because the loop below indexes up to this length.
  ASSERT_EQ(op->profile->size(), LAB_PROFILE_SIZE);
  // Equal to a freshly built profile outside the time stamp (bytes 24..35).
  const auto fresh = lab_identity_profile();
  for (std::size_t i = 0; i < LAB_PROFILE_SIZE; ++i) {
    // The two profiles are built at different moments, so their time stamps may differ; the other
    // bytes must not.
    if (i >= 24 && i < 36) continue;
    EXPECT_EQ((*op->profile)[i], fresh[i]) << "byte " << i;
  }
}

// Where a pair has a deferred and an immediate path to the same answer, the
// deferred one, once computed, gives the same bytes.
TEST(ConvertDispatch, LazyResultsMatchTheEagerPath) {
  // "P" converts at once through its palette colours; "RGB" with those
  // colours as pixels converts lazily.
  const Bytes palette = {0, 0, 0, 200, 100, 50, 255, 255, 255, 10, 128, 240, 33, 66, 99};
  const std::vector<std::uint8_t> indices = {4, 1, 0, 3, 2, 2, 1, 4};
  std::vector<std::uint8_t> rgb_bytes;
  // Writes out the three palette bytes of each index, which makes the RGB image show the same
  // colours as the indexed one.
  for (auto i : indices) rgb_bytes.insert(rgb_bytes.end(), palette.begin() + i * 3, palette.begin() + i * 3 + 3);
  const CoreImage p = indexed(4, 2, indices, palette);
  const CoreImage rgb = native(bytes_image(3, 4, 2, rgb_bytes));
  for (const char* target : {"L", "LA", "RGBA", "CMYK"}) {
    SCOPED_TRACE(target);
    const CoreImage lazy = must(convert_image(rgb, target, NONE, NONE));
    const CoreImage eager = must(convert_image(p, target, NONE, NONE));
    // Makes sure that the two sources really took different routes; otherwise equal bytes would
    // prove nothing.
    ASSERT_NE(lazy.get_if<CoreImage::Pipeline>(), nullptr);
    ASSERT_NE(eager.get_if<CoreImage::Native>(), nullptr);
    EXPECT_EQ(materialised(lazy), materialised(eager));
    EXPECT_EQ(*mavrel::image::image_mode_name(lazy), *mavrel::image::image_mode_name(eager));
  }
  EXPECT_EQ(materialised(must(convert_image(p, "RGB", NONE, NONE))), rgb_bytes);

  // "CMYK" to "RGB" is deferred, to "RGBA" immediate: same colours.
  std::vector<std::uint8_t> cmyk_bytes(4 * 8);
  // The odd step gives 32 different bytes, so the eight pixels mix many ink values.
  for (std::size_t i = 0; i < cmyk_bytes.size(); ++i) cmyk_bytes[i] = static_cast<std::uint8_t>(i * 53 + 7);
  const CoreImage cmyk = native(bytes_image(4, 4, 2, cmyk_bytes), "CMYK");
  const CoreImage lazy_rgb = must(convert_image(cmyk, "RGB", NONE, NONE));
  ASSERT_NE(lazy_rgb.get_if<CoreImage::Pipeline>(), nullptr);
  const auto eager_rgba = materialised(must(convert_image(cmyk, "RGBA", NONE, NONE)));
  std::vector<std::uint8_t> eager_rgb;
  // Drops the fourth byte of each RGBA pixel to get bytes comparable with the RGB result, and
  // checks on the way that it is opaque.
  for (std::size_t i = 0; i < eager_rgba.size(); i += 4) {
    eager_rgb.insert(eager_rgb.end(), eager_rgba.begin() + i, eager_rgba.begin() + i + 3);
    EXPECT_EQ(eager_rgba[i + 3], 255);
  }
  EXPECT_EQ(materialised(lazy_rgb), eager_rgb);

  // "HSV" expands to RGB at once before a deferred "YCbCr"; the same pixels
  // from an "RGB" image give the same bytes.
  const CoreImage hsv = native(bytes_image(3, 3, 1, {0, 255, 255, 170, 255, 255, 14, 191, 200}), "HSV");
  const auto expanded = materialised(must(convert_image(hsv, "RGB", NONE, NONE)));
  // H = 0 at full saturation and value is pure red, which ties the expansion to one known colour
  // before it is used as the reference.
  EXPECT_EQ(std::vector<std::uint8_t>(expanded.begin(), expanded.begin() + 3), (std::vector<std::uint8_t>{255, 0, 0}));
  // A second source with the expanded bytes as plain RGB; if the deferred step ran on unexpanded
  // HSV bytes, the two results would differ.
  const CoreImage same_rgb = native(bytes_image(3, 3, 1, std::vector<std::uint8_t>(expanded)));
  const CoreImage hsv_ycc = must(convert_image(hsv, "YCbCr", NONE, NONE));
  ASSERT_NE(hsv_ycc.get_if<CoreImage::Pipeline>(), nullptr);
  EXPECT_EQ(materialised(hsv_ycc), materialised(must(convert_image(same_rgb, "YCbCr", NONE, NONE))));
}

// The targets cover the deferred, palette and immediate routes. Bytes, kind of record and the
// absent mode name are compared, since a conversion could alter the record without touching its
// pixels.
TEST(ConvertDispatch, TheSourceRecordIsNeverChanged) {
  for (const char* target : {"L", "P", "1", "RGBX", "LAB", "PA"}) {
    // Built again for each target, so a change made by one conversion cannot hide in the next
    // one's starting bytes.
    const CoreImage rgb = sample_image("RGB");
    const auto before = materialised(rgb);
    (void)must(convert_image(rgb, target, NONE, NONE));
    EXPECT_TRUE(rgb.get_if<CoreImage::Native>() != nullptr);
    EXPECT_FALSE(rgb.get_if<CoreImage::Native>()->mode);
    EXPECT_EQ(materialised(rgb), before) << target;
  }
}

}  // namespace
