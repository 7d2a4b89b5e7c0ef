#pragma once
// Units, colour values and rounding shared by the LCD controls.
#include <QColor>
#include <QPalette>
#include <QString>
#include <QVariant>
#include <QtGlobal>

namespace lcd {

// Lengths are twips: 1/1440 inch, 15 per pixel at 96 dots per inch.
inline constexpr int TwipsPerPixel = 15;

// Dispatch identifiers a host may use to address members without their names.
inline constexpr qint32 DispIdCaption = -518;  // standard Caption identifier
inline constexpr qint32 DispIdState = 0x68030001;

// Rounds to the nearest integer, halves to the even neighbour (2.5 -> 2, 3.5 -> 4).
double roundHalfEven(double value);

// Whole pixels for a length in twips, rounded half to even.
int twipsToPixels(double twips);

// Text of a value assigned to a caption: booleans as True/False, numbers with
// the significant digits their type carries (15 for double, 7 for float), so
// that 12.3f reads "12.3" and 0.1 + 0.2 reads "0.3".
QString variantText(const QVariant& value);

// Colour value 0x00BBGGRR, or 0x800000nn for system colour nn, which is taken
// from the given palette (the application's by default).
QColor oleColor(qint32 value);
QColor oleColor(qint32 value, const QPalette& palette);

// Whether a value names a system colour rather than an RGB triple.
bool isSystemColor(qint32 value);

// 0x00BBGGRR for an RGB colour.
qint32 toOleColor(const QColor& color);

}  // namespace lcd
