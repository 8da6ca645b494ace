// TComparatorPanel: a nominal value and a tolerance, the shown reading held
// against them (deviation, PASS / FAIL / AT LIMIT, bin) and a count of the
// parts measured since the last reset, in a small window of its own.
//
// GUI thread only. Owned by the main window, which gives it the readout
// shown and stores the two entries' texts.
#pragma once

#include "uComparator.h"
#include "uReadout.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <optional>

class TComparatorPanel : public QWidget
{
    Q_OBJECT
public:
    explicit TComparatorPanel(QWidget* Parent = nullptr);

    QLineEdit* edNominal = nullptr;   // "100nF", "4k7"
    QLineEdit* edTolerance = nullptr; // "5" (per cent)
    QLabel* lblVerdict = nullptr;     // "PASS   +0.21 %   bin ±1 %"
    QLabel* lblTally = nullptr;       // the tally's line
    QPushButton* btnCount = nullptr;  // adds the verdict shown to the tally
    QPushButton* btnReset = nullptr;  // empties the tally

    // The entries' texts as stored, read as if the user had typed them.
    void SetEntries(const QString& Nominal, const QString& Tolerance);
    // The nominal value in force; empty while either entry is empty.
    const std::optional<TNominal>& Nominal() const { return FNominal; }
    // The reading to compare (Kind None: none yet).
    void ShowReadout(const TReadout& R);
    // Adds the verdict shown to the tally (nothing without one).
    void CountPart();
    const TPartTally& Tally() const { return FTally; }

signals:
    // An entry that cannot be read: one line for the log.
    void Problem(const QString& Line);
    // Both entries were read (to be remembered).
    void EntriesChanged();

private:
    void ReadEntries();
    void Refresh();

    std::optional<TNominal> FNominal;
    TReadout FReadout;
    TComparison FComparison;
    TPartTally FTally;
};
