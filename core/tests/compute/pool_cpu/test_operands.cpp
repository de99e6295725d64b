/*
 * Checks that operands which draw random numbers are recognised before they are read, and that
 * reading them ahead of the CPU executor leaves the pixels and the generator as the executor alone
 * would. The operands are lazy spreads that take their noise from the one generator behind
 * lock_effect_rng the first time their pixels are read. That generator is shared state, so a
 * comparison notes its state, runs the executor, rewinds and repeats with fresh operands. A filled
 * cache ends the drawing, which is why one operand cannot serve both runs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/effect_rng.hpp"
#include "compute/op.hpp"
#include "compute/pool_cpu/ops/operands.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "image/image.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;
using image::CoreImage;
using image::ImageMode;

namespace {

// The lock is a temporary, held until the state is copied out and released before the caller goes
// on; an operation run next may need it to draw.
std::uint32_t generator_state() { return lock_effect_rng()->state(); }

void set_generator(std::uint32_t state) {
  auto lock = lock_effect_rng();
  ASSERT_TRUE(lock);
  lock->set_state(state);
}

ImageOp spread_op(std::int32_t d) { return ImageOp(ImageOp::EffectSpread{d}); }

// A lazy grey image: a spread of patterned pixels, computed on first read.
SharedImage spread_of(std::uint32_t w, std::uint32_t h, std::uint32_t seed, std::int32_t distance) {
  return std::make_shared<const CoreImage>(shared_native(patterned(DynamicTag::ImageLuma8, w, h, seed))
                                               ->apply_op(spread_op(distance)));
}

// An image that is no pipeline has its pixels already and counts as computed; a pipeline counts
// only once its cache exists and is filled.
bool computed(const SharedImage& image) {
  const auto* p = image->get_if<CoreImage::Pipeline>();
  return p == nullptr || (p->cache && p->cache->is_filled());
}

ImageOp merge_of(ImageMode target, std::string mode, std::vector<SharedImage> bands) {
  std::vector<CoreImage> list;
  for (const SharedImage& band : bands) list.push_back(*band);
  return ImageOp(ImageOp::Merge{target, std::make_shared<const std::vector<CoreImage>>(std::move(list)),
                                std::move(mode)});
}

ImageOp paste_of(SharedImage source, SharedImage mask, std::int32_t x, std::int32_t y, std::int32_t w,
                 std::int32_t h) {
  ImageOp::Paste p;
  p.x = x;
  p.y = y;
  p.width = w;
  p.height = h;
  p.image = std::move(source);
  p.mask = std::move(mask);
  return ImageOp(std::move(p));
}

}  // namespace

TEST(OperandDraws, LazyImagesThatHoldAnEffectDrawWhenComputed) {
  const SharedImage plain = shared_native(patterned(DynamicTag::ImageLuma8, 6, 4));
  const SharedImage spread = spread_of(6, 4, 2, 3);
  const auto inverted = std::make_shared<const CoreImage>(plain->apply_op(ImageOp(ImageOp::Invert{})));
  // The effect further back in the chain, or inside an operand of one of the
  // chain's operations.
  const auto after_spread = std::make_shared<const CoreImage>(spread->apply_op(ImageOp(ImageOp::Invert{})));
  // The chain itself holds only Invert and Add, so the effect is found only by going into the
  // operand of Add and then down that operand's own chain.
  const auto nested = std::make_shared<const CoreImage>(CoreImage(*inverted).apply_op(
      ImageOp(ImageOp::Add{1.0, 0.0, after_spread})));
  EXPECT_FALSE(draws_when_computed(*plain));
  EXPECT_FALSE(draws_when_computed(*inverted));
  EXPECT_TRUE(draws_when_computed(*spread));
  EXPECT_TRUE(draws_when_computed(*after_spread));
  EXPECT_TRUE(draws_when_computed(*nested));
  EXPECT_FALSE(reads_operand_that_draws(ImageOp(ImageOp::Add{1.0, 0.0, inverted})));
  EXPECT_TRUE(reads_operand_that_draws(ImageOp(ImageOp::Subtract{1.0, 0.0, nested})));
  EXPECT_TRUE(reads_operand_that_draws(merge_of(ImageMode::LA, "LA", {plain, spread})));
  EXPECT_FALSE(reads_operand_that_draws(ImageOp(ImageOp::Invert{})));
  // Once computed, reading it draws nothing more.
  ASSERT_TRUE(spread->pixels());
  EXPECT_FALSE(draws_when_computed(*spread));
  // Filling the cache of spread does not settle the image derived from it, whose own result is
  // still to be computed.
  EXPECT_TRUE(draws_when_computed(*after_spread));
}

// Reading the operands first, then running the CPU executor, draws what the
// executor alone draws and gives its bytes: each case builds its record
// afresh (operands not yet computed) on a 6 x 4 grey image.
TEST(OperandDraws, ReadingInTheCpuOrderDrawsWhatTheExecutorDraws) {
  struct Case {
    const char* name;
    // A factory and not a record, since a record already run has filled operand caches and would
    // draw nothing the second time.
    std::function<ImageOp()> make;
    bool draws;  // the executor draws at all
  };
  const Case cases[] = {
      {"composite: the mask before the background",
       [] {
         return ImageOp(ImageOp::CompositeModule{false, spread_of(6, 4, 3, 3), spread_of(6, 4, 4, 5)});
       },
       true},
      {"composite whose mask fails: the background stays unread",
       [] {
         // A distance of -1 makes the mask fail. It is read first, so the background never draws
         // and the generator stays where it was.
         return ImageOp(ImageOp::CompositeModule{false, spread_of(6, 4, 3, 3), spread_of(6, 4, 4, -1)});
       },
       false},
      {"paste landing inside: source, then mask",
       [] { return paste_of(spread_of(3, 2, 5, 3), spread_of(3, 2, 6, 2), 1, 1, 3, 2); }, true},
      {"paste landing nowhere: the mask stays unread",
       [] { return paste_of(spread_of(3, 2, 5, 3), spread_of(3, 2, 6, 2), 9, 1, 3, 2); }, true},
      {"merge: the bands after the first, in order",
       [] {
         return merge_of(ImageMode::RGB, "RGB",
                         {shared_native(patterned(DynamicTag::ImageLuma8, 6, 4)), spread_of(6, 4, 7, 3),
                          spread_of(6, 4, 8, 2)});
       },
       true},
      {"merge to I reads no band",
       [] {
         return merge_of(ImageMode::I, "I",
                         {shared_native(patterned(DynamicTag::ImageLuma8, 6, 4)), spread_of(6, 4, 7, 3)});
       },
       false},
      {"channel operation", [] { return ImageOp(ImageOp::Lighter{spread_of(6, 4, 9, 3)}); }, true},
      {"autocontrast mask", [] { return ImageOp(ImageOp::Autocontrast{1.0, spread_of(6, 4, 9, 2)}); }, true},
  };
  const DynamicImage input = patterned(DynamicTag::ImageLuma8, 6, 4, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t start = generator_state();
    const ImageOp alone = c.make();
    const auto want = run_cpu_op(alone, input, std::nullopt);
    const std::uint32_t after = generator_state();
    EXPECT_EQ(after != start, c.draws);

    // Rewinding lets both runs draw the same numbers; without it the second would differ by its
    // starting point alone.
    set_generator(start);
    const ImageOp first = c.make();
    read_operands_in_cpu_order(first, input.width(), input.height());
    const auto got = run_cpu_op(first, input, std::nullopt);
    // The end state shows that as much was drawn, the bytes below that each operand got the draws
    // it gets from the executor.
    EXPECT_EQ(generator_state(), after);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(bytes_of(*got), bytes_of(*want));
    } else {
      // Reading ahead must not hide or change the error that the executor reports.
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  }
}

TEST(OperandDraws, AMaskOfAPasteThatLandsNowhereIsLeftLazy) {
  const SharedImage source = spread_of(3, 2, 5, 3);
  const SharedImage mask = spread_of(3, 2, 6, 2);
  // Three pixels wide at x = -3, the paste covers columns -3 to -1 and misses the image. The
  // source is read all the same.
  read_operands_in_cpu_order(paste_of(source, mask, -3, 0, 3, 2), 6, 4);
  EXPECT_TRUE(computed(source));
  EXPECT_FALSE(computed(mask));
  // At x = -2 the last source column lands on column 0, so now the mask is needed.
  read_operands_in_cpu_order(paste_of(source, mask, -2, 0, 3, 2), 6, 4);
  EXPECT_TRUE(computed(mask));
}
