/*
 * Judges each new reading against a set of plausibility conditions and words a hint for every one
 * that holds. Update first works out all conditions, then compares them with those of the previous
 * call: it returns only the hints that have newly appeared, while the full current set is kept for
 * Note. A lasting condition is thus announced once, and again after it has gone away and come
 * back, or after Reset.
 */
#include "uHints.h"

#include "uEngStr.h"
#include "uReadout.h"
#include "uUncertainty.h"

#include <cmath>

namespace {

// The weighted series resistance and its standard error, with the weights
// of the equivalent-series values (W_k |Y_k|^2).
bool SeriesResistanceNoise(const TImpedanceDisplay& D, long double& Sigma)
{
    // Sigma is the root of the sum of a^2 times half the noise squared, over the sum of a. Two
    // tones with a = 1 and noise 0.2 give sqrt(0.02 + 0.02) / 2 = 0.1. A tone without a noise
    // figure adds weight but no variance.
    long double SumA = 0, SumA2N2 = 0;
    bool Any = false;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        if (!D.Valid[k])
            continue;
        const long double a = D.Weight[k] * ComplexSqrAbs(D.Y[k]);
        SumA += a;
        if (D.NoiseDefined[k]) {
            // Re Zx carries about half the variance of the complex error.
            SumA2N2 += a * a * D.Noise[k] * D.Noise[k] / 2;
            Any = true;
        }
    }
    // Written as a negated comparison so that a NaN sum is refused along with zero.
    if (!(SumA > 0) || !Any)
        return false;
    Sigma = std::sqrt(SumA2N2) / SumA;
    return std::isfinite(Sigma);
}

} // namespace

std::vector<THint> TPlausibilityHints::Update(const TImpedanceDisplay& D, const TSeriesValues& S,
                                              bool Calibrated)
{
    std::array<bool, HintCauseCount> Holds{};
    std::array<std::string, HintCauseCount> Texts;

    // Swapped inputs turn the series resistance clearly negative.
    if (S.RsDefined && std::isfinite(S.Rs) && S.Rs < 0) {
        long double Sigma = 0;
        const bool HasSigma = SeriesResistanceNoise(D, Sigma);
        // Rs must be negative by more than both three standard errors and 1 % of R, so noise
        // around zero raises no hint. With R = 100 and Sigma = 0.5 the margin is 1.5: -1.2 passes
        // unnoticed, -2 does not. Without a sigma the 1 % alone decides.
        const long double Margin =
            std::max(HasSigma ? 3 * Sigma : 0.0L, 0.01L * std::fabs(D.RefResistance));
        if (-S.Rs > Margin) {
            Holds[int(THintCause::NegativeRs)] = true;
            Texts[int(THintCause::NegativeRs)] =
                "Rs is negative: are the inputs swapped? See Swap.";
        }
    }

    // |Zx| far from R at every frequency.
    const long double R = std::fabs(D.RefResistance);
    int Valid = 0, Above = 0, Below = 0;
    long double LogSum = 0;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        if (!D.Valid[k])
            continue;
        const long double AbsZ = std::hypot(D.Zx[k].Re, D.Zx[k].Im);
        // Zero has no logarithm, so such a tone is left out of the count as well as the mean.
        if (!std::isfinite(AbsZ) || !(AbsZ > 0))
            continue;
        ++Valid;
        LogSum += std::log(AbsZ);
        if (AbsZ > HintRangeFactor * R)
            ++Above;
        if (AbsZ < R / HintRangeFactor)
            ++Below;
    }
    // With no usable tone, 0 == 0 would make both comparisons true, hence the test of Valid. One
    // tone within the range is enough to withhold the hint.
    if (Valid > 0 && R > 0 && (Above == Valid || Below == Valid)) {
        const THintCause Cause = Above == Valid ? THintCause::RangeHigh : THintCause::RangeLow;
        // A geometric mean, so one large value does not dominate: 10 and 1000 give 100.
        const long double Typical = std::exp(LogSum / Valid);
        Holds[int(Cause)] = true;
        Texts[int(Cause)] = "Zx is about " + FormatEngineering(Typical, 2) +
                            "\u03A9: a reference resistor nearer to it measures better.";
    }

    // An input the level rules cannot bring into range.
    std::string Low;
    // Both channels share one hint, its text growing by a clause for the second. Before the first
    // block there is no peak to judge.
    for (int ch = 0; ch < 2; ++ch)
        if (D.BlockCount > 0 && D.Peak[ch] < HintLowPeak) {
            const std::string Side = ch == 0 ? "left" : "right";
            Low += (Low.empty() ? "The " : " and the ") + Side + " input (peak " +
                   FormatPlain(D.Peak[ch], 2) + " of full scale)";
        }
    if (!Low.empty()) {
        Holds[int(THintCause::LowLevel)] = true;
        Texts[int(THintCause::LowLevel)] =
            Low + " far below the range: check the wiring and the input source.";
        // "The left input (...) and the right input (...) far below": one verb.
        const std::size_t At = Texts[int(THintCause::LowLevel)].find(" far below");
        Texts[int(THintCause::LowLevel)].insert(At, Low.find(" and ") != std::string::npos ? " are"
                                                                                           : " is");
    }

    if (!Calibrated) {
        Holds[int(THintCause::NoCalibration)] = true;
        Texts[int(THintCause::NoCalibration)] =
            "Measuring without a calibration in this run: calibrate first for exact readings.";
    }

    // A reading the card's unknown input load could shift.
    if (D.ValidCount > 0 && S.RsDefined) {
        TReadingShape Shape;
        // A resistive reading takes precedence over the kind the fit chose.
        Shape.Kind = IsResistive(D)                    ? TValueKind::Resistance
                     : S.Kind == TFitKind::Inductance  ? TValueKind::Inductance
                     : S.Kind == TFitKind::Capacitance ? TValueKind::Capacitance
                                                       : TValueKind::None;
        Shape.RefIndex = S.RefIndex;
        const std::string Note = InputLoadNote(D, Shape);
        if (!Note.empty()) {
            // Clearing the raised flag here makes the loop below treat a changed note as new.
            const int c = int(THintCause::InputLoad);
            Holds[c] = true;
            Texts[c] = Note;
            // A new R shifts by another amount: say so again.
            if (FRaised[c] && Note != FInputLoadText)
                FRaised[c] = false;
        }
    }

    std::vector<THint> Raised;
    FActive.clear();
    // FRaised still holds the previous call's state when it is tested and is overwritten only at
    // the end of each pass. A condition true in readings 1, 2 and 4 is returned at 1 and 4.
    for (int c = 0; c < HintCauseCount; ++c) {
        if (Holds[c]) {
            FActive.push_back({static_cast<THintCause>(c), Texts[c]});
            if (!FRaised[c]) {
                Raised.push_back(FActive.back());
                if (c == int(THintCause::InputLoad))
                    FInputLoadText = Texts[c];
            }
        }
        FRaised[c] = Holds[c];
    }
    return Raised;
}

// One hint per line, in the order of the causes; empty when none holds.
std::string TPlausibilityHints::Note() const
{
    std::string Out;
    for (const THint& h : FActive)
        Out += (Out.empty() ? "" : "\n") + h.Text;
    return Out;
}

// FInputLoadText may stay, since it is compared only while its cause is marked as raised.
void TPlausibilityHints::Reset()
{
    FRaised = {};
    FActive.clear();
}
