#pragma once
// Decoder fuzzing: seeded mutations and truncations of small valid files,
// each run through the path a user's file takes (open, load, verify, a second
// load, save and reopen) with checks that every step either fails cleanly or
// gives a consistent result. Built with AddressSanitizer and
// UndefinedBehaviorSanitizer, so that a stray read or write, an overflow or a
// leak ends the run at the input that caused it.
//
// The test suite runs a fixed number of inputs per format from a fixed seed
// (test_fuzz.cpp); `mavrel_fuzz` (fuzz_main.cpp, driven by scripts/fuzz) runs
// for as long as asked from random seeds and saves every input that fails.
// The formats are the rows of `fuzz_targets()` (targets.cpp).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/format.hpp"

namespace mavrel::codecs::fuzz {

using Bytes = std::vector<std::uint8_t>;

// splitmix64: small, fast, and the same sequence on every platform and
// library, so that (seed, index) names one input for good.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n) for n well below 2^32; 0 for n == 0.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// One fuzzed format. Adding a format is one row in targets.cpp plus the
// functions it names (see the comment there).
struct FuzzTarget {
  // The --format value of mavrel_fuzz and the folder of the format's kept
  // reproducers under codecs/tests/data/fuzz/.
  const char* name;
  ImageFormat format;
  // Small valid files: made by our own encoders or built by hand.
  std::vector<Bytes> (*seeds)();
  // Run after the generic mutations of an input: puts checksums right again
  // (PNG chunk CRCs), so that mutations reach the code behind them. Optional.
  void (*repair)(Bytes& file) = nullptr;
  // A mutation that knows the format's structure (chunks, marker segments,
  // compressed data), applied to some inputs instead of the generic ones.
  // Returns false when it found nothing to change. Optional.
  bool (*mutate)(Bytes& file, Rng& rng) = nullptr;
  // Whether a saved file reopens with exactly the pixels it was saved from.
  bool lossless = false;
  // Whether the format can be saved here (the save-and-reopen step).
  bool savable = true;
  // Further entry points of the format to run on each input (frames of an
  // animation, entries of an icon), adding what they find to `findings`.
  // Optional.
  void (*exercise_more)(std::span<const std::uint8_t> input, std::vector<std::string>& findings) = nullptr;
  // For lossless formats: what the format's writer changes about a raster
  // by its definition (a layout it stores in another, a palette it pads),
  // applied to the saved raster before it is compared with the reopened
  // one. Optional.
  void (*as_written)(DecodedImage& saved) = nullptr;
  // For formats whose probe makes the decoder's checks of the header: the
  // load failures a file that opened may still meet (its data, not its
  // header); any other failure of such a file is a finding. Optional.
  bool (*load_may_fail)(const CodecError& error) = nullptr;
};

// Every fuzzed format, in a fixed order.
std::span<const FuzzTarget> fuzz_targets();
// The row named `name`, or nullptr.
const FuzzTarget* find_target(std::string_view name);

// The input of number `index` in the run of `target` from `seed`: a seed file
// chosen, mutated or truncated, and repaired. The same arguments give the same
// bytes on every machine.
Bytes generate_input(const FuzzTarget& target, std::span<const Bytes> seeds, std::uint64_t seed,
                     std::uint64_t index);

struct ExerciseLimits {
  // Inputs whose header declares more pixels are opened and verified but not
  // loaded: the fuzzer looks for faults, not for the cost of large images.
  std::uint64_t max_pixels = std::uint64_t{1} << 22;
};

// What one input went through.
struct ExerciseReport {
  bool opened = false;
  bool loaded = false;
  bool saved = false;
  // The writer refused the loaded raster's layout (no fault: the save path
  // converts such images first).
  bool save_refused = false;
  // Why the input's path stopped early, when a step failed cleanly (for
  // whoever looks into an input).
  std::string refusal;
  // Every check that failed, in words; empty when the input was handled
  // soundly.
  std::vector<std::string> findings;
};

// Runs one input through open, load, verify, a second load, save and
// reopen, checking each step's result (see exercise.cpp).
ExerciseReport exercise(const FuzzTarget& target, std::span<const std::uint8_t> input,
                        const ExerciseLimits& limits = {});

// The generic mutations, exposed for the format rows' own use.
void mutate_generic(Bytes& file, std::span<const Bytes> seeds, Rng& rng);

}  // namespace mavrel::codecs::fuzz
