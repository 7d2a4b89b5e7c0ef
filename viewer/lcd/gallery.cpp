// Shows the LCD controls as the viewer arranges them, under its own colours
// and under each colour scheme.
//   lcd-gallery [--scheme N] [--png FILE]
// N is 0 (the viewer's colours) to 5; without it every scheme is shown.
// With --png the picture is written to FILE instead of opening a window.
#include <QApplication>
#include <QCommandLineParser>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <cstdio>

#include "viewer/lcd/eLCD.h"
#include "viewer/lcd/eLCDBar.h"
#include "viewer/lcd/eLCDContainer.h"
#include "viewer/lcd/eLCDText.h"

namespace {

// Contents of one demonstration panel. The inverse flag affects the Error legend only.
struct Sample {
  const char* caption;
  float percent;
  bool zeroed, error, loBatt, inverse;
};

const char* const schemeNames[] = {"Viewer colours", "1 grey-green", "2 light blue", "3 silver",
                                   "4 red on black", "5 green on dark green"};
// Indexed by scheme number, like schemeNames, so both arrays need an entry for each number from 0
// to 5 that main accepts.
const Sample samples[] = {
    {"   12.345", 80, false, false, false, false}, {"  -0.0125", 55, true, false, false, false},
    {" 1234.567", 35, false, true, false, false},  {"  HELLO.", 100, false, false, true, false},
    {"[-273.15]", 20, true, true, false, true},    {"  98765.4", 65, false, false, true, true},
};

// Builds a title above one container, fills the container with a display, four legends and a bar,
// and applies the colours last.
QWidget* makePanel(int scheme, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* title = new QLabel(QString::fromLatin1(scheme == 0 ? schemeNames[0] : schemeNames[scheme]), box);
  if (scheme > 0) title->setText(QStringLiteral("Scheme ") + title->text());
  layout->addWidget(title);

  auto* panel = new eLCDContainer(box);
  panel->setBorderStyle(1);
  // In pixels this asks for 8295 / 15 = 553 by 2055 / 15 = 137.
  panel->setTwipsGeometry(0, 0, 8295, 2055);
  // Pins the size reached above, so the layout cannot stretch the panel away from its fixed child
  // positions.
  panel->setFixedSize(panel->size());
  layout->addWidget(panel);

  const Sample& s = samples[scheme];
  auto* display = new eLCD;
  // Created without a parent, the display gets one here, and with it an owner that deletes it.
  panel->placeChild(display, 180, 60, 8175, 1470);
  display->setCaption(QString::fromLatin1(s.caption));

  // The 600 by 300 twips are only a starting size of 40 by 20 pixels: an eLCDText fits itself to
  // its word, again when the caption is set.
  auto legend = [&](const char* word, double left, bool on, bool inverse) {
    auto* t = new eLCDText;
    panel->placeChild(t, left, 1680, 600, 300);
    t->setCaption(QString::fromLatin1(word));
    t->setState(on);
    t->setInverse(inverse);
  };
  legend("Zeroed", 300, s.zeroed, false);
  legend("Error", 2760, s.error, s.inverse);
  legend("Lo Batt", 4020, s.loBatt, false);
  legend("LQI", 5640, true, false);

  auto* bar = new eLCDBar;
  panel->placeChild(bar, 6240, 1740, 1455, 195);
  bar->setPercent(s.percent);

  // Colours come after all controls are placed, because a recolour reaches only the children
  // present at that moment.
  if (scheme == 0) {
    panel->setBackColor(0xC6F1E1);
    panel->setOnColor(0x008000);
    panel->setOffColor(0xB2ECD6);
    // Needed here because this branch sets the colours one by one; setScheme in the other branch
    // recolours the children itself. The argument's value is ignored.
    panel->setColorChildren(true);
  } else {
    panel->setScheme(scheme);
  }
  return box;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("LCD controls under each colour scheme"));
  parser.addHelpOption();
  QCommandLineOption pngOption(QStringLiteral("png"), QStringLiteral("Write the picture to <file> and quit."),
                               QStringLiteral("file"));
  QCommandLineOption schemeOption(QStringLiteral("scheme"),
                                  QStringLiteral("Show only scheme <n> (0 the viewer's colours, 1 to 5)."),
                                  QStringLiteral("n"));
  parser.addOption(pngOption);
  parser.addOption(schemeOption);
  parser.process(app);

  int first = 0, last = 5;
  if (parser.isSet(schemeOption)) {
    bool ok = false;
    const int n = parser.value(schemeOption).toInt(&ok);
    // Text that is not a number leaves ok false and is refused like a number out of range, with
    // exit code 2.
    if (!ok || n < 0 || n > 5) {
      std::fprintf(stderr, "lcd-gallery: --scheme takes a number from 0 to 5\n");
      return 2;
    }
    first = last = n;
  }

  QWidget window;
  window.setWindowTitle(QStringLiteral("LCD controls"));
  auto* grid = new QGridLayout(&window);
  grid->setSpacing(16);
  grid->setContentsMargins(16, 16, 16, 16);
  for (int scheme = first; scheme <= last; ++scheme) {
    // Counts from the first panel shown and fills two columns: in the full gallery scheme 3 lands
    // in row 1, column 1, but shown alone it takes row 0, column 0.
    const int i = scheme - first;
    grid->addWidget(makePanel(scheme, &window), i / 2, i % 2);
  }

  if (parser.isSet(pngOption)) {
    // Must be set before show(), which then lays out the widgets without putting a window on
    // screen.
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.show();
    // Lets pending layout and resize events run before the picture is grabbed.
    QApplication::processEvents();
    const QString file = parser.value(pngOption);
    // The format is named explicitly, so the file is a PNG whatever its extension. A failed save
    // ends with exit code 1.
    if (!window.grab().save(file, "PNG")) {
      std::fprintf(stderr, "lcd-gallery: cannot write %s\n", qPrintable(file));
      return 1;
    }
    return 0;
  }
  window.show();
  return QApplication::exec();
}
