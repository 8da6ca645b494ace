#include "uProgramIcon.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

QIcon ProgramIcon()
{
    QSvgRenderer Renderer(QStringLiteral(":/vornik/vornik.svg"));
    if (!Renderer.isValid())
        return {};
    QIcon Icon;
    // Up to 128 pixels: Qt converts a larger picture on its thread pool, which
    // a window icon does not need (the desktop entry's icon is the SVG itself).
    for (const int Size : {16, 22, 24, 32, 48, 64, 128}) {
        QImage Image(Size, Size, QImage::Format_ARGB32_Premultiplied);
        Image.fill(Qt::transparent);
        QPainter Painter(&Image);
        Painter.setRenderHint(QPainter::Antialiasing);
        Renderer.render(&Painter);
        Painter.end();
        Icon.addPixmap(QPixmap::fromImage(Image));
    }
    return Icon;
}
