// Sizing of the LCD controls as a form and a layout give it: placed while the
// form is hidden, placed by a QVBoxLayout, or resized directly by a host. Read
// by the pixels of the whole window after it is shown.
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include "viewer/lcd/eLCD.h"
#include "viewer/lcd/eLCDBar.h"
#include "viewer/lcd/eLCDContainer.h"
#include "viewer/lcd/eLCDText.h"
#include "viewer/lcd/eLCDUnits.h"

namespace {

constexpr qint32 Back = 0xC6F1E1;
constexpr qint32 On = 0x008000;
constexpr qint32 Off = 0xB2ECD6;

QColor rgb(qint32 ole) { return lcd::oleColor(ole); }

QPoint pixelOf(double xTwips, double yTwips) { return {lcd::twipsToPixels(xTwips), lcd::twipsToPixels(yTwips)}; }

void colour(eLCDBase* c) {
  c->setBackColor(Back);
  c->setOnColor(On);
  c->setOffColor(Off);
}

// The legends' font: MS Sans Serif, 12 points, bold.
QFont legendFont() {
  QFont f(QStringLiteral("MS Sans Serif"));
  f.setPointSizeF(12);
  f.setBold(true);
  return f;
}

QSize wordSize(const char* word) {
  const QFontMetrics fm(legendFont());
  return {fm.horizontalAdvance(QString::fromLatin1(word)), fm.height()};
}

// A word as a legend shows it, from the top-left corner, the size of its
// text: the unlit copy in OffColor on the background, and when lit the copy
// in OnColor over it.
QImage wordImage(const QString& word, bool lit) {
  const QFontMetrics fm(legendFont());
  QImage img(fm.horizontalAdvance(word), fm.height(), QImage::Format_ARGB32_Premultiplied);
  img.fill(rgb(Back));
  QPainter p(&img);
  p.setFont(legendFont());
  for (qint32 ink : {Off, On}) {
    if (ink == On && !lit) break;
    p.setPen(rgb(ink));
    p.drawText(QPointF(0, fm.ascent()), word);
  }
  return img;
}

// The pixels of a window, as shown.
QImage shown(QWidget& window) { return window.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied); }

// Whether the window shows the legend's whole word, pixel for pixel, at the
// legend's size.
bool wholeWord(const QImage& window, eLCDText* legend, bool lit) {
  const QImage word = wordImage(legend->caption().toString(), lit);
  const QPoint at = legend->surface()->mapTo(legend->window(), QPoint(0, 0));
  if (legend->size() != word.size()) return false;
  return window.copy(QRect(at, word.size())) == word;
}

// A pixel of a display's surface, in window coordinates.
QColor displayPixel(const QImage& window, eLCD* display, QPoint onSurface) {
  return window.pixelColor(display->surface()->mapTo(display->window(), onSurface));
}

// Runs of lit and unlit pixels along the middle row of a bar.
std::pair<int, int> barRuns(const QImage& window, eLCDBar* bar) {
  const QPoint at = bar->surface()->mapTo(bar->window(), QPoint(0, bar->surface()->height() / 2));
  int lit = 0, unlit = 0;
  QColor previous;
  for (int x = 0; x < bar->surface()->width(); ++x) {
    const QColor c = window.pixelColor(at.x() + x, at.y());
    if (c != previous && c == rgb(On)) ++lit;
    if (c != previous && c == rgb(Off)) ++unlit;
    previous = c;
  }
  return {lit, unlit};
}

}  // namespace

class SizingTest : public QObject {
  Q_OBJECT

 private slots:
  // The viewer's panel, loaded and placed while the window is hidden: as a
  // stored design is, the words come first and the geometry after them. The
  // display is given a height it does not keep.
  void hiddenFormShowsEverythingWhole() {
    QWidget form;
    form.resize(720, 260);
    auto* panel = new eLCDContainer(&form);
    panel->setBorderStyle(1);
    panel->setTwipsGeometry(1800, 840, 8295, 2055);
    auto* display = new eLCD;
    display->setCaption("8");
    panel->placeChild(display, 180, 60, 8175, 900);
    QList<eLCDText*> legends;
    const struct {
      const char* word;
      double left;
      bool state;
    } placed[] = {{"Zeroed", 300, false}, {"Error", 2760, false}, {"Lo Batt", 4020, false}, {"LQI", 5640, true}};
    for (const auto& p : placed) {
      auto* legend = new eLCDText;
      legend->setSurfaceFont(legendFont());
      legend->setCaption(QString::fromLatin1(p.word));
      legend->setState(p.state);
      panel->placeChild(legend, p.left, 1680, 600, 300);
      legends << legend;
    }
    auto* bar = new eLCDBar;
    panel->placeChild(bar, 6240, 1740, 1455, 195);
    bar->setPercent(50);
    for (eLCDBase* c : std::initializer_list<eLCDBase*>{panel, display, bar}) colour(c);
    for (eLCDText* legend : legends) colour(legend);

    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCoreApplication::processEvents();
    const QImage img = shown(form);

    // Every surface fills its control inside the border.
    for (eLCDBase* c : std::initializer_list<eLCDBase*>{panel, display, bar, legends[0], legends[1], legends[2]})
      QCOMPARE(c->surface()->geometry(), c->contentsRect());

    // The display: 1468 twips high, and its bottom row and lower verticals
    // drawn (segment 5 at y 1294, segments 4 and 6 at x 320 and 907).
    QCOMPARE(display->height(), 98);
    QCOMPARE(displayPixel(img, display, pixelOf(613.5, 1294)), rgb(On));
    QCOMPARE(displayPixel(img, display, pixelOf(320, 1000.5)), rgb(On));
    QCOMPARE(displayPixel(img, display, pixelOf(907, 1000.5)), rgb(On));
    QCOMPARE(displayPixel(img, display, pixelOf(613.5 + 947, 1294)), rgb(Off));

    // The legends: whole words, unlit ones in OffColor, the lit one in OnColor.
    for (int i = 0; i < 4; ++i)
      QVERIFY2(wholeWord(img, legends[i], placed[i].state), placed[i].word);

    // The bar: every bar of the row shows, half of them lit.
    const auto [lit, unlit] = barRuns(img, bar);
    QCOMPARE(lit + unlit, bar->FullScale());
    QCOMPARE(lit, int(lcd::roundHalfEven(bar->FullScale() / 2.0)));

    // The container's border stays visible round its surface.
    const QPoint corner = panel->mapTo(&form, QPoint(0, 0));
    QVERIFY(img.pixelColor(corner) != rgb(Back));
    QCOMPARE(img.pixelColor(corner + QPoint(2, 2)), rgb(Back));
  }

  // A layout asks the controls for their size; the display's height follows
  // its width, a legend is its word, and every surface fills its control.
  void layoutNegotiatesTheSize() {
    QWidget form;
    auto* box = new QVBoxLayout(&form);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(4);
    auto* display = new eLCD;
    display->setCaption("8");
    auto* framed = new eLCD;
    framed->setBorderStyle(1);
    framed->setCaption("8");
    auto* legend = new eLCDText;
    legend->setSurfaceFont(legendFont());
    legend->setCaption("Lo Batt");
    auto* bar = new eLCDBar;
    bar->setPercent(100);
    auto* panel = new eLCDContainer;
    panel->setBorderStyle(1);
    auto* inner = new eLCDText;
    inner->setSurfaceFont(legendFont());
    panel->placeChild(inner, 300, 60, 600, 300);
    inner->setCaption("Zeroed");
    for (eLCDBase* c : std::initializer_list<eLCDBase*>{display, framed, legend, bar, panel, inner}) colour(c);
    for (QWidget* w : std::initializer_list<QWidget*>{display, framed, legend, bar, panel}) box->addWidget(w);
    box->addStretch();
    form.resize(545, 500);  // the reference width: 8175 twips
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCoreApplication::processEvents();
    const QImage img = shown(form);

    QCOMPARE(display->width(), 545);
    QCOMPARE(display->height(), 98);  // 4 * 347 + 80 = 1468 twips
    QCOMPARE(framed->height(), 101);  // 4 * 344 + 80 + 60 = 1516 twips
    for (eLCDBase* c : std::initializer_list<eLCDBase*>{display, framed, legend, bar, panel, inner})
      QCOMPARE(c->surface()->geometry(), c->contentsRect());

    QCOMPARE(displayPixel(img, display, pixelOf(613.5, 1294)), rgb(On));
    QCOMPARE(displayPixel(img, display, pixelOf(907, 1000.5)), rgb(On));
    // With the border: Size 344, W 120; the bottom row at 5W + 2S = 1288,
    // the middle of the first bottom segment at 200 + 2W + S/2 = 612.
    QCOMPARE(displayPixel(img, framed, pixelOf(612, 1288)), rgb(On));
    QCOMPARE(displayPixel(img, framed, pixelOf(200 + 3 * 120 + 344, 4 * 120 + 344 + 172)), rgb(On));
    // The border shows round the framed display's surface.
    const QPoint corner = framed->mapTo(&form, QPoint(0, 0));
    const QPoint far = framed->mapTo(&form, QPoint(framed->width() - 1, framed->height() - 1));
    QVERIFY(img.pixelColor(corner) != rgb(Back));
    QVERIFY(img.pixelColor(far) != rgb(Back));
    QCOMPARE(img.pixelColor(corner + QPoint(2, 2)), rgb(Back));

    QVERIFY(wholeWord(img, legend, false));
    QVERIFY(wholeWord(img, inner, false));
    const auto [lit, unlit] = barRuns(img, bar);
    QCOMPARE(lit, bar->FullScale());
    QCOMPARE(unlit, 0);
  }

  // A host that resizes a control directly, hidden or shown, gets the size
  // that follows from it once the resize is over.
  void directResizeIsCorrected() {
    QWidget form;
    form.resize(700, 300);
    auto* display = new eLCD(&form);
    auto* legend = new eLCDText(&form);
    legend->setSurfaceFont(legendFont());
    legend->setCaption("Error");
    colour(display);
    colour(legend);
    display->setCaption("8");
    display->setGeometry(0, 0, 545, 300);
    legend->setGeometry(0, 200, 10, 5);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTRY_COMPARE(display->height(), 98);
    QTRY_COMPARE(legend->size(), wordSize("Error"));
    QCOMPARE(display->surface()->geometry(), display->contentsRect());
    QCOMPARE(legend->surface()->geometry(), legend->contentsRect());
    QImage img = shown(form);
    QCOMPARE(displayPixel(img, display, pixelOf(613.5, 1294)), rgb(On));
    QVERIFY(wholeWord(img, legend, false));

    // The same once shown.
    display->resize(545, 20);
    legend->resize(300, 40);
    QTRY_COMPARE(display->height(), 98);
    QTRY_COMPARE(legend->size(), wordSize("Error"));
    img = shown(form);
    QCOMPARE(displayPixel(img, display, pixelOf(613.5, 1294)), rgb(On));
    QVERIFY(wholeWord(img, legend, false));
  }

  // Hosts and layouts ask; the answers are the control's documented sizes.
  void sizeHints() {
    eLCD display;
    QVERIFY(display.hasHeightForWidth());
    QCOMPARE(display.heightForWidth(545), 98);
    display.setBorderStyle(1);
    QCOMPARE(display.heightForWidth(545), 101);
    QCOMPARE(display.sizeHint().height(), display.heightForWidth(display.sizeHint().width()));
    eLCDText legend;
    legend.setSurfaceFont(legendFont());
    legend.setCaption("Lo Batt");
    QCOMPARE(legend.sizeHint(), wordSize("Lo Batt"));
  }
};

QTEST_MAIN(SizingTest)
#include "lcd_sizing_test.moc"
