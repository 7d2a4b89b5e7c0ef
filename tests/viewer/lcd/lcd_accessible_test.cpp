// What the LCD controls tell a screen reader: the display's text, a legend's
// word and whether it is lit, the bar's percentage, and the notifications
// sent when they change.
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QTest>

#include "viewer/lcd/eLCD.h"
#include "viewer/lcd/eLCDAccessible.h"
#include "viewer/lcd/eLCDBar.h"
#include "viewer/lcd/eLCDContainer.h"
#include "viewer/lcd/eLCDText.h"

namespace {

// One notification, copied out of the event because the event object need not outlive the handler
// call. The object pointer serves only for comparison.
struct Seen {
  QObject* object;
  QAccessible::Event type;
  QVariant value;  // of a value change
  // The default lets record fill in just the first three members; the flag stays false for
  // anything but a change of the checked state.
  bool checkedChanged = false;
};
// Shared by all tests, because the handler is a plain function with no object to hold the list.
// Tests clear it before a step whose events they want to see alone.
QList<Seen> seen;

// The event type decides which subclass the event is cast to, so the type test must come before
// each cast. Other event types are stored with an invalid value and a false flag.
void record(QAccessibleEvent* event) {
  Seen s{event->object(), event->type(), {}};
  if (event->type() == QAccessible::ValueChanged)
    s.value = static_cast<QAccessibleValueChangeEvent*>(event)->value();
  if (event->type() == QAccessible::StateChanged)
    s.checkedChanged = static_cast<QAccessibleStateChangeEvent*>(event)->changedStates().checked;
  seen << s;
}

// Keeps the order of arrival and any repeats, so a caller can check the number of events as well
// as their kinds.
QList<QAccessible::Event> typesFor(QObject* o) {
  QList<QAccessible::Event> out;
  for (const Seen& s : seen)
    if (s.object == o) out << s.type;
  return out;
}

}  // namespace

class AccessibleTest : public QObject {
  Q_OBJECT

  QWidget* form = nullptr;
  eLCD* display = nullptr;
  eLCDText* legend = nullptr;
  eLCDBar* bar = nullptr;
  eLCDContainer* panel = nullptr;

 private slots:
  void initTestCase() {
    // The offscreen platform has no screen reader to tell: listen instead.
    eLCDAccessible::installNotifier(record);
  }

  void init() {
    form = new QWidget;
    panel = new eLCDContainer(form);
    panel->setTwipsGeometry(0, 0, 8295, 2055);
    display = new eLCD;
    panel->placeChild(display, 180, 60, 8175, 1470);
    legend = new eLCDText;
    panel->placeChild(legend, 2760, 1680, 600, 300);
    legend->setCaption("Error");
    bar = new eLCDBar;
    panel->placeChild(bar, 6240, 1740, 1455, 195);
    form->show();
    // Building and showing the form may send notifications of its own; clearing last leaves each
    // test with only what it causes.
    seen.clear();
  }
  void cleanup() {
    // The panel is a child of the form, so it goes with it and needs no delete here.
    delete form;
    form = nullptr;
  }

  void displayReadsAsItsText() {
    display->setCaption("   12.345");
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(display);
    QVERIFY(a);
    QCOMPARE(a->role(), QAccessible::StaticText);
    // The caption was set with three leading blanks; name and value are reported without them.
    QCOMPARE(a->text(QAccessible::Name), QString("12.345"));
    QCOMPARE(a->text(QAccessible::Value), QString("12.345"));
    QCOMPARE(a->childCount(), 0);  // its surface is no element of its own
    display->setAccessibleName("Value");
    QCOMPARE(a->text(QAccessible::Name), QString("Value"));  // a name the host gives wins
    QCOMPARE(a->text(QAccessible::Value), QString("12.345"));
  }

  void legendReadsAsItsWordAndState() {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(legend);
    QVERIFY(a);
    QCOMPARE(a->text(QAccessible::Name), QString("Error"));
    QVERIFY(a->state().checkable);
    QVERIFY(!a->state().checked);
    QCOMPARE(a->text(QAccessible::Value), QString("off"));
    legend->setState(true);
    // The interface obtained before the change is asked again, so it has to read the legend's
    // state at the time of the call, not keep a copy.
    QVERIFY(a->state().checked);
    QCOMPARE(a->text(QAccessible::Value), QString("on"));
    QCOMPARE(a->childCount(), 0);
  }

  void barReadsAsItsPercent() {
    bar->setPercent(62.5f);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(bar);
    QVERIFY(a);
    QCOMPARE(a->role(), QAccessible::ProgressBar);
    QAccessibleValueInterface* v = a->valueInterface();
    QVERIFY(v);
    // 62.5 is exact in binary, so the step from float to double leaves nothing to round and an
    // exact comparison holds.
    QCOMPARE(v->currentValue().toDouble(), 62.5);
    QCOMPARE(v->minimumValue().toDouble(), 0.0);
    QCOMPARE(v->maximumValue().toDouble(), 100.0);
    // The text follows the locale's decimal sign, hence QLocale instead of a fixed "62.5%".
    QCOMPARE(a->text(QAccessible::Value), QLocale().toString(62.5) + "%");
    v->setCurrentValue(10);  // an indicator: not set from outside
    // The write through the interface is ignored: the bar still stands at 62.5, not 10.
    QCOMPARE(bar->percent(), 62.5f);
    QCOMPARE(a->childCount(), 0);
  }

  void containerHoldsTheControls() {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(panel);
    QVERIFY(a);
    QCOMPARE(a->role(), QAccessible::Grouping);
  }

  void changesAreAnnounced() {
    display->setCaption("42");
    QVERIFY(typesFor(display).contains(QAccessible::NameChanged));
    QVERIFY(typesFor(display).contains(QAccessible::ValueChanged));
    // This also fixes the order: the value change must be the last event, since a name change
    // recorded after it would have no value to show.
    QCOMPARE(seen.last().value.toString(), QString("42"));

    seen.clear();
    display->setCaption("42");  // the same text: nothing new to tell
    QVERIFY(typesFor(display).isEmpty());

    legend->setState(true);
    QVERIFY(typesFor(legend).contains(QAccessible::StateChanged));
    bool checked = false;
    // Reads as checked |= (same object && flag): one matching event is enough, whatever else was
    // recorded around it.
    for (const Seen& s : seen) checked |= s.object == legend && s.checkedChanged;
    QVERIFY(checked);
    legend->setCaption("Lo Batt");
    QVERIFY(typesFor(legend).contains(QAccessible::NameChanged));

    seen.clear();
    bar->setPercent(75);
    // Comparing the whole list means exactly one event: a percent change sends no name change and
    // no duplicate.
    QCOMPARE(typesFor(bar), QList<QAccessible::Event>{QAccessible::ValueChanged});
    QCOMPARE(seen.last().value.toDouble(), 75.0);
    bar->resize(bar->width() + 10, bar->height());  // the same percent again: nothing to tell
    // The list was not cleared after setPercent(75), so the one event is still that one; the wider
    // bar added none.
    QCOMPARE(typesFor(bar).size(), 1);
  }
};

QTEST_MAIN(AccessibleTest)
#include "lcd_accessible_test.moc"
