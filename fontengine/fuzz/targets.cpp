// The fuzzed font formats. A row names its seeds, its structured mutation
// and its exercise; the engine's other readers join as rows of their own.
#include "font_fuzz.hpp"

namespace mavrel::fontengine::fuzz {
namespace {

const FontFuzzTarget kTargets[] = {
    {"sfnt", sfnt_seeds, mutate_sfnt, exercise_sfnt},
    {"cff", cff_seeds, mutate_cff, exercise_cff},
    {"type1", type1_seeds, mutate_type1, exercise_type1},
    {"bitmap", bitmap_seeds, mutate_bitmap, exercise_bitmap},
};

}  // namespace

std::span<const FontFuzzTarget> font_fuzz_targets() { return kTargets; }

const FontFuzzTarget* find_font_target(std::string_view name) {
  for (const FontFuzzTarget& t : kTargets) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

}  // namespace mavrel::fontengine::fuzz
