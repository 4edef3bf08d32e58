// The summary of fold scores and the choice of a key by r2_max or r2_se.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vexlor/core/cross_validation.hpp"

namespace vexlor::core {

CvSummary summarize_cv_scores(std::span<const std::vector<double>> rows,
                              std::span<const std::uint64_t> keys,
                              bool one_se) {
  if (keys.empty()) panic("summarize_cv_scores: no key to choose from");
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  CvSummary out;
  std::vector<double> finite;
  for (std::size_t c = 0; c < keys.size(); ++c) {
    finite.clear();
    for (const auto& row : rows) {
      if (row.size() <= c) {
        panic("summarize_cv_scores: a fold has " + std::to_string(row.size()) + " scores for " +
              std::to_string(keys.size()) + " keys");
      }
      if (std::isfinite(row[c])) finite.push_back(row[c]);
    }
    double mean = kNaN, se = kNaN;
    if (!finite.empty()) {
      const auto m = static_cast<double>(finite.size());
      // Both sums left to right from -0.0; the order is part of the result.
      double s = -0.0;
      for (double v : finite) s = s + v;
      mean = s / m;
      double ss = -0.0;
      for (double v : finite) ss = ss + (v - mean) * (v - mean);
      // One score has no spread to estimate: its standard error is sqrt(0) = 0.
      se = finite.size() == 1 ? std::sqrt(ss) : std::sqrt(ss / (m - 1.0)) / std::sqrt(m);
    }
    out.mean[keys[c]] = mean;
    out.standard_error[keys[c]] = se;
  }

  // Best: the largest key of the highest finite mean (ties move to the larger key).
  std::optional<std::uint64_t> best;
  for (std::uint64_t key : keys) {
    const double m = out.mean[key];
    if (std::isfinite(m) && (!best || m >= out.mean[*best])) best = key;
  }
  out.chosen = keys.front();
  if (!best) return out;
  if (!one_se) {
    out.chosen = *best;
    return out;
  }
  const double threshold = out.mean[*best] - out.standard_error[*best];
  for (std::uint64_t key : keys) {
    const double m = out.mean[key];
    if (std::isfinite(m) && m >= threshold) {
      out.chosen = key;
      break;
    }
  }
  return out;
}

}  // namespace vexlor::core
