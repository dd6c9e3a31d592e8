/*
 * Finds the easing curve that best describes a list of motion amounts. The amounts are summed step
 * by step and divided by their total, which gives progress from 0 to 1, and this is compared with
 * a fixed table of curves at evenly spaced times. The curve with the smallest root mean square
 * error wins.
 */
#include "commands/capability_runtime/media_provider/motion_easing.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace nuvra::commands::capability_runtime::media_provider {

namespace {

using Curve = double (*)(double);

// Order matters: on equal errors the earlier entry is kept. Each curve gives 0 at time 0 and 1 at
// time 1; the divisor in expo-out is 1 - 2^-10, which makes it meet 1 without a jump.
constexpr std::pair<const char*, Curve> kCurves[] = {
    {"linear", [](double t) { return t; }},
    {"ease-in", [](double t) { return t * t; }},
    {"ease-out", [](double t) { return 1 - (1 - t) * (1 - t); }},
    {"strong-ease-out", [](double t) { return 1 - (1 - t) * (1 - t) * (1 - t); }},
    {"expo-out", [](double t) { return t >= 1 ? 1.0 : (1 - std::pow(2.0, -10 * t)) / 0.9990234375; }},
    {"ease-in-out",
     [](double t) { return t < 0.5 ? 2 * t * t : 1 - (2 - 2 * t) * (2 - 2 * t) / 2; }},
};

// IEEE total order: negative NaN < -inf < ... < +inf < NaN.
std::int64_t total_order_key(double d) {
  std::int64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  // Negative numbers have the sign bit set and their size bits run backwards, so these are flipped
  // to make integer order follow numeric order.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace

std::optional<MotionEasing> classify_motion_easing(const std::vector<double>& amounts) {
  const std::size_t n = amounts.size();
  if (n <= 3) return std::nullopt;
  double total = 0;
  for (double a : amounts) total += a;
  // Written as a negation so that a NaN total is refused too.
  if (!(total > 0)) return std::nullopt;
  // Starts at 0, so n amounts give n + 1 points.
  std::vector<double> progress = {0};
  double running = 0;
  for (double a : amounts) {
    running += a;
    progress.push_back(running / total);
  }
  std::optional<MotionEasing> best;
  for (const auto& [name, f] : kCurves) {
    double sum = 0;
    for (std::size_t i = 0; i <= n; ++i) {
      const double d = progress[i] - f(static_cast<double>(i) / static_cast<double>(n));
      sum += d * d;
    }
    const double error = std::sqrt(sum / static_cast<double>(n + 1));
    // The total order gives a definite answer even for NaN errors, where a plain < would be false
    // both ways.
    if (!best || total_order_key(error) < total_order_key(best->rms_error)) {
      best = MotionEasing{name, error};
    }
  }
  return best;
}

}  // namespace nuvra::commands::capability_runtime::media_provider
