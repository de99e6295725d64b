/*
 * Checks the table that maps an operation's display name to its shader, CPU function and SIMD
 * function. Lookups go through one process-wide map, so tests that change entries build a private
 * map first. Kinds that share a display name share one entry, which is why there are fewer entries
 * than kinds. The remaining tests run operations through the table and call it from several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/engine/registry.hpp"
#include "raster/buffer.hpp"

using namespace mavrel;
using namespace mavrel::compute;

namespace {

using raster::DynamicImage;

// "CropBorder" → "crop_border".
std::string snake_case(std::string_view key) {
  // An underscore goes before each capital except a leading one, and digits get none. "Filter3x3"
  // thus becomes "filter3x3" and "Color3DLut" becomes "color3_d_lut", which is why both need an
  // exception in the shader test.
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    // The character functions are undefined for negative values, so the character is made unsigned
    // first.
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (i > 0) out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Serves as a recognisable function pointer for the attach test, which compares its address and
// does not call it.
CoreResult<DynamicImage> identity_simd(const DynamicImage& image, const ImageOp&, std::optional<std::string_view>) {
  return image.clone();
}

TEST(OpRegistry, EveryKindFindsAnEntryUnderItsDisplayName) {
  auto registry = op_registry();
  ASSERT_TRUE(registry);
  EXPECT_EQ((*registry)->size(), OP_REGISTRY_ENTRY_COUNT);
  std::set<std::string_view> names;
  // Casting the counter to a kind relies on the enumerators running from 0 without gaps up to the
  // count.
  for (std::size_t k = 0; k < IMAGE_OP_KIND_COUNT; ++k) {
    const std::string_view name = op_kind_name(static_cast<ImageOpKind>(k));
    names.insert(name);
    // The result has two layers: an error if the registry could not be built, otherwise a pointer
    // that is null for an unknown name, as "Nope" shows below.
    auto e = op_registry_lookup(name);
    ASSERT_TRUE(e);
    EXPECT_NE(*e, nullptr) << name;
  }
  // 84 kinds, three pairs sharing a name: one entry per name, none else.
  EXPECT_EQ(names.size(), OP_REGISTRY_ENTRY_COUNT);
  // The loop above proves that every kind has an entry. This one proves the reverse, that no entry
  // lacks a kind.
  for (const auto& [key, e] : **registry) EXPECT_TRUE(names.contains(key)) << key;

  EXPECT_EQ(op_registry_lookup("Nope").value(), nullptr);
  EXPECT_EQ(op_registry().value(), *registry);  // the same map every time
}

TEST(OpRegistry, ShaderFilesAreTheSnakeCaseNameExceptForAFew) {
  const std::map<std::string_view, std::string_view> exceptions = {
      {"Resize", "resize_nearest.wgsl"}, {"ConvertLab", "rgb_to_lab.wgsl"}, {"Filter3x3", "filter_3x3.wgsl"},
      {"Filter5x5", "filter_5x5.wgsl"},  {"Color3DLut", "color_3dlut.wgsl"},
  };
  std::set<std::string_view> files;
  for (const auto& [key, e] : *op_registry().value()) {
    std::string expected;
    // The prefix is tested first, so drawing operations share one shader whatever the rest of
    // their name says.
    if (key.starts_with("Draw")) {
      expected = "draw.wgsl";
    } else if (const auto it = exceptions.find(key); it != exceptions.end()) {
      expected = it->second;
    } else {
      expected = snake_case(key) + ".wgsl";
    }
    EXPECT_EQ(e.shader_file, expected) << key;
    files.insert(e.shader_file);
  }
  EXPECT_EQ(files.size(), 72u);
  EXPECT_EQ(op_registry_lookup("CropBorder").value()->shader_file, "crop_border.wgsl");
  EXPECT_EQ(op_registry_lookup("ColorSaturation").value()->shader_file, "color_saturation.wgsl");
  EXPECT_EQ(op_registry_lookup("InvertChops").value()->shader_file, "invert_chops.wgsl");
  const OpRegistryEntry& circle = *op_registry_lookup("DrawCircle").value();
  const OpRegistryEntry& polygon = *op_registry_lookup("DrawPolygon").value();
  EXPECT_EQ(circle.shader_file, polygon.shader_file);
  EXPECT_EQ(circle.wgsl_source, polygon.wgsl_source);
}

TEST(OpRegistry, KindsSharingANameShareTheCpuAnswer) {
  // Both kinds of a pair reach the same entry, so their answers must agree. Splitting a pair into
  // two entries would need both filled in alike.
  const std::pair<ImageOp, ImageOp> siblings[] = {
      {ImageOp(ImageOp::Resize{}), ImageOp(ImageOp::ResizeBoxed{})},
      {ImageOp(ImageOp::BoxBlur{}), ImageOp(ImageOp::BoxBlurXY{})},
      {ImageOp(ImageOp::Equalize{}), ImageOp(ImageOp::EqualizeMasked{})},
  };
  for (const auto& [base, sibling] : siblings) {
    EXPECT_EQ(op_has_cpu(base).value(), op_has_cpu(sibling).value()) << base.name();
    EXPECT_EQ(op_has_simd(base).value(), op_has_simd(sibling).value()) << base.name();
  }
}

TEST(OpRegistry, RunCpuOpDispatchesByDisplayName) {
  const DynamicImage in = raster::L8Buffer::from_raw(2, 1, raster::Samples<std::uint8_t>{0, 200}).value();
  auto inverted = pool_cpu::run_cpu_op(ImageOp(ImageOp::Invert{}), in, std::nullopt);
  ASSERT_TRUE(inverted);
  EXPECT_EQ(inverted->as_bytes()[0], 255);
  // Inversion is 255 minus the sample: 255 - 0 = 255 and 255 - 200 = 55.
  EXPECT_EQ(inverted->as_bytes()[1], 55);

  // Every entry now holds a CPU executor, the drawing kinds included.
  auto drawn = pool_cpu::run_cpu_op(ImageOp(ImageOp::DrawPoint{false, 9, nullptr}), in, std::nullopt);
  ASSERT_TRUE(drawn) << drawn.error().text();
  EXPECT_EQ(*drawn, in);
  for (const auto& [key, e] : *op_registry().value()) EXPECT_NE(e.cpu_fn, nullptr) << key;
  EXPECT_EQ(op_has_cpu(ImageOp(ImageOp::DrawPoint{})).value(), true);
  EXPECT_EQ(op_has_cpu(ImageOp(ImageOp::Invert{})).value(), true);
}

TEST(OpRegistry, InsertReplacesAndAttachingNeedsAnEntry) {
  // This builds a separate map that the test owns, and moving it out allows the changes below.
  auto built = build_op_registry();
  ASSERT_TRUE(built);
  OpRegistry map = std::move(*built);
  EXPECT_EQ(map.size(), OP_REGISTRY_ENTRY_COUNT);

  // Inserting under an existing key replaces the whole entry. The size stays the same, and the CPU
  // function is lost because the new entry has none.
  op_registry_insert(map, "Invert", OpRegistryEntry{"other.wgsl", {}, nullptr, nullptr});
  EXPECT_EQ(map.size(), OP_REGISTRY_ENTRY_COUNT);
  EXPECT_EQ(map.at("Invert").shader_file, "other.wgsl");
  EXPECT_EQ(map.at("Invert").cpu_fn, nullptr);

  // Attaching sets only the SIMD function: the shader name from the insert above survives. It
  // therefore needs the entry to exist already.
  ASSERT_TRUE(attach_simd_op(map, "Invert", identity_simd));
  EXPECT_EQ(map.at("Invert").simd_fn, identity_simd);
  EXPECT_EQ(map.at("Invert").shader_file, "other.wgsl");

  auto missing = attach_simd_op(map, "Nope", identity_simd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::InternalError);
  EXPECT_EQ(missing.error().message(), "SIMD key not registered: Nope");
  // A refused attach must not leave an empty entry behind, as indexing the map with a new key
  // would.
  EXPECT_FALSE(map.contains("Nope"));

  // The process-wide registry is a different map and stays untouched.
  EXPECT_NE(op_registry_lookup("Invert").value()->cpu_fn, nullptr);
}

TEST(OpRegistry, ThreadsLookingUpAtOnceSeeOneMap) {
  // The vector has its full size before any thread starts and each thread writes only its own
  // slot, so no lock is needed. The joins make those writes visible to the final loop.
  std::vector<const OpRegistry*> seen(16, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] {
      auto r = op_registry();
      // A failed lookup is stored as null, so the main thread reports it after the joins.
      seen[t] = r ? *r : nullptr;
    });
  }
  for (auto& th : threads) th.join();
  for (const OpRegistry* p : seen) {
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(p, seen[0]);
  }
}

}  // namespace
