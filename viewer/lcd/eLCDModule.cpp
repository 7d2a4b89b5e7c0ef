/*
 * Keeps one process-wide table of colour schemes and writes colours to objects by property name.
 * ApplyScheme fills the table if needed, then sends a row's three colours through WriteMember, so
 * the target needs no common base class.
 */
#include "viewer/lcd/eLCDModule.h"

#include <QMetaProperty>
#include <QWidget>

#include "viewer/lcd/eLCDUnits.h"

namespace eLCDModule {

void InitSchemes() {
  if (SchemesReady) return;
  SchemesReady = true;
  // Grey-green, light blue, silver, red on black, green on dark green.
  const qint32 back[SchemeCount] = {0xA0B696, 0xE0CA87, 0xC0C0C0, 0x010015, 0x0C250C};
  const qint32 off[SchemeCount] = {0x91AB85, 0xDAC072, 0xB3B3B3, 0x000080, 0x004000};
  // Red is the low byte: 0x0000FF is pure red and 0x00FF00 pure green.
  const qint32 on[SchemeCount] = {0x000000, 0x000000, 0x000000, 0x0000FF, 0x00FF00};
  for (int i = 0; i < SchemeCount; ++i) {
    SchemeBackColor[i] = back[i];
    SchemeOffColor[i] = off[i];
    SchemeOnColor[i] = on[i];
  }
}

void ApplyScheme(short index, QObject* target) {
  InitSchemes();
  if (index < 0 || index >= SchemeCount) return;
  WriteMember(target, "BackColor", SchemeBackColor[index]);
  WriteMember(target, "OffColor", SchemeOffColor[index]);
  WriteMember(target, "OnColor", SchemeOnColor[index]);
}

bool WriteMember(QObject* target, const char* name, const QVariant& value) {
  if (!target) return false;
  const QMetaObject* mo = target->metaObject();
  const int index = mo->indexOfProperty(name);
  // A declared property is settled here: if it refuses the write, the palette fallback below is
  // not tried.
  if (index >= 0) {
    const QMetaProperty prop = mo->property(index);
    return prop.isWritable() && prop.write(target, value);
  }
  if (qstrcmp(name, "BackColor") == 0) {
    if (auto* widget = qobject_cast<QWidget*>(target)) {
      QPalette pal = widget->palette();
      pal.setColor(widget->backgroundRole(), lcd::oleColor(value.toInt(), pal));
      widget->setPalette(pal);
      // Without this a child widget would not fill itself with the new palette colour.
      widget->setAutoFillBackground(true);
      return true;
    }
  }
  return false;
}

}  // namespace eLCDModule
