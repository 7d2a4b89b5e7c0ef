// Text legend: the four looks of State and Inverse, the size that follows the
// word, and the colours inverse mode takes from the background.
#include <QSignalSpy>
#include <QTest>

#include "viewer/lcd/eLCDText.h"
#include "viewer/lcd/eLCDUnits.h"

namespace {

// The tests tell word and background apart by exact colour, so these three must stay different
// from one another.
constexpr qint32 Back = 0xC6F1E1;
constexpr qint32 On = 0x008000;
constexpr qint32 Off = 0x0000C0;

// on, off and back need not add up to total: a pixel of a blended colour, as at a smoothed letter
// edge, counts in total alone.
struct Counts {
  int on = 0, off = 0, back = 0, total = 0;
};

Counts count(const QImage& img, qint32 on, qint32 off, qint32 back) {
  Counts c;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor p = img.pixelColor(x, y);
      c.on += p == lcd::oleColor(on);
      c.off += p == lcd::oleColor(off);
      c.back += p == lcd::oleColor(back);
      ++c.total;
    }
  return c;
}

// Expected sizes are measured with this font, not written as numbers: where the family is missing,
// the substitute alters the expected and the actual width alike.
QFont legendFont(double points = 12) {
  QFont f(QStringLiteral("MS Sans Serif"));
  f.setBold(true);
  f.setPointSizeF(points);
  return f;
}

}  // namespace

// Judges a legend by the pixels it paints and the size it takes. init() builds a fresh one before
// every test function and data row; sizes are read straight after the setters, without running the
// event loop, so a resize put off until later would fail.
class TextTest : public QObject {
  Q_OBJECT

  QWidget* host = nullptr;
  eLCDText* text = nullptr;

  // Grabs the surface and not the whole control, so a border cannot enter the counts. grab()
  // paints on request, so no test waits for the window to be exposed.
  QImage shown() const { return text->surface()->grab().toImage(); }

 private slots:
  void init() {
    host = new QWidget;
    host->resize(400, 200);
    text = new eLCDText(host);
    text->setBackColor(Back);
    text->setOnColor(On);
    text->setOffColor(Off);
    text->setCaption("Error");
    host->show();
  }
  void cleanup() {
    delete host;
    host = nullptr;
  }

  void fourLooks_data() {
    QTest::addColumn<bool>("state");
    QTest::addColumn<bool>("inverse");
    QTest::newRow("lit") << true << false;
    QTest::newRow("unlit") << false << false;
    QTest::newRow("lit inverse") << true << true;
    QTest::newRow("unlit inverse") << false << true;
  }
  void fourLooks() {
    QFETCH(bool, state);
    QFETCH(bool, inverse);
    text->setState(state);
    text->setInverse(inverse);
    // For the unlit inverse row, off must fill more than half the pixels, on must be 0 and back at
    // least 1.
    const Counts c = count(shown(), On, Off, Back);
    const int word = state ? c.on : c.off;  // pixels of the shown colour
    QCOMPARE(state ? c.off : c.on, 0);      // the other colour nowhere
    if (!inverse) {
      // The word on the background: mostly background, some word pixels.
      QVERIFY(word > 0);
      QVERIFY(c.back > c.total / 2);
    } else {
      // A block of the colour with the word cut out in the background colour.
      QVERIFY(word > c.total / 2);
      QVERIFY(c.back > 0);
    }
  }

  void unlitWordSitsWhereTheLitOneDoes() {
    text->setState(true);
    const QImage lit = shown();
    text->setState(false);
    const QImage unlit = shown();
    // Compares two yes-or-no masks, so a letter pixel missing in either picture fails as much as
    // an extra one. Blended pixels match neither pure colour and count as no.
    for (int y = 0; y < lit.height(); ++y)
      for (int x = 0; x < lit.width(); ++x)
        QCOMPARE(lit.pixelColor(x, y) == lcd::oleColor(On), unlit.pixelColor(x, y) == lcd::oleColor(Off));
  }

  void sizeFollowsTheWord() {
    const QFontMetrics fm(legendFont());
    QCOMPARE(text->width(), fm.horizontalAdvance("Error"));
    QCOMPARE(text->height(), fm.height());

    text->setCaption("Lo Batt");
    QCOMPARE(text->width(), fm.horizontalAdvance("Lo Batt"));

    // No text means no width, but the height stays that of one line, since it comes from the font
    // and not from the word.
    text->setCaption("");
    QCOMPARE(text->width(), 0);
    QCOMPARE(text->height(), fm.height());

    text->setCaption("Zeroed");
    text->setTwipsGeometry(300, 1680, 855, 300);  // a host's size is replaced at once
    QCOMPARE(text->width(), fm.horizontalAdvance("Zeroed"));
    QCOMPARE(text->height(), fm.height());
    // Only the size is replaced; the position stays. 300 twips are 20 whole pixels at 15 twips
    // each, so rounding cannot disturb the value.
    QCOMPARE(text->twipsLeft(), 300);

    text->setFontSize(24);
    const QFontMetrics big(legendFont(24));
    QCOMPARE(text->width(), big.horizontalAdvance("Zeroed"));
    QCOMPARE(text->height(), big.height());
  }

  void backColorAfterInverseKeepsTheOldWordColour() {
    text->setState(true);
    text->setInverse(true);
    const qint32 newBack = 0x123456;
    text->setBackColor(newBack);
    Counts c = count(shown(), On, Off, Back);
    QVERIFY(c.back > 0);  // the word still in the old background colour
    QCOMPARE(count(shown(), On, Off, newBack).back, 0);

    // On is already the colour in force, so a setter that returned early on an equal value would
    // leave the word in the old background colour and fail below.
    text->setOnColor(On);  // re-applies the colours
    c = count(shown(), On, Off, newBack);
    QVERIFY(c.back > 0);
    QCOMPARE(count(shown(), On, Off, Back).back, 0);
  }

  void memberWritesMarkChanged() {
    QSignalSpy changed(text, &eLCDText::propertyChanged);
    text->setCaption("LQI");
    text->setState(true);
    text->setInverse(false);
    text->setFontBold(false);
    text->setFontItalic(true);
    text->setFontName("DejaVu Sans");
    text->setFontSize(10);
    text->setFontStrikethru(true);
    text->setFontUnderline(true);
    text->setSurfaceFont(legendFont());
    QStringList names;
    for (const auto& args : changed) names << args.at(0).toString();
    // The whole list is compared, so each write must be announced once and in order;
    // setSurfaceFont() gives the single name Font, though it replaces several font properties.
    QCOMPARE(names, QStringList({"Caption", "State", "Inverse", "FontBold", "FontItalic", "FontName", "FontSize",
                                 "FontStrikethru", "FontUnderline", "Font"}));
  }

  void captionIsStoredUnchanged() {
    text->setCaption("1,5");
    QCOMPARE(text->caption().toString(), QString("1,5"));
  }

  // Only the width reveals the text shown. Widened to double, 12.3f is about 12.3000002, and 0.1 +
  // 0.2 is 0.30000000000000004, so printing every digit would make the legend wider than expected.
  void numberCaptionShowsItsDigits() {
    const QFontMetrics fm(legendFont());
    text->setCaption(12.3f);
    QCOMPARE(text->caption().typeId(), QMetaType::Float);  // kept as given
    QCOMPARE(text->width(), fm.horizontalAdvance("12.3"));
    text->setCaption(0.1 + 0.2);
    QCOMPARE(text->width(), fm.horizontalAdvance("0.3"));
  }

  void stateByDispatchIdentifier() {
    QVERIFY(text->setByDispId(lcd::DispIdState, true));
    QVERIFY(text->state());
    QVERIFY(text->valueByDispId(lcd::DispIdState).toBool());
    QVERIFY(text->setByDispId(lcd::DispIdCaption, "Lo Batt"));
    QCOMPARE(text->caption().toString(), QString("Lo Batt"));
    QVERIFY(count(shown(), On, Off, Back).on > 0);
  }

  void newInstanceShowsItsWordUnlit() {
    eLCDText fresh;
    QCOMPARE(fresh.caption().toString(), QString("Caption"));
    QVERIFY(!fresh.state());
    QCOMPARE(fresh.backColor(), 0x9CB492);
    QCOMPARE(fresh.fontName(), QString("MS Sans Serif"));
    QVERIFY(fresh.fontBold());
    QCOMPARE(fresh.fontSize(), 12.0f);
    QCOMPARE(fresh.width(), QFontMetrics(legendFont()).horizontalAdvance("Caption"));
    fresh.show();
    const Counts c = count(fresh.surface()->grab().toImage(), 0, 0x79996A, 0x9CB492);
    QCOMPARE(c.on, 0);
    QVERIFY(c.off > 0);
  }

  void savesAndLoadsInTheirOrders() {
    text->setState(true);
    text->setInverse(true);
    text->setFontItalic(true);
    PropertyBag bag;
    text->WriteProperties(bag);
    QCOMPARE(bag.keys(), QStringList({"Caption", "BackColor", "OnColor", "OffColor", "Font", "State", "Inverse"}));

    eLCDText loaded;
    loaded.ReadProperties(bag);
    // Reading follows an order of its own, Font before Caption, and also asks for MouseIcon,
    // MousePointer and BorderStyle, which the bag does not hold.
    QCOMPARE(bag.readLog(), QStringList({"Font", "Caption", "BackColor", "OnColor", "OffColor", "MouseIcon",
                                         "MousePointer", "BorderStyle", "State", "Inverse"}));
    QCOMPARE(loaded.caption().toString(), QString("Error"));
    QVERIFY(loaded.state());
    QVERIFY(loaded.inverse());
    QVERIFY(loaded.fontItalic());
    QCOMPARE(loaded.size(), text->size());
    loaded.show();
    const Counts c = count(loaded.surface()->grab().toImage(), On, Off, Back);
    QVERIFY(c.on > c.total / 2);
    QVERIFY(c.back > 0);
  }

  void missingFontLoadsTheAmbientFont() {
    QWidget form;
    QFont ambient(QStringLiteral("DejaVu Serif"));
    ambient.setPointSizeF(9);
    form.setFont(ambient);
    eLCDText loaded(&form);
    // With an empty bag the legend takes its parent's font, 9 points and not bold, instead of the
    // bold 12 points of a new instance; the word stays Caption.
    loaded.ReadProperties(PropertyBag());
    QCOMPARE(loaded.fontName(), QString("DejaVu Serif"));
    QCOMPARE(loaded.width(), QFontMetrics(ambient).horizontalAdvance("Caption"));
    // Saved again, the ambient font is the default and is not written.
    PropertyBag bag;
    loaded.WriteProperties(bag);
    QVERIFY(!bag.contains("Font"));
  }
};

QTEST_MAIN(TextTest)
#include "lcd_text_test.moc"
