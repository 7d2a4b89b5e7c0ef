// The trend plot on a screen of two device pixels per pixel: drawn at that
// ratio, a column per device pixel and a line two device pixels thick with
// sharp edges, not a blurred enlargement.
#include <QApplication>
#include <QTest>

#include "viewer/views/SampleRing.h"
#include "viewer/views/TrendPlot.h"

using namespace orvian::views;

class ViewsHiDpiTest : public QObject {
  Q_OBJECT

 private slots:
  void drawsAtTheDevicePixelRatio() {
    constexpr double now = 1'700'000'000;
    SampleRing ring;
    for (double t = now - 10; t <= now; t += 0.01) ring.append(t, t < now - 5 ? 1.0 : 2.0);  // a step
    TrendPlot plot;
    plot.setClock([] { return now; });
    plot.setSpan(10);
    plot.setTraces({{0xA1, &ring, 0, 0}});
    plot.resize(600, 300);
    plot.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    QCOMPARE(plot.devicePixelRatioF(), 2.0);
    const QImage img = plot.grab().toImage();
    QCOMPARE(img.size(), QSize(1200, 600));

    const QRect area = plot.plotArea();
    const QColor ink = plot.traceColor(0);
    const QColor back = QColor(0xE1, 0xF1, 0xC6);
    // Down a column of the flat part at 2: two device rows of the line, and
    // the panel's background right above and below them.
    const int x = 2 * (area.left() + area.width() * 3 / 4);
    int first = -1, count = 0;
    for (int y = 2 * area.top() + 2; y < 2 * area.bottom() - 2; ++y) {
      if (img.pixelColor(x, y) == ink) {
        if (first < 0) first = y;
        ++count;
      }
    }
    QCOMPARE(count, 2);
    QCOMPARE(img.pixelColor(x, first - 1), back);
    QCOMPARE(img.pixelColor(x, first + 2), back);
  }
};

int main(int argc, char** argv) {
  qputenv("QT_SCALE_FACTOR", "2");
  QApplication app(argc, argv);
  ViewsHiDpiTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "views_hidpi_test.moc"
