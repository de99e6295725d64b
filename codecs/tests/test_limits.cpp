/*
 * Exercises the work limits that long codec operations poll. A checkpoint counts one unit of work
 * and fails once the operation is cancelled or its budget is spent; a progress callback can
 * request the cancellation. The encoder side reports the same outcomes as a status value, and its
 * meter turns many small charges into few checkpoints by passing one on for each multiple of 8 or
 * 1024 that a running total crosses.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "codecs/limits.hpp"

using namespace mavrel::codecs;

namespace {

// As a budget this value means no limit; as a meter total it is the ceiling where additions stop.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
using Status = LimitsController::Status;

LimitsController make(std::uint64_t budget, LimitResource resource = LimitResource::DecodeWorkUnits) {
  auto c = LimitsController::create(budget, resource);
  EXPECT_TRUE(c.has_value());
  return *c;
}

}  // namespace

// Three cases: no value gives no controller at all, MAX gives a controller without a budget, and
// MAX - 1 is the largest budget that is still enforced.
TEST(LimitsController, CreateFromBudget) {
  EXPECT_FALSE(LimitsController::create(std::nullopt, LimitResource::DecodeWorkUnits).has_value());

  const LimitsController unlimited = make(MAX);
  EXPECT_EQ(unlimited.budget_resource(), LimitResource::NoBudget);
  EXPECT_FALSE(unlimited.cancelled());
  EXPECT_EQ(unlimited.counter(), 0u);

  const LimitsController limited = make(MAX - 1, LimitResource::EncodeWorkUnits);
  EXPECT_EQ(limited.budget_resource(), LimitResource::EncodeWorkUnits);
  EXPECT_EQ(limited.budget_limit(), MAX - 1);
  EXPECT_EQ(limited.budget_count(), 0u);
}

// A null controller is valid and means unlimited, so codec code can call the checkpoint without
// testing the pointer first.
TEST(LimitsController, NoControllerNeverFails) {
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(LimitsController::checkpoint(nullptr).has_value());
  EXPECT_EQ(webp_encoder_checkpoint(nullptr).status, Status::Continue);
}

TEST(LimitsController, BudgetOfThree) {
  LimitsController c = make(3);
  for (std::uint64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(LimitsController::checkpoint(&c).has_value());
    EXPECT_EQ(c.budget_count(), i);
    EXPECT_EQ(c.counter(), i);
  }
  // The fourth unit is refused before it is stored. The count therefore stays at 3, and a retry
  // again reports 4 observed, not 5.
  for (int again = 0; again < 2; ++again) {
    auto r = LimitsController::checkpoint(&c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().debug(), "WorkBudgetExceeded { maximum: 3, observed: 4, resource: DecodeWorkUnits }");
    EXPECT_EQ(c.budget_count(), 3u);  // a failed check changes nothing
    EXPECT_EQ(c.counter(), 3u);
  }
  auto r = LimitsController::checkpoint(&c);
  // The fault knows only the numbers and the resource; format and stage are supplied at this
  // conversion.
  EXPECT_EQ(std::move(r).error().into_codec_error(ImageFormat::Jpeg, CodecStage::StillDecode).fmt(),
            "Jpeg StillDecode exceeded DecodeWorkUnits limit: observed 4, maximum 3");
}

// Zero is a real budget that allows no work, not a way to switch the limit off.
TEST(LimitsController, ZeroBudgetFailsAtOnce) {
  LimitsController c = make(0, LimitResource::EncodeWorkUnits);
  auto r = LimitsController::checkpoint(&c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "WorkBudgetExceeded { maximum: 0, observed: 1, resource: EncodeWorkUnits }");
}

TEST(LimitsController, NoBudgetStillCounts) {
  LimitsController c = make(MAX);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(LimitsController::checkpoint(&c).has_value());
  EXPECT_EQ(c.counter(), 100u);
  // The general counter runs without a budget, but the budget count moves only when there is one.
  EXPECT_EQ(c.budget_count(), 0u);
}

TEST(LimitsController, ProgressCancelsAndStaysCancelled) {
  LimitsController c = make(MAX);
  std::vector<std::uint64_t> seen;
  // The callback gets the counter after the current unit was added, and returning true cancels. It
  // holds `seen` by reference, so no checkpoint may run once that vector is gone.
  c.set_progress([&](std::uint64_t counter) {
    seen.push_back(counter);
    return counter == 5;
  });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(LimitsController::checkpoint(&c).has_value());
  auto fifth = LimitsController::checkpoint(&c);
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error().kind(), CodecFault::Kind::Cancelled);
  EXPECT_TRUE(c.cancelled());
  for (int i = 0; i < 3; ++i) {
    auto later = LimitsController::checkpoint(&c);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind(), CodecFault::Kind::Cancelled);
  }
  // Five calls for eight checkpoints: after the cancellation neither the callback nor the counter
  // is touched again.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(c.counter(), 5u);
  EXPECT_EQ(LimitsController::checkpoint(&c).error().clone().into_codec_error(ImageFormat::Jpeg,
                                                                              CodecStage::StillDecode)
                .fmt(),
            "cancelled Jpeg operation");
}

// A budget of 0 would fail this checkpoint by itself, so the Cancelled result shows which test
// runs first.
TEST(LimitsController, CancellationComesBeforeTheBudget) {
  LimitsController c = make(0);
  c.cancel();
  auto r = LimitsController::checkpoint(&c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CodecFault::Kind::Cancelled);
}

TEST(LimitsController, CopiesShareOneCall) {
  LimitsController a = make(2);
  // The copy refers to the same counts. One unit through each object spends the budget of 2, and
  // the third checkpoint fails whichever object is used.
  LimitsController b = a;
  ASSERT_TRUE(LimitsController::checkpoint(&a).has_value());
  ASSERT_TRUE(LimitsController::checkpoint(&b).has_value());
  EXPECT_FALSE(LimitsController::checkpoint(&a).has_value());
  EXPECT_EQ(b.budget_count(), 2u);
}

TEST(WebpEncoderCheckpoint, ReportsStatus) {
  LimitsController c = make(1, LimitResource::EncodeWorkUnits);
  EXPECT_EQ(webp_encoder_checkpoint(&c).status, Status::Continue);
  const auto over = webp_encoder_checkpoint(&c);
  EXPECT_EQ(over.status, Status::BudgetExceeded);
  EXPECT_EQ(over.limit, 1u);
  EXPECT_EQ(over.observed, 2u);
  // The budget is already spent here, yet the status changes to Cancelled, which again takes
  // precedence.
  c.cancel();
  EXPECT_EQ(webp_encoder_checkpoint(&c).status, Status::Cancelled);
}

TEST(EncoderWorkMeter, ChargeBy8CountsCrossedMultiples) {
  struct Case {
    std::uint64_t start;
    std::uint64_t n;
    std::uint64_t checkpoints;
  };
  // The expected count is (start + n) / 8 - start / 8 in whole numbers. From 5, adding 4 reaches 9
  // and crosses 8 once; from 8, adding 7 reaches 15 and crosses nothing; from 3, adding 64 reaches
  // 67 and crosses eight multiples.
  const Case cases[] = {{5, 4, 1}, {8, 7, 0}, {0, 8, 1}, {7, 1, 1}, {0, 7, 0}, {3, 64, 8}, {0, 0, 0}};
  for (const auto& k : cases) {
    LimitsController c = make(MAX, LimitResource::EncodeWorkUnits);
    EncoderWorkMeter meter{&c, k.start, 0};
    EXPECT_EQ(charge_work_units_by_8(meter, k.n).status, Status::Continue);
    EXPECT_EQ(meter.fine_total, k.start + k.n);
    EXPECT_EQ(c.counter(), k.checkpoints) << k.start << " + " << k.n;
  }
}

TEST(EncoderWorkMeter, ChargeBy1024CountsCrossedMultiples) {
  LimitsController c = make(MAX, LimitResource::EncodeWorkUnits);
  EncoderWorkMeter meter{&c, 0, 0};
  EXPECT_EQ(charge_work_units_by_1024(meter, 5000).status, Status::Continue);
  // 5000 / 1024 is 4, and the remainder of 904 is kept in the total, so the next 120 units
  // complete the fifth multiple.
  EXPECT_EQ(c.counter(), 4u);
  EXPECT_EQ(meter.coarse_total, 5000u);
  // The two step sizes keep separate totals, so a coarse charge does not move the fine one.
  EXPECT_EQ(meter.fine_total, 0u);
  EXPECT_EQ(charge_work_units_by_1024(meter, 120).status, Status::Continue);  // 5120 = 5 x 1024
  EXPECT_EQ(c.counter(), 5u);
}

TEST(EncoderWorkMeter, StopsAtTheFirstInterruption) {
  LimitsController c = make(2, LimitResource::EncodeWorkUnits);
  EncoderWorkMeter meter{&c, 0, 0};
  // The first two checkpoints use up the budget and the third fails with 3 observed; the remaining
  // two are not attempted.
  const auto st = charge_work_units_by_8(meter, 40);  // five checkpoints due
  EXPECT_EQ(st.status, Status::BudgetExceeded);
  EXPECT_EQ(st.limit, 2u);
  EXPECT_EQ(st.observed, 3u);
  EXPECT_EQ(meter.fine_total, 40u);  // the charge is recorded even so
  EXPECT_EQ(c.counter(), 2u);
}

TEST(EncoderWorkMeter, TotalsSaturate) {
  LimitsController c = make(MAX, LimitResource::EncodeWorkUnits);
  EncoderWorkMeter meter{&c, MAX - 3, MAX - 3};
  // A wrapped sum would come out as 96 and lose the running total. Saturating keeps it at MAX.
  EXPECT_EQ(charge_work_units_by_8(meter, 100).status, Status::Continue);
  EXPECT_EQ(meter.fine_total, MAX);
  EXPECT_EQ(c.counter(), 0u);  // MAX - 3 and MAX lie in the same run of 8
  EXPECT_EQ(charge_work_units_by_1024(meter, MAX).status, Status::Continue);
  EXPECT_EQ(meter.coarse_total, MAX);
}
