// The embedded WGSL programs: every public program of the operation
// registry is embedded, compiles on the device through the pipeline cache
// with the layout derived from its text, and declares the entry point and
// workgroup size its dispatches assume.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "compute/engine/registry.hpp"
#include "compute/engine/shader_table.hpp"
#include "compute/pool_gpu/gpu_test_support.hpp"
#include "compute/pool_gpu/plan/programs.hpp"
#include "compute/pool_gpu/plan/variants.hpp"
#include "compute/pool_gpu/runtime/pipeline_cache.hpp"

namespace {

using namespace mavrel_gpu_test;
using mavrel::compute::embedded_shaders;
using mavrel::compute::embedded_wgsl_source;
using mavrel::compute::op_registry;

// The tables below fill this by position, so the order of the fields matters: {2, false, true}
// reads as two bindings, binding 1 read-only and binding 0 writable.
struct Layout {
  std::uint32_t count;
  bool binding1_writable;
  bool binding0_writable;
};

// The binding arrangement of each public program, by file.
Layout public_layout(std::string_view file) {
  // The three sets list only the exceptions. A file found in none of them is expected to have
  // three bindings with neither flag set, so a new program with another arrangement has to be
  // added here or the compile test fails. The keys are views of string literals, which outlive the
  // static sets.
  static const std::set<std::string_view> two_inputs = {
      "add.wgsl",         "add_modulo.wgsl",  "blend_module.wgsl", "darker.wgsl",      "difference.wgsl",
      "hard_light.wgsl",  "lighter.wgsl",     "logical_and.wgsl",  "logical_or.wgsl",  "logical_xor.wgsl",
      "multiply.wgsl",    "overlay.wgsl",     "screen.wgsl",       "soft_light.wgsl",  "subtract.wgsl",
      "subtract_modulo.wgsl", "color_3dlut.wgsl", "rgb_to_lab.wgsl", "draw.wgsl",       "effect_noise.wgsl",
      "effect_spread.wgsl", "put_data.wgsl",   "merge.wgsl"};
  static const std::set<std::string_view> table = {"colorize.wgsl", "eval.wgsl", "equalize.wgsl", "remap_palette.wgsl"};
  static const std::set<std::string_view> three_inputs = {"composite_module.wgsl", "paste.wgsl", "put_alpha_data.wgsl"};
  // This is the one public program expected to write binding 0. It has two bindings, one fewer
  // than the default arrangement.
  if (file == "constant.wgsl") return {2, false, true};
  if (two_inputs.contains(file)) return {4, false, false};
  if (table.contains(file)) return {4, true, false};
  if (three_inputs.contains(file)) return {5, false, false};
  return {3, false, false};
}

// Returns the text between the parentheses exactly as written, so callers compare spacing and
// omitted dimensions too: "16, 16" and "16, 16, 1" would differ. A program without the attribute
// gives an empty string, which matches neither expected size.
std::string workgroup_size_of(std::string_view text) {
  const auto at = text.find("@workgroup_size(");
  if (at == std::string_view::npos) return {};
  const auto end = text.find(')', at);
  // 16 is the length of the searched text including its opening parenthesis. Were the closing one
  // absent, the count would become huge and substr would stop at the end of the text.
  return std::string(text.substr(at + 16, end - at - 16));
}

TEST(EmbeddedShaders, TableIsSortedAndLookedUpByFileName) {
  const auto table = embedded_shaders();
  ASSERT_FALSE(table.empty());
  // The strict comparison of neighbours rejects duplicate file names as well as wrong order.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].file, table[i].file);
  for (const auto& s : table) {
    EXPECT_EQ(embedded_wgsl_source(s.file), s.source);
    EXPECT_TRUE(s.file.ends_with(".wgsl")) << s.file;
  }
  // A miss is reported as an empty text and not as an error, so code that looks a program up has
  // to test for emptiness itself.
  EXPECT_TRUE(embedded_wgsl_source("no_such_program.wgsl").empty());
  EXPECT_TRUE(embedded_wgsl_source("").empty());
}

TEST(EmbeddedShaders, EveryPublicProgramIsEmbeddedWithItsEntryAndWorkgroup) {
  auto registry = op_registry();
  ASSERT_TRUE(registry) << registry.error().text();
  std::set<std::string_view> files;
  for (const auto& [name, entry] : **registry) {
    // This has to be checked apart from the comparison that follows: a file name unknown to the
    // table yields an empty text, and two empty texts would compare equal.
    EXPECT_FALSE(entry.wgsl_source.empty()) << name << " " << entry.shader_file;
    EXPECT_EQ(entry.wgsl_source, embedded_wgsl_source(entry.shader_file)) << name;
    EXPECT_NE(entry.wgsl_source.find("fn main("), std::string_view::npos) << entry.shader_file;
    // These three programs run along one dimension in groups of 64, while the remaining public
    // programs work on 16 by 16 tiles. Dispatch counts are worked out from these sizes, so a
    // changed attribute would leave pixels unprocessed or waste groups.
    const bool packed = entry.shader_file == "constant.wgsl" || entry.shader_file == "extract_band.wgsl" ||
                        entry.shader_file == "grayscale.wgsl";
    EXPECT_EQ(workgroup_size_of(entry.wgsl_source), packed ? "64, 1, 1" : "16, 16") << entry.shader_file;
    files.insert(entry.shader_file);
  }
  // The set counts a shader file once even when several operations share it, so this is the number
  // of distinct files, not of operations. It has to change when a public program is added or
  // removed.
  EXPECT_EQ(files.size(), 72u);
}

TEST(EmbeddedShaders, EveryPublicProgramCompilesWithItsDerivedLayout) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  auto registry = op_registry();
  ASSERT_TRUE(registry) << registry.error().text();
  for (const auto& [name, entry] : **registry) {
    const GpuShaderVariant variant{name, entry.shader_file, entry.wgsl_source};
    auto compiled = pipeline_cache_get_or_compile(*ctx, variant);
    // A failed compile ends the test here, because the lines below dereference the result.
    ASSERT_TRUE(compiled) << name << ": " << compiled.error().text();
    const Layout want = public_layout(entry.shader_file);
    EXPECT_EQ((*compiled)->binding_count, want.count) << entry.shader_file;
    EXPECT_EQ((*compiled)->binding1_writable, want.binding1_writable) << entry.shader_file;
    EXPECT_EQ((*compiled)->binding0_writable, want.binding0_writable) << entry.shader_file;
    // The flag is expected for exactly one operation name and must be false for the rest, so it
    // cannot drift to a program that merely has a similar layout.
    EXPECT_EQ((*compiled)->is_alpha_composite, name == "AlphaComposite") << name;
  }
  // Asked once after the loop, so it covers the whole run of compiles; a fault seen here does not
  // say which program raised it.
  EXPECT_EQ(take_gpu_fault(*ctx), std::nullopt);
}

// The binding arrangement of each internal variant.
Layout internal_layout(std::string_view name) {
  // Here the lookup goes by variant name, not by file as in public_layout. These programs bind
  // input, output, parameters and then a table, which makes four bindings with the output at
  // binding 1.
  static const std::set<std::string_view> table_after_params = {
      "__internal_resize_h", "__internal_resize_v", "__internal_resize_v_pad_rgbx",
      "__internal_resize_h_pad_luma_packed", "__internal_resize_v_pad_luma_packed",
      "__internal_resize_h_cover_native_packed", "__internal_resize_v_cover_native_packed",
      "__internal_histogram_remap", "__internal_histogram_remap_rgb_packed", "__internal_point_luma_packed",
      "__internal_point_rgb_packed", "__internal_equalize_remap_l_packed"};
  // With a second input at binding 1 the output moves on to binding 2, so binding 1 is expected to
  // be read-only although the count is four as well.
  static const std::set<std::string_view> two_inputs = {
      "__internal_equalize_histogram", "__internal_equalize_histogram_rgb_packed", "__internal_put_data_luma_packed",
      "__internal_multiply_screen", "__internal_alpha_composite_mirror", "__internal_transform_geometry",
      "__internal_stream_native_paste"};
  if (table_after_params.contains(name)) return {4, true, false};
  if (two_inputs.contains(name)) return {4, false, false};
  return {3, false, false};
}

TEST(EmbeddedShaders, EveryInternalVariantCompilesWithItsDerivedLayout) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  using mavrel::compute::pool_gpu::ProgramFamily;
  for (const auto& row : mavrel::compute::pool_gpu::program_rows()) {
    // Rows that carry a kind are left out, as are the Native and Setup families. For each row that
    // remains, internal_variant must find a variant by name.
    if (row.kind || row.family == ProgramFamily::Native || row.family == ProgramFamily::Setup) continue;
    const auto variant = mavrel::compute::pool_gpu::internal_variant(row.name);
    ASSERT_TRUE(variant) << row.name;
    EXPECT_EQ(variant->shader_file, row.file);
    ASSERT_FALSE(variant->wgsl_source.empty()) << row.file;
    auto compiled = pipeline_cache_get_or_compile(*ctx, *variant);
    ASSERT_TRUE(compiled) << row.name << ": " << compiled.error().text();
    const Layout want = internal_layout(row.name);
    EXPECT_EQ((*compiled)->binding_count, want.count) << row.name;
    EXPECT_EQ((*compiled)->binding1_writable, want.binding1_writable) << row.name;
    EXPECT_FALSE((*compiled)->is_alpha_composite) << row.name;
  }
  EXPECT_FALSE(mavrel::compute::pool_gpu::internal_variant("__internal_no_such_program"));
  // The internal lookup must not answer for a public operation's name, so the two sets of names
  // stay apart.
  EXPECT_FALSE(mavrel::compute::pool_gpu::internal_variant("Invert"));
  EXPECT_EQ(take_gpu_fault(*ctx), std::nullopt);
}

// The check runs from the embedded table back to its users: the names of all program rows,
// including the families skipped above, are joined with the registry's files, and an embedded file
// in neither is an error. It catches a shader left behind after its last user is gone.
TEST(EmbeddedShaders, EveryEmbeddedProgramIsPublicOrInternal) {
  std::set<std::string_view> named;
  for (const auto& row : mavrel::compute::pool_gpu::program_rows()) named.insert(row.file);
  auto registry = op_registry();
  ASSERT_TRUE(registry);
  for (const auto& [name, entry] : **registry) named.insert(entry.shader_file);
  for (const auto& s : embedded_shaders()) EXPECT_TRUE(named.contains(s.file)) << s.file;
}

}  // namespace
