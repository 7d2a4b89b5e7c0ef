// Container: colour schemes, handing colours down to the controls inside,
// and loading a stored scheme without applying it.
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "viewer/lcd/eLCD.h"
#include "viewer/lcd/eLCDBar.h"
#include "viewer/lcd/eLCDContainer.h"
#include "viewer/lcd/eLCDModule.h"
#include "viewer/lcd/eLCDText.h"
#include "viewer/lcd/eLCDUnits.h"

namespace {

// Blue is the high byte, so this is red E1, green F1, blue C6. None of the schemes uses these
// three values, so a colour that came from a scheme can be told apart.
constexpr qint32 Back = 0xC6F1E1;
constexpr qint32 On = 0x008000;
constexpr qint32 Off = 0xB2ECD6;

struct Colours {
  qint32 back, on, off;
  // QCOMPARE needs the equality, and the printing operator below shows a mismatch in hex, as the
  // constants are written.
  bool operator==(const Colours&) const = default;
};
QDebug operator<<(QDebug d, const Colours& c) {
  return d << Qt::hex << "back" << c.back << "on" << c.on << "off" << c.off;
}
// The order is back, on, off, whereas the scheme rows further down list off before on.
Colours coloursOf(const eLCDBase* c) { return {c->backColor(), c->onColor(), c->offColor()}; }

// Colour in the middle of a segment of digit 0 of a display.
QColor segmentPixel(eLCD* lcd, int s) {
  // Segment corners are in twips; their midpoint is converted to pixels. The grab paints the
  // display first, so a redraw still waiting is done before the pixel is read.
  const auto& r = lcd->segments().at(static_cast<size_t>(s));
  return lcd->surface()->grab().toImage().pixelColor(lcd::twipsToPixels((r.X1 + r.X2) / 2),
                                                      lcd::twipsToPixels((r.Y1 + r.Y2) / 2));
}

}  // namespace

class ContainerTest : public QObject {
  Q_OBJECT

  QWidget* host = nullptr;
  eLCDContainer* panel = nullptr;
  eLCD* display = nullptr;
  eLCDBar* bar = nullptr;
  eLCDText* legend = nullptr;
  QLabel* plain = nullptr;

  // Leaves out the plain label, which is no eLCDBase and has no on or off colour to compare.
  QList<eLCDBase*> lcdChildren() const { return {display, bar, legend}; }

 private slots:
  void init() {
    host = new QWidget;
    host->resize(600, 200);
    panel = new eLCDContainer(host);
    panel->setBorderStyle(1);
    panel->setTwipsGeometry(0, 0, 8295, 2055);
    display = new eLCD;
    panel->placeChild(display, 180, 60, 8175, 1470);
    // With "1" shown, segment 2 of the digit is lit and segment 0 is not, which gives the tests
    // one pixel of each colour.
    display->setCaption("1");
    legend = new eLCDText;
    panel->placeChild(legend, 2760, 1680, 600, 300);
    legend->setCaption("Error");
    legend->setState(true);
    bar = new eLCDBar;
    panel->placeChild(bar, 6240, 1740, 1455, 195);
    plain = new QLabel("plain");
    panel->placeChild(plain, 4020, 1680, 600, 300);
    // Each control is set by itself because a colour write on the container does not reach its
    // children.
    for (eLCDBase* c : std::initializer_list<eLCDBase*>{panel, display, bar, legend}) {
      c->setBackColor(Back);
      c->setOnColor(On);
      c->setOffColor(Off);
    }
    host->show();
  }
  void cleanup() {
    delete host;
    host = nullptr;
  }

  void childrenInPlacingOrder() {
    QCOMPARE(panel->childControls(), (QList<QWidget*>{display, legend, bar, plain}));
    // Twips are counted from the inside of the border.
    QCOMPARE(display->mapTo(panel, QPoint(0, 0)), QPoint(2 + 12, 2 + 4));
  }

  void schemeFourRecoloursContainerAndChildren() {
    QSignalSpy changed(panel, &eLCDContainer::propertyChanged);
    panel->setScheme(4);
    QCOMPARE(panel->scheme(), 4);
    const Colours red{0x010015, 0x0000FF, 0x000080};
    QCOMPARE(coloursOf(panel), red);
    for (eLCDBase* c : lcdChildren()) QCOMPARE(coloursOf(c), red);

    QStringList names;
    for (const auto& args : changed) names << args.at(0).toString();
    // Exactly one notification per property, the scheme first, and nothing for the children's
    // colours on this signal.
    QCOMPARE(names, QStringList({"Scheme", "BackColor", "OffColor", "OnColor"}));

    // What shows: the display redrew, the legend and the plain label took the
    // background.
    QCOMPARE(segmentPixel(display, 2), QColor(0xFF, 0, 0));
    // Segment 0 is unlit: 0x000080 with red in the low byte is half red.
    QCOMPARE(segmentPixel(display, 0), QColor(0x80, 0, 0));
    QCOMPARE(plain->palette().color(plain->backgroundRole()), QColor(0x15, 0x00, 0x01));
    // A plain label fills its background only with this flag on; the palette colour alone might
    // not show.
    QVERIFY(plain->autoFillBackground());
    const QImage word = legend->surface()->grab().toImage();
    // The corner pixel lies outside the letters, so it shows the background and not the lit word.
    QCOMPARE(word.pixelColor(0, 0), QColor(0x15, 0x00, 0x01));
  }

  // Six colour writes reach the display (three on the container, three
  // handed down); it draws once, when it is next painted.
  void schemeWriteDrawsTheDisplayOnce() {
    // Gets any redraw left over from init out of the way, so that the count taken next is a steady
    // starting point.
    display->surface()->grab();
    const int before = display->drawPasses();
    panel->setScheme(4);
    // The writes only leave the display to be redrawn; no pass happens until something paints it.
    QCOMPARE(display->drawPasses(), before);
    QCOMPARE(segmentPixel(display, 2), QColor(0xFF, 0, 0));
    // The grab inside segmentPixel was that paint, and all the colour writes together cost one
    // pass.
    QCOMPARE(display->drawPasses(), before + 1);
  }

  void everySchemeRow_data() {
    QTest::addColumn<int>("scheme");
    QTest::addColumn<int>("back");
    QTest::addColumn<int>("off");
    QTest::addColumn<int>("on");
    QTest::newRow("1") << 1 << 0xA0B696 << 0x91AB85 << 0x000000;
    QTest::newRow("2") << 2 << 0xE0CA87 << 0xDAC072 << 0x000000;
    QTest::newRow("3") << 3 << 0xC0C0C0 << 0xB3B3B3 << 0x000000;
    QTest::newRow("4") << 4 << 0x010015 << 0x000080 << 0x0000FF;
    QTest::newRow("5") << 5 << 0x0C250C << 0x004000 << 0x00FF00;
  }
  void everySchemeRow() {
    QFETCH(int, scheme);
    QFETCH(int, back);
    QFETCH(int, off);
    QFETCH(int, on);
    panel->setScheme(scheme);
    // The data columns run back, off, on, so the last two change places here to fit Colours.
    QCOMPARE(coloursOf(panel), (Colours{back, on, off}));
    QCOMPARE(coloursOf(bar), (Colours{back, on, off}));
  }

  void schemeZeroHandsTheCurrentColoursDown() {
    panel->setOnColor(0x0000FF);
    QCOMPARE(display->onColor(), On);  // a container write alone changes no child
    QCOMPARE(segmentPixel(display, 2), lcd::oleColor(On));
    panel->setScheme(0);
    // Scheme 0 brings no colours of its own: the container keeps its three, and the children take
    // over the changed on colour with them.
    QCOMPARE(coloursOf(panel), (Colours{Back, 0x0000FF, Off}));
    for (eLCDBase* c : lcdChildren()) QCOMPARE(coloursOf(c), (Colours{Back, 0x0000FF, Off}));
    QCOMPARE(segmentPixel(display, 2), QColor(0xFF, 0, 0));
  }

  void colorChildrenIsACommand() {
    panel->setBackColor(0x0C250C);
    QSignalSpy changed(panel, &eLCDContainer::propertyChanged);
    // Writing the property is what triggers the hand-down, even with false. It reads back false,
    // sends no notification and is not stored.
    QVERIFY(panel->setProperty("ColorChildren", false));
    QVERIFY(!panel->property("ColorChildren").toBool());
    QCOMPARE(changed.count(), 0);
    for (eLCDBase* c : lcdChildren()) QCOMPARE(c->backColor(), 0x0C250C);
    PropertyBag bag;
    panel->WriteProperties(bag);
    QVERIFY(!bag.contains("ColorChildren"));
  }

  void schemePastTheTableKeepsTheColours() {
    // The number is kept although no row belongs to it, so scheme() can return a value that never
    // set a colour.
    panel->setScheme(9);
    QCOMPARE(panel->scheme(), 9);
    QCOMPARE(coloursOf(panel), (Colours{Back, On, Off}));
    for (eLCDBase* c : lcdChildren()) QCOMPARE(coloursOf(c), (Colours{Back, On, Off}));
  }

  void storedSchemeLoadsWithTheStoredColours() {
    PropertyBag bag;
    bag.set("BorderStyle", 1);
    bag.set("BackColor", Back);
    bag.set("OnColor", On);
    bag.set("OffColor", Off);
    bag.set("Scheme", 3);
    eLCDContainer loaded;
    auto* child = new eLCDText;
    loaded.placeChild(child, 0, 0, 600, 300);
    // A colour found in no scheme and not in the bag, so any hand-down during loading would show
    // as a change.
    child->setBackColor(0x123456);
    loaded.ReadProperties(bag);
    // Scheme is read last, after the colours, and must not go through setScheme: row 3 would
    // replace the stored colours with its greys.
    QCOMPARE(bag.readLog(), QStringList({"BackColor", "OnColor", "OffColor", "MouseIcon", "MousePointer",
                                         "BorderStyle", "Scheme"}));
    QCOMPARE(loaded.scheme(), 3);
    // Scheme 3 applied would have made the background 0xC0C0C0; the stored 0xC6F1E1 stays.
    QCOMPARE(coloursOf(&loaded), (Colours{Back, On, Off}));
    QCOMPARE(child->backColor(), 0x123456);

    PropertyBag saved;
    loaded.WriteProperties(saved);
    QCOMPARE(saved.keys(), QStringList({"BackColor", "OnColor", "OffColor", "BorderStyle", "Scheme"}));
  }

  void applySchemeSkipsMissingMembers() {
    QLabel label;
    // ApplyScheme counts rows from 0 while the Scheme property counts from 1, so index 3 gives the
    // dark red background of scheme 4.
    eLCDModule::ApplyScheme(3, &label);  // row 3 is scheme 4; a label has only the background
    QCOMPARE(label.palette().color(label.backgroundRole()), QColor(0x15, 0x00, 0x01));
    QObject bare;
    eLCDModule::ApplyScheme(0, &bare);
    // QObject::setProperty with an undeclared name would add a dynamic property, so an empty list
    // shows that nothing was written to the object.
    QVERIFY(bare.dynamicPropertyNames().isEmpty());
    // Five schemes take the indexes 0 to 4, which makes 5 the first one outside the table.
    eLCDModule::ApplyScheme(5, panel);  // past the last row: nothing written
    QCOMPARE(coloursOf(panel), (Colours{Back, On, Off}));
  }
};

QTEST_MAIN(ContainerTest)
#include "lcd_container_test.moc"
