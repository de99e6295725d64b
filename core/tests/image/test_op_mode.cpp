#include "image/op_mode.hpp"

#include <gtest/gtest.h>

#include <set>

#include "compute/engine/output_mode.hpp"

namespace mavrel::image {
namespace {

using compute::ImageOp;
using compute::ImageOpKind;

TEST(OpModeCodes, ModeCodeOfEveryName) {
  const std::pair<const char*, std::uint32_t> rows[] = {
      {"L", 0},    {"LA", 1},    {"RGB", 2},  {"RGBA", 3}, {"RGBa", 3},  {"RGBX", 3}, {"P", 4},
      {"PA", 5},   {"CMYK", 6},  {"1", 7},    {"YCbCr", 8}, {"HSV", 9},  {"I", 10},   {"F", 11},
      {"La", 12},  {"LAB", 12},  {"I;16", 12}, {"I;16B", 12}, {"rgb", 12}, {"", 12},
  };
  for (const auto& [name, code] : rows) EXPECT_EQ(static_cast<std::uint32_t>(mode_code_of(name)), code) << name;
}

TEST(OpModeCodes, RefusedAlphaConversions) {
  for (const char* m : {"1", "F", "I", "I;16", "I;16L", "I;16B", "I;16N"}) EXPECT_EQ(alpha_conversion_target(m), "LA") << m;
  for (const char* m : {"HSV", "YCbCr"}) EXPECT_EQ(alpha_conversion_target(m), "RGBA") << m;
  for (const char* m : {"L", "LA", "RGB", "RGBA", "CMYK", "P", "PA", "LAB", "La", "RGBX", "I;16X", "hsv"}) {
    EXPECT_EQ(alpha_conversion_target(m), std::nullopt) << m;
  }
}

TEST(OpModeCodes, ModeFixedByEachOperation) {
  // Kinds whose result mode is fixed; every other kind gives none.
  const std::set<ImageOpKind> fixing = {ImageOpKind::Convert,    ImageOpKind::ConvertLab,  ImageOpKind::Grayscale,
                                        ImageOpKind::Constant,   ImageOpKind::EffectNoise, ImageOpKind::ExtractBand,
                                        ImageOpKind::Colorize,   ImageOpKind::Merge,       ImageOpKind::Color3DLut,
                                        ImageOpKind::PutAlpha,   ImageOpKind::PutAlphaData};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const ImageOp op{std::variant_alternative_t<I, ImageOp::Payload>{}};
          if (!fixing.contains(op.kind())) {
            EXPECT_EQ(mode_code_name(op), std::nullopt) << op.name();
          }
        }(),
        ...);
  }(std::make_index_sequence<compute::IMAGE_OP_KIND_COUNT>{});

  EXPECT_EQ(mode_code_name(ImageOp::ConvertLab{}), "LAB");
  EXPECT_EQ(mode_code_name(ImageOp::Grayscale{}), "L");
  EXPECT_EQ(mode_code_name(ImageOp::Constant{7}), "L");
  EXPECT_EQ(mode_code_name(ImageOp::EffectNoise{1.0}), "L");
  EXPECT_EQ(mode_code_name(ImageOp::ExtractBand{2}), "L");
  EXPECT_EQ(mode_code_name(ImageOp::Colorize{}), "RGB");
  EXPECT_EQ(mode_code_name(ImageOp::Merge{ImageMode::RGB, nullptr, "HSV"}), "HSV");

  const char* image_modes[] = {"L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "HSV", "I", "F", "P", "1"};
  for (std::uint8_t t = 0; t < 11; ++t) {
    EXPECT_EQ(mode_code_name(ImageOp::Convert{static_cast<ImageMode>(t), compute::DitherCode::None, nullptr}),
              image_modes[t]);
  }
  EXPECT_EQ(mode_code_name(ImageOp::Convert{static_cast<ImageMode>(11), compute::DitherCode::None, nullptr}),
            std::nullopt);

  const char* pixel_modes[] = {"L", "LA", "RGB", "RGBA", "P", "PA", "CMYK", "1", "YCbCr", "HSV", "I", "F"};
  for (std::uint32_t c = 0; c < 12; ++c) {
    ImageOp::Color3DLut lut;
    lut.target_mode = static_cast<PixelMode>(c);
    EXPECT_EQ(mode_code_name(lut), pixel_modes[c]);
  }

  // Alpha put into an image of each code.
  const std::optional<std::string> alpha_modes[] = {"LA", "LA", "RGBA", "RGBA", "PA", "PA", "RGBA",
                                                    {},   {},   {},     {},     {},   {}};
  for (std::uint32_t c = 0; c < 13; ++c) {
    const auto code = static_cast<PixelMode>(c);
    EXPECT_EQ(mode_code_name(ImageOp::PutAlpha{255, code}), alpha_modes[c]) << c;
    EXPECT_EQ(mode_code_name(ImageOp::PutAlphaData{code, nullptr}), alpha_modes[c]) << c;
  }
}

}  // namespace
}  // namespace mavrel::image
