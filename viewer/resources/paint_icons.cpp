// Paints the program's icon group "AAA": a sensor with radio waves, at 16, 24,
// 32 and 48 pixels, each with 32 bits per pixel (antialiased, with alpha) and
// with 8 (a palette and one transparent entry). Run it to refresh the images
// kept beside the resource file:  orvian_paint_icons viewer/resources/icons
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

QImage Paint(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size / 48.0;  // drawn on a 48-unit grid
  const bool tiny = size < 24;

  // Radio waves: arcs on both sides of the antenna tip.
  const QPointF tip(24 * s, 14 * s);
  const QColor wave(0xF5, 0x8A, 0x07);
  const qreal wave_width = std::max(1.6, 3.2 * s);
  p.setPen(QPen(wave, wave_width, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  const int arcs = tiny ? 2 : 3;
  const qreal first = tiny ? 9.5 : 8.0, step = tiny ? 9.0 : 7.0;
  for (int i = 0; i < arcs; ++i) {
    const qreal r = (first + i * step) * s;
    const QRectF box(tip.x() - r, tip.y() - r, 2 * r, 2 * r);
    p.drawArc(box, -40 * 16, 80 * 16);         // right
    p.drawArc(box, (180 - 40) * 16, 80 * 16);  // left
  }

  // Antenna and its tip.
  p.setPen(QPen(QColor(0x1B, 0x2A, 0x3A), std::max(1.5, 3.0 * s), Qt::SolidLine, Qt::FlatCap));
  p.drawLine(QPointF(24 * s, 28 * s), tip);
  p.setPen(Qt::NoPen);
  p.setBrush(wave);
  const qreal knob = std::max(1.6, 3.4 * s);
  p.drawEllipse(tip, knob, knob);

  // Sensor body with a small display and a status light.
  const QRectF body(12 * s, 27 * s, 24 * s, 19 * s);
  QLinearGradient fill(body.topLeft(), body.bottomLeft());
  fill.setColorAt(0, QColor(0x4A, 0x6F, 0x93));
  fill.setColorAt(1, QColor(0x22, 0x3C, 0x57));
  p.setBrush(fill);
  p.setPen(QPen(QColor(0x12, 0x1F, 0x2D), std::max(1.0, 1.5 * s)));
  p.drawRoundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), 4 * s, 4 * s);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x9B, 0xE8, 0xA8));
  const QRectF display(16 * s, 31 * s, 16 * s, 6 * s);
  p.drawRect(tiny ? display.adjusted(-0.5, 0, 0.5, 0.5) : display);
  if (!tiny) {
    p.setBrush(QColor(0x36, 0xD1, 0x4A));
    p.drawEllipse(QPointF(30 * s, 41.5 * s), 2 * s, 2 * s);
  }
  p.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

// 8 bits per pixel: exact palette of the opaque colours (quantised if there
// are too many) plus one transparent entry; half-transparent pixels are
// flattened onto white or dropped, as a one-bit mask does.
QImage ToPalette(const QImage& argb) {
  QImage flat(argb.size(), QImage::Format_RGB32);
  flat.fill(Qt::white);
  {
    QPainter p(&flat);
    p.drawImage(0, 0, argb);
  }
  QImage indexed = flat.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
  QList<QRgb> table = indexed.colorTable();
  if (table.size() >= 256) table.resize(255);
  const int transparent = static_cast<int>(table.size());
  table.append(qRgba(0, 0, 0, 0));
  indexed.setColorTable(table);
  for (int y = 0; y < argb.height(); ++y) {
    for (int x = 0; x < argb.width(); ++x) {
      if (qAlpha(argb.pixel(x, y)) < 128) indexed.setPixel(x, y, transparent);
    }
  }
  return indexed;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  for (int size : {16, 24, 32, 48}) {
    const QImage image = Paint(size);
    if (!image.save(out.filePath(QStringLiteral("%1-32.png").arg(size))) ||
        !ToPalette(image).save(out.filePath(QStringLiteral("%1-8.png").arg(size)))) {
      std::fprintf(stderr, "cannot write the %d-pixel images\n", size);
      return 1;
    }
  }
  return 0;
}
