// Orvian: the program begins by creating its main window and ends when the
// window closes.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "platform/com/runtime.h"
#include "viewer/CloseSignals.h"
#include "viewer/MainFrm.h"
#include "viewer/Seams.h"

namespace {

constexpr char kHelp[] =
    "Usage: Orvian [--help | --version]\n"
    "Shows the data tags heard on the base station's radio channel and the viewed\n"
    "tag's value, with link quality, error and low-battery indicators; logs the\n"
    "viewed values to a CSV file.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Settings are kept in $XDG_DATA_HOME/Orvian/config.ini (~/.local/share/Orvian).\n"
    "Telquin.DataProvider must be registered: see regsvr(1). SIGTERM, SIGINT and\n"
    "SIGHUP close the window as its close button does.\n";

// Answers --help and --version, before a display is needed. Returns the exit
// status, or -1 to go on and start the viewer.
int AnswerCommandLine(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    const char* text = nullptr;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      text = kHelp;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      text = "Orvian " TELQUIN_VERSION "\n";
    } else {
      continue;  // anything else is the toolkit's (-platform, -style, ...)
    }
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
      std::perror("Orvian: writing to standard output");
      return 1;
    }
    return 0;
  }
  return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (const int answered = AnswerCommandLine(argc, argv); answered >= 0) return answered;
  orvian::CloseSignals closeSignals;  // before the provider exists, so no signal leaves its copy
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
        closeSignals.CloseWhenCaught([&window] { return !window.busy(); }, [&window] { window.close(); });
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
