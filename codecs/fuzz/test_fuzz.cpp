// The decoder fuzzing of the test suite, under AddressSanitizer and
// UndefinedBehaviorSanitizer: for every format row, its seed files are sound,
// a fixed run of mutated and truncated inputs finds nothing, and every kept
// reproducer of an earlier fault is handled soundly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz.hpp"
#include "report.hpp"

namespace mavrel::codecs::fuzz {
namespace {

// Inputs per format and the seed of the suite's run: enough to reach every
// decoder path the mutations reach within a few seconds per format under the
// sanitizers; scripts/fuzz runs longer, from other seeds.
constexpr std::uint64_t SUITE_INPUTS = 3000;
constexpr std::uint64_t SUITE_SEED = 37;

std::string joined(const std::vector<std::string>& findings) {
  std::string out;
  for (const auto& f : findings) out += "\n  " + f;
  return out;
}

class Fuzz : public ::testing::TestWithParam<const FuzzTarget*> {
 protected:
  void SetUp() override { report_deaths(); }
};

TEST_P(Fuzz, SeedFilesOpenLoadAndSaveCleanly) {
  const FuzzTarget& target = *GetParam();
  const std::vector<Bytes> seeds = target.seeds();
  ASSERT_FALSE(seeds.empty());
  std::size_t saved = 0;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const ExerciseReport r = exercise(target, seeds[i]);
    EXPECT_TRUE(r.opened && r.loaded) << "seed " << i << ": " << r.refusal;
    // A seed of a layout the writer does not take (a TIFF colour map) is
    // saved by the save path after a conversion, which is not the codec's.
    EXPECT_TRUE(r.saved || r.save_refused || !target.savable) << "seed " << i;
    EXPECT_TRUE(r.findings.empty()) << "seed " << i << joined(r.findings);
    saved += r.saved ? 1 : 0;
  }
  if (target.savable) {
    EXPECT_GT(saved, seeds.size() / 2);
  }
}

TEST_P(Fuzz, MutatedAndTruncatedInputsFailCleanlyOrLoadConsistently) {
  const FuzzTarget& target = *GetParam();
  const std::vector<Bytes> seeds = target.seeds();
  std::uint64_t loaded = 0;
  for (std::uint64_t i = 0; i < SUITE_INPUTS; ++i) {
    const Bytes input = generate_input(target, seeds, SUITE_SEED, i);
    set_current_input(target, SUITE_SEED, i);
    const ExerciseReport r = exercise(target, input);
    clear_current_input();
    loaded += r.loaded ? 1 : 0;
    EXPECT_TRUE(r.findings.empty()) << target.name << " input " << i << " of seed " << SUITE_SEED
                                    << " (mavrel_fuzz --format " << target.name << " --seed " << SUITE_SEED
                                    << " --index " << i << " --out DIR saves it):" << joined(r.findings);
  }
  // The mutations must mostly leave files that still load, or the run says
  // little about the decoders behind the first checks.
  EXPECT_GT(loaded, SUITE_INPUTS / 10) << target.name;
}

TEST_P(Fuzz, KeptReproducersAreHandledSoundly) {
  const FuzzTarget& target = *GetParam();
  const std::filesystem::path folder = std::filesystem::path(MAVREL_TEST_DATA) / "fuzz" / target.name;
  if (!std::filesystem::exists(folder)) GTEST_SKIP() << "no kept reproducers for " << target.name;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != std::string(".") + target.name) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes input{std::istreambuf_iterator<char>(in), {}};
    const ExerciseReport r = exercise(target, input);
    EXPECT_TRUE(r.findings.empty()) << entry.path() << joined(r.findings);
  }
}

std::vector<const FuzzTarget*> all_targets() {
  std::vector<const FuzzTarget*> out;
  for (const FuzzTarget& t : fuzz_targets()) out.push_back(&t);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Formats, Fuzz, ::testing::ValuesIn(all_targets()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace mavrel::codecs::fuzz
