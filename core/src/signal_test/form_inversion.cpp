// The sums run in index order as written; do not reassociate them.

#include "signal_test/form_inversion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "linalg/fixed_math.hpp"
#include "vexlor/core/parallel.hpp"

namespace vexlor::core::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// The relative error kept below on each side's tail. Two representations of one form
// (its spectrum, the determinant lemma) pick their nodes from K's values, which differ in
// the last bits; with the quadrature this far below them, the p-values they give still
// agree to about 1e-10.
constexpr double kTarget = 1e-10;
constexpr double kLogTarget = -23.025850929940457;  // ln 1e-10
// Below this log of M(c), P < M(c) < 2^-1075 rounds to 0.
constexpr double kNegligibleLog = -746.0;
// The halving check: the sum of every other node (twice the step) within this share of the
// sum of all. Where the rule converges geometrically the error of the shorter step is the
// square of the longer step's over the weight of the nearest singularity, and that weight
// (next to P) was measured as small as 0.04: a difference of 1e-5 left 1.4e-10, 1e-6 leaves
// a few 1e-12.
constexpr double kCheck = 1e-6;
// The parabola's first step is the one set for the target over this factor: twice that step
// then meets the check (whose log is 1.2 times the square root of the target's) on most
// forms without a halving, which would double the nodes.
constexpr double kFirstStep = 1.3;

// The saddle point is found to this share of its distance from the nearer of 0 and the
// domain's end: only the node count rests on it.
constexpr double kSaddleShare = 0.01;

// The parabola serves where its radius of curvature is below this many standard
// deviations of the integrand across the real axis at c.
constexpr double kBendRatio = 4.0;
// Beyond this many standard deviations the parabola turns into a vertical line.
constexpr double kBendReach = 6.0;

// A slow tail leaves the uniform rule after at least this many nodes, when the rest would
// take over four times as many more.
constexpr long kSlowStart = 64;
constexpr long kMaxNodes = 1L << 20;
// Nodes of the trapezoid rule evaluated at once, in parallel.
constexpr std::size_t kBlock = 8;
constexpr int kMaxPanels = 4000;
constexpr int kMaxHalvings = 5;

// Gregory's end corrections: ∫_{y_N}^∞ f = h [f_N / 2 + Σ_{k>N} f_k] + h Σ_j γ_j ∇^j f_N.
constexpr std::array<double, 7> kGregory{1.0 / 12.0,         1.0 / 24.0,     19.0 / 720.0,
                                         3.0 / 160.0,        863.0 / 60480.0, 275.0 / 24192.0,
                                         33953.0 / 3628800.0};

// Gauss-Kronrod 7-15 on [-1, 1]: the Kronrod nodes from the outside in (the last is 0),
// their weights, and the Gauss weights of the odd-numbered nodes and of 0.
constexpr std::array<double, 8> kKronrodX{
    0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
    0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
    0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
    0.207784955007898467600689403773245, 0.0};
constexpr std::array<double, 8> kKronrodW{
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
    0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
    0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
constexpr std::array<double, 4> kGaussW{
    0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
    0.381830050505118944950369775488975, 0.417959183673469387755102040816327};

// The form in t = s / unit, unit a power of two near the domain's end: every value the
// inversion reads is then of the order of 1 whatever the scale of C, and for C times a
// power of two the nodes fall on the same t and give the same bits.
struct InUnits {
  const QuadraticForm& form;
  int sign;
  double unit;
  std::optional<Cx> cgf(Cx t) const { return form.cgf_in(sign, t, unit); }
  std::optional<QuadraticForm::Slope> slope(double t) const {
    return form.slope_in(sign, t, unit);
  }
  std::optional<QuadraticForm::Derivatives> derivatives(double t) const {
    return form.derivatives_in(sign, t, unit);
  }
};

// s(y) = c + iy + (y²/2R) / (1 + y²/Y²): the parabola osculating the steepest path at c,
// bending right (R > 0) or left (R < 0), and turning into a vertical line beyond the reach
// Y (Y = ∞: it never does); R = ∞ is the vertical line itself.
struct Contour {
  double c, r, reach;
  // The shift (y²/2R) / (1 + q²), q = y/Y, written so that neither y² nor q² overflows.
  Cx at(double y) const {
    if (!(r < kInf)) return {c, y};
    const double q = y / reach;
    const double shift = std::fabs(q) <= 1.0 ? (y / (2.0 * r)) * y / (1.0 + q * q)
                                             : (reach / (2.0 * r)) * reach / (1.0 + 1.0 / (q * q));
    return {c + shift, y};
  }
  Cx slope(double y) const {
    if (!(r < kInf)) return {0.0, 1.0};
    const double q = y / reach;
    const double d = std::fabs(q) <= 1.0 ? 1.0 + q * q : q * (q + 1.0 / q);
    return {(y / r) / d / d, 1.0};
  }
};

// The integrand e^{K(s) - K(c)} s'(y) / (i s) at one node, and the real part of the
// exponent (log |M(s)| / M(c)).
struct Node {
  Cx value;
  double log_modulus = 0.0;
  double weight = 0.0;  // |s'(y) / s(y)| y: the factor of the tail bound
};

class Integrand {
 public:
  Integrand(const InUnits& form, const Contour& path, double k0)
      : form_(form), path_(path), k0_(k0) {}

  // The nodes at the given y, each its own task: the evaluations are independent and
  // read in order afterwards, so their values and the sums over them do not depend on
  // the schedule.
  std::vector<std::optional<Node>> at(const std::vector<double>& ys) const {
    std::vector<std::optional<Node>> out(ys.size());
    parallel_for_each_item(std::size_t{0}, ys.size(),
                           [&](std::size_t i) { out[i] = (*this)(ys[i]); });
    return out;
  }

  std::optional<Node> operator()(double y) const {
    const Cx s = path_.at(y);
    const std::optional<Cx> k = form_.cgf(s);
    if (!k) return std::nullopt;
    const Cx e{k->re - k0_, k->im};
    const Cx ds = path_.slope(y);
    const Cx is{-s.im, s.re};
    Node n;
    n.value = exp(e) * divide(ds, is);
    n.log_modulus = e.re;
    n.weight = modulus(ds) / modulus(s) * y;
    if (!std::isfinite(n.value.re) || !std::isfinite(n.value.im)) return std::nullopt;
    return n;
  }

 private:
  InUnits form_;
  Contour path_;
  double k0_;
};

// With |M| log-concave in log y along a vertical line, the secant slope α between two
// nodes bounds its fall beyond the second: ∫_{y}^∞ |value| dy <= |M(y)| y |s'/s| / α.
double tail_bound(double y0, const Node& a, double y1, const Node& b) {
  const double alpha = -(b.log_modulus - a.log_modulus) / fixed_log(y1 / y0);
  if (!(alpha > 0.0)) return kInf;
  return fixed_exp(b.log_modulus) * b.weight / alpha;
}

struct Panel {
  double integral, error;
  double y_last, y_before;
  Node last, before;
};

std::optional<Panel> kronrod_panel(const Integrand& f, double a, double b) {
  const double mid = 0.5 * (a + b), half = 0.5 * (b - a);
  double k = -0.0, g = -0.0;
  Panel out{};
  out.y_last = -kInf;
  out.y_before = -kInf;
  auto keep = [&](double y, const Node& n) {
    if (y > out.y_last) {
      out.y_before = out.y_last;
      out.before = out.last;
      out.y_last = y;
      out.last = n;
    } else if (y > out.y_before) {
      out.y_before = y;
      out.before = n;
    }
  };
  std::vector<double> ys;
  for (std::size_t i = 0; i < kKronrodX.size(); ++i) {
    ys.push_back(mid + half * kKronrodX[i]);
    if (kKronrodX[i] != 0.0) ys.push_back(mid - half * kKronrodX[i]);
  }
  const std::vector<std::optional<Node>> nodes = f.at(ys);
  std::size_t at = 0;
  for (std::size_t i = 0; i < kKronrodX.size(); ++i) {
    const int sides = kKronrodX[i] == 0.0 ? 1 : 2;
    for (int side = 0; side < sides; ++side, ++at) {
      const std::optional<Node>& n = nodes[at];
      if (!n) return std::nullopt;
      k = k + kKronrodW[i] * n->value.re;
      if (i % 2 == 1) g = g + kGaussW[i / 2] * n->value.re;
      keep(ys[at], *n);
    }
  }
  out.integral = k * half;
  out.error = std::fabs(k - g) * half;
  return out;
}

// ∫_{a}^∞ Re value dy by panels that grow while their error stays far below `tol`, and
// split while it does not; it stops when the tail bound falls below the target of
// `total_so_far` plus what it has added.
std::optional<double> kronrod_tail(const Integrand& f, double a, double total_so_far) {
  const double tol = kTarget / 16.0 * total_so_far;
  double sum = -0.0, width = 2.0 * a;
  for (int panels = 0; panels < kMaxPanels;) {
    const std::optional<Panel> p = kronrod_panel(f, a, a + width);
    if (!p) return std::nullopt;
    // The next width from this panel's error, taken to fall as the width to the 8th power
    // (the Gauss rule's degree is 13, but a tail's panels also move out as they widen):
    // aimed at a quarter of the tolerance, within a factor of 4 either way, so that few
    // panels are thrown away (on a crowded spectrum two in three were).
    const double ratio = p->error > 0.0 ? fixed_pow(tol / (4.0 * p->error), 1.0 / 8.0) : 4.0;
    const double next = width * std::clamp(ratio, 0.25, 4.0);
    if (p->error > tol && width > 1e-4 * a) {
      width = std::fmin(next, 0.5 * width);
      continue;
    }
    ++panels;
    sum = sum + p->integral;
    a = a + width;
    if (tail_bound(p->y_before, p->before, p->y_last, p->last) <=
        kTarget / 4.0 * (total_so_far + sum))
      return sum;
    width = next;
  }
  return std::nullopt;
}

// Backward differences ∇^1 .. ∇^7 at the last of eight values spaced `every` apart.
std::array<Cx, 7> differences(const std::vector<Cx>& values, std::size_t every) {
  std::array<Cx, 8> d;
  const std::size_t last = values.size() - 1;
  for (std::size_t j = 0; j < 8; ++j) d[j] = values[last - j * every];
  std::array<Cx, 7> out;
  for (std::size_t order = 0; order < 7; ++order) {
    for (std::size_t j = 0; j + order + 1 < 8; ++j) d[j] = d[j] - d[j + 1];
    out[order] = d[0];
  }
  return out;
}

double gregory_correction(const std::array<Cx, 7>& nabla, double h) {
  double s = -0.0;
  for (std::size_t j = 0; j < 6; ++j) s = s + kGregory[j] * nabla[j].re;
  return h * s;
}

// The trapezoid rule with step h from y = 0 (where the value is 1/c) until the tail bound
// says the rest is below the target; a slowly decaying tail goes to kronrod_tail. With
// `halve_check` the nodes are those of step h and the sum of every other node is kept too,
// for the step 2h. Results in units of M(c), times π.
struct Sweep {
  double fine = 0.0, coarse = 0.0;
  bool slow = false;  // a slow tail met on a contour that cannot hand it to the panels
  std::vector<Node> nodes;  // at y = h, 2h, ...: the even nodes of the sweep at step h/2
  double junction = 0.0;        // where the panels took over,
  std::optional<double> tail;   // and what they gave
};

// `wider`, the sweep at step 2h, holds this sweep's even nodes (2k · h/2 = k · h exactly):
// only the others are evaluated. Where its tail went to the panels, this sweep runs to the
// same junction and keeps that tail: the halving checks the uniform rule, and the panels
// meet their own tolerance.
std::optional<Sweep> trapezoid(const Integrand& f, double c, double h, bool halve_check,
                               bool panels, const Sweep& wider) {
  const std::vector<Node>& known = wider.nodes;
  const double first = 0.5 / c;
  double all = first, even = first;
  std::vector<Cx> values{Cx{1.0 / c, 0.0}};
  std::vector<Node> nodes;
  Node previous{};
  std::vector<std::optional<Node>> block(kBlock);
  for (long k = 1; k <= kMaxNodes; ++k) {
    // Nodes are evaluated kBlock at a time; the few past the end of the sum are wasted.
    const auto slot = static_cast<std::size_t>((k - 1) % kBlock);
    if (slot == 0) {
      std::vector<double> ys;
      std::vector<std::size_t> fresh_slot;
      for (std::size_t j = 0; j < kBlock; ++j) {
        const long kj = k + static_cast<long>(j);
        const auto half = static_cast<std::size_t>(kj / 2);
        if (kj % 2 == 0 && half <= known.size()) {
          block[j] = known[half - 1];
        } else {
          ys.push_back(static_cast<double>(kj) * h);
          fresh_slot.push_back(j);
        }
      }
      const std::vector<std::optional<Node>> fresh = f.at(ys);
      for (std::size_t i = 0; i < fresh.size(); ++i) block[fresh_slot[i]] = fresh[i];
    }
    const double y = static_cast<double>(k) * h;
    const std::optional<Node>& node = block[slot];
    if (!node) return std::nullopt;
    nodes.push_back(*node);
    values.push_back(node->value);
    const double v = node->value.re;
    const double estimate = h * (all + v);
    const bool coarse_node = k % 2 == 0;
    // The uniform rule ends at y with an end correction, and the tail from y is added.
    auto junction = [&](double tail) {
      Sweep out;
      const std::array<Cx, 7> nabla = differences(values, 1);
      out.fine = h * (all + 0.5 * v) - gregory_correction(nabla, h) + tail;
      out.coarse = out.fine;
      if (halve_check) {
        const std::array<Cx, 7> wide = differences(values, 2);
        out.coarse = 2.0 * h * (even + 0.5 * v) - gregory_correction(wide, 2.0 * h) + tail;
      }
      out.junction = y;
      out.tail = tail;
      out.nodes = std::move(nodes);
      return out;
    };
    if (wider.tail) {
      if (y == wider.junction) return junction(*wider.tail);
    } else if (k >= 2 && (!halve_check || coarse_node)) {
      const double bound = tail_bound(y - h, previous, y, *node);
      if (bound <= kTarget / 4.0 * estimate) {
        Sweep out;
        out.fine = estimate;
        out.coarse = 2.0 * h * (even + v);
        out.nodes = std::move(nodes);
        return out;
      }
      // A slow tail: the bound, falling like y^-α, would take over four times the nodes
      // so far; after an end correction the rest goes to the panels.
      if (k >= kSlowStart && estimate > 0.0) {
        const double alpha = -(node->log_modulus - previous.log_modulus) /
                             fixed_log(y / (y - h));
        const double more =
            alpha > 0.05 ? static_cast<double>(k) *
                               (fixed_pow(bound / (kTarget / 4.0 * estimate), 1.0 / alpha) - 1.0)
                         : kInf;
        if (more > 4.0 * static_cast<double>(k)) {
          if (!panels) {
            Sweep out;
            out.slow = true;
            return out;
          }
          const std::array<Cx, 7> nabla = differences(values, 1);
          const double rest = h * 0.0094 * modulus(nabla[6]);
          if (rest <= kTarget / 16.0 * estimate) {
            const double core = h * (all + 0.5 * v) - gregory_correction(nabla, h);
            const std::optional<double> tail = kronrod_tail(f, y, core);
            if (!tail) return std::nullopt;
            return junction(*tail);
          }
        }
      }
    }
    all = all + v;
    if (coarse_node) even = even + v;
    previous = *node;
  }
  return std::nullopt;
}

// The saddle point of M(s)/s: the root c of s K'(s) = 1 in (0, end), with its distance
// from the end, found in x = log(s / (end - s)), where both ends are equally far.
struct Saddle {
  double c, room;  // room = end - c, kept apart from c so that it loses no digits
};

// `least_k` keeps the least K met on the way: M there bounds P whether or not the root is
// found.
std::optional<Saddle> find_saddle(const InUnits& form, double end, double& least_k) {
  auto point = [&](double x) {
    const double e = fixed_exp(-x);
    return Saddle{end / (1.0 + e), end * (e / (1.0 + e))};
  };
  auto g = [&](double x) -> std::optional<double> {
    const Saddle p = point(x);
    if (!(p.room > 0.0) || !(p.c > 0.0)) return std::nullopt;
    const std::optional<QuadraticForm::Slope> d = form.slope(p.c);
    if (!d) return 1.0;  // outside the domain: beyond the root
    least_k = std::fmin(least_k, d->k0);
    return p.c * d->k1 - 1.0;
  };
  const std::optional<double> g0 = g(0.0);
  if (!g0) return std::nullopt;
  // From x = 0 outwards, in steps that double, until g changes sign.
  const double dir = *g0 < 0.0 ? 1.0 : -1.0;
  double inner = 0.0, g_inner = *g0, outer = 0.0, g_outer = 0.0;
  for (double step = 2.0;; step = 2.0 * step) {
    if (step > 4096.0) return std::nullopt;
    outer = inner + dir * step;
    const std::optional<double> v = g(outer);
    if (!v) return std::nullopt;
    g_outer = *v;
    if ((g_outer < 0.0) != (g_inner < 0.0)) break;
    inner = outer;
    g_inner = g_outer;
  }
  double lo = dir > 0.0 ? inner : outer, hi = dir > 0.0 ? outer : inner;
  double glo = dir > 0.0 ? g_inner : g_outer, ghi = dir > 0.0 ? g_outer : g_inner;
  // Illinois steps: regula falsi with the stale end's value halved.
  int stale = 0;
  for (int i = 0; i < 200 && hi - lo > kSaddleShare; ++i) {
    double x = hi - ghi * (hi - lo) / (ghi - glo);
    if (!(x > lo && x < hi)) x = 0.5 * (lo + hi);
    const std::optional<double> v = g(x);
    if (!v) return std::nullopt;
    if (*v < 0.0) {
      lo = x;
      glo = *v;
      if (stale == -1) ghi = 0.5 * ghi;
      stale = -1;
    } else {
      hi = x;
      ghi = *v;
      if (stale == 1) glo = 0.5 * glo;
      stale = 1;
    }
  }
  return point(0.5 * (lo + hi));
}

// P(σQ > 0); nullopt where the quadrature fails. The integral holds on either side of the
// mean, but only the smaller side is kept to full relative accuracy by 1 - P.
struct Side {
  std::optional<double> p;
  // min(1, M) at the least K met on the real axis (M(c) where the saddle point was found),
  // >= P: the bound that stands in.
  double chernoff = 1.0;
};

Side side_tail(const QuadraticForm& form, int sign) {
  Side out;
  const double end_s = form.domain_end(sign);
  if (!(end_s < kInf)) {
    out.p = 0.0;
    out.chernoff = 0.0;
    return out;
  }
  const InUnits in{form, sign, std::ldexp(1.0, std::ilogb(end_s))};
  const double end = end_s / in.unit;
  double least_k = 0.0;  // K(0)
  const std::optional<Saddle> saddle = find_saddle(in, end, least_k);
  out.chernoff = fixed_exp(least_k);
  if (!saddle) return out;
  const double c = saddle->c, room = saddle->room;
  const std::optional<QuadraticForm::Derivatives> d = in.derivatives(c);
  if (!d) return out;
  out.chernoff = fixed_exp(std::fmin(least_k, d->k0));
  // P <= M(c) < 2^-1075 rounds to 0: nothing is left to integrate.
  if (d->k0 < kNegligibleLog) {
    out.p = 0.0;
    return out;
  }
  const double phi2 = d->k2 + 1.0 / (c * c);
  const double phi3 = d->k3 - 2.0 / (c * c * c);
  const double spread = 1.0 / std::sqrt(phi2);
  // The parabola osculating the steepest path bends to the right (radius > 0), around the
  // end of the domain, where one large eigenvalue leads the tail, and to the left where a
  // large negative one does; |radius| = ∞ is the vertical line.
  const double radius = phi3 != 0.0 ? 3.0 * phi2 / phi3 : kInf;
  const bool bend = std::fabs(radius) < kBendRatio * spread && form.bends(sign, radius > 0.0);
  const double log_p = d->k0 - fixed_log(c * std::sqrt(kTwoPi * phi2));  // the saddlepoint's P

  std::optional<double> scaled;  // P / M(c)
  if (!bend) {
    // The aliases of the pole at 0 weigh e^{-2πkc/h}, those beyond c at most
    // M(c₂) e^{-2πk(c₂ - c)/h} for any c₂ between c and the domain's end; each side is
    // kept below an eighth of the target times P, estimated by the saddlepoint.
    const double room_log = fixed_log(8.0) - kLogTarget - log_p;
    double h = kTwoPi * c / room_log;
    double right = 0.0;
    for (const double share : {0.25, 0.5, 0.75}) {
      const std::optional<Cx> k2 = in.cgf(Cx{c + share * room, 0.0});
      if (!k2) continue;
      right = std::fmax(right, kTwoPi * (share * room) / (k2->re + room_log));
    }
    h = std::fmin(h, right);
    if (!(h > 0.0)) return out;
    const Integrand f(in, Contour{c, kInf, kInf}, d->k0);
    const std::optional<Sweep> s = trapezoid(f, c, h, false, true, Sweep{});
    if (s) scaled = s->fine / kPi;
  } else {
    // The parabola's strip of analyticity: its distance, as seen from the parameter y,
    // from the end of the domain and from the pole at 0 (nearer than the start of the
    // negative eigenvalues' cut). Each is weighed, as the aliases of the vertical line
    // are, by how large M is there next to P: M grows towards the end of the domain, and
    // the pole's residue is 1. The step is set for the target and checked against the
    // step twice as long.
    const double r = std::fabs(radius);
    auto near_side = [&](double dist) {  // the side the parabola bends towards
      return r <= 2.0 * dist ? r : r - std::sqrt(r * r - 2.0 * r * dist);
    };
    auto far_side = [&](double dist) { return std::sqrt(r * r + 2.0 * r * dist) - r; };
    const double to_end = radius > 0.0 ? near_side(room) : far_side(room);
    const double to_pole = radius > 0.0 ? far_side(c) : near_side(c);
    const std::optional<Cx> k_end = in.cgf(Cx{c + 0.75 * room, 0.0});
    const double growth = k_end ? std::fmin(std::fmax(k_end->re - d->k0, 0.0), 30.0) : 30.0;
    const double pole_weight = std::fmax(-log_p, 0.0);
    const double width0 =
        std::fmin(to_end / (growth - kLogTarget), to_pole / (pole_weight - kLogTarget));
    // A parabola bending left turns vertical before Re s falls below c/8 where the form
    // cannot answer left of the imaginary axis (its shift tends to -Y²/2R).
    const double left_cap =
        radius < 0.0 && !form.left_half_plane(sign) ? std::sqrt(1.75 * r * c) : kInf;
    // The parabola first; where its tail falls slowly (few eigenvalues), the parabola that
    // turns vertical beyond a few standard deviations, whose tail the panels can take.
    double tried = -1.0;
    for (const double wanted : {kInf, kBendReach * spread}) {
      const double reach = std::fmin(wanted, left_cap);
      if (reach == tried) break;
      tried = reach;
      double h = kTwoPi * std::fmin(width0, reach / (growth - kLogTarget)) / kFirstStep;
      const Integrand f(in, Contour{c, radius, reach}, d->k0);
      bool slow = false;
      Sweep wider;
      for (int halving = 0; halving <= kMaxHalvings; ++halving, h = 0.5 * h) {
        std::optional<Sweep> s = trapezoid(f, c, h, true, reach < kInf, wider);
        if (!s) break;
        if (s->slow) {
          slow = true;
          break;
        }
        if (std::fabs(s->fine - s->coarse) <= kCheck * std::fabs(s->fine)) {
          scaled = s->fine / kPi;
          break;
        }
        wider = std::move(*s);
      }
      if (!slow) break;
    }
  }
  if (!scaled || !(*scaled > 0.0) || !std::isfinite(*scaled)) return out;
  out.p = std::fmin(1.0, fixed_exp(d->k0 + fixed_log(*scaled)));
  return out;
}

}  // namespace

std::optional<double> lone_top_tail(const SpectrumForm& form) {
  constexpr double kMaxTied = 1024.0;
  constexpr double kTwoOverPi = 0.6366197723675814;
  constexpr double kFourOverPi = 1.2732395447351628;
  const std::vector<double>& lam = form.values();
  const std::vector<double>& mult = form.multiplicities();
  double top = 0.0, r = 0.0;
  std::vector<double> rho, m;
  for (std::size_t j = 0; j < lam.size(); ++j) {
    if (lam[j] > 0.0) {
      if (top > 0.0 && lam[j] != top) return std::nullopt;
      top = lam[j];
      r = r + mult[j];
    }
  }
  if (!(top > 0.0) || !std::isfinite(top) || r != std::floor(r) || r > kMaxTied)
    return std::nullopt;
  for (std::size_t j = 0; j < lam.size(); ++j)
    if (lam[j] < 0.0) {
      rho.push_back(-lam[j] / top);
      m.push_back(mult[j]);
    }
  if (rho.empty()) return std::nullopt;
  const auto k = static_cast<int>(std::floor(0.5 * r));
  const bool odd = r - 2.0 * k > 0.5;
  // log M(v), and β_0 .. β_count at v: β_{i+1} = Σ_{q<=i} β_{i-q} d_{q+1} / (i + 1),
  // d_q = ½ Σ m_j t_j^q, t_j = 1 / (v + 1/ρ_j) (the cumulants of x under e^{-vx}).
  auto log_m = [&](double v) {
    double s = -0.0;
    for (std::size_t j = 0; j < rho.size(); ++j) s = s + m[j] * fixed_log1p(v * rho[j]);
    return -0.5 * s;
  };
  auto betas = [&](double v, int count) {
    std::vector<double> d(static_cast<std::size_t>(count) + 1, -0.0), pw(rho.size());
    for (std::size_t j = 0; j < rho.size(); ++j) pw[j] = 1.0;
    for (int q = 1; q <= count; ++q) {
      double s = -0.0;
      for (std::size_t j = 0; j < rho.size(); ++j) {
        pw[j] = pw[j] * (1.0 / (v + 1.0 / rho[j]));
        s = s + m[j] * pw[j];
      }
      d[static_cast<std::size_t>(q)] = 0.5 * s;
    }
    std::vector<double> beta(static_cast<std::size_t>(count) + 1, 0.0);
    beta[0] = 1.0;
    for (int i = 0; i < count; ++i) {
      double s = -0.0;
      for (int q = 0; q <= i; ++q)
        s = s + beta[static_cast<std::size_t>(i - q)] * d[static_cast<std::size_t>(q + 1)];
      beta[static_cast<std::size_t>(i + 1)] = s / (i + 1.0);
    }
    return beta;
  };
  const double l0 = log_m(1.0);
  double log_p;
  if (!odd) {
    const std::vector<double> beta = betas(1.0, k - 1);
    double s = -0.0;
    for (int i = 0; i < k; ++i) s = s + beta[static_cast<std::size_t>(i)];
    log_p = l0 + fixed_log(s);
  } else {
    std::vector<double> c(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i)
      c[static_cast<std::size_t>(i)] =
          i == 0 ? kFourOverPi : c[static_cast<std::size_t>(i - 1)] * (i + 1.0) / (i + 0.5);
    double spread = -0.0;
    for (std::size_t j = 0; j < rho.size(); ++j) spread = spread + m[j] * (1.0 / (1.0 + 1.0 / rho[j]));
    const double sigma = spread > 1.0 ? 1.0 / std::sqrt(spread) : 1.0;
    // The integrand in y over its value's scale at 0, times du/dy.
    auto g = [&](double y) {
      const double e = fixed_exp(y), sinh = 0.5 * (e - 1.0 / e), cosh = 0.5 * (e + 1.0 / e);
      const double u = sigma * sinh, v = 1.0 + u * u;
      double bracket = kTwoOverPi / v;
      if (k > 0) {
        const std::vector<double> beta = betas(v, k);
        for (int i = 0; i < k; ++i)
          bracket = bracket + c[static_cast<std::size_t>(i)] * beta[static_cast<std::size_t>(i + 1)];
      }
      return fixed_exp(log_m(v) - l0) * bracket * sigma * cosh;
    };
    // The first grid, step ½, until the integrand past y = 2 is below 1e-18 of the sum.
    double h = 0.5, sum = 0.5 * g(0.0);
    double y_end = 0.0;
    for (int j = 1;; ++j) {
      const double y = h * j;
      if (y > 60.0) return std::nullopt;
      const double v = g(y);
      if (!std::isfinite(v)) return std::nullopt;
      sum = sum + v;
      y_end = y;
      if (y > 2.0 && v <= 1e-18 * sum) break;
    }
    double total = h * sum;
    bool settled = false;
    for (int halving = 0; halving < 6 && !settled; ++halving) {
      const double fine_h = 0.5 * h;
      double fresh = -0.0;
      for (int j = 0; fine_h * (2 * j + 1) < y_end; ++j) fresh = fresh + g(fine_h * (2 * j + 1));
      const double fine = 0.5 * total + fine_h * fresh;
      settled = std::fabs(fine - total) <= 1e-7 * fine;
      total = fine;
      h = fine_h;
    }
    if (!settled || !(total > 0.0) || !std::isfinite(total)) return std::nullopt;
    log_p = l0 + fixed_log(total);
  }
  if (std::isnan(log_p)) return std::nullopt;
  return std::fmin(1.0, fixed_exp(log_p));
}

FormTail form_upper_tail(const QuadraticForm& form) {
  if (form.mean() > 0.0) {
    // The larger side: 1 minus the smaller. Where the smaller fails, the larger directly
    // (with the mean above 0 it is not small, so its own integral keeps the accuracy), and
    // where that fails too, its bound.
    const Side lower = side_tail(form, -1);
    if (lower.p) return {1.0 - *lower.p, true};
  }
  const Side upper = side_tail(form, 1);
  return upper.p ? FormTail{*upper.p, true} : FormTail{upper.chernoff, false};
}

}  // namespace vexlor::core::detail
