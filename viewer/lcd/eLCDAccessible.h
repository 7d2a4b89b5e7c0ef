#pragma once
// What the LCD controls tell assistive technology: the display's text, a
// legend's word and whether it is lit, the bar's percentage; and the change
// notifications that keep a screen reader up to date.
class QObject;
class QAccessibleEvent;

namespace eLCDAccessible {

// Where the change notifications go: to Qt's accessibility while a screen
// reader listens, unless another receiver is installed (for a host that
// relays them, or a test). Returns the receiver it replaces (null: Qt's).
using Notifier = void (*)(QAccessibleEvent* event);
Notifier installNotifier(Notifier notifier);

// Makes the controls' descriptions known to Qt's accessibility (once).
void install();

// The shown text of a display or legend changed.
void textChanged(QObject* control);
// A legend was lit or put out.
void stateChanged(QObject* control);
// The bar's percentage changed.
void valueChanged(QObject* control);

}  // namespace eLCDAccessible
