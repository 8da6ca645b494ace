/*
 * Builds a read-only table window and fills it with formatted text for each tone. The constructor
 * lays out a fixed grid and puts up the placeholder; ShowReading then has AllToneValues turn a
 * display and circuit into per-tone values and writes them cell by cell. Both fill methods clear
 * the old cells first and keep the headers, so they can be called in either order and repeatedly.
 */
#include "uToneTable.h"

#include "uEngStr.h"
#include "uToneValues.h"

#include <QHeaderView>
#include <QStringList>
#include <QVBoxLayout>

#include <cmath>
#include <string>

namespace {

enum Column { ColFrequency, ColElement, ColResistance, ColQD, ColAbsZ, ColTheta, ColumnCount };

QString Q(const std::string& Text)
{
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

// An empty name yields an empty cell. An undefined or non-finite value keeps its name but shows
// infinity without a unit, so an undefined "Rp" reads "Rp = ∞".
std::string Named(const std::string& Name, bool Defined, long double V, const char* Unit)
{
    if (Name.empty())
        return {};
    if (!Defined || !std::isfinite(V))
        return Name + " = \u221E";
    return Name + " = " + FormatEngineering(V, 4) + Unit;
}

void SetCell(QTableWidget* Table, int Row, int Col, const std::string& Text)
{
    auto* Item = new QTableWidgetItem(Q(Text));
    Item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    // The table takes ownership of the item and deletes the one it replaces.
    Table->setItem(Row, Col, Item);
}

} // namespace

TToneTable::TToneTable(QWidget* Parent) : QWidget(Parent, Qt::Window)
{
    setObjectName(QStringLiteral("ToneTable"));
    setWindowTitle(QStringLiteral("Vornik: values at each tone"));
    Table = new QTableWidget(EstimateFrequencyCount, ColumnCount, this);
    Table->setHorizontalHeaderLabels({QStringLiteral("Frequency"), QStringLiteral("L or C"),
                                      QStringLiteral("R"), QStringLiteral("Q or D"),
                                      QStringLiteral("|Z|"), QStringLiteral("\u03B8")});
    Table->verticalHeader()->hide();
    Table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    Table->horizontalHeader()->setStretchLastSection(true);
    Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    auto* Layout = new QVBoxLayout(this);
    Layout->addWidget(Table);
    // Needs Table to exist already, so it comes last.
    ShowNoReading();
}

void TToneTable::ShowNoReading()
{
    Table->clearContents();
    SetCell(Table, 0, ColFrequency, "no reading yet");
}

void TToneTable::ShowReading(const TImpedanceDisplay& D, TEquivalentCircuit Circuit)
{
    const std::vector<TToneValues> All = AllToneValues(D, Circuit);
    // Invalid tones fill just two cells and an empty QDName skips one, so old values would
    // otherwise remain there.
    Table->clearContents();
    for (const TToneValues& V : All) {
        // Index must lie within the rows made in the constructor: outside them item() returns
        // null, and the theta step below dereferences it.
        const int Row = V.Index;
        SetCell(Table, Row, ColFrequency, FrequencyText(V.Frequency));
        if (!V.Valid) {
            SetCell(Table, Row, ColElement, "no reading");
            continue;
        }
        const char* Unit = V.Element == TToneElement::Inductance ? "H" : "F";
        SetCell(Table, Row, ColElement, Named(V.ElementName, true, V.ElementValue, Unit));
        SetCell(Table, Row, ColResistance,
                Named(V.ResistanceName, V.ResistanceDefined, V.Resistance, "\u03A9"));
        if (!V.QDName.empty())
            SetCell(Table, Row, ColQD,
                    V.QDName + " = " + (V.QDDefined ? FormatPlain(V.QD, 3) : "\u221E"));
        SetCell(Table, Row, ColAbsZ, FormatEngineering(V.AbsZ, 4) + "\u03A9");
        Table->setItem(
            Row, ColTheta,
            new QTableWidgetItem(QString::number(static_cast<double>(V.ThetaDeg), 'f', 2) +
                                 QStringLiteral("\u00B0")));
        Table->item(Row, ColTheta)->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    }
    Table->resizeColumnsToContents();
}

#include "moc_uToneTable.cpp"
