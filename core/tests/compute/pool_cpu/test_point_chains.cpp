// Chains of point operations on lazy images of every mode: the pipeline may
// fold a chain into one table, and whatever it does, the pixels and the
// mode must be those of the same operations run one at a time, each result
// made concrete before the next operation is queued.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/materialized.hpp"
#include "compute/op.hpp"
#include "image/bands.hpp"
#include "image/image.hpp"
#include "image/load.hpp"
#include "image/modes/mode.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace pool_cpu_test;
using image::Bytes;
using image::CoreImage;

namespace {

ImageOp invert_record() { return ImageOp(ImageOp::Invert{}); }
ImageOp posterize_record(std::uint8_t bits) { return ImageOp(ImageOp::Posterize{bits}); }
ImageOp solarize_record(std::uint8_t threshold) { return ImageOp(ImageOp::Solarize{threshold}); }
// The table holds 256 entries for each band, band after band, so its length fixes the number of
// bands it serves. The odd factor 7 makes each band's part a permutation of 0 to 255, and 31 * b
// sets the bands apart: value 10 maps to 73 in band 0 and to 104 in band 1. Mixing up bands or
// table order therefore changes the pixels.
ImageOp eval_record(std::size_t bands) {
  std::vector<std::uint8_t> t;
  for (std::size_t b = 0; b < bands; ++b) {
    for (unsigned v = 0; v < 256; ++v) t.push_back(static_cast<std::uint8_t>((v * 7 + 31 * b + 3) % 256));
  }
  return ImageOp(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(std::move(t))});
}

// 256 entries of three bytes each. The cast wraps the third byte, so entry 100 is 100, 155, 44, as
// 300 - 256 = 44.
const Bytes PALETTE = [] {
  Bytes p;
  for (unsigned i = 0; i < 256; ++i) {
    p.push_back(static_cast<std::uint8_t>(i));
    p.push_back(static_cast<std::uint8_t>(255 - i));
    p.push_back(static_cast<std::uint8_t>(i * 3));
  }
  return p;
}();

// An image of `mode` over pseudo-random samples of the mode's storage.
CoreImage image_of(const std::string& mode, Bytes palette_alpha = {}) {
  const auto storage = image::mode_storage(mode);
  if (!storage) throw std::runtime_error("no storage for " + mode);
  constexpr std::uint32_t W = 11;
  constexpr std::uint32_t H = 7;
  if (storage->indexed) {
    CoreImage::Indexed ix;
    ix.indices = patterned(DynamicTag::ImageLuma8, W, H, 5).to_luma8();
    ix.palette = PALETTE;
    ix.palette_alpha = std::move(palette_alpha);
    ix.cache = new_materialized_cache();
    return CoreImage(std::move(ix));
  }
  DynamicImage pixels = patterned(storage->tag, W, H, 3);
  // This mode is held in whole bytes here, so the samples are cut to the two extremes: 127 becomes
  // 0 and 128 becomes 255.
  if (mode == "1") {
    for (auto& v : pixels.as_bytes_mut()) v = v < 128 ? 0 : 255;
  }
  CoreImage::Native n;
  // The tag has to be read before the next line moves the pixels away.
  n.layout = image::layout_of(pixels.tag());
  n.pixels = std::make_shared<const DynamicImage>(std::move(pixels));
  if (storage->keeps_name) n.mode = mode;
  // This mode carries its palette beside native pixels; palette_alpha is used on the indexed path
  // alone.
  if (mode == "PA") n.palette = PALETTE;
  return CoreImage(std::move(n));
}

// A run that fails to give pixels leaves only an error. If the pixels exist but the mode name
// fails, that error text lands in mode, so the comparison of modes still notices a difference.
struct Outcome {
  std::optional<DynamicImage> pixels;
  std::string mode;
  std::string error;
};

Outcome outcome_of(const CoreImage& image) {
  Outcome o;
  auto px = image.pixels();
  if (!px) {
    o.error = px.error().text();
    return o;
  }
  o.pixels = (*px)->clone();
  auto mode = image::image_mode_name(image);
  o.mode = mode ? *mode : mode.error().text();
  return o;
}

// No pixels are asked for until outcome_of, so the whole chain is still pending at that point and
// may be folded. Each operation is cloned because the same list is run again by one_by_one.
Outcome lazy_chain(const CoreImage& base, const std::vector<ImageOp>& ops) {
  CoreImage current = base;
  for (const ImageOp& op : ops) current = current.apply_op(op.clone());
  return outcome_of(current);
}

// Loading after each operation leaves nothing pending for the next one to join, which makes this
// the unfolded reference. The first failed load ends the run with its error text in the same field
// outcome_of uses, so failing chains can be compared as well.
Outcome one_by_one(const CoreImage& base, const std::vector<ImageOp>& ops) {
  CoreImage current = base;
  for (const ImageOp& op : ops) {
    current = current.apply_op(op.clone());
    if (auto loaded = image::load_in_place(current); !loaded) return Outcome{std::nullopt, "", loaded.error().text()};
  }
  return outcome_of(current);
}

}  // namespace

TEST(PointChains, EveryModeGivesTheResultOfTheOperationsOneByOne) {
  struct Source {
    std::string label;
    CoreImage image;
  };
  std::vector<Source> sources;
  for (const char* mode : {"1", "L", "P", "LA", "La", "PA", "RGB", "RGBA", "RGBX", "RGBa", "CMYK", "YCbCr", "LAB",
                           "HSV", "I", "F", "I;16", "I;16B"}) {
    sources.push_back({mode, image_of(mode)});
  }
  // Only the first four of the 256 palette entries are given an alpha here.
  sources.push_back({"P with an alpha table", image_of("P", Bytes{0, 40, 255, 9})});

  for (const Source& s : sources) {
    auto bands = image::getbands(s.image);
    ASSERT_TRUE(bands) << s.label;
    // A table for the mode's own bands and one for the expanded colours of
    // a palette image.
    for (const std::size_t n : {bands->size(), std::size_t{3}, std::size_t{4}}) {
      // A table of n bands need not suit the image. The test doesn't expect success in that case,
      // only that both runs end alike, down to the error text.
      const std::vector<std::vector<ImageOp>> chains = {
          {invert_record(), invert_record()},
          {invert_record(), invert_record(), invert_record()},
          {invert_record(), solarize_record(100)},
          {posterize_record(3), invert_record()},
          {solarize_record(0), eval_record(n)},
          {eval_record(n), posterize_record(1), invert_record(), solarize_record(200)},
          {invert_record(), eval_record(n), invert_record()},
          {posterize_record(8), solarize_record(255), posterize_record(2)},
      };
      for (std::size_t k = 0; k < chains.size(); ++k) {
        const Outcome fused = lazy_chain(s.image, chains[k]);
        const Outcome alone = one_by_one(s.image, chains[k]);
        const std::string where = s.label + ", table of " + std::to_string(n) + " bands, chain " + std::to_string(k);
        EXPECT_EQ(fused.error, alone.error) << where;
        EXPECT_EQ(fused.mode, alone.mode) << where;
        // Ends the test before alone.pixels is dereferenced below, where only fused.pixels is
        // checked.
        ASSERT_EQ(fused.pixels.has_value(), alone.pixels.has_value()) << where;
        if (fused.pixels) {
          EXPECT_EQ(*fused.pixels, *alone.pixels) << where;
        }
      }
    }
  }
}

TEST(PointChains, AlphaAfterAFoldedChainFollowsTheLoneOperations) {
  // Posterize and Solarize give alpha 255 and Invert complements alpha, so
  // a chain ending in Solarize leaves 255 and one ending in Invert after a
  // Posterize leaves 0; an Invert pair gives the source's alpha back.
  struct Case {
    std::vector<ImageOp> ops;
    int alpha;  // -1: the source's own alpha
  };
  std::vector<Case> cases;
  cases.push_back({{invert_record(), solarize_record(90)}, 255});
  cases.push_back({{posterize_record(4), invert_record()}, 0});
  cases.push_back({{invert_record(), invert_record()}, -1});
  for (const char* mode : {"LA", "RGBA"}) {
    const CoreImage base = image_of(mode);
    const auto src = (*base.pixels())->as_bytes();
    const std::size_t bpp = std::string(mode) == "LA" ? 2 : 4;
    for (const Case& c : cases) {
      // The expected alpha is written out in the cases and not taken from one_by_one, so a mistake
      // shared by both ways of running would show here.
      const Outcome o = lazy_chain(base, c.ops);
      ASSERT_TRUE(o.pixels) << o.error;
      const auto out = o.pixels->as_bytes();
      ASSERT_EQ(out.size(), src.size());
      // Alpha is the last byte of a pixel, at 1, 3, 5 and on for "LA" and at 3, 7, 11 and on for
      // "RGBA".
      for (std::size_t i = bpp - 1; i < out.size(); i += bpp) {
        ASSERT_EQ(out[i], c.alpha < 0 ? src[i] : c.alpha) << mode << " pixel " << i / bpp;
      }
    }
  }
}
