/*
 * Draws up to three series over a common bottom axis, either as an impedance measurement on a
 * logarithmic axis or as input signals on a linear one. SetBottomAxisLogarithmic switches between
 * the two, and the Measurement flag it sets then steers markers, axis titles, scaling and the tool
 * tip. Points are collected by AddXY, and Redraw then fits the axes to them; the other setters ask
 * for a replot themselves. Until the first point arrives, ShowEmptyLook shows the prompt and the
 * expected frequency band instead.
 */
#include "uChart.h"

#include "uEngStr.h"

#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// A linear ticker with four minor ticks between major ones.
class TLinearTicker : public QCPAxisTicker
{
protected:
    int getSubTickCount(double) override { return 4; }
};

const QColor SeriesColors[TChart::SeriesCount] = {Qt::red, Qt::blue, QColor(255, 0, 255)};

void SetupAxis(QCPAxis* Axis, const QColor& Color)
{
    Axis->setBasePen(QPen(Qt::black, 1));
    Axis->grid()->setPen(QPen(Qt::black, 0, Qt::DotLine));
    Axis->grid()->setSubGridPen(QPen(Qt::gray, 0, Qt::DotLine));
    Axis->grid()->setZeroLinePen(Qt::NoPen);
    Axis->setSubTickLength(0, 0);
    Axis->setTickLabelColor(Color);
    Axis->setLabelColor(Color);
}

} // namespace

TChart::TChart(QWidget* Parent) : QCustomPlot(Parent)
{
    setBackground(palette().color(QPalette::Window));
    axisRect()->setBackground(Qt::white);

    LinearTicker = QSharedPointer<QCPAxisTicker>(new TLinearTicker);
    LinearTicker->setTickCount(5);
    LogTicker = QSharedPointer<QCPAxisTickerLog>(new QCPAxisTickerLog);
    LogTicker->setLogBase(10);
    // Eight minor ticks divide a decade at its whole multiples: between 10 and 100 they stand at
    // 20, 30 and so on up to 90.
    LogTicker->setSubTickCount(8);

    SetupAxis(xAxis, Qt::black);
    SetupAxis(yAxis, Qt::red);
    SetupAxis(yAxis2, Qt::blue);
    xAxis->grid()->setSubGridVisible(true);
    yAxis2->setVisible(true);
    yAxis2->setTickLabels(true);
    xAxis2->setVisible(false);

    // Callers number the series from 1 while SeriesColors counts from 0, hence the i + 1 below.
    // Series 2 and 3 start on the right axis; SetAllOnLeftAxis can move them.
    Series1 = addGraph(xAxis, yAxis);
    Series2 = addGraph(xAxis, yAxis2);
    Series3 = addGraph(xAxis, yAxis2);
    for (int i = 0; i < SeriesCount; ++i) {
        QCPGraph* g = Series(i + 1);
        g->setPen(QPen(SeriesColors[i], 1));
        g->setLineStyle(QCPGraph::lsLine);
        g->setScatterStyle(QCPScatterStyle::ssNone);
        g->setAdaptiveSampling(true);
        // QCustomPlot names a new graph "Graph 1" and so on. A blank name replaces this, so that
        // UpdateLegend gives the series no entry until it has a real title.
        g->setName(QStringLiteral(" "));
    }

    // The fitted reactance lies below the measured points.
    addLayer(QStringLiteral("fit"), layer(QStringLiteral("main")), QCustomPlot::limBelow);
    Series3->setLayer(QStringLiteral("fit"));
    // Without tracking, Qt reports mouse moves only while a button is held, and the tool tip would
    // not follow the pointer.
    setMouseTracking(true);
    // Only an interaction's selection rectangle, which this chart has none
    // of, is drawn on the overlay layer: it shares the one paint buffer, so
    // that a replot clears and copies one picture instead of two.
    layer(QStringLiteral("overlay"))->setMode(QCPLayer::lmLogical);

    // The legend in a row of its own above the plot, its entries side by side.
    legend->setVisible(true);
    legend->setBorderPen(Qt::NoPen);
    legend->setIconSize(10, 10);
    legend->setFillOrder(QCPLegend::foColumnsFirst);
    legend->setMargins(QMargins(2, 2, 2, 0));
    plotLayout()->setRowSpacing(0);
    PlaceLegend(true);

    PromptItem = new QCPItemText(this);
    PromptItem->setClipToAxisRect(true);
    // Coordinates are fractions of the axis rectangle, so 0.5, 0.5 keeps the prompt centred
    // whatever the axis ranges and the window size.
    PromptItem->position->setType(QCPItemPosition::ptAxisRectRatio);
    PromptItem->position->setCoords(0.5, 0.5);
    PromptItem->setPositionAlignment(Qt::AlignCenter);
    PromptItem->setTextAlignment(Qt::AlignCenter);
    PromptItem->setColor(palette().color(QPalette::WindowText));
    PromptItem->setBrush(Qt::white);
    PromptItem->setPadding(QMargins(8, 4, 8, 4));
    QFont PromptFont = font();
    PromptFont.setPointSizeF(PromptFont.pointSizeF() * 1.2);
    PromptItem->setFont(PromptFont);
    PromptItem->setVisible(false);

    // This restyles the series and asks for a replot, so it has to come after the graphs and the
    // tickers are made.
    SetBottomAxisLogarithmic(true);
    SetBottomAxisTitle(QStringLiteral("Hz"));
    // All titles are still blank here, so this takes the legend's row out again, and the chart
    // starts with the plot alone.
    UpdateLegend();
    xAxis->setRange(10, 20000);
    yAxis->setRange(-1, 1);
    yAxis2->setRange(-1, 1);
}

// The legend takes a row above the plot only while it has entries: an empty
// one would limit the plot's column to its own (empty) width.
void TChart::PlaceLegend(bool InLayout)
{
    // Before the legend is placed, cell (0, 0) holds the axis rectangle, so an occupied cell is
    // not enough: the element itself must be the legend. The early return keeps repeated calls
    // from inserting further rows.
    const bool Placed = plotLayout()->hasElement(0, 0) && plotLayout()->element(0, 0) == legend;
    if (InLayout == Placed)
        return;
    if (InLayout) {
        plotLayout()->insertRow(0);
        plotLayout()->addElement(0, 0, legend);
        // QCustomPlot accepts only stretch factors above zero. This tiny one leaves practically
        // all spare height to the plot.
        plotLayout()->setRowStretchFactor(0, 0.001);
    } else {
        plotLayout()->take(legend);
        // Taking the legend out leaves an empty row behind; simplify removes it, and the axis
        // rectangle moves back to row 0.
        plotLayout()->simplify();
    }
}

void TChart::SetFrequencyBand(double Low, double High)
{
    // The comparisons are negated so that NaN is refused too. A refused band leaves the earlier
    // one in force; Low must be above zero because a logarithmic axis cannot show zero.
    if (!(Low > 0) || !(High > Low) || !std::isfinite(High))
        return;
    BandLow = Low;
    BandHigh = High;
    ShowEmptyLook();
}

void TChart::SetPrompt(const QString& Text)
{
    PromptItem->setText(Text);
    ShowEmptyLook();
}

QString TChart::Prompt() const
{
    return PromptItem->text();
}

bool TChart::PromptVisible() const
{
    return PromptItem->visible();
}

void TChart::ShowEmptyLook()
{
    // AddXY sets HadPoints with the first point, and ClearSeries does not reset it, so the prompt
    // does not come back and the band no longer overrides the range when a series is emptied
    // between displays.
    PromptItem->setVisible(!HadPoints && !PromptItem->text().isEmpty());
    if (!HadPoints && BandHigh > 0 && BottomAxisLogarithmic())
        xAxis->setRange(BandLow, BandHigh);
    // A queued replot is done once control returns to the event loop, and requests made until then
    // are merged, so a chain of setters costs one drawing.
    replot(rpQueuedReplot);
}

// Numbers outside 1 to 3 give null. The public methods that take a series number check for it and
// then do nothing or return an empty value.
QCPGraph* TChart::Series(int Number) const
{
    switch (Number) {
    case 1:
        return Series1;
    case 2:
        return Series2;
    case 3:
        return Series3;
    default:
        return nullptr;
    }
}

void TChart::SetBottomAxisLogarithmic(bool Logarithmic)
{
    // The axis type also decides what the chart shows: logarithmic means impedance over frequency,
    // linear means the input signal.
    SetMeasurementLook(Logarithmic);
    if (Logarithmic) {
        xAxis->setScaleType(QCPAxis::stLogarithmic);
        xAxis->setTicker(LogTicker);
        xAxis->setNumberFormat(QStringLiteral("g"));
    } else {
        xAxis->setScaleType(QCPAxis::stLinear);
        xAxis->setTicker(LinearTicker);
        xAxis->setNumberFormat(QStringLiteral("g"));
    }
    replot(rpQueuedReplot);
}

bool TChart::BottomAxisLogarithmic() const
{
    return xAxis->scaleType() == QCPAxis::stLogarithmic;
}

void TChart::SetBottomAxisTitle(const QString& Title)
{
    xAxis->setLabel(Title);
    replot(rpQueuedReplot);
}

void TChart::SetSeriesTitle(int Number, const QString& Title)
{
    // Each display gives the fitted series its title again: an unchanged
    // one leaves the legend as it is, without building its entries anew.
    if (QCPGraph* g = Series(Number); g && g->name() != Title) {
        g->setName(Title);
        UpdateLegend();
        replot(rpQueuedReplot);
    }
}

QString TChart::SeriesTitle(int Number) const
{
    const QCPGraph* g = Series(Number);
    return g ? g->name() : QString();
}

void TChart::ClearSeries(int Number)
{
    if (QCPGraph* g = Series(Number)) {
        g->data()->clear();
        replot(rpQueuedReplot);
    }
}

// Only the first point of all asks for a replot. After adding a batch the caller must call Redraw,
// which also fits the axes to the new points.
void TChart::AddXY(int Number, double X, double Y)
{
    if (QCPGraph* g = Series(Number)) {
        g->addData(X, Y);
        if (!HadPoints) {
            HadPoints = true;
            ShowEmptyLook();
        }
    }
}

int TChart::PointCount(int Number) const
{
    const QCPGraph* g = Series(Number);
    return g ? g->data()->size() : 0;
}

void TChart::SetLegendColor(const QColor& Color)
{
    legend->setBrush(Color);
    setBackground(Color);
    replot(rpQueuedReplot);
}

void TChart::SetLeftGridVisible(bool Visible)
{
    yAxis->grid()->setVisible(Visible);
    replot(rpQueuedReplot);
}

void TChart::SetRightGridVisible(bool Visible)
{
    yAxis2->grid()->setVisible(Visible);
    replot(rpQueuedReplot);
}

bool TChart::LeftGridVisible() const
{
    return yAxis->grid()->visible();
}

bool TChart::RightGridVisible() const
{
    return yAxis2->grid()->visible();
}

// Shows the grid of one value axis at a time, since two grids with different steps would be hard
// to read. Any other axis, the bottom one included, changes nothing.
void TChart::ClickAxis(QCPAxis* Axis)
{
    if (Axis == yAxis2) {
        SetRightGridVisible(true);
        SetLeftGridVisible(false);
    } else if (Axis == yAxis) {
        SetRightGridVisible(false);
        SetLeftGridVisible(true);
    }
}

// With all series on the left, the right axis has none, and ScaleValueAxis leaves its range as it
// was. Going back to two axes keeps the current choice of grid.
void TChart::SetAllOnLeftAxis(bool AllLeftAxis)
{
    AllLeft = AllLeftAxis;
    QCPAxis* Target = AllLeft ? yAxis : yAxis2;
    Series2->setValueAxis(Target);
    Series3->setValueAxis(Target);
    if (AllLeft) {
        SetRightGridVisible(false);
        SetLeftGridVisible(true);
    }
    ApplyLeftLabelColor();
    UpdateValueAxisTitles();
    Redraw();
}

// A fixed scale holds only the value axes; Redraw still fits the bottom axis to the data.
void TChart::SetFixedScale(bool FixedScale)
{
    Fixed = FixedScale;
    Redraw();
}

void TChart::SetNeutralLabelColor(const QColor& Color)
{
    NeutralLabelColor = Color;
    ApplyLeftLabelColor();
}

// Red ties the left axis to series 1. Once the axis serves all the series, no single series colour
// would be right, so the neutral one is used.
void TChart::ApplyLeftLabelColor()
{
    const QColor c = AllLeft ? NeutralLabelColor : QColor(Qt::red);
    yAxis->setTickLabelColor(c);
    yAxis->setLabelColor(c);
    replot(rpQueuedReplot);
}

void TChart::ScaleValueAxis(QCPAxis* Axis)
{
    // Scale to the series on this axis, leaving 5 % of the height free above
    // and below the data.
    bool Found = false;
    QCPRange Range;
    for (int i = 1; i <= SeriesCount; ++i) {
        QCPGraph* g = Series(i);
        if (g->valueAxis() != Axis || g->data()->isEmpty())
            continue;
        bool Ok = false;
        const QCPRange r = g->getValueRange(Ok);
        if (!Ok)
            continue;
        if (!Found) {
            Range = r;
            Found = true;
        } else {
            Range.expand(r);
        }
    }
    if (!Found)
        return;
    double Span = Range.size();
    // A single point or a constant curve has no height to scale by, so the axis is opened by 1 %
    // of the value on either side: 50 gives 49.5 to 50.5. The 1e-12 does the same for a value of
    // zero.
    if (!(Span > 0) || !std::isfinite(Span)) {
        const double Mid = Range.center();
        const double Half = std::max(std::abs(Mid) * 0.01, 1e-12);
        Range = QCPRange(Mid - Half, Mid + Half);
        Span = Range.size();
    }
    // Noise on a nearly constant curve is not blown up to the full height.
    const double MinSpan = Measurement ? MinimumValueSpan() : 0;
    // The range grows about its own centre. With a minimum of 1, data from 100.0 to 100.2 gets
    // 99.6 to 100.6.
    if (Span < MinSpan) {
        const double Mid = Range.center();
        Range = QCPRange(Mid - MinSpan / 2, Mid + MinSpan / 2);
        Span = MinSpan;
    }
    // The margin is 5 % of the finished axis, not of the data, which therefore fills 90 % of it: a
    // span of 90 gets 5 on each side and makes an axis of 100.
    const double Pad = Span * 0.05 / 0.9;
    Axis->setRange(Range.lower - Pad, Range.upper + Pad);
}

void TChart::Redraw()
{
    bool Ok = false;
    QCPRange Keys;
    bool Found = false;
    for (int i = 1; i <= SeriesCount; ++i) {
        const QCPGraph* g = Series(i);
        if (g->data()->isEmpty())
            continue;
        // A logarithmic axis cannot show keys at or below zero, so only the positive ones count
        // towards its range.
        const QCPRange r =
            g->getKeyRange(Ok, BottomAxisLogarithmic() ? QCP::sdPositive : QCP::sdBoth);
        if (!Ok)
            continue;
        if (!Found) {
            Keys = r;
            Found = true;
        } else {
            Keys.expand(r);
        }
    }
    // A single frequency gives a range of no width, which is no usable axis range; the earlier one
    // is then kept.
    if (Found && Keys.size() > 0)
        xAxis->setRange(Keys);
    // Im(Zx) as markers alone while the fitted reactance is drawn, so that
    // the fitted line shows between them.
    Series2->setLineStyle(Measurement && !Series3->data()->isEmpty() ? QCPGraph::lsNone
                                                                     : QCPGraph::lsLine);
    if (!Fixed) {
        ScaleValueAxis(yAxis);
        ScaleValueAxis(yAxis2);
    }
    replot(rpQueuedReplot);
}

// selectTest gives the distance in pixels, or a negative number when the position misses the axis
// altogether, hence the test for d >= 0.
bool TChart::IsOnAxis(const QPointF& Pos) const
{
    const QCPAxis* Axes[] = {xAxis, yAxis, yAxis2};
    for (const QCPAxis* a : Axes) {
        const double d = a->selectTest(Pos, false);
        if (d >= 0 && d < selectionTolerance())
            return true;
    }
    return false;
}

// Gives 1 % of the largest |Z| drawn, but at least 0.001: 100 ohm gives 1 ohm, 0.05 ohm gives
// 0.001 ohm. Both value axes use it, so a small Re beside a large Im is not magnified out of
// proportion.
double TChart::MinimumValueSpan() const
{
    double Largest = 0;
    const auto Re = Series1->data();
    const auto Im = Series2->data();
    for (auto r = Re->constBegin(); r != Re->constEnd(); ++r) {
        // With false, findBegin gives the first point at or after the key, not the one before it.
        // Only an exactly equal key counts as the partner; without one, Im is taken as 0 and |Re|
        // alone is used.
        const auto i = Im->findBegin(r->key, false);
        const double ImValue = i != Im->constEnd() && i->key == r->key ? i->value : 0;
        const double a = std::hypot(r->value, ImValue);
        if (std::isfinite(a))
            Largest = std::max(Largest, a);
    }
    return std::max(0.01 * Largest, 1e-3);
}

// Can be called again at any time: the pens of series 1 and 2 keep the colour set in the
// constructor, and only width and markers are set anew.
void TChart::SetMeasurementLook(bool AMeasurement)
{
    Measurement = AMeasurement;
    for (QCPGraph* g : {Series1, Series2}) {
        QPen Pen = g->pen();
        Pen.setWidthF(1);
        g->setPen(Pen);
        g->setScatterStyle(
            Measurement ? QCPScatterStyle(QCPScatterStyle::ssCircle, Pen.color(), Qt::white, 7)
                        : QCPScatterStyle(QCPScatterStyle::ssNone));
    }
    // The fitted reactance: a broader dashed line under the Im markers, so
    // that both stay visible where they agree.
    QPen Fit(SeriesColors[2], Measurement ? 2 : 1, Measurement ? Qt::DashLine : Qt::SolidLine);
    Series3->setPen(Fit);
    Series3->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssNone));
    UpdateValueAxisTitles();
}

void TChart::UpdateLegend()
{
    // A series whose title is blank has no entry: every entry has text.
    legend->clearItems();
    // The entries are rebuilt in series order, so a title given late still appears in its own
    // place.
    for (int i = 1; i <= SeriesCount; ++i) {
        QCPGraph* g = Series(i);
        if (!g->name().trimmed().isEmpty())
            g->addToLegend();
    }
    legend->setVisible(legend->itemCount() > 0);
    PlaceLegend(legend->itemCount() > 0);
}

// Depends on both Measurement and AllLeft, so it must be called after either of them changes.
void TChart::UpdateValueAxisTitles()
{
    if (Measurement) {
        yAxis->setLabel(AllLeft ? QStringLiteral("Re(Z), Im(Z) (\u03A9)")
                                : QStringLiteral("Re(Z) (\u03A9)"));
        yAxis2->setLabel(QStringLiteral("Im(Z) (\u03A9)"));
    } else {
        yAxis->setLabel(QStringLiteral("input (full scale)"));
        yAxis2->setLabel(QStringLiteral("input (full scale)"));
    }
    replot(rpQueuedReplot);
}

QString TChart::PointToolTip(const QPointF& Pos) const
{
    if (!Measurement || Series1->data()->isEmpty())
        return {};
    // The nearest measured frequency along the bottom axis.
    double BestDistance = -1;
    double Key = 0, Re = 0;
    for (auto r = Series1->data()->constBegin(); r != Series1->data()->constEnd(); ++r) {
        // The distance is taken in pixels, so the nearest point is the one that looks nearest on a
        // logarithmic axis too. The height of the pointer plays no part.
        const double d = std::abs(xAxis->coordToPixel(r->key) - Pos.x());
        if (BestDistance < 0 || d < BestDistance) {
            BestDistance = d;
            Key = r->key;
            Re = r->value;
        }
    }
    // Farther than 40 pixels sideways from the nearest point there is no tip.
    if (BestDistance < 0 || BestDistance > 40)
        return {};
    const auto i = Series2->data()->findBegin(Key, false);
    // Re and Im must belong to the same frequency. While series 2 has no point at this key, no tip
    // is given rather than a mixed one.
    if (i == Series2->data()->constEnd() || i->key != Key)
        return {};
    const double Im = i->value;
    const auto Text = [](double v, const char* Unit) {
        return QString::fromStdString(FormatEngineering(v, 4) + Unit);
    };
    // atan2 keeps the signs of both parts and copes with Re = 0. Re = 3 and Im = 4 give |Z| = 5
    // and 53.13 degrees; Re = 0 and Im = -1 give -90.
    const double Theta = std::atan2(Im, Re) * 180 / std::numbers::pi;
    return QStringLiteral("f = %1\nRe = %2\nIm = %3\n|Z| = %4\n\u03B8 = %5\u00B0")
        .arg(Text(Key, "Hz"), Text(Re, "\u03A9"), Text(Im, "\u03A9"),
             Text(std::hypot(Re, Im), "\u03A9"), QString::number(Theta, 'f', 2));
}

void TChart::mouseMoveEvent(QMouseEvent* Event)
{
    // The base class handles the move first, so that QCustomPlot's own mouse handling goes on
    // working.
    QCustomPlot::mouseMoveEvent(Event);
    const QString Tip = PointToolTip(Event->position());
    if (Tip.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(Event->globalPosition().toPoint(), Tip, this);
}
