// The display on a screen of two device pixels per pixel: drawn at that
// ratio, so a segment is twice as many device pixels wide with sharp edges,
// not a blurred enlargement.
#include <QApplication>
#include <QTest>

#include "viewer/lcd/eLCD.h"
#include "viewer/lcd/eLCDUnits.h"

namespace {
constexpr qint32 Back = 0xC6F1E1;
constexpr qint32 On = 0x008000;
constexpr qint32 Off = 0xB2ECD6;
QColor rgb(qint32 ole) { return lcd::oleColor(ole); }
}  // namespace

class HiDpiTest : public QObject {
  Q_OBJECT

 private slots:
  void drawsAtTheDevicePixelRatio() {
    QWidget form;
    auto* display = new eLCD(&form);
    display->setBackColor(Back);
    display->setOnColor(On);
    display->setOffColor(Off);
    display->setTwipsGeometry(0, 0, 8175, 1470);
    display->setCaption("8");
    form.resize(600, 200);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(display->surface()->devicePixelRatioF(), 2.0);

    const QImage img = display->surface()->grab().toImage();
    QCOMPARE(img.size(), QSize(2 * 545, 2 * 98));
    QCOMPARE(display->image().size(), img.size());

    // The upper-left segment of digit 0 lies at x 320 twips (21.33 pixels,
    // 42.67 device pixels), from y 240 to 587 twips. Across its middle: 22
    // device pixels of OnColor and nothing half-lit beside them.
    const int y = qRound((240 + 587) / 2.0 / 15 * 2);
    int lit = 0, blended = 0;
    for (int x = 20; x < 70; ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c == rgb(On))
        ++lit;
      else if (c != rgb(Back))
        ++blended;
    }
    QCOMPARE(lit, 22);
    QCOMPARE(blended, 0);
    // The bottom row: y 1294 twips, 172.5 device pixels; the middle row at 707.
    QCOMPARE(img.pixelColor(qRound(613.5 / 15 * 2), qRound(1294.0 / 15 * 2)), rgb(On));
    QCOMPARE(img.pixelColor(qRound(613.5 / 15 * 2), qRound(707.0 / 15 * 2)), rgb(On));
  }
};

int main(int argc, char** argv) {
  qputenv("QT_SCALE_FACTOR", "2");
  QApplication app(argc, argv);
  HiDpiTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "lcd_hidpi_test.moc"
