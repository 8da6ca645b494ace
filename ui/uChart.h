// The chart of the main window: impedance against frequency during a
// measurement, the first milliseconds of each calibration block during a
// calibration. Three line series on a bottom axis (logarithmic or linear)
// and two vertical axes: Series1 on the red left axis, Series2 and Series3
// on the blue right axis unless "Left axis for all" moves them left.
//
// GUI thread only. Points are drawn at the next pass of the event loop, so a
// display that adds many points is painted once.
#pragma once

#include <qcustomplot.h>

#include <QString>

class TChart : public QCustomPlot
{
    Q_OBJECT
public:
    static constexpr int SeriesCount = 3;

    explicit TChart(QWidget* Parent = nullptr);

    // Series by number 1..3 (Series1, Series2, Series3); nullptr otherwise.
    QCPGraph* Series(int Number) const;
    QCPGraph* Series1 = nullptr;
    QCPGraph* Series2 = nullptr;
    QCPGraph* Series3 = nullptr;

    // Bottom axis: logarithmic (frequency) or linear (time), and its title.
    void SetBottomAxisLogarithmic(bool Logarithmic);
    bool BottomAxisLogarithmic() const;
    void SetBottomAxisTitle(const QString& Title);

    // Series operations; Number 1..3, other numbers are ignored. Points are
    // expected in ascending order of X.
    void SetSeriesTitle(int Number, const QString& Title);
    QString SeriesTitle(int Number) const;
    void ClearSeries(int Number);
    void AddXY(int Number, double X, double Y);
    int PointCount(int Number) const;

    void SetLegendColor(const QColor& Color);

    // Grid lines of the two vertical axes.
    void SetLeftGridVisible(bool Visible);
    void SetRightGridVisible(bool Visible);
    bool LeftGridVisible() const;
    bool RightGridVisible() const;

    // A click on a vertical axis chooses whose grid lines are drawn: the right
    // axis shows its grid and hides the left one, the left axis the reverse.
    // Any other axis changes nothing.
    void ClickAxis(QCPAxis* Axis);

    // Series2 and Series3 on the left axis (true) or back on the right one.
    void SetAllOnLeftAxis(bool AllLeft);
    bool AllOnLeftAxis() const { return AllLeft; }

    // Fixed: the two vertical axes keep their present ranges through later
    // points; not fixed: they scale to the data at every redraw.
    void SetFixedScale(bool Fixed);
    bool FixedScale() const { return Fixed; }

    // The colour of the left axis's labels while they serve all three series.
    void SetNeutralLabelColor(const QColor& Color);

    // Rescales the axes that scale automatically and schedules a repaint.
    void Redraw();

    // Before the first point: the frequency band a measurement will cover
    // (Hz, Low < High), shown along the empty logarithmic bottom axis, and a
    // line that says what to do, in the middle of the plot. Both give way to
    // the first point for good.
    void SetFrequencyBand(double Low, double High);
    void SetPrompt(const QString& Text);
    QString Prompt() const;
    bool PromptVisible() const;

    // True when the point (widget coordinates) lies on one of the axes.
    bool IsOnAxis(const QPointF& Pos) const;

    // The look of a measurement (Re and Im as markers joined by a thin line,
    // the fitted reactance as a dashed line, value axes titled in ohms, a
    // minimum span for each value axis) or of a calibration (plain traces of
    // the two inputs in fractions of full scale). The bottom axis's mode
    // chooses it.
    bool MeasurementLook() const { return Measurement; }
    // The smallest span a value axis is given in a measurement: 1 % of the
    // largest |Zx| on the chart, never below 1 mOhm.
    double MinimumValueSpan() const;
    // The tool tip for a point of the chart (widget coordinates): frequency,
    // Re, Im, |Z| and phase of the nearest measured frequency; empty when
    // there is none (or in a calibration).
    QString PointToolTip(const QPointF& Pos) const;

protected:
    void mouseMoveEvent(QMouseEvent* Event) override;

private:
    void SetMeasurementLook(bool Measurement);
    void UpdateLegend();
    void UpdateValueAxisTitles();
    void ScaleValueAxis(QCPAxis* Axis);
    void ApplyLeftLabelColor();
    void PlaceLegend(bool InLayout);
    void ShowEmptyLook();

    QSharedPointer<QCPAxisTicker> LinearTicker;
    QSharedPointer<QCPAxisTickerLog> LogTicker;
    QColor NeutralLabelColor = Qt::black;
    bool AllLeft = false;
    bool Fixed = false;
    bool Measurement = true;
    QCPItemText* PromptItem = nullptr;
    bool HadPoints = false;
    double BandLow = 0;
    double BandHigh = 0;
};
