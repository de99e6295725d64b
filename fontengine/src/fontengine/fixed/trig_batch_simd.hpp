#pragma once
// The batch trigonometry kernels over vector lanes, written once for the
// AVX-512 and AVX2 twins: each of those files defines its lane type `L`
// (the operations below on vectors of 32-bit lanes and their masks) inside
// a target region of its own, then includes this file and instantiates the
// templates there (everything here has internal linkage, so that the two
// instruction sets never share a function).
//
// The steps are those of fixed_trig.cpp, lane by lane in 32 bits, which hold
// every value: a normalised length has its top bit at bit 29 and grows by
// the steps' gain to below 2^31 in rotation mode; in vectoring mode x only
// grows, to below 2^32, and is read unsigned (its shifts are logical); the
// angles stay far inside 32 bits. The quarter-turn reduction compares
// instead of dividing, which covers angles within two turns either way
// (every angle the stroker asks for); lanes outside are computed by the
// single calls afterwards.
//
// The lane type provides: V (a vector), M (a mask), kWidth (lanes), kGroup
// (vectors in flight), set1, zero, load / store of the first `count` lanes,
// add, sub, neg, and_, or_, xor_, mullo, max, abs, srai<K>, srli<K>, sllv,
// srav, srlv, eq, gt, lt (signed), m_and, m_andnot (~a & b), m_or, m_bits,
// select (m ? a : b), add_if (m ? a + b : a - b), sub_if (m ? a - b : a + b),
// inc_if, dec_if, gain ((u · 0xDBD95B16 + 2^30) >> 32 of an unsigned lane),
// leading_zeros (of a nonzero unsigned lane); and for the divisions D (a
// vector of doubles, half the lanes), low_pd / high_pd (the low or high half
// of the lanes converted), set1_pd, add_pd, mul_pd, div_pd, abs_pd,
// at_least (the lanes of two halves at or above a limit, as bits) and
// truncate (two halves back to lanes, toward zero). The divisions div_fix
// and mul_div of fixed_trig.hpp below set in `wide` the bits of the lanes
// whose quotient or product they do not hold: those are computed by the
// single calls.
//
// The divisions are taken in double precision, exactly: the dividends are
// integers below 2^53 and the divisors at least 1, so that the correctly
// rounded quotient truncates to the integer quotient (a quotient at
// distance 1/d or more from the next integer is rounded by less than that).
#include <cstddef>
#include <cstdint>
#include <utility>

#include "fontengine/fixed/trig_batch.hpp"

namespace mavrel::fontengine::trig {
namespace {

constexpr std::int32_t kLane45 = 0x2D0000, kLane90 = 0x5A0000, kLane180 = 0xB40000, kLane360 = 0x1680000;
// Angles the compares reduce: within two turns either way.
constexpr std::int32_t kReducible = 2 * kLane360;
// Angles the arc steps take in 32 bits: the steps move them by less than 2^23.
constexpr std::int32_t kSteppable = 1 << 30;

// One CORDIC step (k = K) on G vectors. Rotation mode turns toward a zero
// angle: a negative angle adds the shifted y to x, subtracts the shifted x
// from y and adds the step's angle; any other the opposite. Vectoring mode
// turns toward a zero y: y > 0 does what a negative angle does there, and x
// is unsigned (its shift is logical).
template <class L, std::size_t G, bool kVectoring, int K>
[[gnu::always_inline]] inline void cordic_step(typename L::V (&x)[G], typename L::V (&y)[G], typename L::V (&a)[G]) {
  const typename L::V b = L::set1(1 << (K - 1)), t = L::set1(kCordicSteps[K - 1]);
#pragma GCC unroll 8
  for (std::size_t g = 0; g < G; ++g) {
    typename L::M turn;
    typename L::V dy;
    if constexpr (kVectoring) {
      turn = L::gt(y[g], L::zero());
      dy = L::template srli<K>(L::add(x[g], b));
    } else {
      turn = L::lt(a[g], L::zero());
      dy = L::template srai<K>(L::add(x[g], b));
    }
    const typename L::V dx = L::template srai<K>(L::add(y[g], b));
    x[g] = L::add_if(turn, x[g], dx);
    y[g] = L::sub_if(turn, y[g], dy);
    a[g] = L::add_if(turn, a[g], t);
  }
}

template <class L, std::size_t G, bool kVectoring, int... K>
[[gnu::always_inline]] inline void cordic_steps(typename L::V (&x)[G], typename L::V (&y)[G], typename L::V (&a)[G],
                                                std::integer_sequence<int, K...>) {
  (cordic_step<L, G, kVectoring, K + 1>(x, y, a), ...);
}

using Steps = std::make_integer_sequence<int, 22>;

// The lanes (of `count` loaded) whose angle lies outside [-limit, limit].
template <class L>
[[gnu::always_inline]] inline std::uint32_t outside(typename L::V angle, std::int32_t limit) {
  return L::m_bits(L::m_or(L::gt(angle, L::set1(limit)), L::lt(angle, L::set1(-limit))));
}

// The quarter-turn reduction of an angle within two turns: the residual in
// [-45, +45] degrees, and the start vector (x0, 0) turned counter-clockwise
// by the quarter turns.
template <class L>
[[gnu::always_inline]] inline void reduce(typename L::V angle, typename L::V x0, typename L::V& x, typename L::V& y,
                                          typename L::V& residual) {
  using V = typename L::V;
  const V turn = L::set1(kLane360);
  // The remainder of a whole turn (toward zero, as %).
  V r = angle;
  r = L::select(L::gt(angle, L::set1(kLane360 - 1)), L::sub(r, turn), r);
  r = L::select(L::lt(angle, L::set1(-kLane360 + 1)), L::add(r, turn), r);
  // Quarter turns: one for each of 45, 135, 225 and 315 degrees passed
  // upwards, less one for each passed downwards.
  V q = L::zero();
  for (int k = 0; k < 4; ++k) {
    const std::int32_t edge = kLane45 + k * kLane90;
    q = L::inc_if(L::gt(r, L::set1(edge)), q);
    q = L::dec_if(L::lt(r, L::set1(-edge)), q);
  }
  residual = L::sub(r, L::mullo(q, L::set1(kLane90)));
  const V quarter = L::and_(q, L::set1(3));
  const V negated = L::neg(x0);
  x = L::select(L::eq(quarter, L::zero()), x0, L::select(L::eq(quarter, L::set1(2)), negated, L::zero()));
  y = L::select(L::eq(quarter, L::set1(1)), x0, L::select(L::eq(quarter, L::set1(3)), negated, L::zero()));
}

// The normalisation of a value by the leading zeros c of the magnitude it
// belongs to: left by c - 2, or arithmetically right by 2 - c.
template <class L>
[[gnu::always_inline]] inline typename L::V normalise(typename L::V v, typename L::V c) {
  const typename L::V two = L::set1(2);
  return L::srav(L::sllv(v, L::max(L::sub(c, two), L::zero())), L::max(L::sub(two, c), L::zero()));
}

// sign(v) · gain(|v|).
template <class L>
[[gnu::always_inline]] inline typename L::V signed_gain(typename L::V v) {
  const typename L::V g = L::gain(L::abs(v));
  return L::select(L::lt(v, L::zero()), L::neg(g), g);
}

// cordic_rotate's undoing of the normalisation: for c <= 2 (magnitudes of
// 2^29 and more) a left shift by 2 - c, else a right shift by c - 2 rounding
// halves away from zero.
template <class L>
[[gnu::always_inline]] inline typename L::V denormalise(typename L::V v, typename L::V c) {
  using V = typename L::V;
  const V one = L::set1(1), two = L::set1(2);
  const V s = L::sub(c, two);
  const V rounded = L::srav(L::add(L::add(v, L::sllv(one, L::sub(s, one))), L::template srai<31>(v)), s);
  const V shifted = L::sllv(v, L::max(L::sub(two, c), L::zero()));
  return L::select(L::gt(c, two), rounded, shifted);
}

// n / d truncated for dividends n below 2^53 (the low and the high half of
// the lanes in doubles) over divisors |d|, n plus half of |d| given; the
// sign of `sign`, ±0x7FFFFFFF for d = 0. Lanes whose quotient does not fit,
// and those of `more_wide`, go into `wide`.
template <class L>
[[gnu::always_inline]] inline typename L::V divide(typename L::D n0, typename L::D n1, typename L::V d,
                                                   typename L::V sign, std::uint32_t& wide, std::uint32_t more_wide) {
  using V = typename L::V;
  using M = typename L::M;
  const typename L::D q0 = L::div_pd(n0, L::abs_pd(L::low_pd(d))), q1 = L::div_pd(n1, L::abs_pd(L::high_pd(d)));
  const M zero_d = L::eq(d, L::zero()), negative = L::lt(sign, L::zero());
  wide |= (L::at_least(q0, q1, 2147483648.0) | more_wide) & ~L::m_bits(zero_d);
  const V q = L::truncate(q0, q1);
  const V r = L::select(negative, L::neg(q), q);
  return L::select(zero_d, L::select(negative, L::set1(-0x7FFFFFFF), L::set1(0x7FFFFFFF)), r);
}

// div_fix of fixed_trig.hpp, lane by lane.
template <class L>
[[gnu::always_inline]] inline typename L::V div_fix(typename L::V a, typename L::V b, std::uint32_t& wide) {
  const typename L::D scale = L::set1_pd(65536.0);
  const typename L::V half = L::template srli<1>(L::abs(b));
  const typename L::D n0 = L::add_pd(L::mul_pd(L::abs_pd(L::low_pd(a)), scale), L::low_pd(half));
  const typename L::D n1 = L::add_pd(L::mul_pd(L::abs_pd(L::high_pd(a)), scale), L::high_pd(half));
  return divide<L>(n0, n1, b, L::xor_(a, b), wide, 0);
}

// mul_div of fixed_trig.hpp, lane by lane; products of 2^52 and more go
// into `wide`.
template <class L>
[[gnu::always_inline]] inline typename L::V mul_div(typename L::V a, typename L::V b, typename L::V c,
                                                    std::uint32_t& wide) {
  const typename L::V half = L::template srli<1>(L::abs(c));
  const typename L::D p0 = L::mul_pd(L::abs_pd(L::low_pd(a)), L::abs_pd(L::low_pd(b)));
  const typename L::D p1 = L::mul_pd(L::abs_pd(L::high_pd(a)), L::abs_pd(L::high_pd(b)));
  const typename L::D n0 = L::add_pd(p0, L::low_pd(half)), n1 = L::add_pd(p1, L::high_pd(half));
  return divide<L>(n0, n1, c, L::xor_(L::xor_(a, b), c), wide, L::at_least(p0, p1, 4503599627370496.0));
}

// A lane divided by 3 toward zero.
template <class L>
[[gnu::always_inline]] inline typename L::V div3(typename L::V t) {
  const typename L::D three = L::set1_pd(3.0);
  return L::truncate(L::div_pd(L::low_pd(t), three), L::div_pd(L::high_pd(t), three));
}

// The lanes of vector g of a group starting at `base` that lie below n.
inline std::size_t lanes_below(std::size_t base, std::size_t n, std::size_t width) {
  return base >= n ? 0 : (n - base < width ? n - base : width);
}

// Computes again by the single call `single(k)` each element k of the vector
// at `base` whose lane bit is set.
template <class Single>
[[gnu::always_inline]] inline void redo_lanes(std::uint32_t bits, std::size_t base, Single single) {
  for (; bits != 0; bits &= bits - 1) single(base + static_cast<std::size_t>(__builtin_ctz(bits)));
}

// Runs a kernel's group of G vectors over whole groups, then one vector at a
// time over the rest (a short batch wastes no group on empty lanes).
template <class L, template <class, std::size_t> class Group, typename... Args>
void run_groups(std::size_t n, Args... args) {
  constexpr std::size_t W = L::kWidth, G = L::kGroup;
  std::size_t i = 0;
  for (; i + W * G <= n; i += W * G) Group<L, G>::run(i, n, args...);
  for (; i < n; i += W) Group<L, 1>::run(i, n, args...);
}

template <class L, std::size_t G>
struct DirectionsGroup {
  static void run(std::size_t i, std::size_t n, const std::int32_t* xs, const std::int32_t* ys, std::int32_t* angles,
                  std::uint32_t* lengths) {
    using V = typename L::V;
    using M = typename L::M;
    constexpr std::size_t W = L::kWidth;
    V x0[G], y0[G], c[G], x[G], y[G], a[G];
    std::size_t count[G];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      count[g] = lanes_below(i + g * W, n, W);
      x0[g] = L::load(xs, i + g * W, count[g]);
      y0[g] = L::load(ys, i + g * W, count[g]);
      c[g] = L::leading_zeros(L::or_(L::abs(x0[g]), L::abs(y0[g])));
      const V nx = normalise<L>(x0[g], c[g]), ny = normalise<L>(y0[g], c[g]);
      // Into the right-hand quarter.
      const V mx = L::neg(nx), my = L::neg(ny);
      const M above = L::gt(ny, nx), upper = L::gt(ny, mx), lower = L::lt(ny, mx);
      const M quarter_up = L::m_and(above, upper), half = L::m_andnot(upper, above),
              quarter_down = L::m_andnot(above, lower);
      x[g] = L::select(quarter_up, ny, L::select(half, mx, L::select(quarter_down, my, nx)));
      y[g] = L::select(quarter_up, mx, L::select(half, my, L::select(quarter_down, nx, ny)));
      const V half_turn = L::select(L::gt(ny, L::zero()), L::set1(kLane180), L::set1(-kLane180));
      a[g] = L::select(quarter_up, L::set1(kLane90),
                       L::select(half, half_turn, L::select(quarter_down, L::set1(-kLane90), L::zero())));
    }
    cordic_steps<L, G, true>(x, y, a, Steps{});
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      const V ax = L::abs(x0[g]), ay = L::abs(y0[g]);
      // The angle rounded to a multiple of 16 (halves away from zero).
      const V round_mask = L::set1(~15);
      V angle = L::select(L::lt(a[g], L::zero()), L::neg(L::and_(L::sub(L::set1(8), a[g]), round_mask)),
                          L::and_(L::add(a[g], L::set1(8)), round_mask));
      // (0, 0), and axis-aligned vectors below 2^30 by the pre-rotation alone.
      const M zero_x = L::eq(x0[g], L::zero()), zero_y = L::eq(y0[g], L::zero());
      const M small_x = L::eq(L::template srli<30>(ax), L::zero());
      const M small_y = L::eq(L::template srli<30>(ay), L::zero());
      const M axis_x = L::m_and(L::m_andnot(zero_x, zero_y), small_x);
      const M axis_y = L::m_and(L::m_andnot(zero_y, zero_x), small_y);
      angle = L::select(L::m_and(zero_x, zero_y), L::zero(), angle);
      angle = L::select(axis_x, L::select(L::gt(x0[g], L::zero()), L::zero(), L::set1(-kLane180)), angle);
      angle = L::select(axis_y, L::select(L::gt(y0[g], L::zero()), L::set1(kLane90), L::set1(-kLane90)), angle);
      L::store(angles, i + g * W, angle, count[g]);
      // The length: the gain on x, the normalisation undone (rounding when
      // it was a left shift of more than nothing); an axis-aligned vector's
      // is its nonzero component's magnitude.
      const V one = L::set1(1), two = L::set1(2);
      const V gained = L::gain(x[g]);
      const V s = L::sub(c[g], two);
      const V small = L::srlv(L::add(gained, L::sllv(one, L::sub(s, one))), s);
      const V large = L::sllv(gained, L::max(L::sub(two, c[g]), L::zero()));
      V length = L::select(L::gt(c[g], two), small, large);
      length = L::select(zero_y, ax, length);
      length = L::select(zero_x, ay, length);
      L::store(reinterpret_cast<std::int32_t*>(lengths), i + g * W, length, count[g]);
    }
  }
};

template <class L, std::size_t G>
struct RotationsGroup {
  static void run(std::size_t i, std::size_t n, const std::int32_t* lengths, const std::int32_t* angles,
                  std::int32_t* xs, std::int32_t* ys) {
    using V = typename L::V;
    constexpr std::size_t W = L::kWidth;
    V length[G], angle[G], c[G], x[G], y[G], a[G];
    std::size_t count[G];
    std::uint32_t far[G];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      count[g] = lanes_below(i + g * W, n, W);
      length[g] = L::load(lengths, i + g * W, count[g]);
      angle[g] = L::load(angles, i + g * W, count[g]);
      far[g] = outside<L>(angle[g], kReducible - 1);
      c[g] = L::leading_zeros(L::abs(length[g]));
      reduce<L>(angle[g], normalise<L>(length[g], c[g]), x[g], y[g], a[g]);
    }
    cordic_steps<L, G, false>(x, y, a, Steps{});
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      // No step for a zero length or angle: (length, 0).
      const typename L::M none = L::m_or(L::eq(length[g], L::zero()), L::eq(angle[g], L::zero()));
      L::store(xs, i + g * W, L::select(none, length[g], denormalise<L>(signed_gain<L>(x[g]), c[g])), count[g]);
      L::store(ys, i + g * W, L::select(none, L::zero(), denormalise<L>(signed_gain<L>(y[g]), c[g])), count[g]);
      redo_lanes(far[g], i + g * W,
                 [&](std::size_t k) { rotations_scalar(lengths + k, angles + k, xs + k, ys + k, 1); });
    }
  }
};

template <class L, std::size_t G>
struct UnitOffsetsGroup {
  static void run(std::size_t i, std::size_t n, const std::int32_t* thetas, std::int32_t radius, std::int32_t* lengths,
                  std::int32_t* bounds) {
    using V = typename L::V;
    constexpr std::size_t W = L::kWidth;
    V x[G], y[G], a[G];
    std::size_t count[G];
    std::uint32_t far[G];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      count[g] = lanes_below(i + g * W, n, W);
      const V theta = L::load(thetas, i + g * W, count[g]);
      far[g] = outside<L>(theta, kReducible - 1);
      reduce<L>(theta, L::set1(0xDBD95B), x[g], y[g], a[g]);
    }
    cordic_steps<L, G, false>(x, y, a, Steps{});
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      const V half = L::set1(128), r = L::set1(radius);
      const V cos = L::template srai<8>(L::add(x[g], half)), sin = L::template srai<8>(L::add(y[g], half));
      std::uint32_t wide = 0;
      L::store(lengths, i + g * W, div_fix<L>(r, cos, wide), count[g]);
      L::store(bounds, i + g * W, L::abs(mul_div<L>(r, sin, cos, wide)), count[g]);
      redo_lanes((far[g] | wide) & ((1u << count[g]) - 1), i + g * W,
                 [&](std::size_t k) { unit_offsets_scalar(thetas + k, radius, lengths + k, bounds + k, 1); });
    }
  }
};

template <class L, std::size_t G>
struct ArcFactorsGroup {
  static void run(std::size_t i, std::size_t n, const std::int32_t* steps, std::int32_t* factors) {
    using V = typename L::V;
    constexpr std::size_t W = L::kWidth;
    V x[G], y[G], a[G];
    std::size_t count[G];
    std::uint32_t far[G];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      count[g] = lanes_below(i + g * W, n, W);
      a[g] = L::load(steps, i + g * W, count[g]);
      far[g] = outside<L>(a[g], kSteppable);
      x[g] = L::set1(0x1000000);
      y[g] = L::zero();
    }
    cordic_steps<L, G, false>(x, y, a, Steps{});
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      std::uint32_t wide = 0;
      const V t = div_fix<L>(y[g], x[g], wide);
      L::store(factors, i + g * W, L::add(t, div3<L>(t)), count[g]);
      redo_lanes((far[g] | wide) & ((1u << count[g]) - 1), i + g * W,
                 [&](std::size_t k) { arc_factors_scalar(steps + k, factors + k, 1); });
    }
  }
};

template <class L>
void batch_directions(const std::int32_t* xs, const std::int32_t* ys, std::int32_t* angles, std::uint32_t* lengths,
                      std::size_t n) {
  run_groups<L, DirectionsGroup>(n, xs, ys, angles, lengths);
}

template <class L>
void batch_rotations(const std::int32_t* lengths, const std::int32_t* angles, std::int32_t* xs, std::int32_t* ys,
                     std::size_t n) {
  run_groups<L, RotationsGroup>(n, lengths, angles, xs, ys);
}

template <class L>
void batch_unit_offsets(const std::int32_t* thetas, std::int32_t radius, std::int32_t* lengths, std::int32_t* bounds,
                        std::size_t n) {
  run_groups<L, UnitOffsetsGroup>(n, thetas, radius, lengths, bounds);
}

template <class L>
void batch_arc_factors(const std::int32_t* steps, std::int32_t* factors, std::size_t n) {
  run_groups<L, ArcFactorsGroup>(n, steps, factors);
}

// The four kernels over the lanes of L.
template <class L>
constexpr BatchKernels kKernelsOf{batch_directions<L>, batch_rotations<L>, batch_unit_offsets<L>, batch_arc_factors<L>};

}  // namespace
}  // namespace mavrel::fontengine::trig
