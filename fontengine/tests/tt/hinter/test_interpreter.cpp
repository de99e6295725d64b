// The TrueType bytecode interpreter: limits, definitions and calls, the
// tolerant and pedantic fault rules, and the instructions with decisions of
// their own.
#include <gtest/gtest.h>

#include "tt/hinter/hinter_support.hpp"

namespace mavrel::fontengine::testing {
namespace {

TEST(Interpreter, InstructionLimit) {
  HinterState s = instance();
  Code code(kMaxInstructions, 0x00);  // SVTCA[y]
  EXPECT_EQ(error_text(run_glyph_program(s, code)), "success");
  code.push_back(0x00);
  EXPECT_EQ(error_text(run_glyph_program(s, code)), "TrueType bytecode execution too long");
}

// Instructions whose work grows with a number of points count once more
// for each point against the 1,000,000 of a run: a run that ends on one of
// them completes at exactly the limit and fails with one instruction more.
TEST(Interpreter, PointWorkCountsAgainstTheInstructionLimit) {
  struct Case {
    const char* name;
    Code tail;                 // the instructions at the end of the run
    std::uint64_t counted;     // what they count: instructions and points
  };
  constexpr std::uint64_t kPoints = 40000;  // of the glyph zone, phantoms aside
  constexpr std::uint64_t kTwilight = 65535;
  const Case cases[] = {
      {"SHZ twilight zone", cat({pushb({0}), {0x15}, pushb({0}), {0x36}}), 4 + kTwilight},
      {"SHZ glyph zone", cat({pushb({0}), {0x36}}), 2 + kPoints},
      {"SHC", cat({pushb({0}), {0x34}}), 2 + kPoints},
      {"IUP", {0x30}, 1 + kPoints + 4},
      {"SHP", cat({pushw({30000}), {0x17, 0x32}}), 3 + 30000},
      {"SHPIX", cat({pushw({30000}), {0x17}, pushb({0}), {0x38}}), 4 + 30000},
      {"IP", cat({pushw({30000}), {0x17, 0x39}}), 3 + 30000},
      {"ALIGNRP", cat({pushw({30000}), {0x17, 0x3C}}), 3 + 30000},
      {"FLIPPT", cat({pushw({30000}), {0x17, 0x80}}), 3 + 30000},
  };
  HinterParams p = test_params();
  p.max_twilight_points = kTwilight;
  const HinterState fresh = instance({}, p);
  for (const Case& c : cases) {
    for (std::uint64_t extra : {0, 1}) {
      HinterState s = clone_hinter_state(fresh);
      GlyphZone z = new_zone(static_cast<std::uint16_t>(kPoints + 4));
      z.contour_ends = {static_cast<std::uint16_t>(kPoints - 1)};
      z.n_contours = 1;
      Code code(kMaxInstructions - c.counted + extra, 0x00);  // SVTCA[y]
      code.insert(code.end(), c.tail.begin(), c.tail.end());
      EXPECT_EQ(error_text(run_glyph_program(s, code, z)),
                extra == 0 ? "success" : "TrueType bytecode execution too long")
          << c.name << " with " << extra << " more";
    }
  }
}

TEST(Interpreter, BackwardJumpBudget) {
  // An endless loop: PUSHW -1... JMPR back to the push.
  HinterState s = instance();
  const Code loop = cat({pushw({-3}), {0x1C}});
  EXPECT_EQ(error_text(run_glyph_program(s, loop)), "TrueType bytecode execution too long");
  // A jump to offset 0 with nothing else on the stack, and a jump before the start.
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({0}), {0x1C}}))), "TrueType bytecode bad argument");
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushw({-10}), {0x1C}}))), "TrueType bytecode bad argument");
  // A jump past the end ends the run.
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({100}), {0x1C, 0x4F}}))), "success");
}

TEST(Interpreter, EndlessFontProgramEndsCreation) {
  // The same loop in a font program: creation fails within the budget.
  auto made = create_hinter({}, cat({pushw({-3}), {0x1C}}), {}, test_params());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().display(), "TrueType bytecode execution too long");
  // And in a control value program.
  made = create_hinter({}, {}, cat({pushw({-3}), {0x1C}}), test_params());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().display(), "TrueType bytecode execution too long");
}

// Font program: function 0 pushes 7; function 1 calls itself (endless
// recursion).
Code two_functions() { return cat({pushb({0}), {0x2C}, pushb({7}), {0x2D}, pushb({1}), {0x2C}, pushb({1}), {0x2B, 0x2D}}); }

TEST(Interpreter, CallsAndLoopCalls) {
  HinterState s = instance(two_functions());
  EXPECT_EQ(s.defined_functions, 2u);
  GlyphZone z = zone_of({{0, 0}});
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({3, 0}), {0x2A}}), z));  // LOOPCALL 3 × f0
  EXPECT_EQ(s.stack, (std::vector<std::int32_t>{7, 7, 7}));
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({0, 0}), {0x2A}}), z));
  EXPECT_TRUE(s.stack.empty());
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({0}), {0x2B}}), z));
  EXPECT_EQ(s.stack, (std::vector<std::int32_t>{7}));

  const std::string invalid = "Invalid glyph outline: bytecode: invalid function reference";
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushw({300}), {0x2B}}), z)), invalid);
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({5}), {0x2B}}), z)), invalid);
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({1}), {0x2B}}), z)),
            "Invalid glyph outline: bytecode: call stack overflow");
  EXPECT_EQ(error_text(run_glyph_program(s, {0x2D}, z)), "TrueType bytecode ENDF outside execution stream");
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({2}), {0x2C, 0x2D}}), z)),
            "TrueType definition in glyph bytecode");
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({2}), {0x89, 0x2D}}), z)),
            "TrueType definition in glyph bytecode");
}

TEST(Interpreter, DefinitionFaults) {
  auto fails = [](const Code& fpgm, HinterParams p = test_params()) {
    auto made = create_hinter({}, fpgm, {}, p);
    return made ? std::string("success") : made.error().display();
  };
  EXPECT_EQ(fails(cat({pushb({0}), {0x2C, 0x00}})), "Invalid glyph outline: bytecode: unterminated FDEF");
  EXPECT_EQ(fails(cat({pushb({0}), {0x2C}, pushb({1}), {0x2C, 0x2D}})), "Invalid glyph outline: bytecode: nested FDEF/IDEF");
  EXPECT_EQ(fails(cat({pushw({256}), {0x2C, 0x2D}})), "TrueType bytecode code range overflow");
  EXPECT_EQ(fails(cat({pushb({0}), {0x2C, 0x40, 5, 1}})), "TrueType bytecode code range overflow");
  HinterParams few = test_params();
  few.max_function_defs = 1;
  EXPECT_EQ(fails(cat({pushb({0}), {0x2C, 0x2D}, pushb({0}), {0x2C, 0x2D}}), few), "success");  // redefinition
  EXPECT_EQ(fails(cat({pushb({0}), {0x2C, 0x2D}, pushb({1}), {0x2C, 0x2D}}), few),
            "Invalid glyph outline: bytecode: too many function definitions");
  EXPECT_EQ(fails(cat({pushw({256}), {0x89, 0x2D}})), "Invalid glyph outline: bytecode: too many instruction definitions");
  EXPECT_EQ(fails(cat({pushw({-1}), {0x89, 0x2D}})), "Invalid glyph outline: bytecode: IDEF opcode out of range");
  EXPECT_EQ(fails(cat({pushb({0x91}), {0x89, 0x00}})), "Invalid glyph outline: bytecode: unterminated IDEF");
  // The inline data of a push inside a body is skipped: 0x2D there is data.
  EXPECT_EQ(fails(cat({pushb({0}), {0x2C, 0xB0, 0x2D, 0x21, 0x2D}})), "success");
}

TEST(Interpreter, InstructionDefinitions) {
  // IDEF 0x91 pushes 9; IDEF 0x20 (DUP) is recorded and never used.
  HinterState s = instance(cat({pushb({0x91}), {0x89}, pushb({9}), {0x2D}, pushb({0x20}), {0x89}, pushb({5}), {0x2D}}));
  ASSERT_TRUE(run_glyph_program(s, {0x91}));
  EXPECT_EQ(s.stack, (std::vector<std::int32_t>{9}));
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({3}), {0x20}})));
  EXPECT_EQ(s.stack, (std::vector<std::int32_t>{3, 3}));
  EXPECT_EQ(error_text(run_glyph_program(s, {0x92})), "Invalid TrueType bytecode opcode");
}

TEST(Interpreter, ArithmeticAndStack) {
  HinterState s = instance();
  struct Case {
    Code code;
    std::vector<std::int32_t> stack;
  };
  const Case cases[] = {
      {cat({pushw({-5, 3}), {0x60}}), {-2}},                // ADD
      {cat({pushw({128, 96}), {0x63}}), {192}},             // MUL: 2 × 1.5
      {cat({pushw({-3, 3}), {0x63}}), {0}},                 // MUL rounds (|−9| + 32) / 64 = 0 with its sign
      {cat({pushw({64, 128}), {0x62}}), {32}},              // DIV
      {cat({pushw({-100, 64}), {0x62}}), {-100}},
      {cat({pushw({100}), {0x66}}), {64}},                  // FLOOR
      {cat({pushw({65}), {0x67}}), {128}},                  // CEILING
      {cat({pushb({1, 2, 3}), {0x8A}}), {2, 3, 1}},         // ROLL
      {cat({pushb({1, 2, 3, 2}), {0x25}}), {1, 2, 3, 2}},   // CINDEX 2
      {cat({pushb({1, 2, 3, 0}), {0x25}}), {1, 2, 3, 0}},   // CINDEX 0 pushes 0
      {cat({pushb({1, 2, 3, 9}), {0x25}}), {1, 2, 3, 0}},   // beyond the depth
      {cat({pushb({1, 2, 3, 3}), {0x26}}), {2, 3, 1}},      // MINDEX 3
      {cat({pushb({1, 2, 3, 9}), {0x26}}), {1, 2, 3}},      // MINDEX beyond: nothing
      {cat({pushb({4, 5}), {0x23, 0x24}}), {5, 4, 2}},      // SWAP, DEPTH
      {cat({pushb({0}), {0x58}, pushb({1}), {0x1B}, pushb({2}), {0x59}}), {2}},  // IF false → ELSE
      {cat({pushb({1}), {0x58}, pushb({1}), {0x1B}, pushb({2}), {0x59}}), {1}},  // IF true skips ELSE
      {cat({pushb({0}), {0x58, 0x58, 0x1B, 0x59}, pushb({3}), {0x59}}), {}},     // nested IF skipped whole
      {{0x60}, {0}},                                        // too few values: zeros
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run_glyph_program(s, c.code)) << ::testing::PrintToString(c.code);
    EXPECT_EQ(s.stack, c.stack) << ::testing::PrintToString(c.code);
  }
  // Division by zero fails in both modes; an empty pop fails when pedantic.
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({1, 0}), {0x62}}))), "TrueType bytecode division by zero");
  EXPECT_EQ(error_text(run_glyph_program(s, {0x4F})), "TrueType bytecode DEBUG opcode");
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({0}), {0x58}}))), "TrueType bytecode code range overflow");
  s.pedantic = 1;
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({1, 0}), {0x62}}))), "TrueType bytecode division by zero");
  EXPECT_EQ(error_text(run_glyph_program(s, {0x60})), "TrueType bytecode has too few arguments");
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({2}), {0x17, 0x3C}}))), "TrueType bytecode has too few arguments");
}

TEST(Interpreter, StackDepthLimit) {
  HinterParams p = test_params();
  p.max_stack_elements = 200;
  EXPECT_EQ(instance({}, p).max_stack, 328u);
  p.max_stack_elements = 400;
  HinterState s = instance({}, p);
  EXPECT_EQ(s.max_stack, 600u);
  // 600 values fit; one more overflows.
  Code fill;
  for (int i = 0; i < 600; ++i) fill.insert(fill.end(), {0xB0, 1});
  EXPECT_EQ(error_text(run_glyph_program(s, fill)), "success");
  fill.insert(fill.end(), {0xB0, 1});
  EXPECT_EQ(error_text(run_glyph_program(s, fill)), "TrueType bytecode stack overflow");
}

TEST(Interpreter, StorageAndCvtFaults) {
  HinterState s = instance({}, test_params(), {64 * 10, 64 * 20});
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({3, 42}), {0x42}, pushb({3}), {0x43}})));  // WS 3 ← 42; RS 3
  EXPECT_EQ(s.stack, (std::vector<std::int32_t>{42}));
  // Out of range: WS is skipped, RS reads 0.
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({99, 1}), {0x42}, pushb({99}), {0x43}})));
  EXPECT_EQ(s.stack, (std::vector<std::int32_t>{0}));
  // RCVT 7 past the two entries: a glyph program stops there, in every mode.
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({1, 7}), {0x45}}))), "Invalid TrueType bytecode point reference");
  s.pedantic = 1;
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({99}), {0x43}}))), "Invalid TrueType bytecode point reference");
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({7}), {0x45}}))), "Invalid TrueType bytecode point reference");
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({7, 1}), {0x44}}))), "Invalid TrueType bytecode point reference");
}

// Outside glyph programs a control value past the table reads 0: the control
// value program stores RCVT 7 + 5 in storage 0.
TEST(Interpreter, ControlValueProgramReadsZeroPastTheTable) {
  const std::vector<std::int32_t> cvt{64 * 10, 64 * 20};
  const Code prep = cat({pushb({0, 7}), {0x45}, pushb({5}), {0x60}, {0x42}});
  auto s = create_hinter(cvt, {}, prep, test_params());
  ASSERT_TRUE(s.has_value()) << s.error().display();
  ASSERT_FALSE(s->storage.empty());
  EXPECT_EQ(s->storage[0], 5);
}

TEST(Interpreter, SuperRoundThenRound) {
  HinterState s = instance();
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({0x58}), {0x76}, pushb({40}), {0x68}})));
  EXPECT_EQ(s.stack, (std::vector<std::int32_t>{16}));
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({0}), {0x77}, pushb({30}), {0x68}})));
  EXPECT_EQ(s.stack, (std::vector<std::int32_t>{44}));
}

TEST(Interpreter, GetInfo) {
  HinterState s = instance();
  struct Case {
    int selector;
    std::uint8_t target;
    std::int32_t answer;
  };
  const Case cases[] = {
      {0x1, 0, 40},
      {0x1041, 0, 40 + 0x2000 + 0x80000},
      {0x1041, 1, 40},
      {0x1041, 2, 40 + 0x2000},
      {0x1040, 0, 0x2000 + 0x80000},
      {0x0100, 3, 0x8000},
      {0x0100, 0, 0},
      {0x0C00, 0, 0x20000 | 0x40000},
      {0x0080, 0, 0},
  };
  for (const Case& c : cases) {
    s.render_target = c.target;
    ASSERT_TRUE(run_glyph_program(s, cat({pushw({c.selector}), {0x88}})));
    EXPECT_EQ(s.stack, (std::vector<std::int32_t>{c.answer})) << c.selector << " " << int(c.target);
  }
}

TEST(Interpreter, ZonePointers) {
  HinterState s = instance();
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({5}), {0x13}})));
  EXPECT_EQ(s.gs.zp0, 1);
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({2}), {0x13}})));
  EXPECT_EQ(s.gs.zp0, 0);
}

TEST(Interpreter, PerpendicularVectorsMoveNothing) {
  HinterState s = instance();
  GlyphZone z = zone_of({{0, 0}, {100, 30}});
  // SVTCA[x], SFVTCA[y]; then MDAP[r] of point 1 and SHPIX of point 1.
  ASSERT_TRUE(run_glyph_program(s, cat({{0x01, 0x04}, pushb({1}), {0x2F}}), z));
  EXPECT_EQ(z.cur_x[1], 100);
  EXPECT_EQ(z.cur_y[1], 30);
  EXPECT_EQ(s.gs.move_x, 0);
  EXPECT_EQ(s.gs.move_y, 0);
}

TEST(Interpreter, CompatibilityModeFreezesX) {
  HinterState s = instance();
  s.compat = 4;
  // MDRP[min, rnd] of point 1 from rp0 = 0 along x: the distance 100 would
  // become 128.
  const Code mdrp = cat({{0x01}, pushb({0}), {0x10}, pushb({1}), {0xCC}});
  GlyphZone z = zone_of({{0, 0}, {100, 0}});
  ASSERT_TRUE(run_glyph_program(s, mdrp, z));
  EXPECT_EQ(z.cur_x[1], 100);
  EXPECT_EQ(z.touch[1] & kTouchX, kTouchX);
  // In the twilight zone the move happens.
  s.twilight.cur_x[1] = s.twilight.org_x[1] = 100;
  const Code twilight = cat({{0x01}, pushb({0}), {0x16}, pushb({0}), {0x10}, pushb({1}), {0xCC}});
  ASSERT_TRUE(run_glyph_program(s, twilight, z));
  EXPECT_EQ(s.twilight.cur_x[1], 128);
  // Without the mode the glyph point moves.
  s.compat = 0;
  s.gs = GraphicsState{};
  GlyphZone z2 = zone_of({{0, 0}, {100, 0}});
  ASSERT_TRUE(run_glyph_program(s, mdrp, z2));
  EXPECT_EQ(z2.cur_x[1], 128);
}

TEST(Interpreter, CompatibilityModeAfterBothIups) {
  HinterState s = instance();
  s.compat = 4;
  GlyphZone z = zone_of({{0, 0}, {100, 100}});
  // IUP[y], IUP[x]: the byte becomes 7; then MDAP[r] of point 1 along y
  // (y = 100 would round to 128) changes nothing.
  ASSERT_TRUE(run_glyph_program(s, cat({{0x30, 0x31, 0x00}, pushb({1}), {0x2F}}), z));
  EXPECT_EQ(s.compat, 7);
  EXPECT_EQ(z.cur_y[1], 100);
  EXPECT_EQ(z.touch[1] & kTouchY, kTouchY);
}

TEST(Interpreter, DeltaP) {
  // Delta base 9 at 12 ppem: pairs with high nibble 3 apply. Low nibble 0 at
  // shift 3 is −8 steps of 1/8 pixel: −64.
  HinterState s = instance();
  GlyphZone z = zone_of({{0, 0}, {640, 0}});
  ASSERT_TRUE(run_glyph_program(s, cat({{0x01}, pushb({0x30, 1, 0x20, 0, 2}), {0x5D}}), z));
  EXPECT_EQ(z.cur_x[1], 640 - 64);
  EXPECT_EQ(z.cur_x[0], 0);
  EXPECT_EQ(z.touch[1] & kTouchX, kTouchX);
  EXPECT_TRUE(s.stack.empty());
  // Low nibble 15 is +8 steps; delta shift 6 makes a step a 1/64 pixel.
  GlyphZone z2 = zone_of({{0, 0}, {640, 0}});
  ASSERT_TRUE(run_glyph_program(s, cat({{0x01}, pushb({6}), {0x5F}, pushb({0x3F, 1, 1}), {0x5D}}), z2));
  EXPECT_EQ(z2.cur_x[1], 640 + 8);
  // At another ppem nothing applies, and the pairs are consumed.
  s.ppem = 20;
  GlyphZone z3 = zone_of({{0, 0}, {640, 0}});
  ASSERT_TRUE(run_glyph_program(s, cat({{0x01}, pushb({0x30, 1, 1}), {0x5D}}), z3));
  EXPECT_EQ(z3.cur_x[1], 640);
  EXPECT_TRUE(s.stack.empty());
}

TEST(Interpreter, IsectOfNearParallelLines) {
  HinterState s = instance();
  // Line a from (0,0) to (6400,0), line b from (0,64) to (6400,256): about
  // 1.7 degrees apart. The point goes to the mean of the four end points.
  GlyphZone z = zone_of({{0, 0}, {6400, 0}, {0, 64}, {6400, 256}, {7, 7}});
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({4, 0, 1, 2, 3}), {0x0F}}), z));
  EXPECT_EQ(z.cur_x[4], 3200);
  EXPECT_EQ(z.cur_y[4], 80);
  EXPECT_EQ(z.touch[4], kTouchX | kTouchY);
  // Crossing lines meet where they cross.
  GlyphZone c = zone_of({{0, 0}, {640, 640}, {0, 640}, {640, 0}, {7, 7}});
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({4, 0, 1, 2, 3}), {0x0F}}), c));
  EXPECT_EQ(c.cur_x[4], 320);
  EXPECT_EQ(c.cur_y[4], 320);
  // A point index outside its zone: nothing happens.
  GlyphZone o = zone_of({{0, 0}, {640, 640}, {0, 640}, {640, 0}, {7, 7}});
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({4, 0, 1, 2, 200}), {0x0F}}), o));
  EXPECT_EQ(o.cur_x[4], 7);
}

TEST(Interpreter, InterpolateAndShift) {
  HinterState s = instance();
  // rp1 = 0 at 0, rp2 = 2 moved from 200 to 264; IP of point 1 (at 100)
  // puts it at 132; SHP[rp2] of point 3 moves it by 64.
  GlyphZone z = zone_of({{0, 0}, {100, 0}, {200, 0}, {300, 0}});
  z.cur_x[2] = 264;
  const Code code = cat({{0x01}, pushb({0}), {0x11}, pushb({2}), {0x12}, pushb({1}), {0x39}, pushb({3}), {0x32}});
  ASSERT_TRUE(run_glyph_program(s, code, z));
  EXPECT_EQ(z.cur_x[1], 132);
  EXPECT_EQ(z.cur_x[3], 364);
  // A reference outside the zone leaves SHP's point on the stack.
  GlyphZone z2 = zone_of({{0, 0}, {100, 0}});
  ASSERT_TRUE(run_glyph_program(s, cat({pushb({200}), {0x12}, pushb({1}), {0x32}}), z2));
  EXPECT_EQ(s.stack, (std::vector<std::int32_t>{1}));
  s.pedantic = 1;
  EXPECT_EQ(error_text(run_glyph_program(s, cat({pushb({200}), {0x12}, pushb({1}), {0x32}}), z2)),
            "Invalid TrueType bytecode point reference");
}

TEST(Interpreter, MiapAndMirpWithCvt) {
  // CVT 0 = 1.5 px, CVT 1 = 0.9 px at a scale of 1.0.
  HinterState s = instance({}, test_params(), {96 * 64, 58 * 64});
  GlyphZone z = zone_of({{10, 0}, {50, 0}});
  // MIAP[r] point 0 to cvt 0: |96 − 10| exceeds the cut-in of 68, so the
  // point's own position (rounded) wins: 0. MIRP[rp0, min, rnd] point 1 at
  // cvt 1 from point 0: 58 rounds to 64.
  const Code code = cat({{0x01}, pushb({0, 0}), {0x3F}, pushb({1, 1}), {0xFC}});
  ASSERT_TRUE(run_glyph_program(s, code, z));
  EXPECT_EQ(z.cur_x[0], 0);
  EXPECT_EQ(z.cur_x[1], 64);
  EXPECT_EQ(s.gs.rp0, 1u);
  // Without rounding MIAP takes the value.
  GlyphZone z2 = zone_of({{10, 0}, {50, 0}});
  ASSERT_TRUE(run_glyph_program(s, cat({{0x01}, pushb({0, 0}), {0x3E}}), z2));
  EXPECT_EQ(z2.cur_x[0], 96);
}

}  // namespace
}  // namespace mavrel::fontengine::testing
