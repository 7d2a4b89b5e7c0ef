#pragma once
// The colour scheme table shared by every container in the process, and
// member writes by name that skip what a target does not have.
#include <QVariant>
#include <QtGlobal>

class QObject;

namespace eLCDModule {

inline constexpr int SchemeCount = 5;
// Row i belongs to scheme i + 1; filled by InitSchemes.
inline qint32 SchemeBackColor[SchemeCount] = {};
inline qint32 SchemeOffColor[SchemeCount] = {};
inline qint32 SchemeOnColor[SchemeCount] = {};
inline bool SchemesReady = false;

void InitSchemes();

// Writes BackColor, then OffColor, then OnColor of target from row index.
// A row outside the table writes nothing.
void ApplyScheme(short index, QObject* target);

// Writes one member of target by name. A plain widget without a BackColor
// member takes the background through its palette; any other member it lacks,
// or a write it refuses, is skipped. Returns whether the write took place.
bool WriteMember(QObject* target, const char* name, const QVariant& value);

}  // namespace eLCDModule
