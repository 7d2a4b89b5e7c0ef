#pragma once
// A window's stored design: its controls in creation order, each with its
// class, the control it sits in and its stored properties, read from a small
// text file as a host reads a stored form before it creates the controls.
//
// File format (UTF-8):
//   # comment
//   [name] or [name(index)]      one section per control, in creation order
//   Key = value                   a stored property
// Values: "text" ("" inside for a quote), True/False, 0x... (32-bit, as
// colours are written), whole or decimal numbers ('.' as the separator), or
// several of these separated by commas (a list).
#include <QList>
#include <QString>
#include <QStringList>

#include "viewer/lcd/PropertyBag.h"

namespace orvian {

struct DesignedControl {
  QString name;       // control name; several controls of an array share it
  int index = -1;     // index within its control array, -1 when not an array
  QString className;  // "Class" of the section
  QString container;  // "Container" of the section, empty for the window itself
  PropertyBag properties;  // every other key
};

struct FormDesign {
  QList<DesignedControl> controls;
  QStringList errors;  // lines that could not be read, with their numbers

  // The first control of that name and index, or null.
  const DesignedControl* find(const QString& name, int index = -1) const;
};

FormDesign ParseFormDesign(const QString& text);
// Reads the file (a Qt resource path works); a missing file gives one error.
FormDesign LoadFormDesign(const QString& path);

}  // namespace orvian
