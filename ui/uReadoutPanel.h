// TReadoutPanel: the instrument's readout in large type, above the drawing
// of the measuring circuit. It shows what MakeReadout makes of the latest
// display (primary value, secondary values with their frequency, the spot
// reading and the values at the spot tone alone) and the active plausibility hints, and offers the
// equivalent circuit, the spot frequency and Hold. While Hold is on the texts stay as they were
// when it was pressed; the readings arriving meanwhile are kept, and releasing Hold shows the
// latest.
//
// GUI thread only. The window owns the panel and stores its choices.
#pragma once

#include "uReadout.h"

#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <string>

class TReadoutPanel : public QFrame
{
    Q_OBJECT
public:
    explicit TReadoutPanel(QWidget* Parent = nullptr);

    QComboBox* cbCircuit = nullptr; // "Series", "Parallel"
    QComboBox* cbSpot = nullptr;    // the ten measuring frequencies
    QPushButton* btnHold = nullptr; // checkable "Hold"
    QLabel* lblPrimary = nullptr;   // "Ls = 1.000 mH"
    QLabel* lblSecondary = nullptr; // "Rs = 1.500 Ω   Q = 6.54   at 1.563 kHz"
    QLabel* lblSpotAbs = nullptr;   // "|Z| = 5.133 Ω"
    QLabel* lblSpotTheta = nullptr; // "θ = 73.01°"
    QLabel* lblSpotRs = nullptr;    // "Rs = 1.500 Ω"
    QLabel* lblSpotXs = nullptr;    // "Xs = 4.909 Ω"
    // The bench meter's values at the spot tone alone (no fit):
    // "Cs = 10.02 µF   D = 0.0810   at 120.0 Hz".
    QLabel* lblSpotValues = nullptr;
    QLabel* lblNote = nullptr; // the active hints
    // The channel corrections in force and when they were measured.
    QLabel* lblCorrections = nullptr;

    // A new display and the hints active after it; shown at once unless
    // held.
    void ShowReadings(const TImpedanceDisplay& D, const TSeriesValues& S, const std::string& Note,
                      const std::string& Corrections = {});
    // Before any display: the spot selector's frequencies for Rate and
    // block length Length.
    void SetFrequencies(std::uint32_t Rate, std::uint32_t Length);

    TEquivalentCircuit Circuit() const;
    void SetCircuit(TEquivalentCircuit Circuit);
    int Spot() const;
    void SetSpot(int Index);
    bool Held() const;
    void SetHeld(bool Held);
    // The readout now shown (Kind None before the first display).
    const TReadout& Shown() const { return FReadout; }
    bool HasReadings() const { return FHasShown; }

    // Lays the contents out for the window's layout scale.
    void SetScale(double Scale);

signals:
    // The user picked another circuit or spot frequency.
    void ChoiceChanged();

protected:
    void resizeEvent(QResizeEvent* Event) override;
    void mousePressEvent(QMouseEvent* Event) override;

private:
    void Refresh();
    void Arrange();
    void FitTexts();
    bool SecondaryNeedsTwoLines() const;

    double FScale = 1;
    // The types the layout gives the primary and the other values; a text
    // too wide for its label is shown smaller.
    QFont FBigFont;
    QFont FMidFont;
    int FInnerWidth = 1;
    // The secondary text as made, and whether it is shown in two lines.
    QString FSecondaryText;
    bool FSecondaryTwoLines = false;
    // The rate and block length the spot selector's texts were made for.
    std::uint32_t FSpotRate = 0;
    std::uint32_t FSpotLength = 0;
    bool FHasShown = false;
    bool FHasLatest = false;
    TImpedanceDisplay FShownDisplay;
    TSeriesValues FShownSeries;
    std::string FShownNote;
    std::string FShownCorrections;
    TImpedanceDisplay FLatestDisplay;
    TSeriesValues FLatestSeries;
    std::string FLatestNote;
    std::string FLatestCorrections;
    TReadout FReadout;
};
