// Prints where the main window's controls sit, relative to the window, with
// the skin applied as at start-up: "name x y" for the centre of each control
// the real-window test clicks, "cbTagList.N x y" for the list's rows, and
// "eLCD1.rect x y width height" for the value display.
// The window is laid out on the platform Qt is given (offscreen in the test).
// Usage: mainfrm_layout_probe [SKIN-FILE [PICTURE.png]]
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <cstdio>

#include "viewer/MainFrm.h"
#include "viewer/SkinFramework.h"
#include "viewer/SpecialFolders.h"
#include "viewer/views/DevicesWindow.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  const QString skin = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  MainFrm window;
  SkinFramework skinning;
  if (skinning.LoadSkin(skin, QString())) skinning.ApplyWindow(&window);
  auto* list = window.findChild<QListWidget*>(QStringLiteral("cbTagList"));
  for (int i = 0; i < 4; ++i) list->addItem(QStringLiteral("0000"));
  window.findChild<QLabel*>(QStringLiteral("Taglabel"))->setText(QStringLiteral("0000"));
  window.findChild<QLabel*>(QStringLiteral("VersionLabel"))
      ->setText(QStringLiteral("App: " TELQUIN_VERSION " | Drv COM: 2.1 | Drv DLL: 2.5"));
  window.show();
  QApplication::processEvents();
  for (int i = 0; i < list->count(); ++i) {
    const QPoint p = list->viewport()->mapTo(&window, list->visualItemRect(list->item(i)).center());
    std::printf("cbTagList.%d %d %d\n", i, p.x(), p.y());
  }
  for (const char* name : {"SleepByTag", "cbRefresh", "cbSleepAll", "cbDevices"}) {
    auto* button = window.findChild<QPushButton*>(QString::fromLatin1(name));
    const QPoint p = button->mapTo(&window, button->rect().center());
    std::printf("%s %d %d\n", name, p.x(), p.y());
  }
  auto* display = window.findChild<QWidget*>(QStringLiteral("eLCD1"));
  const QRect shown(display->mapTo(&window, QPoint(0, 0)), display->size());
  std::printf("eLCD1.rect %d %d %d %d\n", shown.x(), shown.y(), shown.width(), shown.height());
  std::printf("window %d %d\n", window.width(), window.height());
  // The Devices window at its first size: "devices.NAME x y" for what its
  // real-window test clicks.
  QWidget* devices = window.devices();
  devices->show();
  QApplication::processEvents();
  for (const char* name : {"pairButton", "pairConfigure", "readAllButton"}) {
    auto* control = devices->findChild<QWidget*>(QString::fromLatin1(name));
    const QPoint p = control->mapTo(devices, control->rect().center());
    std::printf("devices.%s %d %d\n", name, p.x(), p.y());
  }
  std::printf("devices.window %d %d\n", devices->width(), devices->height());
  if (argc > 2) window.grab().save(QString::fromLocal8Bit(argv[2]));  // a picture, for layout work
  return 0;
}
