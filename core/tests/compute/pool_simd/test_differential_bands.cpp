// ExtractBand, Merge, PutData, PutAlpha and PutAlphaData on the SIMD back
// end against the CPU back end: the layouts the support test admits, the
// same bytes on every one of them, the values and counts of single cases,
// and the refusals that leave the operation to the CPU.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compute/engine/op_kinds.hpp"
#include "compute/pool_simd/ops/bands.hpp"
#include "compute/pool_simd/simd_band_fixtures.hpp"
#include "compute/pool_simd/simd_harness.hpp"
#include "image/modes/mode.hpp"

namespace {

using namespace simd_harness;
using namespace simd_bands_test;
using mavrel::CoreError;
using mavrel::compute::ImageOp;
using mavrel::compute::PutDataBuffer;
using mavrel::compute::SharedImage;
using mavrel::image::ImageMode;
using mavrel::image::PixelMode;
using Labels = std::vector<std::string>;





// The mode code a layout's image carries.
PixelMode code_of(const Layout& layout) {
  // A layout without a mode name takes its code from the storage tag alone. The default branch
  // catches each tag not listed, so 16-bit and float storage come out as RGBA too, although their
  // bytes are laid out differently.
  if (!layout.mode) {
    switch (layout.tag) {
      case DynamicTag::ImageLuma8: return PixelMode::L;
      case DynamicTag::ImageLumaA8: return PixelMode::LA;
      case DynamicTag::ImageRgb8: return PixelMode::RGB;
      default: return PixelMode::RGBA;
    }
  }
  const std::string& m = *layout.mode;
  if (m == "1") return PixelMode::Bilevel;
  if (m == "P") return PixelMode::P;
  if (m == "PA") return PixelMode::PA;
  // "La" shares the code of "LA", so an operation that has to tell them apart must look at the
  // mode name that travels beside the image.
  if (m == "LA" || m == "La") return PixelMode::LA;
  // "LAB" goes with RGB: three bytes a pixel. PutData depends on this, since it admits "LAB" with
  // the RGB code and refuses it with an L code.
  if (m == "RGB" || m == "LAB") return PixelMode::RGB;
  if (m == "HSV") return PixelMode::HSV;
  if (m == "YCbCr") return PixelMode::YCbCr;
  if (m == "CMYK") return PixelMode::CMYK;
  if (m == "I") return PixelMode::I;
  if (m == "F") return PixelMode::F;
  // Three names fall on one code here. PutAlpha still refuses "RGBa" and takes "RGBA" with the
  // same code and storage, so the difference rests on the mode name.
  if (m == "RGBA" || m == "RGBa" || m == "RGBX") return PixelMode::RGBA;
  // Names not matched above end here, "L" itself and "I;16" among them.
  return PixelMode::L;
}

// ---------------------------------------------------------------- ExtractBand

TEST(SimdDifferentialBands, ExtractBandOnEveryAdmittedLayout) {
  // Band 5 lies past the last channel of a four-channel pixel and is still admitted, on the same
  // layouts as the others. The unary plus in the messages promotes the byte to int, so that a
  // failure prints a number and not a control character.
  for (std::uint8_t band : {0, 1, 2, 3, 5}) {
    Labels admitted;
    EXPECT_TRUE(sweep(std::vector<ImageOp>{ImageOp(ImageOp::ExtractBand{band})}, layouts(), {}, &admitted)) << +band;
    // The label lists are compared in order, so this pins both which layouts are admitted and the
    // order in which the sweep visits them.
    EXPECT_EQ(admitted, colour_labels()) << +band;
  }
}

// Blocks are 16 pixels of the source, whatever its channel count, and the tail counts single
// pixels: 20 RGBA pixels are one block and 4 over, 16 x 2 RGB pixels are two blocks and none over.
// 15 pixels do not fill a block, so they go to the scalar path whole.
TEST(SimdBands, ExtractBandCounts) {
  struct Count {
    std::string name;
    DynamicImage image;
    std::uint8_t band;
    std::string path;
    std::uint64_t blocks, tail;
  };
  // The last two cases report no work at all: a grey image of 40 pixels has counts of zero
  // although it has pixels, and the 0x0 image is told apart from it only by its path.
  Count counts[] = {
      {"band 3 of 20 RGBA pixels", random_raster(DynamicTag::ImageRgba8, 20, 1, 1), 3, "vector-gather", 1, 4},
      {"15 LA pixels", random_raster(DynamicTag::ImageLumaA8, 5, 3, 1), 1, "scalar-gather", 0, 15},
      {"band 5 of RGB", random_raster(DynamicTag::ImageRgb8, 16, 2, 1), 5, "vector-gather", 2, 0},
      {"L", random_raster(DynamicTag::ImageLuma8, 40, 1, 1), 0, "scalar-gather", 0, 0},
      {"0x0", random_raster(DynamicTag::ImageRgb8, 0, 0, 1), 1, "scalar-control", 0, 0},
  };
  for (Count& c : counts) {
    const Ran r = run_one(ImageOp(ImageOp::ExtractBand{c.band}), c.image, std::nullopt);
    expect_counts(r, c.path, c.blocks, c.tail, c.name);
    // The result is grey storage for each source, the empty one included.
    EXPECT_EQ(r.image.tag(), DynamicTag::ImageLuma8) << c.name;
  }
  // "I" and "F" sit on the same four-byte storage as "RGBA", which is admitted. The refusal for
  // band 0 therefore comes from the mode name and not from the tag or the band number.
  for (const char* mode : {"I", "F"}) {
    expect_refused(mavrel::compute::pool_simd::simd_extract_band(random_raster(DynamicTag::ImageRgba8, 4, 4, 1),
                                                                 ImageOp(ImageOp::ExtractBand{0}), mode),
                   "ExtractBand", mode);
  }
}

// ---------------------------------------------------------------- Merge

SharedImage grey_band(std::uint32_t w, std::uint32_t h, std::uint32_t seed, std::string mode = "L") {
  // The mode defaults to "L", which Merge accepts for a band; the refusal test passes "P" to get a
  // band with the same bytes that is turned away.
  return pool_cpu_test::shared_native(random_raster(DynamicTag::ImageLuma8, w, h, seed), std::move(mode));
}

// The target is given twice, as an enum and as a name, so that a test can make the two disagree,
// as in the refused RGBA target named "RGBX".
ImageOp merge_of(ImageMode target, std::string name, std::vector<SharedImage> bands) {
  auto list = std::make_shared<std::vector<mavrel::image::CoreImage>>();
  // Each band is copied into a list that the operation then owns through a shared pointer, so the
  // caller's vector may go away before the operation runs.
  for (const SharedImage& b : bands) list->push_back(*b);
  return ImageOp(ImageOp::Merge{target, std::move(list), std::move(name)});
}

// The bands can only be built once the sweep hands over an image, because their size must equal
// the image's. The closure captures by value, since it outlives this call and its parameters.
OpsFor merge_into(ImageMode target, std::string name, std::size_t count) {
  return [=](const Layout&, const DynamicImage& image) {
    std::vector<SharedImage> bands;
    for (std::size_t k = 0; k < count; ++k) {
      // Each band gets its own seed, 20, 21 and so on, so two bands written in the wrong order
      // would change the bytes.
      bands.push_back(grey_band(image.width(), image.height(), static_cast<std::uint32_t>(20 + k)));
    }
    return std::vector<ImageOp>{merge_of(target, name, bands)};
  };
}

TEST(SimdDifferentialBands, MergeOnEveryAdmittedLayout) {
  struct Target {
    ImageMode mode;
    std::string name;
    std::size_t bands;
  };
  // The band count has to fit the target: a target with fewer bands than channels is refused
  // further down.
  const Target targets[] = {{ImageMode::L, "L", 1},
                            {ImageMode::LA, "LA", 2},
                            {ImageMode::RGB, "RGB", 3},
                            {ImageMode::RGBA, "RGBA", 4},
                            {ImageMode::CMYK, "CMYK", 4}};
  for (const Target& t : targets) {
    Labels admitted;
    EXPECT_TRUE(sweep(merge_into(t.mode, t.name, t.bands), layouts(), {}, &admitted)) << t.name;
    // Admission depends on the image the operation runs on, which must be grey storage with no
    // mode or with "L". The target makes no difference to the list.
    EXPECT_EQ(admitted, (Labels{"L8/-", "L8/L"})) << t.name;
  }
}

TEST(SimdBands, MergeCountsAndRefusals) {
  {
    const DynamicImage image = random_raster(DynamicTag::ImageLuma8, 5, 1, 1);
    // The tail counts output bytes, not pixels. Three bands of five pixels give 15 bytes: one
    // block of four pixels takes 12, and the fifth pixel leaves 3.
    const Ran r = run_one(merge_of(ImageMode::RGB, "RGB", {grey_band(5, 1, 1), grey_band(5, 1, 2), grey_band(5, 1, 3)}),
                          image, std::nullopt);
    expect_counts(r, "native-copy", 1, 3, "three bands of 5 x 1");
  }
  {
    const DynamicImage image = random_raster(DynamicTag::ImageLuma8, 2, 2, 1);
    // Four pixels are too few for a block of two bands, so all 4 x 2 = 8 output bytes land in the
    // tail.
    const Ran r = run_one(merge_of(ImageMode::LA, "LA", {grey_band(2, 2, 1), grey_band(2, 2, 2)}), image, "L");
    expect_counts(r, "native-copy", 0, 8, "two bands of 2 x 2");
  }
  {
    const DynamicImage image = random_raster(DynamicTag::ImageLuma8, 4, 4, 1);
    const Ran r = run_one(merge_of(ImageMode::L, "L", {grey_band(4, 4, 1)}), image, std::nullopt);
    expect_counts(r, "native-copy", 1, 0, "one band");
    // The band was drawn with the same size and seed as the image, so a merge of one band must
    // give the image back.
    EXPECT_EQ(r.image, image);
    const Ran c = run_one(merge_of(ImageMode::CMYK, "CMYK",
                                   {grey_band(4, 4, 1), grey_band(4, 4, 2), grey_band(4, 4, 3), grey_band(4, 4, 4)}),
                          image, std::nullopt);
    // CMYK has no storage of its own and uses the four-byte RGBA kind.
    EXPECT_EQ(c.image.tag(), DynamicTag::ImageRgba8);
    // Byte 4 is the first channel of pixel 1, and it must come from byte 1 of the first band. This
    // checks the interleaving without a full reference image.
    EXPECT_EQ(c.image.as_bytes()[4], image.as_bytes()[1]);
  }
  const DynamicImage image = random_raster(DynamicTag::ImageLuma8, 4, 3, 1);
  struct Refusal {
    std::string name;
    ImageOp op;
    Mode mode;
  };
  // Each case departs from a valid merge in one respect. The two name cases have the right number
  // of grey bands of the right size, so the name by itself is enough for a refusal.
  const Refusal refusals[] = {
      {"band of another size", merge_of(ImageMode::LA, "LA", {grey_band(4, 3, 1), grey_band(3, 3, 2)}), std::nullopt},
      {"second band P", merge_of(ImageMode::LA, "LA", {grey_band(4, 3, 1), grey_band(4, 3, 2, "P")}), std::nullopt},
      {"image LA", merge_of(ImageMode::LA, "LA", {grey_band(4, 3, 1), grey_band(4, 3, 2)}), "LA"},
      {"name RGBX", merge_of(ImageMode::RGBA, "RGBX",
                             {grey_band(4, 3, 1), grey_band(4, 3, 2), grey_band(4, 3, 3), grey_band(4, 3, 4)}),
       std::nullopt},
      {"name YCbCr", merge_of(ImageMode::RGB, "YCbCr", {grey_band(4, 3, 1), grey_band(4, 3, 2), grey_band(4, 3, 3)}),
       std::nullopt},
      {"fewer bands", merge_of(ImageMode::RGB, "RGB", {grey_band(4, 3, 1), grey_band(4, 3, 2)}), std::nullopt},
  };
  for (const Refusal& f : refusals) {
    expect_refused(mavrel::compute::pool_simd::simd_merge(image, f.op, f.mode), "Merge", f.name);
  }
  // The bands are valid here and the storage of the image is not: two bytes a sample cannot stand
  // in for a grey band.
  expect_refused(mavrel::compute::pool_simd::simd_merge(
                     random_raster(DynamicTag::ImageLuma16, 4, 3, 1),
                     merge_of(ImageMode::LA, "LA", {grey_band(4, 3, 1), grey_band(4, 3, 2)}), std::nullopt),
                 "Merge", "16-bit image");
}

// ---------------------------------------------------------------- PutData

ImageOp put_data_of(PixelMode code, std::vector<std::uint8_t> bytes) {
  // The code is stored beside the bytes and is not checked here, which lets the refusal cases pair
  // a code with an image it does not fit.
  return ImageOp(ImageOp::PutData{code, PutDataBuffer::from_vector(std::move(bytes))});
}

TEST(SimdDifferentialBands, PutDataOnEveryAdmittedLayout) {
  // Data of no byte, one, one pixel and a byte short, the image's length,
  // and longer.
  for (int length = 0; length < 5; ++length) {
    // The sizes are worked out for each image the sweep produces, so one length index means a
    // different byte count at each width.
    const OpsFor ops = [length](const Layout& layout, const DynamicImage& image) {
      const std::size_t n = image.as_bytes().size();
      // The guard keeps an unsigned zero from wrapping round to a huge size when the image has no
      // bytes.
      const std::size_t sizes[] = {0, 1, n > 0 ? n - 1 : 0, n, n + 5};
      return std::vector<ImageOp>{
          put_data_of(code_of(layout), pool_cpu_test::pattern_bytes(sizes[length], 11 + length))};
    };
    Labels admitted;
    EXPECT_TRUE(sweep(ops, layouts(), {}, &admitted)) << length;
    // PutData admits two layouts more than the shared list holds. The insertions must stay in this
    // order: the index 12 counts the list after "LA8/La" has already moved the later entries up by
    // one.
    Labels expected = band_write_labels();
    expected.insert(expected.begin() + 7, "LA8/La");
    expected.insert(expected.begin() + 12, "RGB8/LAB");
    EXPECT_EQ(admitted, expected) << length;
  }
}

TEST(SimdBands, PutDataValuesCountsAndRefusals) {
  const DynamicImage four = pool_cpu_test::bytes_image(1, 2, 2, {1, 2, 3, 4});
  {
    // Data shorter than the image overwrites the front and leaves the rest: only the first of the
    // four bytes changes. The counts add two copies, the image's 4 bytes and the data's 1 byte.
    // Each is one 16-byte block when rounded up, and the remainders 4 and 1 make the tail of 5.
    const Ran r = run_one(put_data_of(PixelMode::L, {9}), four, "L");
    EXPECT_EQ(pool_cpu_test::bytes_of(r.image), (std::vector<std::uint8_t>{9, 2, 3, 4}));
    expect_counts(r, "native-copy", 2, 5, "one byte of data");
  }
  {
    // Bytes past the end of the image are dropped, so 9 to 14 never appear. Data that covers the
    // whole image reports no blocks and no tail.
    const Ran r = run_one(put_data_of(PixelMode::L, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}), four, "L");
    EXPECT_EQ(pool_cpu_test::bytes_of(r.image), (std::vector<std::uint8_t>{5, 6, 7, 8}));
    expect_counts(r, "native-copy", 0, 0, "ten bytes of data");
  }
  {
    // With no data the image comes back unchanged, and the copy of its 4 bytes is the whole count:
    // one block rounded up, tail 4.
    const Ran r = run_one(put_data_of(PixelMode::L, {}), four, "L");
    EXPECT_EQ(r.image, four);
    expect_counts(r, "native-copy", 1, 4, "no data");
  }
  // A 3 × 1 "RGB" image and four bytes: pixel 1 mixes data and image.
  {
    const DynamicImage rgb = pool_cpu_test::bytes_image(3, 3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const Ran r = run_one(put_data_of(PixelMode::RGB, {20, 21, 22, 23}), rgb, "RGB");
    EXPECT_EQ(pool_cpu_test::bytes_of(r.image), (std::vector<std::uint8_t>{20, 21, 22, 23, 5, 6, 7, 8, 9}));
  }
  // "I" and "F" run (four bytes a pixel).
  for (PixelMode code : {PixelMode::I, PixelMode::F}) {
    const DynamicImage image = random_raster(DynamicTag::ImageRgba8, 3, 2, 1);
    const std::string mode = code == PixelMode::I ? "I" : "F";
    const ImageOp op = put_data_of(code, pool_cpu_test::pattern_bytes(10, 3));
    // The support test is asked separately from the run, so that it and the operation have to
    // agree on these two modes.
    EXPECT_TRUE(mavrel::compute::simd_supports_op(image, op, mode)) << mode;
    const Ran r = run_one(op, image, mode);
    // The sums are written out by copy. The image has 3 x 2 x 4 = 24 bytes, two blocks rounded up
    // with a remainder of 8; the data has 10 bytes, one block with a remainder of 10.
    expect_counts(r, "native-copy", 2 + 1, 8 + 10, mode);
  }
  // "I;16", float storage and "LAB" with an "L" code are refused.
  expect_refused(mavrel::compute::pool_simd::simd_put_data(random_raster(DynamicTag::ImageLuma16, 3, 2, 1),
                                                           put_data_of(PixelMode::L, {1, 2, 3}), "I;16"),
                 "PutData", "I;16");
  expect_refused(mavrel::compute::pool_simd::simd_put_data(random_raster(DynamicTag::ImageRgb32F, 3, 2, 1),
                                                           put_data_of(PixelMode::RGB, {1, 2, 3}), "RGB"),
                 "PutData", "float RGB");
  // The sweep admits the same layout with the code RGB, so the code is what causes this refusal.
  expect_refused(mavrel::compute::pool_simd::simd_put_data(random_raster(DynamicTag::ImageRgb8, 3, 2, 1),
                                                           put_data_of(PixelMode::L, {1, 2, 3}), "LAB"),
                 "PutData", "LAB with an L code");
  // A 0 × 0 image gives an empty image.
  const Ran e = run_one(put_data_of(PixelMode::L, {1, 2}), random_raster(DynamicTag::ImageLuma8, 0, 0, 1), "L");
  EXPECT_EQ(e.image.as_bytes().size(), 0u);
}

// ---------------------------------------------------------------- PutAlpha

TEST(SimdDifferentialBands, PutAlphaOnEveryAdmittedLayout) {
  // The code has to follow the layout, because a code that does not fit the storage is refused, as
  // the LA code on grey storage is below.
  const OpsFor ops = [](const Layout& layout, const DynamicImage&) {
    return std::vector<ImageOp>{ImageOp(ImageOp::PutAlpha{173, code_of(layout)})};
  };
  Labels admitted;
  EXPECT_TRUE(sweep(ops, layouts(), {}, &admitted));
  EXPECT_EQ(admitted, (Labels{"L8/-", "L8/L", "L8/P", "LA8/-", "LA8/LA", "LA8/PA", "RGB8/-", "RGB8/RGB", "RGBA8/-",
                              "RGBA8/RGBA", "RGBA8/RGBX", "RGBA8/CMYK"}));
  // "P" and "PA" codes on images carried as "PA", and "L" images given an
  // alpha of 0.
  for (const auto& [tag, code, mode] : {std::tuple{DynamicTag::ImageLuma8, PixelMode::P, "PA"},
                                        std::tuple{DynamicTag::ImageLumaA8, PixelMode::PA, "PA"}}) {
    const DynamicImage image = random_raster(tag, 9, 5, 2);
    EXPECT_TRUE(same_as_cpu(std::vector<ImageOp>{ImageOp(ImageOp::PutAlpha{0, code})}, image, mode));
  }
}

TEST(SimdBands, PutAlphaValuesCountsAndRefusals) {
  {
    // Grey pixels go in blocks of eight: 9 pixels are one block and one over. The result gains a
    // channel, so byte 1 is the alpha of pixel 0.
    const Ran r = run_one(ImageOp(ImageOp::PutAlpha{128, PixelMode::L}), random_raster(DynamicTag::ImageLuma8, 3, 3, 1),
                          "L");
    expect_counts(r, "vector", 1, 1, "3 x 3 L");
    EXPECT_EQ(r.image.tag(), DynamicTag::ImageLumaA8);
    EXPECT_EQ(r.image.as_bytes()[1], 128);
  }
  {
    // An image that already has alpha keeps its storage. The grey byte stays as it was, the alpha
    // is replaced, and no block is counted.
    const DynamicImage la = random_raster(DynamicTag::ImageLumaA8, 4, 4, 1);
    const Ran r = run_one(ImageOp(ImageOp::PutAlpha{200, PixelMode::LA}), la, "LA");
    expect_counts(r, "scalar-control", 0, 0, "LA");
    EXPECT_EQ(r.image.as_bytes()[0], la.as_bytes()[0]);
    EXPECT_EQ(r.image.as_bytes()[1], 200);
  }
  {
    // Four-byte pixels go in blocks of four, and a part block is counted as a whole one: 5 pixels
    // give 2 blocks and no tail.
    const Ran r = run_one(ImageOp(ImageOp::PutAlpha{9, PixelMode::RGBA}),
                          random_raster(DynamicTag::ImageRgba8, 5, 1, 1), "RGBA");
    expect_counts(r, "vector", 2, 0, "5 x 1 RGBA");
  }
  {
    // RGB blocks hold four pixels. 513 x 511 = 262,143 pixels in one pass are 65,535 blocks and 3
    // over. Row by row, the 511 rows would each leave one pixel, so the tail of 3 shows that the
    // rows are joined.
    const Ran one_pass = run_one(ImageOp(ImageOp::PutAlpha{7, PixelMode::RGB}),
                                 random_raster(DynamicTag::ImageRgb8, 513, 511, 1), "RGB");
    expect_counts(one_pass, "vector", 65'535, 3, "513 x 511 RGB");
    // 512 is a multiple of four, so the count is the same whether the rows are joined or not: 512
    // x 128 = 65,536.
    const Ran rows = run_one(ImageOp(ImageOp::PutAlpha{7, PixelMode::RGB}),
                             random_raster(DynamicTag::ImageRgb8, 512, 512, 1), "RGB");
    expect_counts(rows, "vector", 65'536, 0, "512 x 512 RGB");
    // A width of 603 does tell them apart. Each row is 150 blocks and 3 pixels, so 500 rows leave
    // 1,500 over; one pass over all 301,500 pixels would leave none.
    const Ran odd = run_one(ImageOp(ImageOp::PutAlpha{7, PixelMode::RGB}),
                            random_raster(DynamicTag::ImageRgb8, 603, 500, 1), "RGB");
    expect_counts(odd, "vector", 500u * 150u, 500u * 3u, "603 x 500 RGB");
  }
  // CMYK (128, 64, 0, 100) becomes RGB (77, 116, 155).
  {
    // The numbers follow from the black: 255 - 100 = 155 is left for each colour, and each ink
    // takes its share. Cyan gives 155 x 127 / 255 = 77, magenta 155 x 191 / 255 = 116, and yellow
    // 0 keeps 155. Four equal pixels fill exactly one block.
    std::vector<std::uint8_t> cmyk;
    for (int i = 0; i < 4; ++i) cmyk.insert(cmyk.end(), {128, 64, 0, 100});
    const Ran r = run_one(ImageOp(ImageOp::PutAlpha{33, PixelMode::CMYK}), pool_cpu_test::bytes_image(4, 4, 1, cmyk),
                          "CMYK");
    EXPECT_EQ(std::vector<std::uint8_t>(r.image.as_bytes().begin(), r.image.as_bytes().begin() + 4),
              (std::vector<std::uint8_t>{77, 116, 155, 33}));
    expect_counts(r, "vector", 1, 0, "CMYK");
  }
  struct Refusal {
    std::string name;
    DynamicImage image;
    PixelMode code;
    Mode mode;
  };
  // An image with no pixels is refused whichever side is zero. In the "RGBa", "I" and "1" cases
  // the code is the one code_of gives, so the mode name decides. The P code needs its mode name as
  // well: without one it is refused, although "L8/P" is admitted by the sweep.
  Refusal refusals[] = {
      {"empty L", random_raster(DynamicTag::ImageLuma8, 0, 5, 1), PixelMode::L, "L"},
      {"empty RGB", random_raster(DynamicTag::ImageRgb8, 0, 5, 1), PixelMode::RGB, "RGB"},
      {"empty LA", random_raster(DynamicTag::ImageLumaA8, 5, 0, 1), PixelMode::LA, "LA"},
      {"LA code on grey storage", random_raster(DynamicTag::ImageLuma8, 4, 4, 1), PixelMode::LA, std::nullopt},
      {"P code without a mode", random_raster(DynamicTag::ImageLuma8, 4, 4, 1), PixelMode::P, std::nullopt},
      {"RGBa", random_raster(DynamicTag::ImageRgba8, 4, 4, 1), PixelMode::RGBA, "RGBa"},
      {"I", random_raster(DynamicTag::ImageRgba8, 4, 4, 1), PixelMode::I, "I"},
      {"1", random_raster(DynamicTag::ImageLuma8, 4, 4, 1), PixelMode::Bilevel, "1"},
  };
  for (Refusal& f : refusals) {
    expect_refused(mavrel::compute::pool_simd::simd_put_alpha(f.image, ImageOp(ImageOp::PutAlpha{1, f.code}), f.mode),
                   "PutAlpha", f.name);
  }
  // Fewer pixels than a block are left to the CPU by the support test.
  EXPECT_FALSE(mavrel::compute::simd_supports_op(random_raster(DynamicTag::ImageLuma8, 7, 1, 1),
                                                 ImageOp(ImageOp::PutAlpha{1, PixelMode::L}), "L"));
  // Three pixels are one short of the four-pixel RGB block, just as the seven above are one short
  // of the eight-pixel grey block.
  EXPECT_FALSE(mavrel::compute::simd_supports_op(random_raster(DynamicTag::ImageRgb8, 3, 1, 1),
                                                 ImageOp(ImageOp::PutAlpha{1, PixelMode::RGB}), "RGB"));
}

// ---------------------------------------------------------------- PutAlphaData

ImageOp put_alpha_data_of(PixelMode code, DynamicImage band) {
  // The band is taken by value and moved into the operation, so a test that reads the band
  // afterwards has to pass a clone.
  return ImageOp(ImageOp::PutAlphaData{code, std::make_shared<const DynamicImage>(std::move(band))});
}

TEST(SimdDifferentialBands, PutAlphaDataOnEveryAdmittedLayout) {
  // The band is built to the size of each swept image, because a band of another size is refused.
  const OpsFor ops = [](const Layout& layout, const DynamicImage& image) {
    return std::vector<ImageOp>{put_alpha_data_of(
        code_of(layout), random_raster(DynamicTag::ImageLuma8, image.width(), image.height(), 31))};
  };
  Labels admitted;
  EXPECT_TRUE(sweep(ops, layouts(), {}, &admitted));
  // These are the same layouts as for PutAlpha: a constant alpha and a band of alphas are admitted
  // alike.
  EXPECT_EQ(admitted, (Labels{"L8/-", "L8/L", "L8/P", "LA8/-", "LA8/LA", "LA8/PA", "RGB8/-", "RGB8/RGB", "RGBA8/-",
                              "RGBA8/RGBA", "RGBA8/RGBX", "RGBA8/CMYK"}));
}

TEST(SimdBands, PutAlphaDataCountsAndRefusals) {
  {
    const DynamicImage image = random_raster(DynamicTag::ImageRgba8, 6, 3, 1);
    const DynamicImage band = random_raster(DynamicTag::ImageLuma8, 6, 3, 2);
    const Ran r = run_one(put_alpha_data_of(PixelMode::RGBA, band.clone()), image, "RGBA");
    expect_counts(r, "scalar-control", 0, 0, "RGBA");
    // Byte 7 is the alpha of pixel 1, which must be byte 1 of the band.
    EXPECT_EQ(r.image.as_bytes()[7], band.as_bytes()[1]);
    // Image, code and band are unchanged and the mode name alone differs. That moves the work to
    // the vector path, 18 pixels as four blocks of four and 2 over, and the bytes must still be
    // equal.
    const Ran x = run_one(put_alpha_data_of(PixelMode::RGBA, band.clone()), image, "RGBX");
    expect_counts(x, "vector", 4, 2, "RGBX");
    EXPECT_EQ(x.image, r.image);
  }
  {
    // 600 is a multiple of four, so joined and separate rows give the same count: 300,000 / 4 =
    // 75,000.
    const Ran big = run_one(put_alpha_data_of(PixelMode::RGB, random_raster(DynamicTag::ImageLuma8, 600, 500, 2)),
                            random_raster(DynamicTag::ImageRgb8, 600, 500, 1), "RGB");
    expect_counts(big, "vector", 75'000, 0, "600 x 500 RGB");
    // Ten pixels a row do not divide by four, so 25 blocks and no tail are possible only if the
    // 100 pixels run as one pass.
    const Ran small = run_one(put_alpha_data_of(PixelMode::RGB, random_raster(DynamicTag::ImageLuma8, 10, 10, 2)),
                              random_raster(DynamicTag::ImageRgb8, 10, 10, 1), "RGB");
    expect_counts(small, "vector", 25, 0, "10 x 10 RGB");
  }
  const DynamicImage image = random_raster(DynamicTag::ImageRgb8, 10, 10, 1);
  expect_refused(mavrel::compute::pool_simd::simd_put_alpha_data(
                     image, put_alpha_data_of(PixelMode::RGB, random_raster(DynamicTag::ImageLuma8, 10, 9, 2)), "RGB"),
                 "PutAlphaData", "band of another size");
  // The size is right this time and the storage is wrong: the band must have one byte a pixel.
  expect_refused(mavrel::compute::pool_simd::simd_put_alpha_data(
                     image, put_alpha_data_of(PixelMode::RGB, random_raster(DynamicTag::ImageLumaA8, 10, 10, 2)), "RGB"),
                 "PutAlphaData", "LA band");
  expect_refused(mavrel::compute::pool_simd::simd_put_alpha_data(
                     random_raster(DynamicTag::ImageLuma8, 0, 3, 1),
                     put_alpha_data_of(PixelMode::L, random_raster(DynamicTag::ImageLuma8, 0, 3, 2)), "L"),
                 "PutAlphaData", "empty");
}

}  // namespace
