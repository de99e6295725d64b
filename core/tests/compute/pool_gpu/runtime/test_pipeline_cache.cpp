/*
 * Checks how a shader text becomes a cached pipeline. The text is scanned for its bindings,
 * override values are applied to it and form part of the cache key, and the compiled entry is kept
 * for later requests. Programs that are refused leave a log line and a general error but no entry.
 * Tests with a device compare captured log lines to tell a compilation from a cache hit, and
 * several dispatch the entry to see what it computes. The last test covers the placement rule for
 * RGBX images in a Pad.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compute/pool_gpu/gpu_test_support.hpp"
#include "compute/pool_gpu/plan/variants.hpp"
#include "compute/pool_gpu/runtime/pipeline_cache.hpp"

namespace {

using namespace mavrel_gpu_test;
using mavrel::CoreError;

// The count is the highest accepted binding number plus one, not the number of declarations:
// bindings 0, 1 and 3 give 4. A number that cannot be read is passed over, and a text with none
// gives 0.
TEST(WgslBindingScan, CountsTheLargestBindingOfEachLine) {
  struct Case {
    const char* text;
    // 64 bits wide because the largest accepted binding, 2147483647, gives a count of 2147483648,
    // which a signed 32-bit value cannot hold.
    std::int64_t count;
  };
  const Case cases[] = {
      {"@group(0) @binding(0) var<storage, read> a: array<u32>;\n@group(0) @binding(1) var x;", 2},
      {"@binding( 1 ) var a;\n@binding(0) var b;", 2},            // blanks inside count
      {"@binding(+2) var a;", 3},                                  // so does a plus sign
      {"@binding(\t3\xE2\x80\x83) var a;", 4},                     // any Unicode white space
      {"@binding(0x3) var a;", 0},                                 // hexadecimal: ignored
      {"@binding(-1) var a;", 0},                                  // negative: ignored
      {"@binding() var a;", 0},                                    // empty: ignored
      {"@binding(+) var a;", 0},                                   // a lone sign
      {"@binding(++1) var a;", 0},
      {"@binding(4294967296) var a;", 0},                          // beyond 32 bits
      {"@binding(2147483648) var a;", 0},                          // reads as negative
      {"@binding(2147483647) var a;", 2147483648},
      {"@binding(0) var a;\n// @binding(7) var b;", 8},            // comments count
      {"@binding(0) var a; @binding(9) var b;", 1},                // only the first per line
      {"@binding(1", 0},                                           // no closing parenthesis
      {"@binding(0) var a;\r\n@binding(2) var b;\r\n", 3},
      {"@binding(0) var a;\n@binding(1) var b;\n@binding(3) var c;", 4},  // gaps do not matter
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_wgsl_bindings(c.text).binding_count, c.count) << c.text;
}

// The flags depend on the count: the first one is only set with four bindings and speaks of
// binding 1, the second only with two bindings and speaks of binding 0. The scan is plain text
// matching. A comment that names @binding(1) first hides the real declaration, and read_write
// without the blank before it is not recognised.
TEST(WgslBindingScan, WritableFlags) {
  struct Case {
    const char* text;
    WgslBindingScan scan;
  };
  const Case cases[] = {
      // Four bindings: the first line naming @binding(1) decides.
      {"@binding(0) var<storage, read> a;\n@binding(1) var<storage, read_write> b;\n@binding(2) var<uniform> p;\n"
       "@binding(3) var<storage, read> c;",
       {4, true, false}},
      {"// @binding(1) is the output\n@binding(0) var<storage, read> a;\n"
       "@binding(1) var<storage, read_write> b;\n@binding(3) var<storage, read> c;",
       {4, false, false}},
      {"@binding(0) var<storage, read> a;\n@binding(1) var<storage, read> b;\n@binding(3) var<uniform> p;",
       {4, false, false}},
      // Two bindings: a line with both exact texts.
      {"@binding(0) var<storage, read_write> a;\n@binding(1) var<uniform> p;", {2, false, true}},
      {"@binding(0) var<storage,read_write> a;\n@binding(1) var<uniform> p;", {2, false, false}},
      {"@binding(0) var<storage, read> a;\n@binding(1) var<storage, read_write> b;", {2, false, false}},
      // Other counts set no flag.
      {"@binding(0) var<storage, read_write> a;\n@binding(1) var<storage, read_write> b;\n@binding(2) var p;",
       {3, false, false}},
  };
  // Compares the count and both flags in one go.
  for (const Case& c : cases) EXPECT_EQ(scan_wgsl_bindings(c.text), c.scan) << c.text;
}

// Declares bindings 0 (read only) and 1 (writable) and no entry point, so each test can append its
// own main or further bindings.
constexpr const char* HEAD2 =
    "@group(0) @binding(0) var<storage, read> src: array<u32>;\n"
    "@group(0) @binding(1) var<storage, read_write> dst: array<u32>;\n";
constexpr const char* MAIN2 = "@compute @workgroup_size(64) fn main() { dst[0] = src[0]; }\n";

// The texts of this file live as long as the process, as the cache needs.
const std::string& text(std::string s) {
  // Each string sits behind its own pointer. When the vector grows it moves the pointers and not
  // the strings, so references returned earlier stay valid, even for short texts stored inside the
  // string object.
  static std::vector<std::unique_ptr<std::string>> kept;
  kept.push_back(std::make_unique<std::string>(std::move(s)));
  return *kept.back();
}

// The two names must not be in the cache beforehand, or the compile lines expected here would not
// be logged.
TEST(GpuPipelineCache, CompilesOnceAndSharesTheEntry) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  // Starts before the first request so that its lines are captured.
  LogCapture log;
  const std::string& source = text(std::string(HEAD2) + MAIN2);
  const GpuShaderVariant first{"__internal_test_copy_a", "test_copy.wgsl", source};
  auto a = pipeline_cache_get_or_compile(*ctx, first);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ((*a)->binding_count, 2u);
  EXPECT_FALSE((*a)->binding0_writable);
  EXPECT_EQ((*a)->variant_name, "__internal_test_copy_a");
  EXPECT_EQ((*a)->shader_file, "test_copy.wgsl");
  // take() also clears the capture, so the check after the second request sees only what that
  // request logged, which must be nothing.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"[GPU] compiling shader on first use: __internal_test_copy_a",
                                                  "[GPU] compiled shader on first use: __internal_test_copy_a (2 bindings)"}));
  auto again = pipeline_cache_get_or_compile(*ctx, first);
  ASSERT_TRUE(again);
  // The same pointer means the entry is shared and not an equal copy.
  EXPECT_EQ(again->get(), a->get());
  EXPECT_TRUE(log.take().empty());
  // Another name with the same file and source is compiled on its own.
  auto b = pipeline_cache_get_or_compile(*ctx, GpuShaderVariant{"__internal_test_copy_b", "test_copy.wgsl", source});
  ASSERT_TRUE(b);
  EXPECT_NE(b->get(), a->get());
  EXPECT_EQ(ctx->pipeline_cache.entries.count("__internal_test_copy_b"), 1u);
  // The shortened start matches both the "compiling" and the "compiled" line, so two lines stand
  // for one full compilation.
  EXPECT_EQ(log.starting_with("[GPU] compil").size(), 2u);
  EXPECT_EQ(take_gpu_fault(*ctx), std::nullopt);
}

// This text is what follows the variant name in the cache key, so different values must never look
// alike. Whole numbers have no decimal part, 4294967295 is written out in full and not rounded to
// an exponent form, and the constants keep the order they are given in.
TEST(GpuPipelineCache, OverrideValuesText) {
  const GpuShaderConstant typed_off[] = {{"TYPED", 0.0}};
  const GpuShaderConstant two[] = {{"A", 1.0}, {"SCALE", 0.5}};
  const GpuShaderConstant wide[] = {{"N", 4294967295.0}, {"M", -3.0}};
  EXPECT_EQ(override_values_text({}), "");
  EXPECT_EQ(override_values_text(typed_off), "[TYPED=0]");
  EXPECT_EQ(override_values_text(two), "[A=1,SCALE=0.5]");
  EXPECT_EQ(override_values_text(wide), "[N=4294967295,M=-3]");
}

// A constant of 0 for a bool override takes the marked regions out of the text and turns the
// override into a const. The constant must then no longer be passed on, since there is no override
// left for it to set.
TEST(GpuPipelineCache, TextWithOverridesLeavesOutWhatAFalseBooleanRulesOut) {
  const GpuShaderConstant off[] = {{"T", 0.0}};
  const GpuShaderConstant on[] = {{"T", 1.0}};
  const GpuShaderConstant off_and_add[] = {{"ADD", 3.0}, {"T", 0.0}};
  const GpuShaderConstant other_off[] = {{"U", 0.0}};
  const std::string marked =
      "override T: bool = true;\n"
      "// when T: begin\n"
      "fn wide() -> u32 { return 2u; }\n"
      "// when T: end\n"
      "fn main() {\n"
      "  // when T: begin\n"
      "  if (T && a) { b = wide(); }\n"
      "  // when T: end\n"
      "  c = 1u;\n"
      "}\n";
  // What T=0 leaves of the text above: the mark lines go along with the code between them, and the
  // declaration stays as a const so that other uses of T still compile.
  const std::string stripped =
      "const T: bool = false;\n"
      "fn main() {\n"
      "  c = 1u;\n"
      "}\n";
  // The field passed lists the keys that should still go to the pipeline; text is the source after
  // the rewrite.
  struct Case {
    const char* what;
    std::string source;
    std::span<const GpuShaderConstant> constants;
    std::string text;
    std::vector<std::string> passed;
  };
  // Badly paired or nested marks turn the rewrite off as a whole: the text stays as it was and T
  // is passed as an ordinary constant. Half a removal could otherwise cut away code that is
  // needed.
  const Case cases[] = {
      {"false: regions and the override go", marked, off, stripped, {}},
      {"true: unchanged", marked, on, marked, {"T"}},
      {"another constant stays and is passed", marked, off_and_add, stripped, {"ADD"}},
      {"a key without a declaration", marked, other_off, marked, {"U"}},
      {"no constants", marked, {}, marked, {}},
      {"CRLF lines keep their ends",
       "override T: bool=true;\r\n// when T: begin\r\nx\r\n// when T: end\r\ny\r\n", off,
       "const T: bool = false;\r\ny\r\n", {}},
      {"a begin without its end", "override T: bool = true;\n// when T: begin\nx\n", off,
       "override T: bool = true;\n// when T: begin\nx\n", {"T"}},
      {"an end without a begin", "override T: bool = true;\n// when T: end\nx\n", off,
       "override T: bool = true;\n// when T: end\nx\n", {"T"}},
      {"nested begins", "override T: bool;\n// when T: begin\n// when T: begin\n// when T: end\n", off,
       "override T: bool;\n// when T: begin\n// when T: begin\n// when T: end\n", {"T"}},
      {"a longer name is another override", "override TT: bool = true;\n", off, "override TT: bool = true;\n",
       {"T"}},
      {"marks of another key stay", "override T: bool = true;\n// when U: begin\nx\n// when U: end\n", off,
       "const T: bool = false;\n// when U: begin\nx\n// when U: end\n", {}},
  };
  for (const Case& c : cases) {
    const OverriddenWgsl r = wgsl_with_overrides(c.source, c.constants);
    EXPECT_EQ(r.text, c.text) << c.what;
    // Only the keys are compared; the values of the constants are not looked at here.
    std::vector<std::string> passed;
    for (const GpuShaderConstant& k : r.constants) passed.emplace_back(k.key);
    EXPECT_EQ(passed, c.passed) << c.what;
  }
}

// dst[0] = src[0] + ADD, ADD overridable (1 by default).
constexpr const char* OVERRIDE_MAIN =
    "override ADD: u32 = 1u;\n"
    "@compute @workgroup_size(1) fn main() { dst[0] = src[0] + ADD; }\n";

// One name and one source with three sets of constants must give three entries, each with its own
// key. The name stays the same in variant_name; only cache_key carries the values.
TEST(GpuPipelineCache, EachSetOfOverrideValuesCompilesOnceAndTakesItsConstants) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  const std::string& source = text(std::string(HEAD2) + OVERRIDE_MAIN);
  // Static, so that a span onto the array stays valid after the test has ended.
  static constexpr GpuShaderConstant ADD7[] = {{"ADD", 7.0}};
  static constexpr GpuShaderConstant ADD9[] = {{"ADD", 9.0}};
  struct Case {
    std::span<const GpuShaderConstant> constants;
    const char* key;
    // What the program should add to the 40 it is given: 1 by default, otherwise the value of ADD.
    std::uint32_t added;
  };
  const Case cases[] = {
      {{}, "__internal_test_add", 1},
      {ADD7, "__internal_test_add[ADD=7]", 7},
      {ADD9, "__internal_test_add[ADD=9]", 9},
  };
  std::vector<const GpuPipelineEntry*> seen;
  for (const Case& c : cases) {
    const GpuShaderVariant v{"__internal_test_add", "test_add.wgsl", source, c.constants};
    // A new capture per case, so each one sees its own two compile lines only.
    LogCapture log;
    auto r = pipeline_cache_get_or_compile(*ctx, v);
    ASSERT_TRUE(r) << c.key << ": " << r.error().text();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"[GPU] compiling shader on first use: " + std::string(c.key),
                                                    "[GPU] compiled shader on first use: " + std::string(c.key) +
                                                        " (2 bindings)"}));
    EXPECT_EQ((*r)->variant_name, "__internal_test_add");
    EXPECT_EQ((*r)->cache_key, c.key);
    EXPECT_EQ(ctx->pipeline_cache.entries.count(c.key), 1u);
    auto out = dispatch_words(*ctx, **r, std::vector<std::uint32_t>{40, 0}, 1, 1);
    ASSERT_TRUE(out) << c.key;
    // For ADD=7 the first word must be 40 + 7 = 47. This shows the value reached the program and
    // not just the key.
    EXPECT_EQ(out->at(0), 40 + c.added) << c.key;
    // Kept only to compare identities; the pointer is not followed later.
    seen.push_back(r->get());
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  // Asked again, each set of override values is the cached entry and compiles nothing.
  LogCapture log;
  // Goes through the cases in the same order as the loop above, so seen[i] belongs to cases[i].
  for (std::size_t i = 0; i < 3; ++i) {
    auto again = pipeline_cache_get_or_compile(
        *ctx, GpuShaderVariant{"__internal_test_add", "test_add.wgsl", source, cases[i].constants});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), seen[i]);
  }
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(take_gpu_fault(*ctx), std::nullopt);
}

// dst[0] = src[0] + 1, or src[0] + wide() while WIDE holds; wide() is
// only declared inside the marks.
constexpr const char* MARKED_MAIN =
    "override WIDE: bool = true;\n"
    "// when WIDE: begin\n"
    "fn wide() -> u32 { return 100u; }\n"
    "// when WIDE: end\n"
    "@compute @workgroup_size(1) fn main() {\n"
    "  // when WIDE: begin\n"
    "  if (WIDE) { dst[0] = src[0] + wide(); return; }\n"
    "  // when WIDE: end\n"
    "  dst[0] = src[0] + 1u;\n"
    "}\n";

// Runs the marked program in three ways: with no constant and with WIDE=1 it gives 40 + 100 = 140,
// with WIDE=0 it gives 40 + 1 = 41. No constant and WIDE=1 compute the same and still have
// separate keys.
TEST(GpuPipelineCache, AFalseBooleanCompilesWithoutItsMarkedCode) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  const std::string& source = text(std::string(HEAD2) + MARKED_MAIN);
  static constexpr GpuShaderConstant WIDE_OFF[] = {{"WIDE", 0.0}};
  static constexpr GpuShaderConstant WIDE_ON[] = {{"WIDE", 1.0}};
  struct Case {
    std::span<const GpuShaderConstant> constants;
    const char* key;
    std::uint32_t added;
  };
  const Case cases[] = {
      {{}, "__internal_test_marked", 100},
      {WIDE_ON, "__internal_test_marked[WIDE=1]", 100},
      {WIDE_OFF, "__internal_test_marked[WIDE=0]", 1},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto r = pipeline_cache_get_or_compile(*ctx, GpuShaderVariant{"__internal_test_marked", "marked.wgsl", source,
                                                                  c.constants});
    ASSERT_TRUE(r) << c.key << ": " << r.error().text();
    EXPECT_EQ((*r)->cache_key, c.key);
    auto out = dispatch_words(*ctx, **r, std::vector<std::uint32_t>{40, 0}, 1, 1);
    ASSERT_TRUE(out) << c.key;
    EXPECT_EQ(out->at(0), 40 + c.added) << c.key;
  }
  // The marked code is really left out: with wide() gone from the text, the
  // false value still compiles and runs, the true one is refused.
  std::string missing = std::string(HEAD2) + MARKED_MAIN;
  // The declaration is removed but the marks and the call to wide() remain. The text is therefore
  // only valid if the marked call is removed too.
  const std::string_view wide_fn = "fn wide() -> u32 { return 100u; }\n";
  missing.erase(missing.find(wide_fn), wide_fn.size());
  const std::string& without_wide = text(missing);
  auto off = pipeline_cache_get_or_compile(
      *ctx, GpuShaderVariant{"__internal_test_marked_missing", "marked.wgsl", without_wide, WIDE_OFF});
  ASSERT_TRUE(off) << off.error().text();
  auto out = dispatch_words(*ctx, **off, std::vector<std::uint32_t>{40, 0}, 1, 1);
  ASSERT_TRUE(out);
  // 40 + 1: the unmarked last statement of main ran.
  EXPECT_EQ(out->at(0), 41u);
  LogCapture log;
  // With WIDE=1 the text is left unchanged, so main still calls a function that is no longer
  // declared and the compilation fails.
  EXPECT_FALSE(pipeline_cache_get_or_compile(
      *ctx, GpuShaderVariant{"__internal_test_marked_missing", "marked.wgsl", without_wide, WIDE_ON}));
  // A refused compilation must not be recorded as a device fault, which would make the GPU refuse
  // all later work.
  EXPECT_EQ(take_gpu_fault(*ctx), std::nullopt);
}

// Programs can fail at three points, each with its own log line: when the text is parsed, when the
// bindings are counted, and when the pipeline is validated. The caller gets the same ValueError
// for all of them, and the reason is only in the log.
TEST(GpuPipelineCache, RefusedProgramsAreReportedAndNeverCached) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    std::string source;
    // Only the start is compared, since the library's or the cache's own details follow it.
    std::string log_start;
  };
  // Counts of 0, 1, 6 and 8 are all refused. The 6 and the 8 come from comments alone, because the
  // scan does not skip them: "@binding(7)" gives 7 + 1 = 8.
  const Case cases[] = {
      {"__internal_test_bad_wgsl", "fn main( {",
       "[GPU] shader module validation failed: variant=__internal_test_bad_wgsl file=bad.wgsl: Error while parsing WGSL"},
      {"__internal_test_one_binding",
       "@group(0) @binding(0) var<storage, read_write> dst: array<u32>;\n"
       "@compute @workgroup_size(64) fn main() { dst[0] = 1u; }\n",
       "[GPU] shader rejected: variant=__internal_test_one_binding file=bad.wgsl: bindings=1"},
      {"__internal_test_no_binding", "@compute @workgroup_size(64) fn main() { }\n",
       "[GPU] shader rejected: variant=__internal_test_no_binding file=bad.wgsl: bindings=0"},
      {"__internal_test_commented_seven",
       std::string(HEAD2) + "@group(0) @binding(2) var<uniform> p: vec4<u32>;\n// @binding(7) is gone\n" +
           "@compute @workgroup_size(64) fn main() { dst[0] = src[0] + p.x; }\n",
       "[GPU] shader rejected: variant=__internal_test_commented_seven file=bad.wgsl: bindings=8"},
      {"__internal_test_six_bindings", std::string(HEAD2) + "// @binding(5)\n" + MAIN2,
       "[GPU] shader rejected: variant=__internal_test_six_bindings file=bad.wgsl: bindings=6"},
      // Binding 0 written without the blank: the derived layout makes it
      // read-only, and the pipeline disagrees with the program.
      {"__internal_test_no_blank",
       "@group(0) @binding(0) var<storage,read_write> dst: array<u32>;\n"
       "@group(0) @binding(1) var<uniform> p: vec4<u32>;\n"
       "@compute @workgroup_size(64) fn main() { dst[0] = p.x; }\n",
       "[GPU] shader validation failed: variant=__internal_test_no_blank file=bad.wgsl: "},
  };
  for (const Case& c : cases) {
    const std::string& source = text(c.source);
    // The second attempt must log "compiling" again, which shows that a failure is not remembered
    // either.
    for (int attempt = 0; attempt < 2; ++attempt) {  // fails, logs and refuses again
      LogCapture log;
      auto r = pipeline_cache_get_or_compile(*ctx, GpuShaderVariant{c.name, "bad.wgsl", source});
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
      EXPECT_EQ(r.error().message(), "GPU operation '" + std::string(c.name) + "' has no validated executable pipeline");
      const std::vector<std::string> lines = log.take();
      // Asserted before the two lines are indexed.
      ASSERT_EQ(lines.size(), 2u) << c.name;
      EXPECT_EQ(lines[0], "[GPU] compiling shader on first use: " + std::string(c.name));
      EXPECT_TRUE(lines[1].starts_with(c.log_start)) << lines[1];
    }
    EXPECT_EQ(ctx->pipeline_cache.entries.count(c.name), 0u) << c.name;
  }
  // A constant the program does not declare is refused by the pipeline's
  // validation, under its override values.
  {
    static constexpr GpuShaderConstant UNKNOWN[] = {{"NOT_DECLARED", 1.0}};
    // The program itself is valid; it is the extra constant that gets it refused.
    const GpuShaderVariant v{"__internal_test_unknown_constant", "bad.wgsl", text(std::string(HEAD2) + MAIN2), UNKNOWN};
    LogCapture log;
    auto r = pipeline_cache_get_or_compile(*ctx, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GPU operation '__internal_test_unknown_constant' has no validated executable pipeline");
    const std::vector<std::string> lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[GPU] compiling shader on first use: __internal_test_unknown_constant[NOT_DECLARED=1]");
    EXPECT_TRUE(lines[1].starts_with("[GPU] shader validation failed: variant=__internal_test_unknown_constant"
                                     "[NOT_DECLARED=1] file=bad.wgsl: "))
        << lines[1];
    // Looked up under the name with its values, the key it would have had if it had been kept.
    EXPECT_EQ(ctx->pipeline_cache.entries.count("__internal_test_unknown_constant[NOT_DECLARED=1]"), 0u);
  }
  // The device label appears in the library's validation texts.
  {
    LogCapture log;
    // Uses the name of an earlier case with another source. That reaches the compiler again only
    // because refused programs leave no entry behind.
    auto r = pipeline_cache_get_or_compile(*ctx, GpuShaderVariant{"__internal_test_bad_wgsl", "bad.wgsl", text("x")});
    EXPECT_FALSE(r);
    const std::vector<std::string> lines = log.starting_with("[GPU] shader module validation failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Device \"mavrel-gpu\"]"), std::string::npos) << lines[0];
  }
  // Validation failures are captured: they record no device fault.
  EXPECT_EQ(take_gpu_fault(*ctx), std::nullopt);
}

// Compiles one program for each supported arrangement of two to five bindings. The layout is
// derived from the scanned count and flags alone, so each case checks that this layout agrees with
// what the program declares.
TEST(GpuPipelineCache, LayoutArrangementsCompile) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    std::string source;
    std::uint32_t count;
    // In the order of the initialisers: binding 1 writable, then binding 0 writable.
    bool b1, b0;
  };
  // The end of a declaration, without its binding number, so that each case can place the uniform
  // at a different binding.
  const std::string uniform = "var<uniform> p: vec4<u32>;\n";
  const Case cases[] = {
      {"__internal_test_two_w_u",
       "@group(0) @binding(0) var<storage, read_write> dst: array<u32>;\n@group(0) @binding(1) " + uniform +
           "@compute @workgroup_size(64) fn main() { dst[0] = p.x; }\n",
       2, false, true},
      {"__internal_test_three",
       std::string(HEAD2) + "@group(0) @binding(2) " + uniform +
           "@compute @workgroup_size(64) fn main() { dst[0] = src[0] + p.x; }\n",
       3, false, false},
      {"__internal_test_four_w1",
       std::string(HEAD2) + "@group(0) @binding(2) " + uniform +
           "@group(0) @binding(3) var<storage, read> extra: array<u32>;\n"
           "@compute @workgroup_size(64) fn main() { dst[0] = src[0] + p.x + extra[0]; }\n",
       4, true, false},
      {"__internal_test_four",
       "@group(0) @binding(0) var<storage, read> a: array<u32>;\n"
       "@group(0) @binding(1) var<storage, read> b: array<u32>;\n"
       "@group(0) @binding(2) var<storage, read_write> dst: array<u32>;\n@group(0) @binding(3) " + uniform +
           "@compute @workgroup_size(64) fn main() { dst[0] = a[0] + b[0] + p.x; }\n",
       4, false, false},
      {"__internal_test_five",
       "@group(0) @binding(0) var<storage, read> a: array<u32>;\n"
       "@group(0) @binding(1) var<storage, read> b: array<u32>;\n"
       "@group(0) @binding(2) var<storage, read> c: array<u32>;\n"
       "@group(0) @binding(3) var<storage, read_write> dst: array<u32>;\n@group(0) @binding(4) " + uniform +
           "@compute @workgroup_size(64) fn main() { dst[0] = a[0] + b[0] + c[0] + p.x; }\n",
       5, false, false},
      // Bindings 0, 1 and 3: binding 2 gets its (uniform) entry though
      // the program does not declare it.
      {"__internal_test_gap",
       std::string(HEAD2) + "@group(0) @binding(3) var<storage, read> extra: array<u32>;\n" +
           "@compute @workgroup_size(64) fn main() { dst[0] = src[0] + extra[0]; }\n",
       4, true, false},
  };
  for (const Case& c : cases) {
    auto r = pipeline_cache_get_or_compile(*ctx, GpuShaderVariant{c.name, "layout.wgsl", text(c.source)});
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ((*r)->binding_count, c.count) << c.name;
    EXPECT_EQ((*r)->binding1_writable, c.b1) << c.name;
    EXPECT_EQ((*r)->binding0_writable, c.b0) << c.name;
    EXPECT_FALSE((*r)->is_alpha_composite);
  }
  const std::string& source = text(std::string(HEAD2) + MAIN2);
  // Both programs from here on share one source, so the name alone decides the flag.
  auto composite = pipeline_cache_get_or_compile(*ctx, GpuShaderVariant{"AlphaComposite", "a.wgsl", source});
  ASSERT_TRUE(composite);
  EXPECT_TRUE((*composite)->is_alpha_composite);
  auto longer = pipeline_cache_get_or_compile(*ctx, GpuShaderVariant{"AlphaCompositeX", "a.wgsl", source});
  ASSERT_TRUE(longer);
  // The whole name has to match; starting with "AlphaComposite" is not enough.
  EXPECT_FALSE((*longer)->is_alpha_composite);
  EXPECT_EQ(take_gpu_fault(*ctx), std::nullopt);
}

// Entries are shared, so a reset only lets go of the cache's own hold. An entry that a caller
// still has must go on working, while the next request compiles a new one.
TEST(GpuPipelineCache, ResetCompilesAgainWhileHeldEntriesKeepWorking) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  auto before = pipeline_cache_get_or_compile(*ctx, triple_variant());
  ASSERT_TRUE(before);
  reset_gpu_caches(*ctx);
  EXPECT_TRUE(ctx->pipeline_cache.entries.empty());
  reset_gpu_caches(*ctx);  // on empty stores: nothing happens
  LogCapture log;
  auto after = pipeline_cache_get_or_compile(*ctx, triple_variant());
  ASSERT_TRUE(after);
  // The old entry is still held at this point, so the new one cannot have been placed at its
  // address, and the comparison is reliable.
  EXPECT_NE(after->get(), before->get());
  EXPECT_EQ(log.starting_with("[GPU] compiling shader on first use: __internal_test_triple").size(), 1u);
  auto out = dispatch_words(*ctx, **before, std::vector<std::uint32_t>{1, 2, 3}, 1, 1);
  ASSERT_TRUE(out);
  // Each word becomes three times itself plus one: 1 gives 4, 2 gives 7 and 3 gives 10. The result
  // comes from the entry obtained before the reset.
  EXPECT_EQ(*out, (std::vector<std::uint32_t>{4, 7, 10}));
  EXPECT_EQ(take_gpu_fault(*ctx), std::nullopt);
}

// Builds a centred Pad, so the free space is split evenly between the two sides.
mavrel::compute::ImageOp pad_op(mavrel::compute::ResampleFilter filter, std::uint32_t w, std::uint32_t h) {
  mavrel::compute::ImageOp::Pad pad;
  pad.resample = filter;
  pad.width = w;
  pad.height = h;
  pad.centering = {0.5, 0.5};
  return mavrel::compute::ImageOp(pad);
}

// A placement is only returned for an RGBX image that needs a resize, does not use the nearest
// filter, and fills the full width of the canvas once fitted, which leaves free rows only above
// and below.
TEST(ResizeVPadRgbxPlacement, OnlyForRgbxImagesSpanningTheCanvasWidth) {
  using mavrel::compute::ResampleFilter;
  const auto bilinear = pad_op(ResampleFilter::Bilinear, 100, 100);
  // 200 x 100 into 100 x 100: contained 100 x 50, centred vertically.
  const auto fits = resize_v_pad_rgbx_placement(bilinear, 200, 100, std::string_view("RGBX"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->width, 100u);
  EXPECT_EQ(fits->height, 50u);
  EXPECT_EQ(fits->x_offset, 0u);
  // Must equal the general Pad geometry, or the picture would sit on different rows depending on
  // the path taken. The free height is 100 - 50 = 50, and half of it is 25.
  EXPECT_EQ(fits->y_offset, pad_contain_geometry(bilinear, 200, 100)->y_offset);
  EXPECT_EQ(fits->y_offset, 25u);
  struct Case {
    mavrel::compute::ImageOp op;
    std::uint32_t w, h;
    std::optional<std::string_view> mode;
    const char* why;
  };
  // Most cases change one thing about the accepted call. An image of 100 x 200 is contained as 50
  // x 100 and leaves bars at the sides, and one of 100 x 100 already fits the canvas.
  const Case cases[] = {
      {bilinear, 200, 100, std::string_view("RGB"), "another mode"},
      {bilinear, 200, 100, std::nullopt, "no mode"},
      {pad_op(ResampleFilter::Nearest, 100, 100), 200, 100, std::string_view("RGBX"), "the nearest filter"},
      {bilinear, 100, 100, std::string_view("RGBX"), "no resize needed"},
      {bilinear, 100, 200, std::string_view("RGBX"), "letterboxed left and right"},
      {mavrel::compute::ImageOp(mavrel::compute::ImageOp::Invert{}), 200, 100, std::string_view("RGBX"), "not a Pad"},
  };
  for (const Case& c : cases) EXPECT_FALSE(resize_v_pad_rgbx_placement(c.op, c.w, c.h, c.mode)) << c.why;
}

}  // namespace
