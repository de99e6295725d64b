#pragma once
// The outline sink of the charstring evaluators (Type 1 and Type 2): it takes
// the points that moves, lines and curves put, keeps each point's tag (1
// on-curve, 2 cubic control point, and the on-curve flag with it) and ends the
// contours. When a contour starts and what a close keeps are the rules of each
// charstring language; the evaluator says which, the sink carries them out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fontengine/error.hpp"

namespace mavrel::fontengine {

struct OutlineSinkLimits {
  std::size_t max_points;       // a point beyond them fails
  std::size_t max_contour_end;  // a contour that ends at a later point fails
  const char* text;             // the invalid-glyph-outline text of both failures
};

// `Store` keeps the points in the evaluator's own record:
//   std::size_t size() const;
//   void push(std::int32_t x, std::int32_t y, std::uint8_t tag, std::uint8_t on_curve);
//   void pop();
//   std::int32_t x(std::size_t i) const;  std::int32_t y(std::size_t i) const;
//   std::vector<std::uint16_t>& contour_ends();
// x and y are what the test for a repeated point reads. A store whose
// evaluator calls move_last also has
//   void set_last(std::int32_t x, std::int32_t y);  // the last point's place
template <class Store>
class OutlineSink {
 public:
  OutlineSink(Store store, const OutlineSinkLimits& limits) : store_(store), limits_(limits) {}

  FontResult<void> point(std::int32_t x, std::int32_t y, std::uint8_t tag) {
    if (store_.size() >= limits_.max_points) return fail();
    store_.push(x, y, tag, static_cast<std::uint8_t>(tag == 1 ? 1 : 0));
    return {};
  }
  FontResult<void> line_to(std::int32_t x, std::int32_t y) { return point(x, y, 1); }
  // A cubic segment: two control points, then its end on the curve.
  FontResult<void> curve_to(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, std::int32_t x3,
                            std::int32_t y3) {
    if (auto r = point(x1, y1, 2); !r) return r;
    if (auto r = point(x2, y2, 2); !r) return r;
    return point(x3, y3, 1);
  }

  // The next point is the first of a contour.
  void start_contour() { start_ = store_.size(); }

  // Ends a contour at the last point as it stands.
  FontResult<void> end_contour() { return push_end(store_.size() - 1); }

  // Ends the contour begun at start_contour: a last point at the place of the
  // first is dropped, and a contour left with one point is dropped whole.
  FontResult<void> end_closed_contour() {
    const std::size_t count = store_.size() - start_;
    if (count > 1) {
      const std::size_t last = store_.size() - 1;
      if (store_.x(start_) == store_.x(last) && store_.y(start_) == store_.y(last)) store_.pop();
    }
    if (store_.size() - start_ == 1) {
      store_.pop();
      return {};
    }
    return push_end(store_.size() - 1);
  }

  // The last point put, when there is one, moves to (x, y); its tag stays.
  void move_last(std::int32_t x, std::int32_t y) {
    if (store_.size() != 0) store_.set_last(x, y);
  }

  std::size_t size() const { return store_.size(); }
  bool empty() const { return store_.size() == 0; }

 private:
  FontResult<void> fail() const { return std::unexpected(FontError::invalid_glyph_outline(limits_.text)); }
  FontResult<void> push_end(std::size_t last) {
    if (last > limits_.max_contour_end) return fail();
    store_.contour_ends().push_back(static_cast<std::uint16_t>(last));
    return {};
  }

  Store store_;
  OutlineSinkLimits limits_;
  std::size_t start_ = 0;
};

}  // namespace mavrel::fontengine
