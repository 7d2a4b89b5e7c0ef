/*
 * Describes the LCD controls to Qt's accessibility and reports changes in them. The factory,
 * registered through install, wraps a control in the interface that matches its class name, and
 * that interface reads the control afresh on each query instead of keeping a copy. Changes travel
 * the other way: textChanged, stateChanged and valueChanged build an event and pass it to the
 * installed notifier or, without one, to Qt.
 */
#include "viewer/lcd/eLCDAccessible.h"

#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QLocale>
#include <mutex>

#include "viewer/lcd/eLCD.h"
#include "viewer/lcd/eLCDBar.h"
#include "viewer/lcd/eLCDContainer.h"
#include "viewer/lcd/eLCDText.h"

namespace {

// A control is one element to a screen reader: its surface and the labels it
// draws with are parts of it, not children of their own.
class Leaf : public QAccessibleWidget {
 public:
  Leaf(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

 protected:
  // A name the host gave wins over the one the control shows.
  QString hostName() const { return widget()->accessibleName(); }
};

class Display : public Leaf {
 public:
  explicit Display(eLCD* w) : Leaf(w, QAccessible::StaticText) {}
  // The caption is trimmed, so one padded to "  12.5 " reads as "12.5". Value stays the shown text
  // even when a host name replaces it as Name.
  QString text(QAccessible::Text t) const override {
    const QString shown = static_cast<eLCD*>(widget())->caption().toString().trimmed();
    if (t == QAccessible::Name) return hostName().isEmpty() ? shown : hostName();
    if (t == QAccessible::Value) return shown;
    return Leaf::text(t);
  }
};

class Legend : public Leaf {
 public:
  explicit Legend(eLCDText* w) : Leaf(w, QAccessible::Indicator) {}
  eLCDText* legend() const { return static_cast<eLCDText*>(widget()); }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name)
      return hostName().isEmpty() ? lcd::variantText(legend()->caption()) : hostName();
    if (t == QAccessible::Value) return legend()->state() ? QStringLiteral("on") : QStringLiteral("off");
    return Leaf::text(t);
  }
  // Exposed like a check box that cannot be operated: checkable gives the checked flag its
  // meaning, readOnly says the user cannot toggle it.
  QAccessible::State state() const override {
    QAccessible::State s = Leaf::state();
    s.checkable = true;
    s.checked = legend()->state();
    s.readOnly = true;
    return s;
  }
};

class Bar : public Leaf, public QAccessibleValueInterface {
 public:
  explicit Bar(eLCDBar* w) : Leaf(w, QAccessible::ProgressBar) {}
  eLCDBar* bar() const { return static_cast<eLCDBar*>(widget()); }
  void* interface_cast(QAccessible::InterfaceType t) override {
    // The result is a bare void pointer, so the cast to the value base has to happen here: with
    // two base classes, that base need not lie at the address of this object.
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return Leaf::interface_cast(t);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return QLocale().toString(bar()->percent()) + QLatin1Char('%');
    return Leaf::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = Leaf::state();
    s.readOnly = true;
    return s;
  }
  // An indicator: the value is shown, not set, from here.
  QVariant currentValue() const override { return static_cast<double>(bar()->percent()); }
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return 100.0; }
  QVariant minimumValue() const override { return 0.0; }
  QVariant minimumStepSize() const override { return 0.0; }
};

// Qt asks with the object's own class name first and then with those of its base classes, so a
// subclass of eLCD without an entry of its own still becomes a Display. Null tells Qt to go on
// looking. The static casts rely on the class name alone.
QAccessibleInterface* factory(const QString& className, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  if (className == QLatin1String("eLCD")) return new Display(static_cast<eLCD*>(object));
  if (className == QLatin1String("eLCDText")) return new Legend(static_cast<eLCDText*>(object));
  if (className == QLatin1String("eLCDBar")) return new Bar(static_cast<eLCDBar*>(object));
  if (className == QLatin1String("eLCDContainer"))
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
  return nullptr;
}

eLCDAccessible::Notifier notifier = nullptr;

// Whether anyone listens; building the events costs nothing otherwise.
bool listening() { return notifier || QAccessible::isActive(); }

// The events live on the callers' stacks and are gone soon after this returns, so a notifier must
// copy what it wants to keep.
void send(QAccessibleEvent* event) {
  if (notifier)
    notifier(event);
  else
    QAccessible::updateAccessibility(event);
}

}  // namespace

namespace eLCDAccessible {

Notifier installNotifier(Notifier n) {
  const Notifier previous = notifier;
  notifier = n;
  return previous;
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(factory); });
}

void textChanged(QObject* control) {
  if (!listening()) return;
  QAccessibleEvent name(control, QAccessible::NameChanged);
  send(&name);
  // A display has its text as Value too; a legend's Value is on or off and does not follow its
  // word.
  if (auto* display = qobject_cast<eLCD*>(control)) {
    QAccessibleValueChangeEvent value(control, display->caption().toString().trimmed());
    send(&value);
  }
}

void stateChanged(QObject* control) {
  if (!listening()) return;
  QAccessible::State changed;
  // The flag names what changed, not the new setting: it is true here also when a legend goes out,
  // and the receiver gets the current setting from state().
  changed.checked = true;
  QAccessibleStateChangeEvent state(control, changed);
  send(&state);
  if (auto* legend = qobject_cast<eLCDText*>(control)) {
    QAccessibleValueChangeEvent value(control, legend->state() ? QStringLiteral("on") : QStringLiteral("off"));
    send(&value);
  }
}

void valueChanged(QObject* control) {
  if (!listening()) return;
  if (auto* bar = qobject_cast<eLCDBar*>(control)) {
    QAccessibleValueChangeEvent value(control, static_cast<double>(bar->percent()));
    send(&value);
  }
}

}  // namespace eLCDAccessible
