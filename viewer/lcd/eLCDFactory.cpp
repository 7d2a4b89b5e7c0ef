/*
 * Maps class names to constructors through one table, which classNames lists and create searches;
 * load builds on create and then fills the control from a property bag.
 */
#include "viewer/lcd/eLCDFactory.h"

#include "viewer/lcd/eLCD.h"
#include "viewer/lcd/eLCDBar.h"
#include "viewer/lcd/eLCDContainer.h"
#include "viewer/lcd/eLCDText.h"

namespace eLCDFactory {

namespace {
struct Entry {
  const char* name;
  eLCDBase* (*make)(QWidget*);
};
// The explicit return type gives each lambda the signature that Entry::make needs.
const Entry registry[] = {
    {"Orvian.eLCD", [](QWidget* p) -> eLCDBase* { return new eLCD(p); }},
    {"Orvian.eLCDBar", [](QWidget* p) -> eLCDBase* { return new eLCDBar(p); }},
    {"Orvian.eLCDText", [](QWidget* p) -> eLCDBase* { return new eLCDText(p); }},
    {"Orvian.eLCDContainer", [](QWidget* p) -> eLCDBase* { return new eLCDContainer(p); }},
};
}  // namespace

QStringList classNames() {
  QStringList out;
  for (const Entry& e : registry) out << QLatin1String(e.name);
  return out;
}

eLCDBase* create(const QString& className, QWidget* parent) {
  for (const Entry& e : registry)
    if (className.compare(QLatin1String(e.name), Qt::CaseInsensitive) == 0) return e.make(parent);
  return nullptr;
}

eLCDBase* load(const QString& className, const PropertyBag& bag, QWidget* parent) {
  eLCDBase* control = create(className, parent);
  // The parent is already set here, which matters to eLCDText: without a stored Font it falls back
  // on the parent's font.
  if (control) control->ReadProperties(bag);
  return control;
}

}  // namespace eLCDFactory
