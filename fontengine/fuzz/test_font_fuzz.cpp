// The font fuzzing of the test suite, under AddressSanitizer and
// UndefinedBehaviorSanitizer: for every row, its seeds open soundly, every
// truncation point of every seed and a fixed run of mutated inputs find
// nothing, and every kept reproducer of an earlier fault is handled soundly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "font_fuzz.hpp"

namespace mavrel::fontengine::fuzz {
namespace {

// Inputs per row. The mutation test needs more than a quarter of them, 2500 / 4 = 625, to open.
constexpr std::uint64_t kSuiteInputs = 2500;
// Fixed, so that each run draws the same inputs and a failure can be made again from its index.
constexpr std::uint64_t kSuiteSeed = 37;

std::string joined(const std::vector<std::string>& findings) {
  std::string out;
  for (const auto& f : findings) out += "\n  " + f;
  return out;
}

// The parameter points into the constant table behind font_fuzz_targets, which outlives the tests.
class FontFuzz : public ::testing::TestWithParam<const FontFuzzTarget*> {};

TEST_P(FontFuzz, SeedsOpenCleanly) {
  const FontFuzzTarget& target = *GetParam();
  const std::vector<Bytes> seeds = target.seeds();
  // Stops the test when seeds are missing. The face layer and truncation tests loop over the seeds
  // and would pass on an empty list without checking anything.
  ASSERT_GE(seeds.size(), 8u) << "the made fonts are missing: run through ctest (MAVREL_TEST_FONTS)";
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const FontExerciseReport r = target.exercise(seeds[i]);
    EXPECT_TRUE(r.opened) << "seed " << i << ": " << r.refusal;
    EXPECT_TRUE(r.findings.empty()) << "seed " << i << joined(r.findings);
  }
}

TEST_P(FontFuzz, SeedsThroughTheFaceLayerAreSound) {
  const FontFuzzTarget& target = *GetParam();
  for (const Bytes& seed : target.seeds()) {
    std::vector<std::string> findings;
    exercise_face_layer(seed, findings);
    EXPECT_TRUE(findings.empty()) << target.name << " seed of " << seed.size() << " bytes" << joined(findings);
  }
}

TEST_P(FontFuzz, EveryTruncationFailsCleanly) {
  const FontFuzzTarget& target = *GetParam();
  for (const Bytes& seed : target.seeds()) {
    // Lengths run from 0 to size - 1, so the empty file is tried here and the whole one is left to
    // SeedsOpenCleanly. A cut file may still open; only findings count as failures.
    for (std::size_t n = 0; n < seed.size(); ++n) {
      const Bytes cut(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n));
      const FontExerciseReport r = target.exercise(cut);
      EXPECT_TRUE(r.findings.empty()) << target.name << " seed of " << seed.size() << " bytes cut at " << n
                                      << joined(r.findings);
    }
  }
}

TEST_P(FontFuzz, MutatedInputsFailCleanlyOrReadConsistently) {
  const FontFuzzTarget& target = *GetParam();
  const std::vector<Bytes> seeds = target.seeds();
  std::uint64_t opened = 0;
  for (std::uint64_t i = 0; i < kSuiteInputs; ++i) {
    const Bytes input = generate_input(target, seeds, kSuiteSeed, i);
    const FontExerciseReport r = target.exercise(input);
    // Refused inputs are no failure in themselves, but their share is checked after the loop.
    opened += r.opened ? 1 : 0;
    EXPECT_TRUE(r.findings.empty()) << target.name << " input " << i << " of seed " << kSuiteSeed
                                    << " (mavrel_font_fuzz --format " << target.name << " --seed " << kSuiteSeed
                                    << " --index " << i << " --out DIR saves it):" << joined(r.findings);
  }
  // Most mutations must leave fonts that still open, or the run says little
  // about the readers behind the first checks.
  EXPECT_GT(opened, kSuiteInputs / 4) << target.name;
}

TEST_P(FontFuzz, KeptReproducersAreHandledSoundly) {
  const FontFuzzTarget& target = *GetParam();
  const std::filesystem::path folder = std::filesystem::path(MAVREL_TEST_DATA) / "fuzz" / target.name;
  std::size_t kept = 0;
  // The iterator throws when the folder does not exist, so a row needs its folder in the test data
  // even while it holds no reproducers.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // Passes over other files, such as the .txt notes that the command writes beside a saved
    // input.
    if (entry.path().extension() != std::string(".") + target.name) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes input{std::istreambuf_iterator<char>(in), {}};
    const FontExerciseReport r = target.exercise(input);
    EXPECT_TRUE(r.findings.empty()) << entry.path() << joined(r.findings);
    ++kept;
  }
  // Reported as skipped, so an empty folder does not look like a check that passed.
  if (kept == 0) GTEST_SKIP() << "no kept reproducers for " << target.name;
}

std::vector<const FontFuzzTarget*> all_targets() {
  std::vector<const FontFuzzTarget*> out;
  for (const FontFuzzTarget& t : font_fuzz_targets()) out.push_back(&t);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, FontFuzz, ::testing::ValuesIn(all_targets()),
                         [](const ::testing::TestParamInfo<const FontFuzzTarget*>& info) {
                           // GoogleTest builds the test name from this, so row names must be
                           // unique and keep to letters, digits and underscores.
                           return std::string(info.param->name);
                         });

}  // namespace
}  // namespace mavrel::fontengine::fuzz
