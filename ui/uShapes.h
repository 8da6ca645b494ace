// Small drawing elements of the main window's circuit picture: a filled or
// outlined rectangle (the LED, the resistor, wires one pixel wide), and the
// panel that draws the fixed wires, the Zx terminals and the ground symbol.
// GUI thread only.
#pragma once

#include <QColor>
#include <QComboBox>
#include <QLineF>
#include <QWidget>

#include <vector>

// A rectangle filled with Brush and outlined with a solid or dotted pen.
class TShape : public QWidget
{
    Q_OBJECT
public:
    explicit TShape(QWidget* Parent = nullptr);

    void SetBrushColor(const QColor& Color);
    QColor BrushColor() const { return FBrush; }
    // No brush: only the outline is drawn.
    void SetBrushClear(bool Clear);
    void SetDotted(bool Dotted);
    bool Dotted() const { return FDotted; }

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    QColor FBrush = Qt::white;
    bool FClear = false;
    bool FDotted = false;
};

// The panel behind the run controls: draws the wires from the output and
// input terminals, the two Zx terminals and the ground bars. Coordinates are
// the designed ones, multiplied by the window's scale.
class TCircuitPanel : public QWidget
{
    Q_OBJECT
public:
    explicit TCircuitPanel(QWidget* Parent = nullptr);
    void SetScale(double Scale);
    // The fixed wires, in the panel's coordinates at the present scale, and
    // the width of their pen in pixels.
    std::vector<QLineF> Wires() const;
    int WireWidth() const;

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    double FScale = 1;
};

// A drop-down list that cannot be typed into. A name wider than the box is
// shortened with an ellipsis (the whole name is its tool tip), and the list
// opens wide enough for the longest name.
class TSelector : public QComboBox
{
    Q_OBJECT
public:
    explicit TSelector(QWidget* Parent = nullptr);
    void showPopup() override;

protected:
    void paintEvent(QPaintEvent* Event) override;
};
