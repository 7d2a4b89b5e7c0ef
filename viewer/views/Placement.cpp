/*
 * Keeps a secondary window reachable and records where it was. One function picks a screen, fits
 * the window's size to that screen's free area and then its position; the other writes position
 * and size to an ini file in twips. They share no state, and nothing here reads the saved values
 * back.
 */
#include "viewer/views/Placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "viewer/INIFileModule.h"
#include "viewer/lcd/eLCDUnits.h"

namespace orvian::views {

void KeepOnScreen(QWidget& window, const QWidget* main) {
  const QScreen* screen = QGuiApplication::screenAt(window.pos() + QPoint(20, 20));
  if (!screen && main) screen = main->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QSize frame = window.isVisible()         ? window.frameGeometry().size() - window.size()
                      : main && main->isVisible() ? main->frameGeometry().size() - main->size()
                                                  : QSize(0, 0);
  // As large as its layout will make it, but never larger than the screen.
  window.resize(window.size().expandedTo(window.minimumSizeHint()).boundedTo(area.size() - frame));
  const QSize outer = window.size() + frame;
  // QRect::right() is left + width - 1, hence the + 1: on an area 0 to 1919 a frame 800 wide may
  // start at 1120 at most. max is applied last, so the left and top edges win.
  window.move(std::max(area.left(), std::min(window.x(), area.right() + 1 - outer.width())),
              std::max(area.top(), std::min(window.y(), area.bottom() + 1 - outer.height())));
}

void SaveGeometry(const QString& file, const QString& section, const QWidget& window) {
  const auto write = [&](const char* key, int pixels) {
    WriteINIValue(file, section, QString::fromLatin1(key), QString::number(pixels * lcd::TwipsPerPixel));
  };
  const QRect frame = window.frameGeometry();
  write("Left", frame.x());
  write("Top", frame.y());
  write("Width", window.width());
  write("Height", window.height());
}

}  // namespace orvian::views
