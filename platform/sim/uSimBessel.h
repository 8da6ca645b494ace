// The modified Bessel function of the first kind and order 0, for the
// Kaiser windows of the simulated card's filters.
#pragma once

namespace vornik::platform::sim {

// I0(X) by its power series, which converges for every X (fast for the
// window shapes the card uses, |X| up to a few tens).
inline double BesselI0(double X)
{
    const double y = 0.25 * X * X; // (X / 2)^2
    double term = 1, sum = 1;
    for (int k = 1; k < 500 && term > 1e-17 * sum; ++k) {
        term *= y / (double(k) * double(k));
        sum += term;
    }
    return sum;
}

} // namespace vornik::platform::sim
