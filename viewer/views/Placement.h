#pragma once
// Where the windows beside the main window go and how they are kept: never
// partly off the screen, their place in config.ini under a section of their
// own, in twips as the main window keeps its own.
#include <QString>

class QWidget;

namespace orvian::views {

// Moves and shrinks `window` into the free area of the screen it is on (else
// the main window's, else the primary one). Before it shows, its frame is
// not known: the main window's stands in.
void KeepOnScreen(QWidget& window, const QWidget* main);

// Left and Top of its frame, Width and Height, under `section` of `file`.
void SaveGeometry(const QString& file, const QString& section, const QWidget& window);

}  // namespace orvian::views
