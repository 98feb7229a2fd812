/*
 * Evaluates the gamma function with a Lanczos series and serves factorials from a table up to 20!,
 * falling back to gamma(k + 1) beyond that. gamma splits its domain at 0.5: arguments below it go
 * through the reflection identity, so the series itself is only evaluated at arguments of at least
 * 0.5.
 */
#include "core/shore/gamma.hpp"

#include <cmath>

namespace vistrel {
namespace {

constexpr double kPi = 3.141592653589793;

double lanczos(double x) {
  // Shifting by one lets the series compute gamma(y + 1), which equals gamma(x); t is y + 7 + 0.5
  // for the g = 7 variant.
  const double y = x - 1.0;
  const double t = (y + 7.0) + 0.5;
  double s = 0.9999999999998099;
  s += 676.5203681218851 / (y + 1.0);
  s -= 1259.1392167224028 / (y + 2.0);
  s += 771.3234287776531 / (y + 3.0);
  s -= 176.6150291621406 / (y + 4.0);
  s += 12.507343278686905 / (y + 5.0);
  s -= 0.13857109526572012 / (y + 6.0);
  s += 9.984369578019572e-6 / (y + 7.0);
  s += 1.5056327351493116e-7 / (y + 8.0);
  return std::exp(-t) * (std::pow(t, y + 0.5) * 2.5066282746310002) * s;
}

constexpr double kFactorials[21] = {1.0,
                                    1.0,
                                    2.0,
                                    6.0,
                                    24.0,
                                    120.0,
                                    720.0,
                                    5040.0,
                                    40320.0,
                                    362880.0,
                                    3628800.0,
                                    39916800.0,
                                    479001600.0,
                                    6227020800.0,
                                    87178291200.0,
                                    1307674368000.0,
                                    20922789888000.0,
                                    355687428096000.0,
                                    6402373705728000.0,
                                    121645100408832000.0,
                                    2432902008176640000.0};

}  // namespace

double gamma(double x) {
  // Reflection: gamma(x) = pi / (sin(pi x) gamma(1 - x)). At zero and the negative integers the
  // sine is zero, so the result is not finite.
  if (x < 0.5) return kPi / (std::sin(kPi * x) * lanczos(1.0 - x));
  return lanczos(x);
}

// factorial(20) comes from the table; factorial(21) is gamma(22) from the series.
double factorial(unsigned k) { return k <= 20 ? kFactorials[k] : gamma(static_cast<double>(k) + 1.0); }

}  // namespace vistrel
