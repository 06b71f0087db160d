// The point of parameter t on the line through (0, a) and (1, b): t·b + (1 − t)·a. Where that
// sum cannot be formed (an infinite t, or a finite t so large that its two terms overflow with
// opposite signs) the limit along the line is taken: ±inf with the sign of t·(b − a), or the end
// value (b toward +inf, a toward −inf) when a = b.
#pragma once
#include <cmath>

namespace pym {

inline double lerp_value(double a, double b, double t) {
  const double r = t * b + (1.0 - t) * a;
  if (!std::isnan(r) || std::isnan(t) || !std::isfinite(a) || !std::isfinite(b)) return r;
  if (a == b) return t > 0.0 ? b : a;
  return t * (b - a) > 0.0 ? INFINITY : -INFINITY;
}

}  // namespace pym
