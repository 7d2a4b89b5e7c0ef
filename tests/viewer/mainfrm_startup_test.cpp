// The main window's controls, its start-up in order with the three failure
// messages, and its closing steps.
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QProcess>
#include <QScreen>
#include <QTimer>

#include "mainfrm_support.h"
#include "viewer/SpecialFolders.h"

using namespace mainfrm_testing;

// Checks the main window from creation through start-up to closing, with FakeProvider answering
// except in the two tests that go through real activation. A test builds the window with Make,
// then runs Form_Load, whose result is Ready, Closed or Ended, and some go on to close it. What
// happened is read back from the provider's ordered call log, the recorded message boxes and
// config.ini. Provider answers and stored settings have to be in place before Form_Load, because
// start-up reads them there. The _data functions supply the rows for the test of the same name.
class MainFrmStartupTest : public QObject {
  Q_OBJECT

 private slots:
  void controlsOfTheLayoutTable_data();
  void controlsOfTheLayoutTable();
  void labelArrayListsAndFonts();
  void lcdPanelKeepsItsStoredColours();
  void timersRunFromCreation();
  void layoutFitsAtDefaultSizeAndWhenResized();
  void firstRunStartsAtTopLeftAndStoresSevenPlaces();
  void storedPositionIsReadInTwips_data();
  void storedPositionIsReadInTwips();
  void positionOffEveryScreenOpensVisible_data();
  void positionOffEveryScreenOpensVisible();
  void providerThatCannotBeMadeEndsTheProgram();
  void versionErrorEndsTheProgram();
  void unregisteredLibraryEndsWithoutTouchingConfig();
  void interfaceThatDoesNotOpenClosesOnceAndStops();
  void absentUsbStationThroughTheLibrary();
  void channelOutsideOneToSixteenMeansNoBaseStation_data();
  void channelOutsideOneToSixteenMeansNoBaseStation();
  void closingStepsInOrderWritePositionInNormalState();
  void closingMinimisedOrMaximisedKeepsTheStoredPosition_data();
  void closingMinimisedOrMaximisedKeepsTheStoredPosition();
  void closingStopsTheLog();
  void uncaughtProviderErrorIsNamedAndEndsTheProgram();
};

// The rows describe a window that is built but not yet loaded: eLCD1 still reads 0 and
// VersionLabel three dots. firstRunStartsAtTopLeftAndStoresSevenPlaces finds both captions
// replaced after Form_Load.
void MainFrmStartupTest::controlsOfTheLayoutTable_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<QString>("tooltip");
  QTest::addColumn<bool>("enabled");
  const auto row = [](const char* name, const char* caption, const char* tooltip, bool enabled) {
    QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(caption)
                        << QString::fromLatin1(tooltip) << enabled;
  };
  row("cbRefresh", "<< Refresh", "Refresh the data tag list", true);
  row("chlabel", "Viewing data providers on channel:", "", true);
  row("cbSleepAll", "Sleep All", "Sleep all devices on the current channel", true);
  row("BroadcastWake", "Wake All", "Wake all devices on the current channel", true);
  row("Taglabel", "", "Shows the Data Tag of the device being viewed", true);
  row("eLCD1", "0", "", true);
  row("Label11", "Decimal Places To Display:", "", true);
  // cbZero, cbLog, cbView and SleepByTag start disabled because they need a viewed device or a
  // written file. Form_Load leaves them so.
  row("cbZero", "Zero", "Toggle between actual value and zeroed value", false);
  row("PerSec", "0", "Shows how many packets of data are being received per second", true);
  row("cbLog", "Start Log", "Log the currently viewed device to a CSV file", false);
  row("cbView", "View", "View the last created CSV file", false);
  row("SleepByTag", "Sleep Viewed", "Sleep the currently viewed device", false);
  row("VersionLabel", "...", "", true);
}

void MainFrmStartupTest::controlsOfTheLayoutTable() {
  QFETCH(QString, name);
  QFETCH(QString, caption);
  QFETCH(QString, tooltip);
  QFETCH(bool, enabled);
  Fixture f;
  f.Make();
  auto* control = f.frm->findChild<QWidget*>(name);
  QVERIFY2(control, qPrintable(name));
  QCOMPARE(f.Caption(name.toLatin1().constData()), caption);
  QCOMPARE(control->toolTip(), tooltip);
  QCOMPARE(control->isEnabled(), enabled);
  QCOMPARE(f.frm->windowTitle(), QStringLiteral("Zeb Data Provider Viewer"));
}

void MainFrmStartupTest::labelArrayListsAndFonts() {
  Fixture f;
  f.Make();
  QMap<int, QString> headings;
  // The three headings share the object name Label1 and differ in their Index property, so
  // findChild would return just one of them. A heading that is absent reads back from the map as
  // an empty string and fails its comparison.
  for (QLabel* label : f.frm->findChildren<QLabel*>(QStringLiteral("Label1"))) {
    headings.insert(label->property("Index").toInt(), label->text());
  }
  QCOMPARE(headings.value(0), QStringLiteral("Data Tag List"));
  QCOMPARE(headings.value(1), QStringLiteral("Data Tag Value"));
  QCOMPARE(headings.value(2), QStringLiteral("Packets Per Second:"));

  auto* list = f.Control<QListWidget>("cbTagList");
  QCOMPARE(list->count(), 0);
  QCOMPARE(list->toolTip(), QStringLiteral("Click on a tag in this list to view the data"));
  auto* channels = f.Control<QComboBox>("ddChannel");
  QCOMPARE(channels->toolTip(), QStringLiteral("Select radio channel to view"));
  QCOMPARE(channels->count(), 16);
  for (int i = 0; i < 16; ++i) QCOMPARE(channels->itemText(i), QString::number(i + 1));
  // No channel is selected before Form_Load has asked the base station. With the fake's answer of
  // 11 the box shows 11 afterwards.
  QCOMPARE(channels->currentIndex(), -1);
  auto* places = f.Control<QComboBox>("dddPlaces");
  QCOMPARE(places->toolTip(), QStringLiteral("Select the number of decimal places to display"));
  QCOMPARE(places->count(), 8);
  for (int i = 0; i < 8; ++i) QCOMPARE(places->itemText(i), QString::number(i));

  QCOMPARE(list->font().family(), QStringLiteral("MS Sans Serif"));
  QCOMPARE(list->font().pointSizeF(), 12.0);
  QCOMPARE(f.Control<QLabel>("chlabel")->font().pointSizeF(), 12.0);
  const QFont tag = f.Control<QLabel>("Taglabel")->font();
  QCOMPARE(tag.family(), QStringLiteral("Arial"));
  QCOMPARE(tag.pointSizeF(), 36.0);
  QVERIFY(tag.bold());
  const QFont version = f.Control<QLabel>("VersionLabel")->font();
  QCOMPARE(version.family(), QStringLiteral("Arial"));
  QCOMPARE(version.pointSizeF(), 6.75);
  // QFont reports the family that was asked for, QFontInfo the one the system found for it. The
  // substitution of Liberation Sans for both families can be checked only where that font is
  // installed.
  if (QFontDatabase::hasFamily(QStringLiteral("Liberation Sans"))) {
    QCOMPARE(QFontInfo(tag).family(), QStringLiteral("Liberation Sans"));
    QCOMPARE(QFontInfo(list->font()).family(), QStringLiteral("Liberation Sans"));
  }
}

void MainFrmStartupTest::lcdPanelKeepsItsStoredColours() {
  Fixture f;
  f.Make();
  auto* panel = f.Control<eLCDContainer>("eLCDContainer1");
  QCOMPARE(panel->scheme(), 3);
  QCOMPARE(panel->borderStyle(), short(1));
  const QStringList inside = {"eLCD1", "eLCDText3", "eLQI", "eError", "eLoBatt", "eZeroed"};
  QList<eLCDBase*> controls{panel};
  for (const QString& name : inside) {
    auto* control = f.frm->findChild<eLCDBase*>(name);
    QVERIFY2(control, qPrintable(name));
    // The panel must count the six controls among its own children, not merely share the window
    // with them. QVERIFY2 leaves the test on a null pointer, so none reaches the colour loop
    // below.
    QVERIFY2(panel->childControls().contains(control), qPrintable(name));
    controls << control;
  }
  for (eLCDBase* control : controls) {
    QCOMPARE(control->backColor(), 0xC6F1E1);
    QCOMPARE(control->onColor(), 0x008000);
    QCOMPARE(control->offColor(), 0xB2ECD6);
  }
  const auto text = [&](const char* name) { return f.Control<eLCDText>(name); };
  QCOMPARE(text("eLCDText3")->caption().toString(), QStringLiteral("LQI"));
  QVERIFY(text("eLCDText3")->state());
  QCOMPARE(text("eError")->caption().toString(), QStringLiteral("Error"));
  QCOMPARE(text("eLoBatt")->caption().toString(), QStringLiteral("Lo Batt"));
  QCOMPARE(text("eZeroed")->caption().toString(), QStringLiteral("Zeroed"));
  // The three warnings are off from the start, unlike the LQI text, which is a fixed heading and
  // is on.
  for (const char* name : {"eError", "eLoBatt", "eZeroed"}) QVERIFY(!text(name)->state());
  QCOMPARE(text("eError")->toolTip(), QStringLiteral("Current device reports an error"));
  QCOMPARE(text("eLoBatt")->toolTip(), QStringLiteral("Current device reports low battery"));
  QCOMPARE(f.Control<eLCDBar>("eLQI")->toolTip(),
           QStringLiteral("Current device Link Quality Indicator"));
  QCOMPARE(f.Control<eLCD>("eLCD1")->segmentSize(), short(347));
}

void MainFrmStartupTest::timersRunFromCreation() {
  Fixture f;
  // Form_Load is not called here. Both timers are already running while the window has no
  // provider, so their handlers must cope with a tick at that stage.
  f.Make();
  auto* sec = f.frm->findChild<QTimer*>(QStringLiteral("sectimer"));
  auto* awake = f.frm->findChild<QTimer*>(QStringLiteral("KeepAwakeTimer"));
  QVERIFY(sec && awake);
  QVERIFY(sec->isActive());
  QCOMPARE(sec->interval(), 1000);
  QVERIFY(awake->isActive());
  QCOMPARE(awake->interval(), 3000);
}

void MainFrmStartupTest::layoutFitsAtDefaultSizeAndWhenResized() {
  Fixture f;
  f.Make();
  f.frm->show();
  // A failing QVERIFY2 inside this lambda returns from the lambda, not from the test. That is why
  // the callers look at currentTestFailed before they go on.
  const auto check = [&](const char* when) {
    // The layout moves its controls while events are processed, so the geometry is stale until
    // this has run.
    QApplication::processEvents();
    QList<QWidget*> placed;
    // Just direct children are compared, since the controls in the LCD panel lie inside the
    // panel's own rectangle. Hidden and unnamed widgets are passed over. Each control is tested
    // against those placed before it, which covers every pair once.
    for (QWidget* w : f.frm->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!w->isVisible() || w->objectName().isEmpty()) continue;
      QVERIFY2(f.frm->rect().contains(w->geometry()), qPrintable(w->objectName() + " outside, " + when));
      for (QWidget* other : placed) {
        QVERIFY2(!w->geometry().intersects(other->geometry()),
                 qPrintable(w->objectName() + " overlaps " + other->objectName() + ", " + when));
      }
      placed << w;
    }
    QCOMPARE(placed.size(), 21);  // every control outside the LCD panel, the panel, the views and devices buttons
  };
  check("at the default size");
  if (QTest::currentTestFailed()) return;
  const int listHeight = f.Control<QListWidget>("cbTagList")->height();
  f.frm->resize(f.frm->width() + 300, f.frm->height() + 200);
  check("when enlarged");
  if (QTest::currentTestFailed()) return;
  // The tag list takes the whole 200 pixels of added height; a second stretching row would share
  // them and fail this line.
  QCOMPARE(f.Control<QListWidget>("cbTagList")->height(), listHeight + 200);
  f.frm->resize(100, 100);  // the layout keeps every control its room
  check("when made small");
}

void MainFrmStartupTest::firstRunStartsAtTopLeftAndStoresSevenPlaces() {
  Fixture f;
  // The label shows one decimal, so 2.14 appears as 2.1 and 2.5 stays 2.5.
  f.provider.version = 2.14f;
  f.provider.dll_version = 2.5f;
  MainFrm& frm = f.Loaded();
  QVERIFY(f.boxes.boxes.empty());
  QCOMPARE(frm.pos(), QPoint(0, 0));
  // The fresh data home has no config.ini, so the default of seven places is used and also written
  // back under the section 0000.
  QCOMPARE(f.ConfigValue("DecimalPlaces", "0000"), QStringLiteral("7"));
  // The program's version is the project's, as the build passes it.
  QCOMPARE(f.Caption("VersionLabel"), QStringLiteral("App: " TELQUIN_VERSION " | Drv COM: 2.1 | Drv DLL: 2.5"));
  QCOMPARE(f.Control<QComboBox>("ddChannel")->currentText(), QStringLiteral("11"));
  QCOMPARE(f.Control<QComboBox>("dddPlaces")->currentText(), QStringLiteral("7"));
  // Zero with seven places is shown with a blank in front of the point instead of a 0.
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral(" .0000000"));
  QCOMPARE(frm.windowTitle(), QStringLiteral("Zeb Data Provider Viewer"));
  for (const char* name : {"cbZero", "cbLog", "cbView", "SleepByTag"}) {
    QVERIFY2(!f.Control<QPushButton>(name)->isEnabled(), name);
  }
  QVERIFY(!frm.windowIcon().isNull());
  QVERIFY(f.provider.advised_iid == DIID___DataProvider_v4);
  // The order matters: the event sink is connected before Initialise opens the interface, and the
  // channel is read last, once it is open. The single Release drops one of the references taken
  // while connecting.
  const std::vector<std::string> expected{"Advise", "Release", "Version", "DLLVersion", "Initialise(0,0)",
                                          "GetChannel(1)"};
  QCOMPARE(f.provider.calls, expected);
}

void MainFrmStartupTest::storedPositionIsReadInTwips_data() {
  QTest::addColumn<QString>("left");
  QTest::addColumn<QString>("top");
  QTest::addColumn<QPoint>("position");
  // There are 15 twips to a pixel here, so 1500 / 15 gives x = 100 and 750 / 15 gives y = 50.
  QTest::newRow("twips") << "1500" << "750" << QPoint(100, 50);
  // 1507.5 / 15 is 100.5 and becomes 100, so the fraction of a pixel is dropped. 30 / 15 gives 2.
  QTest::newRow("fraction") << "1507.5" << "30" << QPoint(100, 2);
  // Text that is not wholly a number counts as 0. 12abc is not read as 12, though the result alone
  // would not tell: 12 / 15 is below one pixel.
  QTest::newRow("not a number") << "left" << "12abc" << QPoint(0, 0);
}

void MainFrmStartupTest::storedPositionIsReadInTwips() {
  QFETCH(QString, left);
  QFETCH(QString, top);
  QFETCH(QPoint, position);
  // The fraction row is written with a decimal point, so the locale is fixed to one that uses it,
  // whatever the machine is set to.
  testing_support::ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedStates));
  Fixture f;
  f.Make();
  // Config() is built on orvian::AppDataFolder, so the folders are set up before the settings are
  // written, and the settings before Form_Load reads them.
  orvian::InitFolders();
  QVERIFY(orvian::WriteINIValue(f.Config(), "Settings", "Left", left));
  QVERIFY(orvian::WriteINIValue(f.Config(), "Settings", "Top", top));
  QCOMPARE(f.frm->Form_Load(), MainFrm::LoadResult::Ready);
  QCOMPARE(f.frm->pos(), position);
}

void MainFrmStartupTest::positionOffEveryScreenOpensVisible_data() {
  QTest::addColumn<QString>("left");
  QTest::addColumn<QString>("top");
  // Even after division by 15 these values are far outside the range of int, so the position has
  // to be limited before it is converted to pixels.
  QTest::newRow("far right and down") << "1e300" << "1e300";
  QTest::newRow("far left and up") << "-1e300" << "-2e9";
  // 1e9 / 15 is about 66.7 million, which does fit an int. This row and the next move one
  // coordinate off the screen and leave the other at 0.
  QTest::newRow("right only") << "1e9" << "0";
  // 100000 / 15 is about 6666 pixels, below the bottom edge of a screen of ordinary height.
  QTest::newRow("just beyond the bottom") << "0" << "100000";
}

// A stored position that puts the window off every screen opens it where it
// can be seen, and that visible position is what closing stores.
void MainFrmStartupTest::positionOffEveryScreenOpensVisible() {
  QFETCH(QString, left);
  QFETCH(QString, top);
  testing_support::ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedStates));
  Fixture f;
  f.Make();
  orvian::InitFolders();
  QVERIFY(orvian::WriteINIValue(f.Config(), "Settings", "Left", left));
  QVERIFY(orvian::WriteINIValue(f.Config(), "Settings", "Top", top));
  QCOMPARE(f.frm->Form_Load(), MainFrm::LoadResult::Ready);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // The position is kept before closing, so the stored values can be compared with where the
  // window really opened.
  const QRect window(f.frm->pos(), f.frm->size());
  QVERIFY2(screen.intersects(window), qPrintable(QStringLiteral("window at %1,%2 of %3x%4")
                                                     .arg(window.x()).arg(window.y())
                                                     .arg(screen.width()).arg(screen.height())));
  // Stronger than the check above: the top left corner itself must be on the screen, not just some
  // edge of the window.
  QVERIFY(screen.contains(window.topLeft()));
  f.frm->close();
  // Closing stores pixels times 15, the reverse of the division made on loading.
  QCOMPARE(f.ConfigValue("Settings", "Left"), QString::number(window.x() * 15));
  QCOMPARE(f.ConfigValue("Settings", "Top"), QString::number(window.y() * 15));
}

void MainFrmStartupTest::providerThatCannotBeMadeEndsTheProgram() {
  Fixture f;
  f.create_hr = static_cast<HRESULT>(0x80040154);  // class not registered
  f.Make();
  QCOMPARE(f.frm->Form_Load(), MainFrm::LoadResult::Ended);
  QCOMPARE(f.boxes.boxes.size(), size_t(1));
  QCOMPARE(f.boxes.boxes[0].text, std::string("Cannot find Telquin.DLL or DLL is not registered!"));
  QCOMPARE(f.boxes.boxes[0].style, platform::MB_ICONCRITICAL);
  QCOMPARE(QString::fromStdString(f.boxes.boxes[0].title), orvian::ProgramName());
  QCOMPARE(f.Caption("VersionLabel"), QStringLiteral("..."));
  QVERIFY(!QFileInfo::exists(f.Config()));
  // Destroying the window must not write settings either, so the file is looked for again
  // afterwards.
  f.frm.reset();
  QVERIFY(!QFileInfo::exists(f.Config()));
}

void MainFrmStartupTest::versionErrorEndsTheProgram() {
  Fixture f;
  f.provider.version_hr = com::E_FAIL;
  f.Make();
  QCOMPARE(f.frm->Form_Load(), MainFrm::LoadResult::Ended);
  QCOMPARE(f.boxes.boxes.size(), size_t(1));
  QCOMPARE(f.boxes.boxes[0].text, std::string("Cannot find Telquin.DLL or DLL is not registered!"));
  // The version is read before the interface is opened. A failure there means nothing was
  // initialised, so there is nothing to terminate, but the references still have to be given back.
  QVERIFY(!f.provider.Called("Initialise(0,0)"));
  QVERIFY(!f.provider.Called("Terminate"));
  QVERIFY(f.provider.Called("Release"));
  QCOMPARE(f.provider.refs, 1);
  QCOMPARE(f.Caption("VersionLabel"), QStringLiteral("..."));
  QVERIFY(!QFileInfo::exists(f.Config()));
}

void MainFrmStartupTest::unregisteredLibraryEndsWithoutTouchingConfig() {
  Fixture f;
  QTemporaryDir store;
  testing_support::ScopedEnv registry("COM_REGISTRY", (store.path() + "/registry.ini").toUtf8());
  MainFrm::ResetHooks();  // the real activation, through an empty registration store
  // ResetHooks has also dropped the fixture's recording hook, so it is installed again; otherwise
  // the default end-of-program action would apply to the test process.
  MainFrm::hooks().endProgram = [&](int code) { f.ended.push_back(code); };
  f.Make();
  QCOMPARE(f.frm->Form_Load(), MainFrm::LoadResult::Ended);
  QCOMPARE(f.boxes.boxes.size(), size_t(1));
  QCOMPARE(f.boxes.boxes[0].text, std::string("Cannot find Telquin.DLL or DLL is not registered!"));
  QVERIFY(!QFileInfo::exists(f.Config()));
}

void MainFrmStartupTest::interfaceThatDoesNotOpenClosesOnceAndStops() {
  Fixture f;
  // Initialise still returns S_OK; the non-zero value in its result is what says that the
  // interface did not open.
  f.provider.open_result = 3;
  f.Make();
  // Form_Load places the window before it opens the interface. With nothing stored it goes to 0,0,
  // so closing writes Left as 0 and not 20 * 15 = 300.
  f.frm->move(20, 10);
  QCOMPARE(f.frm->Form_Load(), MainFrm::LoadResult::Closed);
  QCOMPARE(f.boxes.boxes.size(), size_t(1));
  QCOMPARE(f.boxes.boxes[0].text, std::string("Cannot open USB interface"));
  QCOMPARE(f.boxes.boxes[0].style, platform::MB_OK);
  QCOMPARE(f.boxes.boxes[0].title, std::string());
  QVERIFY(f.frm->closed());
  QCOMPARE(f.provider.Count("Terminate"), 1);
  QVERIFY(!f.provider.Called("GetChannel(1)"));
  QCOMPARE(f.provider.refs, 1);
  // The decimal places are stored after the interface has opened, so this path leaves no entry.
  QCOMPARE(f.ConfigValue("DecimalPlaces", "0000"), QStringLiteral("<missing>"));
  QCOMPARE(f.ConfigValue("Settings", "Left"), QStringLiteral("0"));
  // The window has already closed itself within Form_Load. A second close must not run the closing
  // steps again, so Terminate stays at one call.
  f.frm->close();
  QCOMPARE(f.provider.Count("Terminate"), 1);
}

void MainFrmStartupTest::absentUsbStationThroughTheLibrary() {
  const QByteArray bin = qgetenv("TELEMETRY_BIN");
  // This test needs the built library and its registration tool, and is skipped where
  // TELEMETRY_BIN does not lead to them.
  if (bin.isEmpty() || !QFileInfo::exists(bin + "/libTelquin.so")) QSKIP("Telquin is not built");
  Fixture f;
  QTemporaryDir store;
  // The registration goes to a private store, and regsvr inherits these variables from the test,
  // so both processes use the same one.
  testing_support::ScopedEnv registry("COM_REGISTRY", (store.path() + "/registry.ini").toUtf8());
  testing_support::ScopedEnv tmp("TMP", store.path().toUtf8());
  testing_support::ScopedEnv absent("ZEBDRV_USB_ABSENT", "1");
  QProcess regsvr;
  regsvr.start(bin + "/regsvr", {bin + "/libTelquin.so"});
  QVERIFY(regsvr.waitForFinished(20000));
  QCOMPARE(regsvr.exitCode(), 0);
  MainFrm::ResetHooks();
  // The real provider is used here, but the pause during closing is still taken out.
  MainFrm::hooks().closingWait = [] {};
  f.Make();
  QCOMPARE(f.frm->Form_Load(), MainFrm::LoadResult::Closed);
  QCOMPARE(f.boxes.boxes.size(), size_t(1));
  QCOMPARE(f.boxes.boxes[0].text, std::string("Cannot open USB interface"));
  QVERIFY(f.Caption("VersionLabel").startsWith(QStringLiteral("App: " TELQUIN_VERSION " | Drv COM: ")));
  QVERIFY(f.frm->provider() == nullptr);
}

void MainFrmStartupTest::channelOutsideOneToSixteenMeansNoBaseStation_data() {
  QTest::addColumn<int>("channel");
  QTest::addColumn<bool>("readFails");
  // 0 and 17 lie just outside the accepted range of 1 to 16, and 255 is the largest value a BYTE
  // can hold.
  QTest::newRow("0") << 0 << false;
  QTest::newRow("17") << 17 << false;
  QTest::newRow("255") << 255 << false;
  // Channel 5 would be accepted, so this row fails through the error code alone.
  QTest::newRow("read error") << 5 << true;
}

void MainFrmStartupTest::channelOutsideOneToSixteenMeansNoBaseStation() {
  QFETCH(int, channel);
  QFETCH(bool, readFails);
  Fixture f;
  f.provider.channel = BYTE(channel);
  if (readFails) f.provider.channel_read_hr = com::E_FAIL;
  f.Make();
  QCOMPARE(f.frm->Form_Load(), MainFrm::LoadResult::Closed);
  QCOMPARE(f.boxes.boxes.size(), size_t(1));
  QCOMPARE(f.boxes.boxes[0].text,
           std::string("Cannot detect a Zeb USB base station!\r\n"
                       "This software will not run without a USB base station attached."));
  QCOMPARE(f.boxes.boxes[0].style, platform::MB_ICONCRITICAL);
  QCOMPARE(QString::fromStdString(f.boxes.boxes[0].title), orvian::ProgramName());
  QCOMPARE(f.provider.Count("Terminate"), 1);
  QVERIFY(!f.frm->showingChannel());
  // By the time the channel is read the decimal places are already stored, in contrast to the case
  // where the interface does not open.
  QCOMPARE(f.ConfigValue("DecimalPlaces", "0000"), QStringLiteral("7"));
  // A missing base station closes the window; it does not go through the end-of-program hook.
  QVERIFY(f.ended.empty());
}

void MainFrmStartupTest::closingStepsInOrderWritePositionInNormalState() {
  Fixture f;
  f.Loaded();
  f.frm->move(40, 30);
  // The calls made during start-up are dropped, so the comparison below covers the closing steps
  // alone.
  f.provider.calls.clear();
  f.frm->close();
  // Terminate comes first, then the wait, and the sink stays connected until both are over. The
  // two Releases return the references still held from start-up.
  const std::vector<std::string> expected{"Terminate", "wait", "Unadvise(7)", "Release", "Release"};
  QCOMPARE(f.provider.calls, expected);
  // The 1 is the fixture's own hold on the provider, so the window has kept none.
  QCOMPARE(f.provider.refs, 1);
  // 40 * 15 = 600 and 30 * 15 = 450.
  QCOMPARE(f.ConfigValue("Settings", "Left"), QStringLiteral("600"));
  QCOMPARE(f.ConfigValue("Settings", "Top"), QStringLiteral("450"));
  QVERIFY(!QApplication::overrideCursor());
  // Ticks after the provider is gone are ignored.
  f.frm->KeepAwakeTimer_Timer();
  QVERIFY(f.ended.empty());
}

void MainFrmStartupTest::closingMinimisedOrMaximisedKeepsTheStoredPosition_data() {
  QTest::addColumn<int>("state");
  QTest::newRow("minimised") << int(Qt::WindowMinimized);
  QTest::newRow("maximised") << int(Qt::WindowMaximized);
}

void MainFrmStartupTest::closingMinimisedOrMaximisedKeepsTheStoredPosition() {
  QFETCH(int, state);
  Fixture f;
  f.Make();
  orvian::InitFolders();
  QVERIFY(orvian::WriteINIValue(f.Config(), "Settings", "Left", "1500"));
  QVERIFY(orvian::WriteINIValue(f.Config(), "Settings", "Top", "750"));
  QCOMPARE(f.frm->Form_Load(), MainFrm::LoadResult::Ready);
  f.frm->show();
  // Stored now, this position would read 4500 and 3000, so the unchanged 1500 and 750 show that
  // closing wrote nothing.
  f.frm->move(300, 200);
  f.frm->setWindowState(Qt::WindowStates(state));
  QVERIFY(f.frm->windowState() & Qt::WindowStates(state));
  f.frm->close();
  QCOMPARE(f.provider.Count("Terminate"), 1);
  QCOMPARE(f.ConfigValue("Settings", "Left"), QStringLiteral("1500"));
  QCOMPARE(f.ConfigValue("Settings", "Top"), QStringLiteral("750"));
}

void MainFrmStartupTest::closingStopsTheLog() {
  Fixture f;
  f.Loaded();
  // cbLog is disabled until a device is viewed, and click() does nothing on a disabled button, so
  // one packet has to arrive first.
  f.provider.Raise(0x00A1, "1.5");
  QTemporaryDir logs;
  const QString path = logs.path() + "/a.csv";
  orvian::SetSaveDialogHandler([&](const orvian::SaveDialogRequest&) { return path; });
  f.Control<QPushButton>("cbLog")->click();
  // The handler refers to the local path by reference, so it is removed before the path goes out
  // of scope.
  orvian::SetSaveDialogHandler({});
  QVERIFY(orvian::Logging);
  f.frm->close();
  QVERIFY(!orvian::Logging);
  QVERIFY(orvian::LogFilePath().isEmpty());
}

void MainFrmStartupTest::uncaughtProviderErrorIsNamedAndEndsTheProgram() {
  Fixture f;
  f.Loaded();
  // The fake now refuses the command with error text of its own. The message must carry both that
  // text and the code, E_FAIL, in hexadecimal.
  f.provider.command_hr = com::E_FAIL;
  f.Control<QPushButton>("cbSleepAll")->click();
  QCOMPARE(f.ended, std::vector<int>{1});
  QCOMPARE(f.boxes.boxes.size(), size_t(1));
  const QString text = QString::fromStdString(f.boxes.boxes[0].text);
  QVERIFY2(text.contains(QStringLiteral("sleep refused")), qPrintable(text));
  QVERIFY2(text.contains(QStringLiteral("80004005")), qPrintable(text));
  // The mask keeps the icon bits, so the choice of buttons does not affect the comparison.
  QCOMPARE(f.boxes.boxes[0].style & 0xF0, platform::MB_ICONCRITICAL);
  // Nothing else runs once the program is ending.
  f.Control<QPushButton>("BroadcastWake")->click();
  QVERIFY(!f.provider.Called("WakeBroadcast(1)"));
}

// QTEST_MAIN supplies a main that sets up the application object and runs the private slots.
// Because the Q_OBJECT class is defined in a .cpp file, the moc output has to be included after
// it.
QTEST_MAIN(MainFrmStartupTest)
#include "mainfrm_startup_test.moc"
