// The fuzzed formats, one row each.
//
// Adding a format (as its codec lands) is one row here:
//   {"name", ImageFormat::X, x_seeds, x_repair or nullptr, x_mutate or nullptr,
//    lossless, savable, x_exercise_more or nullptr, x_as_written or nullptr,
//    x_load_may_fail or nullptr}
// with the row's functions in seeds_<name>.cpp, declared in seeds.hpp:
// - x_seeds: a dozen or so small valid files (a few hundred bytes to a few
//   KiB each) covering the format's variants, made by our own encoder where
//   it writes them and built by hand (or kept under codecs/tests/data with a
//   line saying how they were made) where it does not. Small files keep each
//   input fast and most mutations close to a valid file.
// - x_repair: after a mutation, puts checksums right again (CRCs, Adler-32),
//   so that mutations get past the check to the code behind it. Formats
//   without checksums leave it out.
// - x_mutate: mutations that know the format's structure (chunk or segment
//   lists, header fields, compressed data), for some inputs in place of the
//   generic ones.
// - lossless: the reopened file must hold exactly the saved pixels.
// - savable: whether the format has an encoder, for the save-and-reopen step.
// - x_exercise_more: further entry points of the format on each input (every
//   frame of an animation, every entry of an icon).
// - x_as_written: what the writer changes by its definition (BMP stores RGBA
//   as 32-bit pixels that read back as RGB; GIF pads its tables), so that
//   the lossless check compares like with like.
// - x_load_may_fail: for a format whose probe makes the decoder's checks of
//   the header, the load failures a file that opened may still meet; the
//   others are findings (open and load must agree).
// Open, load, verify and save go through the codec front end's row of the
// format (codecs/src/codecs/formats.cpp), as a user's file does. The new row
// is then fuzzed by the test suite (mavrel_codecs_asan_tests, a fixed seed)
// and by scripts/fuzz (random seeds, for as long as asked); inputs that fail
// are kept as regression cases under codecs/tests/data/fuzz/<name>/.
#include "seeds.hpp"

namespace mavrel::codecs::fuzz {
namespace {

const FuzzTarget TARGETS[] = {
    {"png", ImageFormat::Png, png_seeds, png_repair, png_mutate, true, true, nullptr},
    {"jpeg", ImageFormat::Jpeg, jpeg_seeds, nullptr, jpeg_mutate, false, true, nullptr},
    {"bmp", ImageFormat::Bmp, bmp_seeds, nullptr, bmp_mutate, true, true, nullptr, bmp_as_written},
    {"ico", ImageFormat::Ico, ico_seeds, nullptr, ico_mutate, true, true, ico_every_entry},
    {"tiff", ImageFormat::Tiff, tiff_seeds, nullptr, tiff_mutate, true, true, nullptr, nullptr, tiff_load_may_fail},
    {"gif", ImageFormat::Gif, gif_seeds, nullptr, gif_mutate, true, true, gif_every_frame, gif_as_written},
    {"webp", ImageFormat::WebP, webp_seeds, webp_repair, webp_mutate, false, false, webp_every_frame},
};

}  // namespace

std::span<const FuzzTarget> fuzz_targets() { return TARGETS; }

const FuzzTarget* find_target(std::string_view name) {
  for (const FuzzTarget& t : TARGETS) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

}  // namespace mavrel::codecs::fuzz
