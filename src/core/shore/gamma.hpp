// The gamma function and factorials of the SHORE model.
#pragma once

namespace vistrel {

// Lanczos approximation (g = 7, nine coefficients), with the reflection formula below 0.5.
double gamma(double x);

// k!: exact from a table for k <= 20, gamma(k + 1) above.
double factorial(unsigned k);

}  // namespace vistrel
