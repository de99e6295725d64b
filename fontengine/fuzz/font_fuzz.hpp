#pragma once
// Font fuzzing: seeded mutations and truncations of small valid fonts, each
// run through every entry point of the engine that reads font bytes, with
// checks that every step either fails with a FontError (or leaves an
// optional table absent) or gives a consistent result. Built with
// AddressSanitizer and UndefinedBehaviorSanitizer, so that a stray read or
// write, an overflow or a leak ends the run at the input that caused it.
//
// The test suite runs a fixed number of inputs per row from a fixed seed and
// every truncation point of every seed (test_font_fuzz.cpp);
// `mavrel_font_fuzz` (fuzz_main.cpp, driven by scripts/fuzz) runs for as long
// as asked from random seeds and saves every input that fails. The rows are
// `font_fuzz_targets()` (targets.cpp); later parts of the engine add their
// entry points to a row's exercise or add rows.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine::fuzz {

using Bytes = std::vector<std::uint8_t>;

// splitmix64: the same sequence on every platform, so that (seed, index)
// names one input for good.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// What one input went through.
struct FontExerciseReport {
  bool opened = false;
  // Why the input's path stopped early, when a step failed cleanly.
  std::string refusal;
  // Every check that failed, in words; empty when handled soundly.
  std::vector<std::string> findings;

  // Whether the face `result` opened; a refusal is kept (and one without a
  // message is a finding).
  template <class Result>
  bool opened_face(const Result& result) {
    if (!result) {
      refusal = result.error().display();
      if (refusal.empty()) findings.push_back("an error without a message");
      return false;
    }
    opened = true;
    return true;
  }
};

struct FontFuzzTarget {
  // The --format value of mavrel_font_fuzz and the folder of the row's kept
  // reproducers under fontengine/tests/data/fuzz/.
  const char* name;
  // Small valid fonts.
  std::vector<Bytes> (*seeds)();
  // A mutation that knows the format's structure, applied to some inputs
  // instead of the generic ones; false when it found nothing to change.
  bool (*mutate)(Bytes& file, Rng& rng);
  // Runs one input through the row's entry points.
  FontExerciseReport (*exercise)(std::span<const std::uint8_t> input);
};

// Glyph loading and rendering on an opened SFNT face (exercise_loading.cpp).
void exercise_glyph_loading(FaceTables& face, std::vector<std::string>& findings);

// The input through the face layer (exercise_faces.cpp): opened, sized,
// measured, its glyphs loaded through load_glyph_by_handle, stroked and
// rendered; every failure a public error code. The rows send one input in
// eight through it (face_layer_sampled, by a hash of the bytes, so that an
// input always takes the same road); the suite sends every seed.
void exercise_face_layer(std::span<const std::uint8_t> input, std::vector<std::string>& findings);
bool face_layer_sampled(std::span<const std::uint8_t> input);

std::span<const FontFuzzTarget> font_fuzz_targets();
const FontFuzzTarget* find_font_target(std::string_view name);

// The input of number `index` in the run of `target` from `seed`.
Bytes generate_input(const FontFuzzTarget& target, std::span<const Bytes> seeds, std::uint64_t seed,
                     std::uint64_t index);

// The generic mutations (bytes flipped, set, inserted, removed, copied from
// another seed; truncation).
void mutate_generic(Bytes& file, std::span<const Bytes> seeds, Rng& rng);

// The SFNT row's parts (exercise_sfnt.cpp): the fonts made by the tests'
// fontTools fixture (the folder in MAVREL_TEST_FONTS) and fonts built here;
// the mutation of one table's bytes or directory entry; the exercise.
std::vector<Bytes> sfnt_seeds();
bool mutate_sfnt(Bytes& file, Rng& rng);
FontExerciseReport exercise_sfnt(std::span<const std::uint8_t> input);

// The PostScript rows (exercise_postscript.cpp): bare 'CFF ' and 'CFF2'
// tables; the Type 1 family (Type 1 in PFB segments, CID-keyed, Type 42).
std::vector<Bytes> cff_seeds();
bool mutate_cff(Bytes& file, Rng& rng);
FontExerciseReport exercise_cff(std::span<const std::uint8_t> input);
std::vector<Bytes> type1_seeds();
bool mutate_type1(Bytes& file, Rng& rng);
FontExerciseReport exercise_type1(std::span<const std::uint8_t> input);

// The bitmap row (exercise_bitmap.cpp): BDF, PCF, PFR and Windows FNT.
std::vector<Bytes> bitmap_seeds();
bool mutate_bitmap(Bytes& file, Rng& rng);
FontExerciseReport exercise_bitmap(std::span<const std::uint8_t> input);

}  // namespace mavrel::fontengine::fuzz
