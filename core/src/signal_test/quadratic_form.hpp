#pragma once
// A Gaussian quadratic form Q = σ e'Ce (e ~ N(0, I), C symmetric, σ = +1 or -1) as its
// cumulant generating function K(s) = -1/2 log det(I - 2sσC), the one thing the inversion
// of form_inversion.hpp reads. Two representations of C:
// - SpectrumForm: its eigenvalues with multiplicities, O(number of distinct values) per
//   evaluation.
// - LowRankForm: C = U U' - τ D, D = diag(w) >= 0, U n x m with m small next to n, through
//   the determinant lemma in m dimensions, O(n m² + m³) per evaluation. Rows whose term
//   1 - 2sτw_i of the lemma would come near 0 (σ = -1) are moved into the small dense
//   problem, so the representation has no pole of its own inside K's domain.
// Both give K to rounding at every point of the complex plane whose real part lies in
// K's domain (0 <= Re s < domain_end), the real axis included; the spectrum also off the
// real axis where Re s < 0.

#include <optional>
#include <vector>

#include "linalg/complex_math.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

class QuadraticForm {
 public:
  virtual ~QuadraticForm() = default;
  // tr C, the mean of e'Ce.
  virtual double mean() const = 0;
  // 1 / (2 λmax(σC)), or +infinity when σC has no positive eigenvalue: K(s) is finite for
  // real 0 <= s < domain_end and for every s off the real axis with Re s >= 0 (and
  // Re s < domain_end for a LowRankForm with σ = -1). The inversion looks for the saddle
  // point below it, which deep in a tail lies within half a percent of the true end: a point
  // further short leaves only a bound (form_inversion.hpp).
  virtual double domain_end(int sign) const = 0;
  // K(s) with the principal branch continued from s = 0, or nullopt for a real s outside
  // the domain.
  virtual std::optional<Cx> cgf(int sign, Cx s) const = 0;
  // K and K' at a real s inside the domain.
  struct Slope {
    double k0, k1;
  };
  virtual std::optional<Slope> slope(int sign, double s) const = 0;
  // K, K', K'' and K''' at a real s inside the domain.
  struct Derivatives {
    double k0, k1, k2, k3;
  };
  virtual std::optional<Derivatives> derivatives(int sign, double s) const = 0;
  // The same in t = s / unit at s = t·unit, for unit a power of two (K'·unit, K''·unit²,
  // K'''·unit³). The inversion works in t with unit near the domain's end, so that what it
  // reads neither overflows nor underflows whatever the scale of C. The defaults call the
  // functions above at s = t·unit, exact wherever s and the derivatives in s are finite and
  // normal.
  virtual std::optional<Cx> cgf_in(int sign, Cx t, double unit) const;
  virtual std::optional<Slope> slope_in(int sign, double t, double unit) const;
  virtual std::optional<Derivatives> derivatives_in(int sign, double t, double unit) const;
  // Whether cgf() answers off the real axis where Re s < 0 (K is analytic there, but a
  // representation may only hold for Re s >= 0); where not, the inversion's contour keeps
  // Re s > 0.
  virtual bool left_half_plane(int /*sign*/) const { return false; }
  // Whether the inversion may take a contour that bends right (towards larger Re s) or
  // left off the vertical line: the low-rank form with σ = -1 moves a row into its dense
  // block as Re s grows, so a contour bending right could make that block as large as n.
  virtual bool bends(int sign, bool right) const = 0;
};

class SpectrumForm final : public QuadraticForm {
 public:
  // Values of 0 and multiplicities of 0 are dropped.
  SpectrumForm(const Vec& values, const std::vector<double>& multiplicities);
  explicit SpectrumForm(const Vec& values);
  // The `count` largest values (each once, a dropped 0 among them) give way to `value`:
  // where the form's top eigenvalue is known better than its eigensolver computed it.
  void replace_top(int count, double value);
  // The same with several values in their place.
  void replace_top(int count, const std::vector<double>& values);
  double mean() const override;
  double domain_end(int sign) const override;
  std::optional<Cx> cgf(int sign, Cx s) const override;
  std::optional<Slope> slope(int sign, double s) const override;
  std::optional<Derivatives> derivatives(int sign, double s) const override;
  std::optional<Cx> cgf_in(int sign, Cx t, double unit) const override;
  std::optional<Slope> slope_in(int sign, double t, double unit) const override;
  std::optional<Derivatives> derivatives_in(int sign, double t, double unit) const override;
  bool left_half_plane(int) const override { return true; }
  bool bends(int, bool) const override { return true; }
  // The values (none 0) and their multiplicities.
  const std::vector<double>& values() const { return lambda_; }
  const std::vector<double>& multiplicities() const { return mult_; }

 private:
  std::vector<double> lambda_, mult_;
  double zeros_ = 0.0;  // how many values of 0 were dropped
};

class LowRankForm final : public QuadraticForm {
 public:
  // C = G G' - τ (D - w w' / Σw) for G n x p (p < n), unit-mean weights w >= 0 whose sum
  // is sw.
  LowRankForm(const Mat& g, const Vec& w, double sw, double tau);
  double mean() const override;
  double domain_end(int sign) const override;
  std::optional<Cx> cgf(int sign, Cx s) const override;
  std::optional<Slope> slope(int sign, double s) const override;
  std::optional<Derivatives> derivatives(int sign, double s) const override;
  bool bends(int sign, bool right) const override { return sign > 0 || !right; }
  // With σ = -1 every term 1 + 2sστw_i keeps a positive real part left of the axis; with
  // σ = +1 it loses it.
  bool left_half_plane(int sign) const override { return sign < 0; }

 private:
  // log det(I - 2sσC); nullopt where a real s is outside the domain. `domain_only`: only
  // whether s lies inside is asked, and the heavy block takes only the rows it must.
  std::optional<Cx> log_det(int sign, Cx s, bool domain_only = false) const;
  double find_domain_end(int sign) const;
  // σ = +1: the end as the root of the smallest eigenvalue of H(s) = I - 2sU'Δ⁻¹U, which
  // smallest_h gives at a point inside (nullopt outside).
  double upper_domain_end(double theta) const;
  struct Smallest {
    double value, slope;  // H's smallest eigenvalue and its derivative in s
  };
  std::optional<Smallest> smallest_h(double s) const;
  // The largest eigenvalue of σC bounded from below by Lanczos' Ritz values.
  double ritz_top(int sign) const;

  mutable std::optional<double> end_[2];  // domain_end by sign, once found
  Mat u_;               // [G, sqrt(τ/Σw) w], n x m
  Mat ut_;              // its transpose, whose columns are U's rows
  Vec w_;               // the weights
  std::vector<Eigen::Index> by_weight_;  // rows by decreasing weight (ties by index)
  std::size_t heavy_cap_;                // the most rows the heavy block takes
  double tau_;
  double trace_;
};

}  // namespace vexlor::core::detail
