#pragma once
// Creates LCD controls by their registered class names, as a host does when it
// loads a stored design.
#include <QString>
#include <QStringList>

class QWidget;
class eLCDBase;
class PropertyBag;

namespace eLCDFactory {

// "Orvian.eLCD", "Orvian.eLCDBar", "Orvian.eLCDText", "Orvian.eLCDContainer".
QStringList classNames();

// A new control of the named class (matched without regard to case), or
// nullptr for a name that is not registered.
eLCDBase* create(const QString& className, QWidget* parent = nullptr);

// A new control loaded from stored properties; nullptr for an unknown name.
eLCDBase* load(const QString& className, const PropertyBag& bag, QWidget* parent = nullptr);

}  // namespace eLCDFactory
