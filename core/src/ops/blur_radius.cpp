/*
 * Splits the variance a * a over three box passes, takes the whole part l of the radius, then adds
 * the fraction f; for 2, l is 1 and f is 0.375.
 */
#include "ops/blur_radius.hpp"

#include <cmath>
#include <limits>

namespace mavrel::ops {

float gaussian_box_radius(float radius) {
  const double a = std::fabs(static_cast<double>(radius));
  if (a == 0.0) return 0.0f;
  // The formula would turn infinity into NaN.
  if (std::isinf(a)) return std::numeric_limits<float>::infinity();
  const double s = (a * a) / 3.0;
  const double l = std::floor((std::sqrt(12.0 * s + 1.0) - 1.0) * 0.5);
  const double f = ((l * (l + 1.0) - 3.0 * s) * ((l + l) + 1.0)) / ((s - (l + 1.0) * (l + 1.0)) * 6.0);
  return static_cast<float>(l + f);
}

}  // namespace mavrel::ops
