// A real transform of the simulated card, both ways, through FFTW (double
// precision) on arrays of its own. FFTW's planner is not thread-safe, so
// every plan is made and destroyed under one lock of this module; running a
// plan is safe, so distinct objects may work on distinct threads.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace vornik::platform::sim {

class TRealFft
{
public:
    // N real values (N even, at least 2) and N / 2 + 1 bins.
    explicit TRealFft(std::size_t N);
    ~TRealFft();
    TRealFft(const TRealFft&) = delete;
    TRealFft& operator=(const TRealFft&) = delete;

    double* Values() { return FValues.get(); }
    std::complex<double>* Bins() { return FBins.get(); }
    // Values into Bins: X_k = sum_n x_n exp(-2 pi i n k / N), k = 0 .. N / 2.
    void Forward();
    // Bins (a real signal's spectrum; their values are lost) into Values,
    // not scaled: N times the inverse transform.
    void Inverse();

private:
    struct TFree
    {
        void operator()(void* P) const;
    };
    struct TPlans;
    std::unique_ptr<double[], TFree> FValues;
    std::unique_ptr<std::complex<double>[], TFree> FBins;
    std::unique_ptr<TPlans> FPlans;
};

} // namespace vornik::platform::sim
