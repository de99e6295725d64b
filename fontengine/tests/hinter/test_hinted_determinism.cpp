// Hinted masks are the same bytes on every run and on every thread: the
// digest of the bitmaps of a sample of glyphs of three real fonts (grey and
// mono, bytecode and forced auto-hinting, 8 to 48 pixels) on the main thread
// equals the digests computed again and on four threads at once, each with
// faces of its own.
#include <gtest/gtest.h>

#include <thread>

#include "load/load_support.hpp"

namespace mavrel::fontengine::testing {
namespace {

const char* const kFonts[] = {"truetype/dejavu/DejaVuSans.ttf", "truetype/liberation2/LiberationSans-Regular.ttf",
                              "truetype/noto/NotoSansMono-Regular.ttf"};

std::uint64_t fnv(std::uint64_t h, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (8 * i)) & 0xFF;
    h *= 0x100000001B3ull;
  }
  return h;
}

std::uint64_t hinted_digest(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::uint32_t ppem : {8u, 13u, 16u, 24u, 48u}) {
    FaceTables face = open_sfnt(bytes, ppem);
    if (!face.parsed_tables) return 0;
    const std::uint32_t n = face.parsed_tables->maxp.num_glyphs;
    for (LoadFlags f : {load_flag::Render, load_flag::Render | load_flag::TargetMono,
                        load_flag::Render | load_flag::ForceAutohint,
                        load_flag::Render | load_flag::ForceAutohint | load_flag::TargetMono}) {
      for (std::uint32_t g = 0; g < n; g += 37) {
        auto r = load(face, g, f);
        h = fnv(h, r ? 1 : 2);
        if (!r || !r->bitmap) continue;
        h = fnv(h, (static_cast<std::uint64_t>(r->bitmap->width) << 32) | static_cast<std::uint32_t>(r->bitmap->rows));
        h = fnv(h, static_cast<std::uint64_t>(r->metrics[4]));
        for (std::uint8_t b : r->bitmap->buffer) h = fnv(h, b);
      }
    }
  }
  return h;
}

TEST(HintedDeterminism, SameMasksAcrossRunsAndThreads) {
  std::vector<std::vector<std::uint8_t>> fonts;
  std::vector<std::uint64_t> first;
  for (const char* rel : kFonts) {
    fonts.push_back(system_font(rel));
    first.push_back(hinted_digest(fonts.back()));
    ASSERT_NE(first.back(), 0u) << rel;
    EXPECT_EQ(hinted_digest(fonts.back()), first.back()) << rel;
  }
  std::vector<std::vector<std::uint64_t>> per_thread(4, std::vector<std::uint64_t>(fonts.size()));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < per_thread.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread takes the fonts in another order.
      for (std::size_t k = 0; k < fonts.size(); ++k) {
        const std::size_t i = (k + t) % fonts.size();
        per_thread[t][i] = hinted_digest(fonts[i]);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const auto& digests : per_thread) EXPECT_EQ(digests, first);
}

}  // namespace
}  // namespace mavrel::fontengine::testing
