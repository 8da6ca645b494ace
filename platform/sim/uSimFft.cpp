/*
 * Builds two FFTW plans over one pair of arrays with each object and runs them on demand. Forward
 * takes FValues to FBins and Inverse takes FBins back, so the caller fills the one array and reads
 * the other. Only making and destroying plans takes the lock; one object's transforms share its
 * arrays and must not overlap.
 */
#include "uSimFft.h"

#include <fftw3.h>

#include <mutex>
#include <new>
#include <stdexcept>

namespace vornik::platform::sim {

namespace {

std::mutex& PlannerLock()
{
    static std::mutex m;
    return m;
}

} // namespace

struct TRealFft::TPlans
{
    fftw_plan Forward = nullptr;
    fftw_plan Inverse = nullptr;
};

void TRealFft::TFree::operator()(void* P) const
{
    fftw_free(P);
}

TRealFft::TRealFft(std::size_t N) : FPlans(std::make_unique<TPlans>())
{
    // The upper limit also keeps N within int, which FFTW's planner calls take.
    if (N < 2 || N % 2 != 0 || N > std::size_t(1) << 30)
        throw std::invalid_argument("TRealFft: the size must be even, from 2 to 2^30");
    FValues.reset(fftw_alloc_real(N));
    FBins.reset(reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(N / 2 + 1)));
    if (!FValues || !FBins)
        throw std::bad_alloc();
    fftw_complex* bins = reinterpret_cast<fftw_complex*>(FBins.get());
    std::lock_guard g(PlannerLock());
    // FFTW_ESTIMATE plans at once, without trying transforms on the arrays.
    FPlans->Forward = fftw_plan_dft_r2c_1d(int(N), FValues.get(), bins, FFTW_ESTIMATE);
    FPlans->Inverse = fftw_plan_dft_c2r_1d(int(N), bins, FValues.get(), FFTW_ESTIMATE);
    // The destructor does not run when a constructor throws, so a plan that was made is destroyed
    // here; the arrays free themselves.
    if (!FPlans->Forward || !FPlans->Inverse) {
        if (FPlans->Forward)
            fftw_destroy_plan(FPlans->Forward);
        if (FPlans->Inverse)
            fftw_destroy_plan(FPlans->Inverse);
        throw std::runtime_error("TRealFft: FFTW made no plan");
    }
}

TRealFft::~TRealFft()
{
    std::lock_guard g(PlannerLock());
    if (FPlans->Forward)
        fftw_destroy_plan(FPlans->Forward);
    if (FPlans->Inverse)
        fftw_destroy_plan(FPlans->Inverse);
}

void TRealFft::Forward()
{
    fftw_execute(FPlans->Forward);
}

void TRealFft::Inverse()
{
    fftw_execute(FPlans->Inverse);
}

} // namespace vornik::platform::sim
