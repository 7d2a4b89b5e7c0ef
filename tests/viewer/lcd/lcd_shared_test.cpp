// What the four controls share: rounding and colour values, the property set,
// the factory, the mouse events, the cursor and the border.
#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <cfenv>

#include "viewer/lcd/PropertyBag.h"
#include "viewer/lcd/eLCD.h"
#include "viewer/lcd/eLCDBar.h"
#include "viewer/lcd/eLCDContainer.h"
#include "viewer/lcd/eLCDFactory.h"
#include "viewer/lcd/eLCDText.h"
#include "viewer/lcd/eLCDUnits.h"

// Checks behaviour common to the four controls through their base class, plus the rounding, colour
// and property-set helpers they rest on. A slot ending in _data fills the rows, and the slot of
// the same name runs once per row and fetches its columns. There is no fixture: the tests build
// their own controls and property sets, so they can run in any order. The persistence tests go in
// a circle: the factory creates a control, WriteProperties fills a PropertyBag, and the factory's
// load builds a second control from it to compare.
class SharedTest : public QObject {
  Q_OBJECT

 private slots:
  // Ties go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. The rows 971.875 and 972 / 2.8
  // are the two steps that size the 8-digit display 8175 twips wide: (8175 - 400) / 8 = 971.875
  // rounds to 972, and 972 / 2.8 = 347.14 rounds to 347.
  void roundsHalfToEven_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("rounded");
    QTest::newRow("2.5") << 2.5 << 2.0;
    QTest::newRow("3.5") << 3.5 << 4.0;
    QTest::newRow("-2.5") << -2.5 << -2.0;
    QTest::newRow("-0.5") << -0.5 << 0.0;
    QTest::newRow("971.875") << 971.875 << 972.0;
    QTest::newRow("347.14") << 972.0 / 2.8 << 347.0;
    QTest::newRow("2.4999") << 2.4999 << 2.0;
  }
  void roundsHalfToEven() {
    QFETCH(double, value);
    QFETCH(double, rounded);
    QCOMPARE(lcd::roundHalfEven(value), rounded);
    // Whatever rounding mode the process was left in.
    std::fesetround(FE_UPWARD);
    // The result is kept and the mode put back before comparing, because a failing QCOMPARE
    // returns at once and would leave later tests rounding upward. A rounding that followed the
    // current mode would give 3 for 2.5 here.
    const double underUpward = lcd::roundHalfEven(value);
    std::fesetround(FE_TONEAREST);
    QCOMPARE(underUpward, rounded);
  }

  void colourValues() {
    // The value holds blue, green, red from high to low byte, so 0x00C6F1E1 is red E1, green F1,
    // blue C6.
    QCOMPARE(lcd::oleColor(0x00C6F1E1), QColor(0xE1, 0xF1, 0xC6));
    QCOMPARE(lcd::oleColor(0x0000FF), QColor(0xFF, 0, 0));
    QPalette pal;
    pal.setColor(QPalette::Button, QColor(1, 2, 3));
    pal.setColor(QPalette::Midlight, QColor(4, 5, 6));
    // With the top bit set, the low byte is an index to a palette role rather than a colour: 0x0F
    // reads Button and 0x16 reads Midlight. The cast is needed because the literal is too large
    // for a signed 32-bit integer.
    QCOMPARE(lcd::oleColor(static_cast<qint32>(0x8000000F), pal), QColor(1, 2, 3));  // button face
    QCOMPARE(lcd::oleColor(static_cast<qint32>(0x80000016), pal), QColor(4, 5, 6));  // 3-D light
    QCOMPARE(lcd::oleColor(static_cast<qint32>(0x800000FF), pal), QColor(0, 0, 0));  // unknown
    QCOMPARE(lcd::toOleColor(QColor(0xE1, 0xF1, 0xC6)), 0x00C6F1E1);

    // A control paints a system colour from its palette.
    eLCDContainer panel;
    panel.setPalette(pal);
    panel.resize(20, 20);
    panel.setBackColor(static_cast<qint32>(0x8000000F));
    QCOMPARE(panel.grab().toImage().pixelColor(5, 5), QColor(1, 2, 3));
  }

  void propertyBagDefaults() {
    PropertyBag bag;
    bag.WriteProperty("OnColor", 0, 0);
    QVERIFY(!bag.contains("OnColor"));
    // The default asked for differs from the 0 just written, so getting 0x1234 back proves that
    // the key is absent and not stored as 0.
    QCOMPARE(bag.ReadProperty("OnColor", 0x1234).toInt(), 0x1234);
    bag.WriteProperty("OnColor", 5, 0);
    // Keys are found whatever their case.
    QCOMPARE(bag.ReadProperty("oncolor", 0).toInt(), 5);
    // Writing a default has to remove the earlier 5, not merely skip the write, or the next load
    // would bring the old value back.
    bag.WriteProperty("OnColor", 0, 0);  // back to the default: no entry
    QVERIFY(!bag.contains("OnColor"));
    // Numbers compare by value across their types; pictures by content.
    bag.WriteProperty("Digits", short(8), 8);
    bag.WriteProperty("Size", 100.0f, short(100));
    bag.WriteProperty("MouseIcon", QPixmap(), QVariant());
    QVERIFY(bag.isEmpty());
    QPixmap a(4, 4), b(4, 4);
    a.fill(Qt::red);
    b.fill(Qt::red);
    // The two pixmaps are filled separately and share no data, so only a comparison of their
    // pixels can find them equal.
    QVERIFY(PropertyBag::sameValue(a, b));
    b.fill(Qt::blue);
    QVERIFY(!PropertyBag::sameValue(a, b));
  }

  void factoryByClassName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cppClass");
    QTest::newRow("display") << "Orvian.eLCD" << "eLCD";
    QTest::newRow("bar") << "Orvian.eLCDBar" << "eLCDBar";
    QTest::newRow("text") << "Orvian.eLCDText" << "eLCDText";
    QTest::newRow("container") << "Orvian.eLCDContainer" << "eLCDContainer";
    QTest::newRow("any case") << "orvian.elcdbar" << "eLCDBar";
  }
  void factoryByClassName() {
    QFETCH(QString, name);
    QFETCH(QString, cppClass);
    std::unique_ptr<eLCDBase> control(eLCDFactory::create(name));
    QVERIFY(control);
    QCOMPARE(QString(control->metaObject()->className()), cppClass);
    QCOMPARE(control->progId().toLower(), name.toLower());
    // This lookup is case-sensitive, so progId must give the listed spelling even when the control
    // was created from "orvian.elcdbar".
    QVERIFY(eLCDFactory::classNames().contains(control->progId()));
  }

  void factoryRejectsUnknownNames() {
    QVERIFY(!eLCDFactory::create("Orvian.eLCDGauge"));
    QVERIFY(!eLCDFactory::create(""));
    QVERIFY(!eLCDFactory::load("Orvian.", PropertyBag()));
  }

  // Every control saves its shared members and a fresh one of the same class
  // loads them back.
  void sharedMembersRoundTrip_data() {
    QTest::addColumn<QString>("name");
    // Rows come from the factory's own list, so a class added there is tested without a change
    // here.
    for (const QString& n : eLCDFactory::classNames()) QTest::newRow(qPrintable(n)) << n;
  }
  void sharedMembersRoundTrip() {
    QFETCH(QString, name);
    std::unique_ptr<eLCDBase> original(eLCDFactory::create(name));
    QPixmap icon(16, 16);
    icon.fill(Qt::green);
    // The values set here all differ from the stored defaults; a default would not be written, and
    // the round trip would then prove nothing about that member.
    original->setBackColor(0x0C250C);
    original->setOnColor(0x00FF00);
    original->setOffColor(0x004000);
    original->setMouseIcon(icon);
    original->setMousePointer(eLCDBase::CustomMousePointer);
    original->setBorderStyle(1);
    PropertyBag bag;
    original->WriteProperties(bag);

    std::unique_ptr<eLCDBase> loaded(eLCDFactory::load(name, bag));
    QVERIFY(loaded);
    QCOMPARE(loaded->backColor(), 0x0C250C);
    QCOMPARE(loaded->onColor(), 0x00FF00);
    QCOMPARE(loaded->offColor(), 0x004000);
    QCOMPARE(loaded->mousePointer(), eLCDBase::CustomMousePointer);
    QCOMPARE(loaded->borderStyle(), short(1));
    QVERIFY(PropertyBag::sameValue(loaded->mouseIcon(), icon));
    PropertyBag again;
    loaded->WriteProperties(again);
    // Saving the loaded control must write the same keys in the same order, which also covers keys
    // a class adds to the shared ones.
    QCOMPARE(again.keys(), bag.keys());
  }

  // The shared keys' documented defaults: an empty property set loads them,
  // saving writes none of them back, and a value one step off each is written.
  void sharedKeyDefaults_data() {
    QTest::addColumn<QString>("name");
    for (const char* n : {"Orvian.eLCD", "Orvian.eLCDBar", "Orvian.eLCDText", "Orvian.eLCDContainer"})
      QTest::newRow(n) << QString::fromLatin1(n);
  }
  void sharedKeyDefaults() {
    QFETCH(QString, name);
    // The form is the parent of the controls below and must be declared before them. They are then
    // destroyed first and leave the form's child list; in the opposite order the form would delete
    // them and the unique_ptr would delete them again.
    QWidget form;  // the host whose font is the ambient one
    std::unique_ptr<eLCDBase> loaded(eLCDFactory::load(name, PropertyBag(), &form));
    QCOMPARE(loaded->backColor(), qint32(0x8000000F));
    QCOMPARE(loaded->onColor(), 0);
    QCOMPARE(loaded->offColor(), 0x79996A);
    QCOMPARE(loaded->mousePointer(), short(0));
    QCOMPARE(loaded->borderStyle(), short(0));
    QVERIFY(loaded->mouseIcon().isNull());
    // The cast gives null for the other classes, so these checks run only in the text row.
    if (auto* text = qobject_cast<eLCDText*>(loaded.get())) {
      QCOMPARE(text->caption().toString(), QString("Caption"));
      QVERIFY(!text->state());
      QVERIFY(!text->inverse());
    }
    if (auto* panel = qobject_cast<eLCDContainer*>(loaded.get())) QCOMPARE(panel->scheme(), 0);
    PropertyBag saved;
    loaded->WriteProperties(saved);
    QVERIFY2(saved.isEmpty(), qPrintable(saved.keys().join(',')));

    PropertyBag off;
    off.set("BackColor", 0x8000000E);
    off.set("OnColor", 1);
    off.set("OffColor", 0x79996B);
    off.set("MousePointer", 1);
    off.set("BorderStyle", 1);
    std::unique_ptr<eLCDBase> other(eLCDFactory::load(name, off, &form));
    PropertyBag written;
    other->WriteProperties(written);
    for (const char* key : {"BackColor", "OnColor", "OffColor", "MousePointer", "BorderStyle"})
      QVERIFY2(written.contains(key), key);
  }

  // What a control placed on a form starts with, before anything is loaded.
  void newInstanceColours_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint32>("back");
    QTest::newRow("display") << "Orvian.eLCD" << qint32(0x80000016);
    QTest::newRow("bar") << "Orvian.eLCDBar" << qint32(0x9CB492);
    QTest::newRow("text") << "Orvian.eLCDText" << qint32(0x9CB492);
    QTest::newRow("container") << "Orvian.eLCDContainer" << qint32(0x80000016);
  }
  // These backgrounds differ from the stored default 0x8000000F, so a new control that is saved
  // untouched still writes BackColor.
  void newInstanceColours() {
    QFETCH(QString, name);
    QFETCH(qint32, back);
    std::unique_ptr<eLCDBase> fresh(eLCDFactory::create(name));
    QCOMPARE(fresh->backColor(), back);
    QCOMPARE(fresh->onColor(), 0);
    QCOMPARE(fresh->offColor(), 0x79996A);
  }

  void loadingTheSurfaceKeysMarksNothing() {
    PropertyBag bag;
    bag.set("BackColor", 0x123456);
    bag.set("MousePointer", 2);
    bag.set("BorderStyle", 1);
    for (const QString& name : eLCDFactory::classNames()) {
      std::unique_ptr<eLCDBase> control(eLCDFactory::create(name));
      // The spy is attached after creation, so it records only what loading emits.
      QSignalSpy changed(control.get(), &eLCDBase::propertyChanged);
      control->ReadProperties(bag);
      QCOMPARE(control->backColor(), 0x123456);
      // Other keys may be announced during a load, as the display does with MouseIcon, so only
      // these three are refused.
      for (const auto& args : changed) {
        const QString key = args.at(0).toString();
        QVERIFY2(key != "BackColor" && key != "MousePointer" && key != "BorderStyle", qPrintable(name + key));
      }
    }
  }

  void mouseEventsInTwips() {
    QWidget host;
    auto* bar = new eLCDBar(&host);
    bar->setGeometry(0, 0, 100, 20);
    host.show();
    QSignalSpy down(bar, &eLCDBase::MouseDown), up(bar, &eLCDBase::MouseUp), click(bar, &eLCDBase::Click),
        dbl(bar, &eLCDBase::DblClick), move(bar, &eLCDBase::MouseMove);

    // Events go to the inner surface and come out as signals of the control. The arguments are
    // button, modifier mask, x and y, with 15 twips to a pixel: (10, 7) becomes 150, 105.
    QTest::mouseClick(bar->surface(), Qt::LeftButton, Qt::ShiftModifier, QPoint(10, 7));
    QCOMPARE(down.count(), 1);
    QCOMPARE(down.at(0), (QList<QVariant>{short(1), short(1), 150.0f, 105.0f}));
    QCOMPARE(up.count(), 1);
    QCOMPARE(up.at(0), (QList<QVariant>{short(1), short(1), 150.0f, 105.0f}));
    QCOMPARE(click.count(), 1);

    QTest::mouseClick(bar->surface(), Qt::RightButton, Qt::ControlModifier | Qt::AltModifier, QPoint(3, 4));
    // Right is button 2, and the mask adds Ctrl 2 and Alt 4 to make 6.
    QCOMPARE(down.at(1), (QList<QVariant>{short(2), short(6), 45.0f, 60.0f}));
    QCOMPARE(click.count(), 1);  // only the left button clicks

    QTest::mouseDClick(bar->surface(), Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(dbl.count(), 1);

    QTest::mouseMove(bar->surface(), QPoint(20, 10));
    QVERIFY(!move.isEmpty());
    // The last move is read, since more than one may arrive; arguments 2 and 3 are x and y.
    QCOMPARE(move.last().at(2).toFloat(), 300.0f);
    QCOMPARE(move.last().at(3).toFloat(), 150.0f);
  }

  void borderNarrowsTheSurface() {
    eLCDContainer panel;
    panel.resize(100, 50);
    QCOMPARE(panel.scaleWidth(), 1500);
    QSignalSpy changed(&panel, &eLCDBase::propertyChanged);
    panel.setBorderStyle(1);
    // The border takes 2 pixels from each side, 4 * 15 = 60 twips in each direction.
    QCOMPARE(panel.scaleWidth(), 1500 - 60);
    QCOMPARE(panel.scaleHeight(), 750 - 60);
    panel.setBorderStyle(7);  // not a border style: ignored
    QCOMPARE(panel.borderStyle(), short(1));
    // Still one signal: the refused style 7 announced nothing.
    QCOMPARE(changed.count(), 1);
  }

  void mousePointerSetsTheCursor() {
    eLCDText text;
    text.setMousePointer(11);
    QCOMPARE(text.surface()->cursor().shape(), Qt::WaitCursor);
    text.setMousePointer(40);  // unknown shape: ignored
    QCOMPARE(text.mousePointer(), short(11));
    QPixmap icon(16, 16);
    icon.fill(Qt::red);
    text.setMouseIcon(icon);
    text.setMousePointer(eLCDBase::CustomMousePointer);
    QCOMPARE(text.surface()->cursor().shape(), Qt::BitmapCursor);
    text.setMousePointer(0);
    // Pointer 0 must unset the cursor, not set an arrow, so that the surface takes its parent's.
    // The attribute is tested because cursor() would report the inherited shape.
    QVERIFY(!text.surface()->testAttribute(Qt::WA_SetCursor));
  }

  void membersByName() {
    // A host sets every member by its name.
    eLCDText text;
    // setProperty returns false for a name that is not a declared property, so the result itself
    // shows that the member can be reached by name.
    QVERIFY(text.setProperty("BackColor", 0x010015));
    QVERIFY(text.setProperty("State", true));
    QVERIFY(text.setProperty("FontSize", 20.0));
    QCOMPARE(text.backColor(), 0x010015);
    QVERIFY(text.state());
    QCOMPARE(text.fontSize(), 20.0f);
    eLCD lcd;
    QVERIFY(lcd.setProperty("Digits", 4));
    QVERIFY(lcd.setProperty("Caption", "12"));
    QCOMPARE(lcd.digits(), 4);
  }
};

// Supplies the QApplication that widgets and pixmaps need before any test creates one.
QTEST_MAIN(SharedTest)
#include "lcd_shared_test.moc"
