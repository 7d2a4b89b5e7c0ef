#pragma once
// What the LCD controls tell assistive technology: the display's text, a
// legend's word and whether it is lit, the bar's percentage; and the change
// notifications that keep a screen reader up to date.
class QObject;

namespace eLCDAccessible {

// Makes the controls' descriptions known to Qt's accessibility (once).
void install();

// The shown text of a display or legend changed.
void textChanged(QObject* control);
// A legend was lit or put out.
void stateChanged(QObject* control);
// The bar's percentage changed.
void valueChanged(QObject* control);

}  // namespace eLCDAccessible
