#include "viewer/lcd/eLCDUnits.h"

#include <QApplication>
#include <cfenv>
#include <cmath>

namespace lcd {

double roundHalfEven(double value) {
  // nearbyint follows the current rounding mode; make sure it is to-nearest-even.
  const int saved = std::fegetround();
  if (saved != FE_TONEAREST) std::fesetround(FE_TONEAREST);
  const double result = std::nearbyint(value);
  if (saved != FE_TONEAREST) std::fesetround(saved);
  return result;
}

int twipsToPixels(double twips) {
  const double px = roundHalfEven(twips / TwipsPerPixel);
  if (!(px > -1e9)) return -1000000000;  // also catches NaN
  if (px > 1e9) return 1000000000;
  return static_cast<int>(px);
}

QString variantText(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool:
      return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Double:
      return QString::number(v.toDouble(), 'g', 15);
    case QMetaType::Float:
      return QString::number(static_cast<double>(v.toFloat()), 'g', 7);
    default:
      return v.toString();
  }
}

bool isSystemColor(qint32 value) {
  return (static_cast<quint32>(value) & 0xFF000000u) == 0x80000000u;
}

namespace {

struct SystemColorRole {
  QPalette::ColorGroup group;
  QPalette::ColorRole role;
};

// Windows system colour numbers and the palette entries that play their part.
bool systemColorRole(quint32 index, SystemColorRole& out) {
  using G = QPalette::ColorGroup;
  using R = QPalette::ColorRole;
  static const SystemColorRole table[] = {
      {G::Active, R::Midlight},         // 0 scroll bar
      {G::Active, R::Dark},             // 1 desktop
      {G::Active, R::Highlight},        // 2 active caption
      {G::Inactive, R::Highlight},      // 3 inactive caption
      {G::Active, R::Window},           // 4 menu
      {G::Active, R::Base},             // 5 window
      {G::Active, R::Shadow},           // 6 window frame
      {G::Active, R::WindowText},       // 7 menu text
      {G::Active, R::Text},             // 8 window text
      {G::Active, R::HighlightedText},  // 9 caption text
      {G::Active, R::Button},           // 10 active border
      {G::Inactive, R::Button},         // 11 inactive border
      {G::Active, R::Dark},             // 12 application workspace
      {G::Active, R::Highlight},        // 13 highlight
      {G::Active, R::HighlightedText},  // 14 highlight text
      {G::Active, R::Button},           // 15 button face
      {G::Active, R::Dark},             // 16 button shadow
      {G::Disabled, R::Text},           // 17 grey text
      {G::Active, R::ButtonText},       // 18 button text
      {G::Inactive, R::HighlightedText},// 19 inactive caption text
      {G::Active, R::Light},            // 20 button highlight
      {G::Active, R::Shadow},           // 21 3-D dark shadow
      {G::Active, R::Midlight},         // 22 3-D light
      {G::Active, R::ToolTipText},      // 23 info text
      {G::Active, R::ToolTipBase},      // 24 info background
      {G::Active, R::Button},           // 25 (unassigned)
      {G::Active, R::Link},             // 26 hot-tracked item
      {G::Active, R::Highlight},        // 27 active caption gradient
      {G::Inactive, R::Highlight},      // 28 inactive caption gradient
      {G::Active, R::Highlight},        // 29 menu highlight
      {G::Active, R::Window},           // 30 menu bar
  };
  if (index >= sizeof table / sizeof table[0]) return false;
  out = table[index];
  return true;
}

}  // namespace

QColor oleColor(qint32 value) { return oleColor(value, QApplication::palette()); }

QColor oleColor(qint32 value, const QPalette& palette) {
  const auto v = static_cast<quint32>(value);
  if (isSystemColor(value)) {
    SystemColorRole r{};
    // An unknown system colour number reads as black, as the platform does.
    if (!systemColorRole(v & 0x00FFFFFFu, r)) return QColor(0, 0, 0);
    return palette.color(r.group, r.role);
  }
  return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                static_cast<int>((v >> 16) & 0xFF));
}

qint32 toOleColor(const QColor& color) {
  const QColor c = color.toRgb();
  return static_cast<qint32>(static_cast<quint32>(c.red()) | (static_cast<quint32>(c.green()) << 8) |
                             (static_cast<quint32>(c.blue()) << 16));
}

}  // namespace lcd
