/*
 * Compares the latest reading with a nominal value and a tolerance typed into two fields, and
 * shows the verdict above a tally of parts. New entries, a new readout, a count and a reset each
 * change one stored state and then call Refresh, which derives the comparison, both labels and the
 * Count button from it. CountPart therefore adds the comparison that is on display and computes
 * none of its own.
 */
#include "uComparatorPanel.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <string>

namespace {

QString Q(const std::string& Text)
{
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

std::string S(const QString& Text)
{
    // Trimming makes an entry of blanks count as empty, which ReadEntries takes as "not given" and
    // not as an error.
    return Text.trimmed().toStdString();
}

void MarkBad(QLineEdit* Edit, bool Bad)
{
    Edit->setStyleSheet(Bad ? QStringLiteral("QLineEdit { color: red; }") : QString());
}

} // namespace

TComparatorPanel::TComparatorPanel(QWidget* Parent) : QWidget(Parent, Qt::Window)
{
    setObjectName(QStringLiteral("ComparatorPanel"));
    setWindowTitle(QStringLiteral("Vornik: nominal and tolerance"));
    edNominal = new QLineEdit(this);
    edNominal->setPlaceholderText(QStringLiteral("100nF, 4k7, 10mH"));
    edTolerance = new QLineEdit(this);
    edTolerance->setPlaceholderText(QStringLiteral("5"));
    lblVerdict = new QLabel(this);
    lblTally = new QLabel(this);
    btnCount = new QPushButton(QStringLiteral("Count"), this);
    btnReset = new QPushButton(QStringLiteral("Reset"), this);
    auto* Form = new QFormLayout;
    Form->addRow(QStringLiteral("Nominal value"), edNominal);
    Form->addRow(QStringLiteral("Tolerance (%)"), edTolerance);
    auto* Buttons = new QHBoxLayout;
    Buttons->addWidget(btnCount);
    Buttons->addWidget(btnReset);
    Buttons->addStretch();
    auto* Layout = new QVBoxLayout(this);
    Layout->addLayout(Form);
    Layout->addWidget(lblVerdict);
    Layout->addWidget(lblTally);
    Layout->addLayout(Buttons);
    // editingFinished comes with Enter or when the field loses the focus, so a half-typed value is
    // not judged.
    connect(edNominal, &QLineEdit::editingFinished, this, [this] { ReadEntries(); });
    connect(edTolerance, &QLineEdit::editingFinished, this, [this] { ReadEntries(); });
    connect(btnCount, &QPushButton::clicked, this, [this] { CountPart(); });
    connect(btnReset, &QPushButton::clicked, this, [this] {
        FTally.Reset();
        Refresh();
    });
    Refresh();
}

void TComparatorPanel::SetEntries(const QString& Nominal, const QString& Tolerance)
{
    // setText does not raise editingFinished, so the entries have to be read explicitly
    // afterwards.
    edNominal->setText(Nominal);
    edTolerance->setText(Tolerance);
    ReadEntries();
}

// Both entries or neither: a bad one is marked and changes nothing.
void TComparatorPanel::ReadEntries()
{
    const std::string NominalText = S(edNominal->text());
    const std::string ToleranceText = S(edTolerance->text());
    TNominal N;
    std::string Error;
    // An empty text is accepted without parsing. With "100nF" and an empty tolerance nothing is
    // marked, yet no nominal value comes into force below.
    const bool NominalOk =
        NominalText.empty() || ParseNominalValue(NominalText, N.Value, N.Unit, Error);
    MarkBad(edNominal, !NominalOk);
    if (!NominalOk)
        emit Problem(Q("Nominal value \"" + NominalText + "\": " + Error));
    std::string ToleranceError;
    const bool ToleranceOk =
        ToleranceText.empty() || ParseTolerance(ToleranceText, N.TolerancePct, ToleranceError);
    MarkBad(edTolerance, !ToleranceOk);
    if (!ToleranceOk)
        emit Problem(Q("Tolerance \"" + ToleranceText + "\": " + ToleranceError));
    if (!NominalOk || !ToleranceOk)
        return;
    std::optional<TNominal> Now;
    if (!NominalText.empty() && !ToleranceText.empty())
        Now = N;
    FNominal = Now;
    Refresh();
    emit EntriesChanged();
}

void TComparatorPanel::ShowReadout(const TReadout& R)
{
    FReadout = R;
    Refresh();
}

void TComparatorPanel::CountPart()
{
    // Without a nominal value there is no verdict to count, even when the call comes from code and
    // not from the button.
    if (!FNominal)
        return;
    FTally.Add(FComparison, FReadout.Primary);
    Refresh();
}

void TComparatorPanel::Refresh()
{
    if (FNominal) {
        FComparison = CompareReadout(*FNominal, FReadout);
        lblVerdict->setText(Q(NominalText(*FNominal) + ": " + FComparison.Text));
    } else {
        // Drops the verdict of the former nominal value, which also disables Count below.
        FComparison = TComparison{};
        lblVerdict->setText(QStringLiteral("Give a nominal value and a tolerance."));
    }
    btnCount->setEnabled(FComparison.Verdict != TVerdict::None);
    lblTally->setText(Q(FTally.Text()));
}
