/*
 * Paints the parts of a circuit drawing and a combo box that shortens long names. The setters
 * store a state and call update, so the painting happens later, in paintEvent. TShape takes its
 * form from its own size, while TCircuitPanel multiplies fixed design coordinates by FScale, which
 * its wires, pen width and symbols share.
 */
#include "uShapes.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPen>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <cmath>

TShape::TShape(QWidget* Parent) : QWidget(Parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TShape::SetBrushColor(const QColor& Color)
{
    FBrush = Color;
    // A colour cancels an earlier SetBrushClear(true), so the order of the two calls matters.
    FClear = false;
    update();
}

void TShape::SetBrushClear(bool Clear)
{
    FClear = Clear;
    update();
}

void TShape::SetDotted(bool Dotted)
{
    FDotted = Dotted;
    update();
}

void TShape::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect r = rect();
    if (r.width() <= 2 || r.height() <= 2) {
        // A wire: one line along the longer side.
        QPen Pen(Qt::black, std::max(1, std::min(r.width(), r.height())));
        Pen.setStyle(FDotted ? Qt::DotLine : Qt::SolidLine);
        Pen.setCapStyle(Qt::FlatCap);
        p.setPen(Pen);
        if (r.width() <= r.height()) {
            const double x = r.width() / 2.0;
            p.drawLine(QPointF(x, 0), QPointF(x, r.height()));
        } else {
            const double y = r.height() / 2.0;
            p.drawLine(QPointF(0, y), QPointF(r.width(), y));
        }
        return;
    }
    if (!FClear)
        p.fillRect(r, FBrush);
    QPen Pen(Qt::black, 1);
    Pen.setStyle(FDotted ? Qt::DotLine : Qt::SolidLine);
    p.setPen(Pen);
    p.setBrush(Qt::NoBrush);
    // A one-pixel outline covers one pixel more than the rectangle's width and height, so a 20 x
    // 10 widget outlines 19 x 9 to keep its right and bottom edges inside.
    p.drawRect(r.adjusted(0, 0, -1, -1));
}

TCircuitPanel::TCircuitPanel(QWidget* Parent) : QWidget(Parent) {}

void TCircuitPanel::SetScale(double Scale)
{
    FScale = Scale;
    update();
}

std::vector<QLineF> TCircuitPanel::Wires() const
{
    const double k = FScale;
    const auto Line = [k](double x1, double y1, double x2, double y2) {
        return QLineF(x1 * k, y1 * k, x2 * k, y2 * k);
    };
    return {
        // Output L, output R and the generator-side input down to one line.
        Line(32, 108, 32, 108 + 36),
        Line(120, 109, 120, 109 + 27),
        Line(184, 109, 184, 109 + 27),
        Line(32, 136, 185, 136),
        // The resistor-side input down to the junction line.
        Line(272, 109, 272, 109 + 111),
        Line(33, 220, 273, 220),
    };
}

int TCircuitPanel::WireWidth() const
{
    // Rounded to whole pixels, but at least 1: scale 0.4 gives 1, scale 1.6 gives 2.
    return std::max(1, static_cast<int>(std::lround(FScale)));
}

void TCircuitPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    const double k = FScale;
    auto S = [k](double v) { return v * k; };
    QPen Pen(Qt::black, WireWidth());
    // Square caps extend each end by half the pen width, so wires meeting at a corner leave no
    // notch.
    Pen.setCapStyle(Qt::SquareCap);
    p.setPen(Pen);
    for (const QLineF& Wire : Wires())
        p.drawLine(Wire);

    // The terminals of Zx: circles of 9 centred in their 9 x 17 places.
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(S(28), S(140 + 4), S(9), S(9)));
    p.drawEllipse(QRectF(S(28), S(203 + 4), S(9), S(9)));

    // Ground: three black bars.
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRect(QRectF(S(21), S(281), S(23), S(2)));
    p.drawRect(QRectF(S(25), S(285), S(15), S(2)));
    p.drawRect(QRectF(S(29), S(289), S(7), S(2)));
}

TSelector::TSelector(QWidget* Parent) : QComboBox(Parent)
{
    setEditable(false);
    // The size hint follows the minimum length set next, not the longest item, so a long name does
    // not widen the box.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(4);
    connect(this, &QComboBox::currentTextChanged, this,
            [this](const QString& Text) { setToolTip(Text); });
}

void TSelector::showPopup()
{
    int Wide = width();
    for (int i = 0; i < count(); ++i)
        Wide = std::max(Wide, fontMetrics().horizontalAdvance(itemText(i)) + 32);
    // Set before the list opens: a box 120 wide whose longest name takes 200 gives 232.
    view()->setMinimumWidth(Wide);
    QComboBox::showPopup();
}

void TSelector::paintEvent(QPaintEvent*)
{
    QStylePainter p(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    p.drawComplexControl(QStyle::CC_ComboBox, opt);
    const QRect Field =
        style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    // Only the text in the style option is shortened; the combo box keeps the whole name.
    opt.currentText = fontMetrics().elidedText(opt.currentText, Qt::ElideRight, Field.width());
    p.drawControl(QStyle::CE_ComboBoxLabel, opt);
}
