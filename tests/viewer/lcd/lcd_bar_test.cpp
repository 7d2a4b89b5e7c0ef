// Bar indicator: the number of bars from the measured font, the lit share,
// and where the row sits.
#include <QSignalSpy>
#include <QTest>

#include "viewer/lcd/eLCDBar.h"
#include "viewer/lcd/eLCDUnits.h"

namespace {

// Colours are written with blue in the high byte and red in the low one: 0x0000FF is full red,
// 0x000080 half red, and 0x010015 has red 0x15 and blue 0x01. The three must differ for the pixel
// counts below to work.
constexpr qint32 Back = 0x010015;
constexpr qint32 On = 0x0000FF;
constexpr qint32 Off = 0x000080;

// The bar font for a control of the given height in twips, built here rather
// than taken from the control.
QFont barFont(double heightTwips) {
  // 195 twips give 19.5 points. At 20 twips to the point that is twice the control's height.
  QFont f(QStringLiteral("MS Sans Serif"));
  f.setBold(true);
  f.setPointSizeF(heightTwips / 10.0);
  return f;
}

// Measures the whole string instead of multiplying the width of one bar, so rounding in the font
// metrics enters as it does for a real row.
int advance(const QFont& f, int bars) { return QFontMetrics(f).horizontalAdvance(QString(bars, QLatin1Char('|'))); }

// Bars that fit in a width in pixels: the first count that overflows, less one.
int barsThatFit(const QFont& f, int innerWidth) {
  // Starts at one bar, so a width too small for even the first returns 0. The loop ends because
  // each added bar makes the text wider.
  int i = 1;
  while (advance(f, i) <= innerWidth) ++i;
  return i - 1;
}

enum Kind { Other, Lit, Unlit };
// Only fully covered pixels count: smoothed glyph edges are blends.
Kind classify(const QColor& c) {
  // Exact equality on purpose: a blended edge pixel falls through to Other and so separates
  // neighbouring bars.
  if (c == lcd::oleColor(On)) return Lit;
  if (c == lcd::oleColor(Off)) return Unlit;
  return Other;
}

// Runs of lit and of unlit pixels along the row through the middle of the surface.
std::pair<int, int> countBars(const QImage& img) {
  int lit = 0, unlit = 0;
  // Starting from Other lets a bar that begins at x = 0 count as a run.
  Kind previous = Other;
  const int y = img.height() / 2;
  for (int x = 0; x < img.width(); ++x) {
    const Kind k = classify(img.pixelColor(x, y));
    // A run is counted at its first pixel only: Other, Lit, Lit, Other, Lit gives 2. Bars of one
    // colour therefore need at least one blended or background pixel between them.
    if (k != previous && k == Lit) ++lit;
    if (k != previous && k == Unlit) ++unlit;
    previous = k;
  }
  return {lit, unlit};
}

}  // namespace

class BarTest : public QObject {
  Q_OBJECT

  QWidget* host = nullptr;
  eLCDBar* bar = nullptr;

  // A bar 195 twips high whose full row holds exactly `bars` bars.
  void makeRowOf(int bars) {
    const QFont f = barFont(195);
    // 13 pixels at 15 twips each are the 195 twips the font was made for; another height would
    // change the font and the count. The colours and border stay as init left them.
    bar->resize(advance(f, bars), 13);
    // A failed QCOMPARE returns from this helper only; the calling test records the failure but
    // runs on.
    QCOMPARE(bar->FullScale(), bars);
  }

 private slots:
  void init() {
    host = new QWidget;
    host->resize(800, 200);
    bar = new eLCDBar(host);
    bar->setBackColor(Back);
    bar->setOnColor(On);
    bar->setOffColor(Off);
    bar->setTwipsGeometry(0, 0, 1455, 195);
    host->show();
  }
  void cleanup() {
    delete host;
    host = nullptr;
  }

  void fullScaleFromTheMeasuredFont() {
    QCOMPARE(bar->size(), 19.5f);
    // 1455 twips at 15 to the pixel are 97 pixels, the width without a border.
    const int expected = barsThatFit(barFont(195), 97);
    QVERIFY(expected > 0);
    QCOMPARE(bar->FullScale(), expected);
    // The unlit row spans the full scale from the start, not just the part that the lit row leaves
    // free.
    QCOMPARE(bar->unlitBars(), expected);

    bar->setPercent(100);
    const auto [lit, unlit] = countBars(bar->surface()->grab().toImage());
    QCOMPARE(lit, expected);
    QCOMPARE(unlit, 0);
  }

  void rowIsMovedUpByAQuarterOfTheHeight() {
    // 195 / 4 + 80 = 128.75 twips, 8.58 pixels.
    QCOMPARE(bar->rowTop(), lcd::twipsToPixels(-128.75));
    // -8.58 goes to the nearest pixel, -9; cutting off the fraction would give -8.
    QCOMPARE(bar->rowTop(), -9);
  }

  void borderAddsTheBarThatOverflows() {
    bar->setBorderStyle(1);
    bar->resize(97, 13);
    // The border takes 2 pixels on each side, leaving 93. With it the count includes the first bar
    // that no longer fits, hence the extra one.
    QCOMPARE(bar->FullScale(), barsThatFit(barFont(195), 97 - 4) + 1);
  }

  void percentRoundsHalfToEven_data() {
    QTest::addColumn<float>("percent");
    QTest::addColumn<int>("lit");
    // With a full scale of 25, 10 percent is 2.5 bars and goes to the even 2, while 14 percent is
    // 3.5 and goes to 4.
    QTest::newRow("2.5 -> 2") << 10.0f << 2;
    QTest::newRow("3.5 -> 4") << 14.0f << 4;
    QTest::newRow("7.5 -> 8") << 30.0f << 8;
    QTest::newRow("12.5 -> 12") << 50.0f << 12;
    QTest::newRow("0") << 0.0f << 0;
    QTest::newRow("100") << 100.0f << 25;
    // The count is not cut at the full scale: 200 percent of 25 is 50.
    QTest::newRow("above 100") << 200.0f << 50;
    QTest::newRow("-0.5 rounds to 0") << -2.0f << 0;
  }
  void percentRoundsHalfToEven() {
    QFETCH(float, percent);
    QFETCH(int, lit);
    makeRowOf(25);
    // Lights 10 bars first, so that the rows expecting 0 have to bring the count down.
    bar->setPercent(40);
    bar->setPercent(percent);
    QCOMPARE(bar->percent(), percent);
    QCOMPARE(bar->litBars(), lit);
  }

  void litAndUnlitBarsOnScreen() {
    makeRowOf(20);
    bar->setPercent(50);
    const auto [lit, unlit] = countBars(bar->surface()->grab().toImage());
    QCOMPARE(lit, 10);
    QCOMPARE(unlit, 10);
  }

  void aboveHundredFillsToTheEdge() {
    makeRowOf(20);
    bar->setPercent(150);
    QCOMPARE(bar->litBars(), 30);
    const auto [lit, unlit] = countBars(bar->surface()->grab().toImage());
    // 30 bars are asked for where 20 fit. The surface cuts the row off, so only the lower limit is
    // sure, but no unlit bar may show through.
    QVERIFY(lit >= 20);
    QCOMPARE(unlit, 0);
  }

  void negativeCountLeavesTheLitRow() {
    makeRowOf(25);
    bar->setPercent(40);
    bar->setPercent(-10);
    QCOMPARE(bar->percent(), -10.0f);
    // -10 percent of 25 is -2.5, a negative count. The percent is stored, but the row keeps the 10
    // bars from 40 percent; NaN leaves them alone too.
    QCOMPARE(bar->litBars(), 10);
    bar->setPercent(std::numeric_limits<float>::quiet_NaN());
    QCOMPARE(bar->litBars(), 10);
  }

  void hugePercentIsBounded() {
    makeRowOf(25);
    bar->setPercent(1e30f);
    // 25 bars at 1e30 percent is far beyond what an int can hold, so the count has to be limited
    // to MaxLitBars.
    QCOMPARE(bar->litBars(), eLCDBar::MaxLitBars);
  }

  void percentIsNotMarkedChanged() {
    QSignalSpy changed(bar, &eLCDBar::propertyChanged);
    bar->setPercent(30);
    QCOMPARE(changed.count(), 0);
  }

  void sizeWriteIsOverriddenByTheHeight() {
    bar->setSize(40);
    // The height decides: 195 / 10 gives 19.5 again, whatever size was written.
    QCOMPARE(bar->size(), 19.5f);
  }

  void tallerControlHasFewerWiderBarsAndKeepsPercent() {
    bar->setPercent(50);
    const int before = bar->FullScale();
    bar->resize(97, 30);  // 450 twips: a 45-point font
    QCOMPARE(bar->size(), 45.0f);
    QCOMPARE(bar->FullScale(), barsThatFit(barFont(450), 97));
    QVERIFY(bar->FullScale() < before);
    QCOMPARE(bar->percent(), 50.0f);
    // The percent stays at 50 and the lit count is worked out anew from the smaller full scale,
    // with halves going to the even number.
    QCOMPARE(bar->litBars(), int(lcd::roundHalfEven(bar->FullScale() / 2.0)));
  }

  void colourWritesRecolourTheRows() {
    makeRowOf(20);
    bar->setPercent(50);
    bar->setOnColor(0x00FF00);  // green
    bar->setOffColor(0xFF0000);  // blue
    const QImage img = bar->surface()->grab().toImage();
    int green = 0, blue = 0;
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, img.height() / 2);
      // The comparison adds 1 per matching pixel. countBars is no use here, since it knows only
      // the On and Off constants.
      green += c == QColor(0, 0xFF, 0);
      blue += c == QColor(0, 0, 0xFF);
    }
    QVERIFY(green > 0);
    QVERIFY(blue > 0);
  }

  void percentByDispatchIdentifier() {
    makeRowOf(20);
    QVERIFY(bar->setByDispId(lcd::DispIdCaption, 75));
    QCOMPARE(bar->percent(), 75.0f);
    // The caption identifier acts as the percent here: 75 percent of 20 bars is 15.
    QCOMPARE(bar->litBars(), 15);
  }

  void loadsColoursThroughTheWrites() {
    eLCDBar fresh;
    PropertyBag bag;
    bag.set("OnColor", On);
    bag.set("OffColor", Off);
    bag.set("BackColor", Back);
    QSignalSpy changed(&fresh, &eLCDBar::propertyChanged);
    fresh.ReadProperties(bag);
    // The log holds the names in the order they were asked for, including those the bag does not
    // contain.
    QCOMPARE(bag.readLog(),
             QStringList({"BackColor", "OnColor", "OffColor", "MouseIcon", "MousePointer", "BorderStyle"}));
    QStringList names;
    for (const auto& args : changed) names << args.at(0).toString();
    QVERIFY(names.contains("OnColor"));
    QVERIFY(names.contains("OffColor"));
    // The two bar colours are loaded through their setters and so announce themselves; the
    // background is loaded without a notification.
    QVERIFY(!names.contains("BackColor"));

    fresh.setTwipsGeometry(0, 0, 1455, 195);
    fresh.setPercent(100);
    fresh.show();
    const auto [lit, unlit] = countBars(fresh.surface()->grab().toImage());
    QCOMPARE(lit, fresh.FullScale());
    QCOMPARE(unlit, 0);
  }
};

QTEST_MAIN(BarTest)
#include "lcd_bar_test.moc"
