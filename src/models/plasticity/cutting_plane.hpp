// The cutting-plane return of a yield function whose normal comes from central differences.
#pragma once
#include <string_view>

#include "models/plasticity/law.hpp"

namespace pym {

// A law's yield function at its current internal state, with what the return tells it.
class CuttingPlaneYield {
 public:
  // F(σ); may throw the law's Error.
  virtual double operator()(const Vec6& stress) const = 0;
  // After each correction Δλ along the normal n, the law moves its internal state.
  virtual void advance(double dl, const Vec6& n) {
    (void)dl;
    (void)n;
  }
  // The internal slots of a plastic result.
  virtual void finish(LawUpdate& u) const { (void)u; }
  // Before the return fails (`failure`: "the yield normal is degenerate" or "the return mapping did not
  // converge in 100 iterations") at `stress`, the law may throw a refusal naming the cause.
  virtual void explain_failure(std::string_view failure, const Vec6& trial, const Vec6& stress) const {
    (void)failure;
    (void)trial;
    (void)stress;
  }

 protected:
  ~CuttingPlaneYield() = default;
};

// The step of the normal's differences, relative to the law's stress scale (σ_c, σ_y).
inline constexpr double kNormalStep = 3e-4;
// The relative step of the numerical tangent of a law returned by a cutting plane: the return is
// smooth in the strain to about 1e-13 of the stress, so a step of 1e-5·|ε| keeps both the rounding
// and the truncation of the tangent's differences near 1e-8.
inline constexpr double kCuttingPlaneTangentStep = 1e-5;

// The messages of a return that fails.
struct CuttingPlaneFailures {
  std::string_view degenerate;  // n:C:n vanishes, or n is below the rounding of its differences
  std::string_view diverged;    // |F| > 1e-6 after 100 corrections
};

// From a trial stress: elastic when F ≤ 0; else at most 100 corrections σ −= Δλ·C:n, εp += Δλ·n,
// p += |Δλ| with Δλ = F/(n:C:n) and n by central differences of step h (difference_normal), until
// |F| ≤ 1e-12 and a further correction no longer lowers |F| (at most three such corrections). A failure gives the yield's
// explain_failure, then the failure's message.
LawUpdate cutting_plane_return(const Vec6& trial, const LawState& a, const LawMaterial& m, double h,
                               CuttingPlaneYield& yield, const CuttingPlaneFailures& failures);

}  // namespace pym
