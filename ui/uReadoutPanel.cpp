#include "uReadoutPanel.h"
#include "uToneValues.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

QString Q(const std::string& Text)
{
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

// The primary text the large type is sized for.
const char* const WidestPrimary = "Cp = -888.8 mF";
// The secondary text the middle type is sized for, with the uncertainty that
// a value may carry, so that a typical reading keeps the designed size.
const char* const TypicalSecondary =
    "Rs = -888.8 m\u03A9 \u00B1 88.8 m\u03A9   D = 0.00888   at 8.888 kHz";

// The width of Text's longest line.
int LongestLine(const QFontMetrics& Metrics, const QString& Text)
{
    int Wide = 0;
    for (const QString& Line : Text.split(QLatin1Char('\n')))
        Wide = std::max(Wide, Metrics.horizontalAdvance(Line));
    return Wide;
}

// Text in two lines, broken at the gap between two of its values ("   ")
// that leaves the longer line shortest; Text itself when it has no gap.
QString InTwoLines(const QString& Text, const QFontMetrics& Metrics)
{
    const QString Gap = QStringLiteral("   ");
    const QStringList Parts = Text.split(Gap);
    QString Best = Text;
    int BestWide = -1;
    for (qsizetype i = 1; i < Parts.size(); ++i) {
        const QString First = Parts.mid(0, i).join(Gap), Second = Parts.mid(i).join(Gap);
        const int Wide =
            std::max(Metrics.horizontalAdvance(First), Metrics.horizontalAdvance(Second));
        if (BestWide < 0 || Wide < BestWide) {
            BestWide = Wide;
            Best = First + QLatin1Char('\n') + Second;
        }
    }
    return Best;
}

// Designed, or smaller where the label's text would not fit its width.
void FitToWidth(QLabel* Label, const QFont& Designed)
{
    QFont Font = Designed;
    const int Room = Label->contentsRect().width();
    const QString& Text = Label->text();
    int Wide = LongestLine(QFontMetrics(Font), Text);
    if (Wide > Room && Room > 0 && Designed.pointSizeF() > 0) {
        double Points = Designed.pointSizeF() * Room / Wide;
        // Glyph advances do not scale exactly with the size: step down
        // until the text fits.
        for (int i = 0; i < 20; ++i) {
            Font.setPointSizeF(Points);
            Wide = LongestLine(QFontMetrics(Font), Text);
            if (Wide <= Room || Points <= 1)
                break;
            Points *= 0.97;
        }
    }
    if (Label->font() != Font)
        Label->setFont(Font);
}

} // namespace

TReadoutPanel::TReadoutPanel(QWidget* Parent) : QFrame(Parent)
{
    setObjectName(QStringLiteral("ReadoutPanel"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    QPalette Pal = palette();
    Pal.setColor(QPalette::Window, Pal.color(QPalette::Base));
    setPalette(Pal);

    cbCircuit = new QComboBox(this);
    cbCircuit->addItem(QStringLiteral("Series"));
    cbCircuit->addItem(QStringLiteral("Parallel"));
    cbCircuit->setToolTip(QStringLiteral(
        "Equivalent circuit: series Ls\u2013Rs or Cs\u2013Rs, parallel Lp\u2013Rp or Cp\u2013Rp"));
    cbSpot = new QComboBox(this);
    cbSpot->setToolTip(QStringLiteral("Spot frequency: |Z|, \u03B8, Rs and Xs there"));
    btnHold = new QPushButton(QStringLiteral("Hold"), this);
    btnHold->setCheckable(true);
    btnHold->setToolTip(QStringLiteral("Freeze the readings (or click the value)"));
    lblPrimary = new QLabel(QStringLiteral("\u2014"), this);
    lblSecondary = new QLabel(this);
    lblSpotAbs = new QLabel(this);
    lblSpotTheta = new QLabel(this);
    lblSpotRs = new QLabel(this);
    lblSpotXs = new QLabel(this);
    lblSpotValues = new QLabel(this);
    lblNote = new QLabel(this);
    lblNote->setWordWrap(true);
    lblNote->setStyleSheet(QStringLiteral("color: #b03000"));
    lblCorrections = new QLabel(this);
    lblCorrections->setWordWrap(true);
    lblCorrections->setStyleSheet(QStringLiteral("color: #505050"));
    for (QLabel* l : {lblPrimary, lblSecondary, lblSpotAbs, lblSpotTheta, lblSpotRs, lblSpotXs,
                      lblSpotValues, lblNote, lblCorrections})
        l->setTextFormat(Qt::PlainText);
    lblPrimary->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    SetFrequencies(44100, 2048);
    SetSpot(DefaultSpotIndex);

    connect(cbCircuit, qOverload<int>(&QComboBox::activated), this, [this] {
        Refresh();
        emit ChoiceChanged();
    });
    connect(cbSpot, qOverload<int>(&QComboBox::activated), this, [this] {
        Refresh();
        emit ChoiceChanged();
    });
    connect(btnHold, &QPushButton::toggled, this, [this](bool) { Refresh(); });
}

void TReadoutPanel::SetFrequencies(std::uint32_t Rate, std::uint32_t Length)
{
    // Every display passes its rate and length: the texts are made again
    // only when they change.
    if (cbSpot->count() == EstimateFrequencyCount && Rate == FSpotRate && Length == FSpotLength)
        return;
    FSpotRate = Rate;
    FSpotLength = Length;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const QString Text = Q("Spot " + FrequencyText(MeasuringFrequency(Rate, Length, k)));
        if (cbSpot->count() <= k)
            cbSpot->addItem(Text);
        else if (cbSpot->itemText(k) != Text)
            cbSpot->setItemText(k, Text);
    }
}

TEquivalentCircuit TReadoutPanel::Circuit() const
{
    return cbCircuit->currentIndex() == 1 ? TEquivalentCircuit::Parallel
                                          : TEquivalentCircuit::Series;
}

void TReadoutPanel::SetCircuit(TEquivalentCircuit Circuit)
{
    cbCircuit->setCurrentIndex(Circuit == TEquivalentCircuit::Parallel ? 1 : 0);
    Refresh();
}

int TReadoutPanel::Spot() const
{
    return std::clamp(cbSpot->currentIndex(), 0, EstimateFrequencyCount - 1);
}

void TReadoutPanel::SetSpot(int Index)
{
    cbSpot->setCurrentIndex(std::clamp(Index, 0, EstimateFrequencyCount - 1));
    Refresh();
}

bool TReadoutPanel::Held() const
{
    return btnHold->isChecked();
}

void TReadoutPanel::SetHeld(bool Held)
{
    btnHold->setChecked(Held);
}

void TReadoutPanel::ShowReadings(const TImpedanceDisplay& D, const TSeriesValues& S,
                                 const std::string& Note, const std::string& Corrections)
{
    FLatestCorrections = Corrections;
    FLatestDisplay = D;
    FLatestSeries = S;
    FLatestNote = Note;
    FHasLatest = true;
    if (D.SampleRate > 0 && D.BlockLength > 0)
        SetFrequencies(D.SampleRate, D.BlockLength);
    if (!Held())
        Refresh();
}

void TReadoutPanel::Refresh()
{
    if (!Held() && FHasLatest) {
        FShownDisplay = FLatestDisplay;
        FShownSeries = FLatestSeries;
        FShownNote = FLatestNote;
        FShownCorrections = FLatestCorrections;
        FHasShown = true;
    }
    // The layout depends on the note and on the Hold button's text, not on
    // the values: a new reading alone keeps every place and size.
    const QString HoldText = Held() ? QStringLiteral("Held") : QStringLiteral("Hold");
    bool Relayout = btnHold->text() != HoldText;
    btnHold->setText(HoldText);
    if (!FHasShown) {
        lblNote->setText(QString());
        lblCorrections->setText(QString());
        Arrange();
        return;
    }
    // The circuit and the spot apply to the values shown, held or not.
    FReadout = MakeReadout(FShownDisplay, FShownSeries, Circuit(), Spot());
    lblPrimary->setText(Q(FReadout.PrimaryText));
    // A secondary text too long for one line takes two.
    FSecondaryText = Q(FReadout.SecondaryText);
    const bool TwoLines = SecondaryNeedsTwoLines();
    Relayout = Relayout || TwoLines != FSecondaryTwoLines;
    if (!Relayout)
        lblSecondary->setText(TwoLines ? InTwoLines(FSecondaryText, QFontMetrics(FMidFont))
                                       : FSecondaryText);
    lblSpotAbs->setText(Q("|Z| = " + FReadout.Spot.AbsZText));
    lblSpotTheta->setText(Q("\u03B8 = " + FReadout.Spot.ThetaText));
    lblSpotRs->setText(Q("Rs = " + FReadout.Spot.RsText));
    lblSpotXs->setText(Q("Xs = " + FReadout.Spot.XsText));
    lblSpotValues->setText(Q(ToneValuesText(ToneValues(FShownDisplay, Spot(), Circuit()))));
    const QString Note = Q(FShownNote);
    Relayout = Relayout || lblNote->text() != Note;
    lblNote->setText(Note);
    const QString Corrections = Q(FShownCorrections);
    Relayout = Relayout || lblCorrections->text() != Corrections;
    lblCorrections->setText(Corrections);
    lblPrimary->setStyleSheet(Held() ? QStringLiteral("color: #1a4fa0") : QString());
    if (Relayout)
        Arrange();
    else
        FitTexts();
}

bool TReadoutPanel::SecondaryNeedsTwoLines() const
{
    return QFontMetrics(FMidFont).horizontalAdvance(FSecondaryText) > FInnerWidth;
}

// A text wider than its label gets a smaller type in that label alone.
void TReadoutPanel::FitTexts()
{
    FitToWidth(lblPrimary, FBigFont);
    for (QLabel* l : {lblSecondary, lblSpotAbs, lblSpotTheta, lblSpotRs, lblSpotXs, lblSpotValues})
        FitToWidth(l, FMidFont);
}

void TReadoutPanel::SetScale(double Scale)
{
    FScale = Scale;
    Arrange();
}

void TReadoutPanel::resizeEvent(QResizeEvent* Event)
{
    QFrame::resizeEvent(Event);
    Arrange();
}

void TReadoutPanel::mousePressEvent(QMouseEvent* Event)
{
    // A click on the values holds or releases them.
    if (Event->button() == Qt::LeftButton && lblPrimary->geometry().contains(Event->pos())) {
        SetHeld(!Held());
        Event->accept();
        return;
    }
    QFrame::mousePressEvent(Event);
}

void TReadoutPanel::Arrange()
{
    const int W = width();
    const int H = height();
    const int M = static_cast<int>(std::lround(6 * FScale));
    QFont Base = font();
    if (Base.pointSizeF() <= 0) // a font set in pixels: scale in points all the same
        Base.setPointSizeF(QFontInfo(Base).pointSizeF());
    const QFontMetrics bm(Base);
    const int RowH = std::max(cbCircuit->sizeHint().height(), btnHold->sizeHint().height());

    // Top row: circuit, spot frequency, Hold.
    const int HoldW = std::max(btnHold->sizeHint().width(),
                               bm.horizontalAdvance(QStringLiteral("Held")) + 2 * M + 8);
    const int Avail = std::max(1, W - 4 * M - HoldW);
    const int CircuitW = Avail * 45 / 100;
    cbCircuit->setGeometry(M, M, CircuitW, RowH);
    cbSpot->setGeometry(2 * M + CircuitW, M, Avail - CircuitW, RowH);
    btnHold->setGeometry(W - M - HoldW, M, HoldW, RowH);

    // The secondary lines in a larger type, as large as a typical text
    // allows in the width (1.1 to 2 times the window's), the primary value as
    // large as the room left allows.
    const int Inner = std::max(1, W - 2 * M);
    // A typical text rather than the one shown, so that the type does not
    // change size from one reading to the next.
    const int Longest = bm.horizontalAdvance(QString::fromUtf8(TypicalSecondary));
    QFont Mid = Base;
    Mid.setPointSizeF(Base.pointSizeF() *
                      std::clamp(0.95 * Inner / std::max(1, Longest), 1.1, 2.0));
    const QFontMetrics mm(Mid);
    FMidFont = Mid;
    FInnerWidth = Inner;
    FSecondaryTwoLines = SecondaryNeedsTwoLines();
    lblSecondary->setText(FSecondaryTwoLines ? InTwoLines(FSecondaryText, mm) : FSecondaryText);
    const int SecondaryExtra = FSecondaryTwoLines ? mm.lineSpacing() : 0;

    // The notes: the hints, and the corrections line above them.
    const int Corr = lblCorrections->text().isEmpty() ? 0 : lblCorrections->heightForWidth(Inner);
    const int Note = (lblNote->text().isEmpty() ? 0 : lblNote->heightForWidth(Inner)) + Corr;
    const int Line = mm.height() + M / 2;
    // Everything but the primary value, from the top: the selectors, the
    // four lines of values with the room between them, the note.
    const int Fixed = M + RowH + M + M + 4 * Line + SecondaryExtra + M + M + Note + M / 2;
    const int RoomH = std::max(bm.height(), H - Fixed);
    QFont Big = Base;
    Big.setBold(true);
    const QFontMetrics unit(Big);
    const double WidthK = (W - 2.0 * M) / std::max(1, unit.horizontalAdvance(WidestPrimary));
    const double HeightK =
        std::min(RoomH, (H - M) / 3) / std::max(1.0, static_cast<double>(unit.height()));
    const double K = std::clamp(std::min(WidthK, HeightK), 1.0, 6.0);
    Big.setPointSizeF(Base.pointSizeF() * K);
    FBigFont = Big;
    const int BigH = QFontMetrics(Big).height();

    // The value sits high, under the selectors; the room below the values
    // is the notes'.
    int y = M + RowH + M + std::max(0, std::min(RoomH - BigH, BigH / 3));
    lblPrimary->setGeometry(M, y, Inner, BigH);
    y += BigH + M;
    lblSecondary->setGeometry(M, y, Inner, mm.height() + SecondaryExtra);
    y += Line + SecondaryExtra + M;
    const int Half = Inner / 2;
    lblSpotAbs->setGeometry(M, y, Half, mm.height());
    lblSpotTheta->setGeometry(M + Half, y, Inner - Half, mm.height());
    y += Line;
    lblSpotRs->setGeometry(M, y, Half, mm.height());
    lblSpotXs->setGeometry(M + Half, y, Inner - Half, mm.height());
    y += Line;
    lblSpotValues->setGeometry(M, y, Inner, mm.height());
    y += Line + M;
    const int NotesTop = std::max(y, H - M - Note);
    lblCorrections->setGeometry(M, NotesTop, W - 2 * M,
                                std::max(0, std::min(Corr, H - NotesTop - M / 2)));
    lblNote->setGeometry(M, NotesTop + Corr, W - 2 * M,
                         std::max(0, std::min(Note - Corr, H - NotesTop - Corr - M / 2)));
    FitTexts();
}

#include "moc_uReadoutPanel.cpp"
