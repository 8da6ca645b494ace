// TToneTable: the values at each measuring tone in a table of its own (a
// list sweep): frequency, Ls or Cs (Lp or Cp), Rs (Rp), Q or D, |Z| and the
// phase angle, one row per tone, lowest first, each from its tone alone.
//
// GUI thread only. A window of its own, owned by the main window, which
// gives it the reading the readout shows.
#pragma once

#include "uEstimate.h"
#include "uReadout.h"

#include <QTableWidget>
#include <QWidget>

class TToneTable : public QWidget
{
    Q_OBJECT
public:
    explicit TToneTable(QWidget* Parent = nullptr);

    QTableWidget* Table = nullptr;

    // The rows for display D in Circuit.
    void ShowReading(const TImpedanceDisplay& D, TEquivalentCircuit Circuit);
    // Before any reading: the rows say so.
    void ShowNoReading();
};
