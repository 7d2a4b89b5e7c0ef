// Seven-segment display: what is lit, the geometry it works out from its
// width, the drawing it keeps, and how it loads and saves.
#include <QSignalSpy>
#include <QTest>

#include "viewer/lcd/eLCD.h"
#include "viewer/lcd/eLCDUnits.h"

namespace {

constexpr qint32 Back = 0xC6F1E1;
constexpr qint32 On = 0x008000;
constexpr qint32 Off = 0xB2ECD6;

QColor rgb(qint32 ole) { return lcd::oleColor(ole); }

// The client-area pixels as they reach the screen.
QImage shown(eLCD& lcd) { return lcd.surface()->grab().toImage(); }

QPoint pixelOf(double xTwips, double yTwips) {
  return {lcd::twipsToPixels(xTwips), lcd::twipsToPixels(yTwips)};
}

// The reference display, as the viewer has it: 8175 twips wide, no border,
// 8 digits, so Size 347, W 120, pitch 5W + S = 947, left margin 200, pen 11.
// The seven segment records of digit 0, worked out by hand from the layout
// rules (X1, Y1, X2, Y2 in twips); digit d lies d * 947 further right.
constexpr double Pitch = 947;
constexpr float Row[7][4] = {
    {320, 240, 320, 587},    // 0 upper-left vertical
    {440, 120, 787, 120},    // 1 top
    {907, 240, 907, 587},    // 2 upper-right vertical
    {440, 707, 787, 707},    // 3 middle
    {320, 827, 320, 1174},   // 4 lower-left vertical
    {440, 1294, 787, 1294},  // 5 bottom
    {907, 827, 907, 1174},   // 6 lower-right vertical
};
// Point j sits at x 140 + 947 j (M - W/2 before the first digit), on the
// level of the bottom segment.
constexpr double Dot0X = 140, DotY = 1294;

QPoint segmentMiddle(int digit, int s) {
  return pixelOf((Row[s][0] + Row[s][2]) / 2 + digit * Pitch, (Row[s][1] + Row[s][3]) / 2);
}
QPoint dotCentre(int j) { return pixelOf(Dot0X + j * Pitch, DotY); }

// '1' where the middle of a segment shows OnColor, '0' where it shows OffColor,
// '?' for anything else.
QString shownPattern(const QImage& img, int digit) {
  QString out;
  for (int s = 0; s < 7; ++s) {
    const QColor c = img.pixelColor(segmentMiddle(digit, s));
    out += c == rgb(On) ? QLatin1Char('1') : c == rgb(Off) ? QLatin1Char('0') : QLatin1Char('?');
  }
  return out;
}

// Index of the lit point, -1 when none, -2 when a point shows neither colour.
int litDot(const QImage& img, int digits = 8) {
  int lit = -1;
  for (int j = 0; j <= digits; ++j) {
    const QColor c = img.pixelColor(dotCentre(j));
    if (c == rgb(On))
      lit = lit == -1 ? j : -3;
    else if (c != rgb(Off))
      return -2;
  }
  return lit;
}

QString litSegments(std::initializer_list<int> segments) {
  QString p(7, QLatin1Char('0'));
  for (int s : segments) p[s] = QLatin1Char('1');
  return p;
}

}  // namespace

class DisplayTest : public QObject {
  Q_OBJECT

  QWidget* host = nullptr;
  eLCD* lcd = nullptr;

 private slots:
  void init() {
    host = new QWidget;
    host->resize(700, 300);
    lcd = new eLCD(host);
    lcd->setBackColor(Back);
    lcd->setOnColor(On);
    lcd->setOffColor(Off);
    lcd->setTwipsGeometry(0, 0, 8175, 1470);
    host->show();
  }
  void cleanup() {
    delete host;
    host = nullptr;
  }

  void litSegmentsAndPoint_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("digits");  // shown pattern of digits 0..7
    QTest::addColumn<int>("dot");
    const QString blank = litSegments({});
    const QString one = litSegments({2, 6}), two = litSegments({1, 2, 3, 4, 5}),
                  three = litSegments({1, 2, 3, 5, 6}), four = litSegments({0, 2, 3, 6}),
                  five = litSegments({0, 1, 3, 5, 6});
    QTest::newRow("12.5") << "12.5" << QStringList{one, two, five, blank, blank, blank, blank, blank} << 2;
    QTest::newRow("right-aligned 12.345")
        << "   12.345" << QStringList{blank, blank, blank, one, two, three, four, five} << 5;
    QTest::newRow(".5") << ".5" << QStringList{five, blank, blank, blank, blank, blank, blank, blank} << 0;
    QTest::newRow("1.2.3: only the first point lights")
        << "1.2.3" << QStringList{one, two, blank, three, blank, blank, blank, blank} << 1;
    QTest::newRow("lower case b shows B") << "b" << QStringList{litSegments({0, 3, 4, 5, 6}), blank, blank, blank,
                                                                 blank, blank, blank, blank}
                                          << -1;
    QTest::newRow("M has no glyph") << "M1" << QStringList{blank, one, blank, blank, blank, blank, blank, blank}
                                    << -1;
    QTest::newRow("point at the right end")
        << "12345678." << QStringList{one, two, three, four, five, litSegments({0, 1, 3, 4, 5, 6}),
                                      litSegments({1, 2, 6}), litSegments({0, 1, 2, 3, 4, 5, 6})}
        << 8;
    QTest::newRow("longer text is cut after Digits")
        << "-88888888" << QStringList{litSegments({3}), litSegments({0, 1, 2, 3, 4, 5, 6}),
                                      litSegments({0, 1, 2, 3, 4, 5, 6}), litSegments({0, 1, 2, 3, 4, 5, 6}),
                                      litSegments({0, 1, 2, 3, 4, 5, 6}), litSegments({0, 1, 2, 3, 4, 5, 6}),
                                      litSegments({0, 1, 2, 3, 4, 5, 6}), litSegments({0, 1, 2, 3, 4, 5, 6})}
        << -1;
  }
  void litSegmentsAndPoint() {
    QFETCH(QString, caption);
    QFETCH(QStringList, digits);
    QFETCH(int, dot);
    lcd->setCaption(caption);
    const QImage img = shown(*lcd);
    for (int d = 0; d < 8; ++d) QCOMPARE(shownPattern(img, d), digits.at(d));
    QCOMPARE(litDot(img), dot);
  }

  void glyphsOfTheCharacterMap() {
    // Letters that share a glyph, and the brackets.
    const struct {
      QString caption;
      QString same;
    } pairs[] = {{"K", "T"}, {"Q", "9"}, {"S", "5"}, {"U", "V"}, {"X", "H"}, {"Z", "2"}, {"[", "{"}, {"]", "}"}};
    for (const auto& p : pairs) {
      lcd->setCaption(p.caption);
      const QString a = shownPattern(shown(*lcd), 0);
      lcd->setCaption(p.same);
      QCOMPARE(shownPattern(shown(*lcd), 0), a);
      QVERIFY2(a != litSegments({}), qPrintable(p.caption));
    }
    lcd->setCaption("W");
    QCOMPARE(shownPattern(shown(*lcd), 0), litSegments({}));
  }

  // Every character the display knows, and some it does not, as the lit
  // segments of digit 0 (upper-left, top, upper-right, middle, lower-left,
  // bottom, lower-right); a lower-case letter shows its capital.
  void everyGlyph_data() {
    QTest::addColumn<QString>("character");
    QTest::addColumn<QString>("lit");
    const struct {
      const char* c;
      std::initializer_list<int> segments;
    } table[] = {
        {"0", {0, 1, 2, 4, 5, 6}}, {"1", {2, 6}},          {"2", {1, 2, 3, 4, 5}},    {"3", {1, 2, 3, 5, 6}},
        {"4", {0, 2, 3, 6}},       {"5", {0, 1, 3, 5, 6}}, {"6", {0, 1, 3, 4, 5, 6}}, {"7", {1, 2, 6}},
        {"8", {0, 1, 2, 3, 4, 5, 6}}, {"9", {0, 1, 2, 3, 6}}, {"-", {3}},          {"?", {1, 2, 3, 4}},
        {"A", {0, 1, 2, 3, 4, 6}}, {"B", {0, 3, 4, 5, 6}}, {"C", {3, 4, 5}},       {"D", {2, 3, 4, 5, 6}},
        {"E", {0, 1, 3, 4, 5}},    {"F", {0, 1, 3, 4}},    {"G", {0, 1, 2, 3, 5, 6}}, {"H", {0, 2, 3, 4, 6}},
        {"I", {6}},                {"J", {2, 5, 6}},       {"K", {0, 3, 4, 5}},       {"L", {0, 4, 5}},
        {"N", {3, 4, 6}},          {"O", {3, 4, 5, 6}},    {"P", {0, 1, 2, 3, 4}},    {"Q", {0, 1, 2, 3, 6}},
        {"R", {3, 4}},             {"S", {0, 1, 3, 5, 6}}, {"T", {0, 3, 4, 5}},       {"U", {4, 5, 6}},
        {"V", {4, 5, 6}},          {"X", {0, 2, 3, 4, 6}}, {"Y", {0, 2, 3, 5, 6}},    {"Z", {1, 2, 3, 4, 5}},
        {"=", {3, 5}},             {"^", {0, 1, 2, 4, 6}}, {">", {5, 6}},             {"<", {4, 5}},
        {"{", {0, 1, 4, 5}},       {"[", {0, 1, 4, 5}},    {"}", {1, 2, 5, 6}},       {"]", {1, 2, 5, 6}},
        {"M", {}},                 {"W", {}},              {" ", {}},                 {"!", {}},
        {"_", {}},                 {"+", {}},
    };
    for (const auto& row : table) {
      QTest::newRow(row.c) << QString::fromLatin1(row.c) << litSegments(row.segments);
      const QString lower = QString::fromLatin1(row.c).toLower();
      if (lower != QLatin1String(row.c))
        QTest::newRow(qPrintable(lower)) << lower << litSegments(row.segments);
    }
  }
  void everyGlyph() {
    QFETCH(QString, character);
    QFETCH(QString, lit);
    lcd->setCaption(character);
    QCOMPARE(shownPattern(shown(*lcd), 0), lit);
  }

  void commaBecomesPoint() {
    lcd->setCaption("1,5");
    QCOMPARE(lcd->caption().toString(), QString("1.5"));
    QCOMPARE(litDot(shown(*lcd)), 1);
  }

  void numbersAreTakenAsTheirText_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("double") << QVariant(12.5) << "12.5";
    QTest::newRow("double sum") << QVariant(0.1 + 0.2) << "0.3";
    QTest::newRow("float") << QVariant(12.3f) << "12.3";
    QTest::newRow("integer") << QVariant(-42) << "-42";
    QTest::newRow("boolean") << QVariant(true) << "True";
  }
  void numbersAreTakenAsTheirText() {
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    lcd->setCaption(value);
    QCOMPARE(lcd->caption().toString(), text);
  }

  void floatCaptionShowsItsDigits() {
    lcd->setCaption(12.3f);
    const QImage img = shown(*lcd);
    QCOMPARE(shownPattern(img, 2), litSegments({1, 2, 3, 5, 6}));
    QCOMPARE(shownPattern(img, 3), litSegments({}));
    QCOMPARE(litDot(img), 2);
  }

  void captionWrittenTwiceMarksTwiceDrawsOnce() {
    QSignalSpy changed(lcd, &eLCD::propertyChanged);
    shown(*lcd);
    const int before = lcd->drawPasses();
    lcd->setCaption("42");
    shown(*lcd);
    lcd->setCaption("42");
    shown(*lcd);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(0).at(0).toString(), QString("Caption"));
    QCOMPARE(changed.at(1).at(0).toString(), QString("Caption"));
    QCOMPARE(lcd->drawPasses(), before + 1);
    lcd->setCaption("4.2");  // differs only by the point: drawn again
    shown(*lcd);
    QCOMPARE(lcd->drawPasses(), before + 2);
  }

  void manyWritesCostOneDrawing() {
    shown(*lcd);
    const int before = lcd->drawPasses();
    lcd->setCaption("1");
    lcd->setCaption("22");
    lcd->setOnColor(0x0000FF);
    lcd->setOffColor(Off);
    lcd->setCaption("333");
    QCOMPARE(lcd->drawPasses(), before);  // nothing drawn until painted
    const QImage img = shown(*lcd);
    QCOMPARE(lcd->drawPasses(), before + 1);
    QCOMPARE(img.pixelColor(segmentMiddle(2, 3)), QColor(0xFF, 0, 0));
    QCOMPARE(img.pixelColor(segmentMiddle(1, 0)), rgb(Off));
  }

  // Only the strokes that change colour are drawn again; what the surface
  // shows is the same as a display drawn from scratch with that caption.
  void partialRedrawMatchesAFreshDrawing() {
    const char* captions[] = {"12345678", "12345679", "1.2345679", "-8.8.8", "", "   12.345", "88888888."};
    for (const char* c : captions) {
      lcd->setCaption(QString::fromLatin1(c));
      const QImage updated = shown(*lcd);
      eLCD fresh(host);
      fresh.setBackColor(Back);
      fresh.setOnColor(On);
      fresh.setOffColor(Off);
      fresh.setTwipsGeometry(0, 0, 8175, 1470);
      fresh.setCaption(QString::fromLatin1(c));
      fresh.show();
      QVERIFY2(shown(fresh) == updated, c);
    }
  }

  void sizesFromTheWidth_data() {
    QTest::addColumn<short>("border");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("heightTwips");
    QTest::newRow("no border") << short(0) << 347 << 1468;
    QTest::newRow("fixed single") << short(1) << 344 << 1516;
  }
  void sizesFromTheWidth() {
    QFETCH(short, border);
    QFETCH(int, size);
    QFETCH(int, heightTwips);
    lcd->setBorderStyle(border);
    lcd->setTwipsGeometry(0, 0, 8175, 3000);  // any height: it follows the width
    QCOMPARE(lcd->twipsWidth(), 8175);
    QCOMPARE(int(lcd->segmentSize()), size);
    QCOMPARE(lcd->height(), lcd::twipsToPixels(heightTwips));
    QCOMPARE(lcd->penWidth(), 11);

    // W: the top segment hangs W below the top; P: the digit pitch.
    const double W = lcd->segments().at(1).Y1;
    QCOMPARE(W, 120.0);
    QCOMPARE(lcd->dots().at(1).X1 - lcd->dots().at(0).X1, 5 * 120.0f + size);
    QCOMPARE(lcd->segments().at(7).X1 - lcd->segments().at(0).X1, 5 * 120.0f + size);

    // The lit pen is 11 pixels wide across a vertical segment of digit 0.
    lcd->setCaption("8");
    const QImage img = shown(*lcd);
    const auto& r = lcd->segments().at(0);
    const QPoint mid = pixelOf(r.X1, (r.Y1 + r.Y2) / 2);
    int width = 0;
    for (int x = 0; x < img.width(); ++x) width += img.pixelColor(x, mid.y()) == rgb(On) && std::abs(x - mid.x()) < 20;
    QCOMPARE(width, 11);
  }

  // The records of the reference display are the hand-worked layout.
  void recordsOfTheReferenceDisplay() {
    QCOMPARE(lcd->segments().size(), size_t(56));
    QCOMPARE(lcd->dots().size(), size_t(9));
    for (int d = 0; d < 8; ++d)
      for (int s = 0; s < 7; ++s) {
        const auto& r = lcd->segments().at(static_cast<size_t>(7 * d + s));
        const QString where = QStringLiteral("digit %1 segment %2").arg(d).arg(s);
        QVERIFY2(r.X1 == Row[s][0] + d * Pitch && r.X2 == Row[s][2] + d * Pitch, qPrintable(where));
        QVERIFY2(r.Y1 == Row[s][1] && r.Y2 == Row[s][3], qPrintable(where));
      }
    for (int j = 0; j <= 8; ++j) {
      const auto& r = lcd->dots().at(static_cast<size_t>(j));
      QCOMPARE(r.X1, float(Dot0X + j * Pitch));
      QCOMPARE(r.X2, r.X1);
      QCOMPARE(r.Y1, float(DotY));
      QCOMPARE(r.Y2, float(DotY));
    }
    // Where the layout fits, it is drawn as laid out.
    QCOMPARE(lcd->fitScale(), 1.0);
  }

  // Each row of segments lights at the height the layout gives it, probed at
  // the hand-worked coordinates.
  void rowsAtTheirHeights() {
    lcd->setCaption("-");
    QImage img = shown(*lcd);
    QCOMPARE(img.pixelColor(pixelOf(613.5, 707)), rgb(On));
    QCOMPARE(img.pixelColor(pixelOf(613.5, 1294)), rgb(Off));
    QCOMPARE(img.pixelColor(pixelOf(613.5, 120)), rgb(Off));
    lcd->setCaption("L");  // upper-left off, lower-left and bottom on
    img = shown(*lcd);
    QCOMPARE(img.pixelColor(pixelOf(320, 1000.5)), rgb(On));
    QCOMPARE(img.pixelColor(pixelOf(613.5, 1294)), rgb(On));
    QCOMPARE(img.pixelColor(pixelOf(613.5, 707)), rgb(Off));
    lcd->setCaption("       7.");  // the last digit and the point after it
    img = shown(*lcd);
    QCOMPARE(img.pixelColor(pixelOf(907 + 7 * 947, 413.5)), rgb(On));
    QCOMPARE(img.pixelColor(pixelOf(907 + 7 * 947, 1000.5)), rgb(On));
    QCOMPARE(img.pixelColor(pixelOf(140 + 8 * 947, 1294)), rgb(On));
    QCOMPARE(img.pixelColor(pixelOf(140 + 7 * 947, 1294)), rgb(Off));
  }

  // Widths at which the laid-out digits reach past an edge: the drawing stays
  // inside, so a 7 in the last place keeps its right-hand strokes and a point
  // at either end is whole. Compared by the pixels fully in OnColor with the
  // same element drawn in a place well inside.
  void nothingLitFallsOffTheEdge_data() {
    QTest::addColumn<int>("width");
    for (int w : {94, 100, 110, 118, 125, 161, 170, 185, 228, 237, 246, 295, 300, 306, 545, 800, 2000})
      QTest::newRow(qPrintable(QString::number(w))) << w;
  }
  void nothingLitFallsOffTheEdge() {
    QFETCH(int, width);
    host->resize(width + 40, 800);
    lcd->setGeometry(0, 0, width, 10);
    lcd->setTwipsWidth(width * 15.0);
    QCOMPARE(lcd->width(), width);
    // Lit ink in pixels: OnColor has no red, the background and OffColor
    // much, so a pixel counts by how far its red falls below the background's.
    auto litPixels = [&](const char* caption) {
      lcd->setCaption(QString::fromLatin1(caption));
      const QImage img = shown(*lcd);
      const double backRed = rgb(Back).red(), offRed = rgb(Off).red();
      double n = 0;
      for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) n += std::max(0.0, offRed - img.pixelColor(x, y).red()) / backRed;
      return n;
    };
    auto same = [](double edge, double inside) {
      return inside > 0.5 && std::abs(edge - inside) <= std::max(1.0, inside / 8);
    };
    const double firstSeven = litPixels("7"), lastSeven = litPixels("       7");
    QVERIFY2(same(lastSeven, firstSeven), qPrintable(QStringLiteral("7: %1 against %2").arg(lastSeven).arg(firstSeven)));
    const double firstPoint = litPixels("."), secondPoint = litPixels(" ."), lastPoint = litPixels("        .");
    QVERIFY2(same(firstPoint, secondPoint), qPrintable(QStringLiteral(".: %1 against %2").arg(firstPoint).arg(secondPoint)));
    QVERIFY2(same(lastPoint, secondPoint), qPrintable(QStringLiteral(".: %1 against %2").arg(lastPoint).arg(secondPoint)));
    if (width == 545 || width == 800) QCOMPARE(lcd->fitScale(), 1.0);  // drawn as laid out where it fits
  }

  void heightBelowMinimumIsRaisedThenLaidOut() {
    const int before = lcd->drawPasses();
    lcd->setTwipsGeometry(0, 0, 8175, 30);  // 2 pixels: below 195 twips
    QCOMPARE(int(lcd->segmentSize()), 347);
    QCOMPARE(lcd->height(), lcd::twipsToPixels(1468));
    lcd->setCaption("8");
    QCOMPARE(shownPattern(shown(*lcd), 0), litSegments({0, 1, 2, 3, 4, 5, 6}));
    QVERIFY(lcd->drawPasses() > before);
  }

  void digitsAreClampedAndRelaidOut() {
    QSignalSpy changed(lcd, &eLCD::propertyChanged);
    lcd->setDigits(0);
    QCOMPARE(lcd->digits(), 1);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(lcd->segments().size(), size_t(7));
    // One digit across the whole width: round(round(7775 / 1) / 2.8) = 2777.
    QCOMPARE(int(lcd->segmentSize()), 2777);
    QCOMPARE(lcd->height(), lcd::twipsToPixels(4 * 2777 + 80));
    lcd->setDigits(100);
    QCOMPARE(lcd->digits(), 99);
    QCOMPARE(lcd->dots().size(), size_t(100));
    lcd->setDigits(3);
    lcd->setCaption("123");
    // Three digits: Size round(round(7775 / 3) / 2.8) = 926, W 315, pitch 2501;
    // the middle of the top segment of digit 2 at x 200 + 630 + 463 + 5002.
    QCOMPARE(int(lcd->segmentSize()), 926);
    const QImage img = shown(*lcd);
    QCOMPARE(img.pixelColor(pixelOf(6295, 315)), rgb(On));           // top
    QCOMPARE(img.pixelColor(pixelOf(6295, 3 * 315 + 926)), rgb(On));  // middle
    QCOMPARE(img.pixelColor(pixelOf(200 + 315 + 5002, 2 * 315 + 463)), rgb(Off));  // upper-left
  }

  void keepsItsImageBetweenRepaints() {
    lcd->setCaption("8");
    const QImage first = shown(*lcd);
    const int passes = lcd->drawPasses();
    lcd->surface()->repaint();
    QCOMPARE(shown(*lcd), first);
    QCOMPARE(lcd->drawPasses(), passes);
  }

  void colourWritesRedraw() {
    lcd->setCaption("1");
    lcd->setOnColor(0x0000FF);
    lcd->setBackColor(0x010015);
    const QImage img = shown(*lcd);
    QCOMPARE(img.pixelColor(segmentMiddle(0, 2)), QColor(0xFF, 0, 0));
    QCOMPARE(img.pixelColor(1, 1), QColor(0x15, 0, 0x01));
  }

  // A colour given as a system colour follows the palette when it changes.
  void paletteChangeRedraws() {
    lcd->setCaption("1");
    lcd->setBackColor(static_cast<qint32>(0x8000000F));  // button face
    QPalette pal = lcd->palette();
    pal.setColor(QPalette::Button, QColor(10, 20, 30));
    lcd->setPalette(pal);
    QCOMPARE(shown(*lcd).pixelColor(1, 1), QColor(10, 20, 30));
    pal.setColor(QPalette::Button, QColor(40, 50, 60));
    lcd->setPalette(pal);
    const QImage img = shown(*lcd);
    QCOMPARE(img.pixelColor(1, 1), QColor(40, 50, 60));
    QCOMPARE(img.pixelColor(segmentMiddle(0, 2)), rgb(On));
  }

  void tinyWidthDegeneratesQuietly() {
    lcd->setTwipsGeometry(0, 0, 150, 500);
    QVERIFY(lcd->segmentSize() <= 0);
    QCOMPARE(lcd->penWidth(), 1);
    lcd->setCaption("8.8");
    QVERIFY(!shown(*lcd).isNull());
  }

  void nothingIsDrawnBeforeTheFirstResize() {
    eLCD fresh;
    fresh.setCaption("88");
    fresh.setOnColor(On);
    QCOMPARE(fresh.drawPasses(), 0);
    QVERIFY(fresh.image().isNull());
    fresh.setTwipsGeometry(0, 0, 8175, 1470);
    fresh.show();
    QCOMPARE(shownPattern(shown(fresh), 1), litSegments({0, 1, 2, 3, 4, 5, 6}));
  }

  void loadStoresWithoutClampingOrDrawing() {
    eLCD fresh;
    PropertyBag bag;
    bag.set("BackColor", Back);
    bag.set("OnColor", On);
    bag.set("OffColor", Off);
    bag.set("Size", 347);
    bag.set("Caption", "0");
    bag.set("Digits", 120);
    QSignalSpy changed(&fresh, &eLCD::propertyChanged);
    fresh.ReadProperties(bag);
    QCOMPARE(bag.readLog(), QStringList({"BackColor", "OnColor", "OffColor", "Size", "Caption", "Digits",
                                         "MouseIcon", "MousePointer", "BorderStyle"}));
    QCOMPARE(fresh.backColor(), Back);
    QCOMPARE(fresh.onColor(), On);
    QCOMPARE(int(fresh.segmentSize()), 347);
    QCOMPARE(fresh.caption().toString(), QString("0"));
    QCOMPARE(fresh.digits(), 120);  // as stored
    QCOMPARE(fresh.drawPasses(), 0);
    for (const auto& args : changed) QCOMPARE(args.at(0).toString(), QString("MouseIcon"));

    // Showing it resizes it, which draws it; the stored count is shown as 99.
    fresh.setTwipsGeometry(0, 0, 8175, 1470);
    fresh.show();
    shown(fresh);
    QVERIFY(fresh.drawPasses() > 0);
    QCOMPARE(fresh.digits(), 120);
    QCOMPARE(fresh.dots().size(), size_t(100));
  }

  // Defaults of the stored keys and of a new display, as the control documents
  // them: an empty property set loads them, and they are not written back.
  void storedDefaults() {
    eLCD fresh;
    QCOMPARE(fresh.backColor(), qint32(0x80000016));  // new: system colour 22
    QCOMPARE(fresh.onColor(), 0);
    QCOMPARE(fresh.offColor(), 0x79996A);
    QCOMPARE(fresh.caption().toString(), QString("12345678"));
    QCOMPARE(fresh.digits(), 8);
    QCOMPARE(int(fresh.segmentSize()), 100);

    eLCD loaded;
    loaded.setOnColor(0x123456);
    loaded.setCaption("1");
    loaded.ReadProperties(PropertyBag());
    QCOMPARE(loaded.backColor(), qint32(0x8000000F));  // stored default: system colour 15
    QCOMPARE(loaded.onColor(), 0);
    QCOMPARE(loaded.offColor(), 0x79996A);
    QCOMPARE(int(loaded.segmentSize()), 100);
    QCOMPARE(loaded.caption().toString(), QString("12345678"));
    QCOMPARE(loaded.digits(), 8);
    QCOMPARE(loaded.mousePointer(), short(0));
    QCOMPARE(loaded.borderStyle(), short(0));
    PropertyBag bag;
    loaded.WriteProperties(bag);
    QVERIFY2(bag.isEmpty(), qPrintable(bag.keys().join(',')));

    // One step off each default is written.
    PropertyBag off;
    off.set("BackColor", 0x8000000E);
    off.set("OnColor", 1);
    off.set("OffColor", 0x79996B);
    off.set("Size", 101);
    off.set("Caption", "1234567");
    off.set("Digits", 7);
    eLCD other;
    other.ReadProperties(off);
    PropertyBag written;
    other.WriteProperties(written);
    QCOMPARE(written.keys(), QStringList({"BackColor", "OnColor", "OffColor", "Size", "Caption", "Digits"}));
  }

  void savesNonDefaultsInOrder() {
    eLCD fresh;
    PropertyBag bag;
    fresh.WriteProperties(bag);
    // A new display differs from the defaults only in its background.
    QCOMPARE(bag.keys(), QStringList({"BackColor"}));
    QCOMPARE(bag.value("BackColor").toInt(), qint32(0x80000016));

    bag.clear();
    lcd->setCaption("0");
    lcd->setBorderStyle(1);
    lcd->setMousePointer(2);
    lcd->setMouseIcon(QPixmap(8, 8));
    lcd->WriteProperties(bag);
    QCOMPARE(bag.keys(), QStringList({"BackColor", "OnColor", "OffColor", "Size", "Caption", "MouseIcon",
                                      "MousePointer", "BorderStyle"}));
    QCOMPARE(bag.value("Size").toInt(), 344);  // the border narrowed the surface: laid out again
    QCOMPARE(bag.value("Caption").toString(), QString("0"));
  }

  void captionByDispatchIdentifier() {
    QVERIFY(lcd->setByDispId(lcd::DispIdCaption, "7"));
    QCOMPARE(lcd->caption().toString(), QString("7"));
    QCOMPARE(lcd->valueByDispId(lcd::DispIdCaption).toString(), QString("7"));
    QVERIFY(!lcd->setByDispId(lcd::DispIdState, true));
  }
};

QTEST_MAIN(DisplayTest)
#include "lcd_display_test.moc"
