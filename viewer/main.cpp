// Orvian: the program begins by creating its main window and ends when the
// window closes.
#include <QApplication>

#include "platform/com/runtime.h"
#include "viewer/MainFrm.h"
#include "viewer/Seams.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvian"));
  QApplication::setApplicationVersion(QStringLiteral(TELQUIN_VERSION));
  orvian::InstallQtMessageBoxes();
  com::CoInitialize(nullptr);
  int status = 0;
  {
    MainFrm window;
    switch (window.Form_Load()) {
      case MainFrm::LoadResult::Ready:
        window.show();
        status = QApplication::exec();
        break;
      case MainFrm::LoadResult::Ended:
        status = 1;
        break;
      case MainFrm::LoadResult::Closed:
        status = 0;
        break;
    }
  }
  com::CoUninitialize();
  return status;
}
