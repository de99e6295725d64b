// Hinted masks are the same bytes in every process, on every thread and with
// any number of pool workers: the digests of the bitmaps of a sample of the
// glyphs of three real fonts (the font's programs and forced auto-hinting,
// grey and mono, 8 to 48 pixels) are recorded here, and every run compares
// with them: on the main thread, on four threads at once (each with faces of
// its own and the fonts in another order), and spread over the pool's
// workers. ctest runs these tests a second time in a process with one pool
// worker (MAVREL_NUM_THREADS=1), against the same recorded values.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/load_support.hpp"
#include "support/pool.hpp"

namespace mavrel::fontengine::testing {
namespace {

const char* const kFonts[] = {"truetype/dejavu/DejaVuSans.ttf", "truetype/liberation2/LiberationSans-Regular.ttf",
                              "truetype/noto/NotoSansMono-Regular.ttf"};
constexpr std::uint32_t kSizes[] = {8, 11, 13, 16, 24, 32, 48};
constexpr std::size_t kFontCount = std::size(kFonts);
constexpr std::size_t kSizeCount = std::size(kSizes);

// One digest per font, size and load: the font's programs in grey and mono,
// the auto-hinter in grey and mono.
constexpr LoadFlags kLoads[] = {load_flag::Render, load_flag::Render | load_flag::TargetMono,
                                load_flag::Render | load_flag::ForceAutohint,
                                load_flag::Render | load_flag::ForceAutohint | load_flag::TargetMono};
constexpr std::size_t kLoadCount = std::size(kLoads);

// Recorded digests, [font][size][load].
constexpr std::uint64_t kRecorded[kFontCount][kSizeCount][kLoadCount] = {
  // DejaVuSans.ttf
  {
    {0xaf6ea29153ea1aabull, 0xf1e5010afea92a69ull, 0x32094af1b6972b3bull, 0x3fc750ea15c223bcull},  // 8 px
    {0x7a554616bcb0f06dull, 0x3bee9d10cd684b84ull, 0x77ac7ec70a5980f3ull, 0x9d46eaa3990e4deaull},  // 11 px
    {0x668fbd0ca9f3432aull, 0x068dbae151253efaull, 0x4bed16a98f1b1cb3ull, 0xa9e193d5792fe3d2ull},  // 13 px
    {0xb5974411e71dbc57ull, 0xfe7e12d49d3dc088ull, 0xf351313f001d3c2cull, 0xed3892a340d9f8acull},  // 16 px
    {0xaf4718b018f323d7ull, 0xc1bea730173188b3ull, 0x02654a1b7ef1307aull, 0x4285e26ee3631924ull},  // 24 px
    {0x83627e31492f1bd1ull, 0x66a185a332318fdcull, 0x23abceca657cbfc1ull, 0xf5bb8a85b48b3af4ull},  // 32 px
    {0x0dc836e0307b8df5ull, 0x2a2b84199b0abbbeull, 0xce0d55a6b906aa48ull, 0xdcabcea38b833515ull},  // 48 px
  },
  // LiberationSans-Regular.ttf
  {
    {0x113d7f7adcf8a19full, 0xe95ad263b110ef67ull, 0x0bfc5af0004455daull, 0x28a90b07defe2c5bull},  // 8 px
    {0x98acd511212fc5eeull, 0xca65b5d6c9be5612ull, 0x3e4753df0c16335eull, 0x686a23e6aff068d6ull},  // 11 px
    {0xbc3e55b668da6b3bull, 0xad5768aac957e6ebull, 0xb4478be8c2cf18fbull, 0x307c738c2a7200c1ull},  // 13 px
    {0x9a026a10f960533aull, 0xcd1428d0e6b30fa3ull, 0xaff324dc8d798f25ull, 0xe1605eb2371baa0aull},  // 16 px
    {0xee839a23225ebea9ull, 0x4275be83117f79c6ull, 0xa61971c8423722b9ull, 0xec0c752a4e21b796ull},  // 24 px
    {0x18a51e04b60d1010ull, 0x5d8b66244e99d2e3ull, 0x75504c07156f6e78ull, 0xfbac702d725e099cull},  // 32 px
    {0x91d1bc23ad44f4dfull, 0xa1394f700a9beeefull, 0x1f98f71f46cfe0cbull, 0x9bada113bf8a27eeull},  // 48 px
  },
  // NotoSansMono-Regular.ttf
  {
    {0xdd55a2a5e919a087ull, 0xbd49bf6abdfafaadull, 0x27c070f895e81dd2ull, 0xfebf2edcad8b63edull},  // 8 px
    {0x50f4fc5e32f0f576ull, 0x5340a9261eec9413ull, 0x3757c9ca14ed0066ull, 0xb689cbce0b3fc5d1ull},  // 11 px
    {0x88c2aa08ccce9534ull, 0x4bdb4c76be53ec03ull, 0x95181c4209bb9d7aull, 0x3f3cc720bcc5111cull},  // 13 px
    {0xff4a8dfb9cf27901ull, 0x178a48ccde2455e6ull, 0x0295762594cf2698ull, 0xda874ad1a5364bb9ull},  // 16 px
    {0x12dfa34337592e9bull, 0x856985da0ace40e8ull, 0xd59835de6d6e2414ull, 0x21b8742c0d897024ull},  // 24 px
    {0xc61b1330d565bf43ull, 0xf5eb626671f6a5dbull, 0x98398a65e96257bcull, 0x1075e9b6cc0611cbull},  // 32 px
    {0xba03eaa4945040b9ull, 0xc1d977da6769be83ull, 0x2db526e1ad3598feull, 0x0bbb895ba51c00b4ull},  // 48 px
  },
};

std::uint64_t fnv(std::uint64_t h, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (8 * i)) & 0xFF;
    h *= 0x100000001B3ull;
  }
  return h;
}

using Digests = std::array<std::uint64_t, kLoadCount>;

// Every 7th glyph from glyph 0: its status, bitmap size, offsets, advance
// and bytes.
Digests hinted_digests(const std::vector<std::uint8_t>& bytes, std::uint32_t ppem) {
  Digests d{};
  FaceTables face = open_sfnt(bytes, ppem);
  if (!face.parsed_tables) return d;
  const std::uint32_t n = face.parsed_tables->maxp.num_glyphs;
  for (std::size_t l = 0; l < kLoadCount; ++l) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::uint32_t g = 0; g < n; g += 7) {
      auto r = load(face, g, kLoads[l]);
      h = fnv(h, r ? 1 : 2);
      if (!r || !r->bitmap) continue;
      const GlyphBitmap& b = *r->bitmap;
      h = fnv(h, (static_cast<std::uint64_t>(static_cast<std::uint32_t>(b.width)) << 32) |
                     static_cast<std::uint32_t>(b.rows));
      h = fnv(h, (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r->bitmap_left)) << 32) |
                     static_cast<std::uint32_t>(r->bitmap_top));
      h = fnv(h, (static_cast<std::uint64_t>(static_cast<std::uint32_t>(b.pitch)) << 8) |
                     static_cast<std::uint8_t>(b.pixel_mode));
      h = fnv(h, static_cast<std::uint64_t>(static_cast<std::uint32_t>(r->metrics[4])));
      for (std::uint8_t v : b.buffer) h = fnv(h, v);
    }
    d[l] = h;
  }
  return d;
}

const std::vector<std::vector<std::uint8_t>>& font_bytes() {
  static const std::vector<std::vector<std::uint8_t>> fonts = [] {
    std::vector<std::vector<std::uint8_t>> f;
    for (const char* rel : kFonts) f.push_back(system_font(rel));
    return f;
  }();
  return fonts;
}

void expect_recorded(std::size_t font, std::size_t size, const Digests& d, const char* where) {
  for (std::size_t l = 0; l < kLoadCount; ++l) {
    EXPECT_EQ(d[l], kRecorded[font][size][l])
        << where << ": " << kFonts[font] << " at " << kSizes[size] << " px, load flags 0x" << std::hex << kLoads[l]
        << ": 0x" << d[l];
  }
}

TEST(HintedDeterminism, RecordedDigestsOnTheMainThread) {
  for (std::size_t f = 0; f < kFontCount; ++f) {
    for (std::size_t s = 0; s < kSizeCount; ++s) expect_recorded(f, s, hinted_digests(font_bytes()[f], kSizes[s]), "main");
  }
}

TEST(HintedDeterminism, RecordedDigestsOnFourThreads) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kCases = kFontCount * kSizeCount;
  std::vector<std::vector<Digests>> got(kThreads, std::vector<Digests>(kCases));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread starts somewhere else.
      for (std::size_t k = 0; k < kCases; ++k) {
        const std::size_t c = (k + t * 5) % kCases;
        got[t][c] = hinted_digests(font_bytes()[c / kSizeCount], kSizes[c % kSizeCount]);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t c = 0; c < kCases; ++c) expect_recorded(c / kSizeCount, c % kSizeCount, got[t][c], "thread");
  }
}

// One case per index of the pool's loop: with all workers the cases run side
// by side; in the one-worker process, one after another.
TEST(HintedDeterminism, RecordedDigestsOverThePoolWorkers) {
  constexpr std::size_t kCases = kFontCount * kSizeCount;
  std::vector<Digests> got(kCases);
  const auto& fonts = font_bytes();
  auto run = support::parallel_for(kCases, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) got[c] = hinted_digests(fonts[c / kSizeCount], kSizes[c % kSizeCount]);
  });
  ASSERT_TRUE(run.has_value()) << run.error().message;
  for (std::size_t c = 0; c < kCases; ++c) expect_recorded(c / kSizeCount, c % kSizeCount, got[c], "pool");
}

}  // namespace
}  // namespace mavrel::fontengine::testing
