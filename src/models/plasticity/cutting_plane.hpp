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

 protected:
  ~CuttingPlaneYield() = default;
};

// The messages of a return that fails.
struct CuttingPlaneFailures {
  std::string_view degenerate;  // n:C:n vanishes
  std::string_view diverged;    // |F| > 1e-6 after 100 corrections
};

// From a trial stress: elastic when F ≤ 0; else at most 100 corrections σ −= Δλ·C:n, εp += Δλ·n,
// p += |Δλ| with Δλ = F/(n:C:n) and n by central differences of step h, until |F| ≤ 1e-12.
LawUpdate cutting_plane_return(const Vec6& trial, const LawState& a, const LawMaterial& m, double h,
                               CuttingPlaneYield& yield, const CuttingPlaneFailures& failures);

}  // namespace pym
