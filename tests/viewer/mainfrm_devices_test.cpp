// The Devices window on the real library through COM and the simulated
// network: pairing, typed parameters checked before they are sent, the pause
// a device needs before it answers, the channel change the main window
// follows, a pairing wait that leaves packets flowing and ends at Cancel, and
// what is kept per base station. Its button and Ctrl+D on a stand-in provider.
// The same script runs twice: on the local simulated station, then on that
// station served by telquin-station through a mosquitto broker of the test's
// own, where a station going away mid-action is said so as well.
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QLineEdit>
#include <QProgressBar>
#include <QProcess>
#include <QScreen>
#include <QTableWidget>
#include <QTextStream>
#include <QTimer>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mainfrm_support.h"
#include "tests/mqtt/broker.h"
#include "viewer/views/DevicesWindow.h"

using namespace mainfrm_testing;
using orvian::views::DevicesWindow;
using orvian::views::PowerState;

namespace {

// The network the tests listen to: the built-in devices, whose channel-1
// and channel-2 groups the main window lists, with the pairing device's
// parameters written out here, and a second device like it.
const char kNetwork[] = R"([BaseStation]
ID=0x5A0042
Channel=1

[Probe]
Tag=0x00F1
ID=0x100F01
Pairing=1
Param1=uint16:1000
Param2=string:Probe
Param3=float:1.5
Param4=uint8:3
Param5=int32:-20
Param6=binary:0AFF

[Probe2]
Tag=0x00F2
ID=0x100F02
Channel=1
Type=float
Shape=walk
Rate=1
Pairing=1
Param1=uint16:1000
Param2=string:Other
Param3=float:2.5
Param4=uint8:7
)";

// The same, with nothing offering itself for pairing.
const char kNoOffer[] = R"([Probe]
Pairing=0
)";

int RowOf(QTableWidget* table, int column, const QString& text) {
  for (int row = 0; row < table->rowCount(); ++row) {
    if (table->item(row, column) && table->item(row, column)->text() == text) return row;
  }
  return -1;
}

QString Cell(QTableWidget* table, int row, int column) {
  return row >= 0 && table->item(row, column) ? table->item(row, column)->text() : QStringLiteral("<none>");
}

// Where every named control of the main window lies, the two buttons of
// the windows beside it aside.
QHash<QString, QRect> Places(MainFrm& frm) {
  QHash<QString, QRect> at;
  for (QWidget* w : frm.findChildren<QWidget*>()) {
    const QString name = w->objectName();
    if (name.isEmpty() || name == u"cbViews" || name == u"cbDevices" || !w->isVisible()) continue;
    at.insert(name + QString::number(w->property("Index").toInt()), QRect(w->mapTo(&frm, QPoint(0, 0)), w->size()));
  }
  return at;
}

}  // namespace

class MainFrmDevicesTest : public QObject {
  Q_OBJECT

 public:
  explicit MainFrmDevicesTest(bool remote) : remote_(remote) {}

 private slots:
  void initTestCase();
  void cleanup();
  void cleanupTestCase();
  void valuesThatDoNotFitTheirTypeAreRefusedWithTheReason_data();
  void valuesThatDoNotFitTheirTypeAreRefusedWithTheReason();
  void theButtonAndCtrlDOpenItOnScreenAndItKeepsItsPlace();
  void pairingTheProbeAddsItAndItsSixParametersReadWithTheirTypes();
  void aWriteIsAcknowledgedAndReadBackAndAnUnfitValueIsNeverSent();
  void aDeviceNotPausedAnswersNoResponseAndTheOfferedPauseMakesItAnswer();
  void aChannelChangeShowsProgressAndTheMainWindowFollows();
  void packetsKeepArrivingWhilePairingWaitsAndCancelEndsItAtOnce();
  void aPairingThatFindsNoDeviceSaysSo();
  void devicesAndParametersAreKeptPerStationAndCarriedToAnotherDevice();
  void aStationGoingAwayMidActionIsSaidSo();

 private:
  // telquin-station serving the simulated network `network` through the
  // broker, its log in the test's folder; the viewer reaches it through
  // ZEBDRV_STATION.
  void StartStation(const QString& network);
  void StopStation(int signal = SIGTERM);

  // A loaded main window on the real provider, over `network`, with the
  // Devices window open.
  DevicesWindow& Open(const char* network = kNetwork);

  QTemporaryDir dir_;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env_;
  std::unique_ptr<Fixture> f_;
  const bool remote_;
  std::unique_ptr<brokertest::Broker> broker_;
  pid_t station_ = -1;
  int stations_ = 0;
  QString stationUrl_;
};

void MainFrmDevicesTest::initTestCase() {
  const QByteArray bin = qgetenv("TELEMETRY_BIN");
  QVERIFY(!bin.isEmpty());
  const auto set = [&](const char* name, const QString& value) {
    env_.push_back(std::make_unique<testing_support::ScopedEnv>(name, value.toUtf8()));
  };
  QDir(dir_.path()).mkpath(QStringLiteral("tmp"));
  set("COM_REGISTRY", dir_.path() + "/registry.ini");
  set("TMP", dir_.path() + "/tmp");
  // The simulated driver of the build tree, found beside the library.
  qunsetenv("SystemRoot");
  qunsetenv("ZEBDRV_STATION");
  qunsetenv("ZEBDRV_REPLAY");
  QProcess regsvr;
  regsvr.start(bin + "/regsvr", {bin + "/libTelquin.so"});
  QVERIFY(regsvr.waitForFinished(20000));
  QCOMPARE(regsvr.exitCode(), 0);
  if (remote_) {
    try {
      broker_ = std::make_unique<brokertest::Broker>();
    } catch (const std::exception& e) {
      QSKIP(qPrintable(QStringLiteral("no broker for the remote run: %1").arg(QString::fromUtf8(e.what()))));
    }
  }
}

void MainFrmDevicesTest::cleanup() {
  if (f_ && f_->frm) f_->frm->close();
  f_.reset();
  StopStation();
}

// The driver lets go of the remote station here, while the program runs,
// rather than in the static destruction at its exit, where the station's
// threads may still be at work: a local provider makes it choose the
// simulated network again.
void MainFrmDevicesTest::cleanupTestCase() {
  if (!remote_) return;
  qunsetenv("ZEBDRV_STATION");
  _DataProvider* local = nullptr;
  if (SUCCEEDED(com::CoCreateInstance(CLSID_DataProvider, nullptr, CLSCTX_INPROC_SERVER, IID_DataProvider___v4,
                                      reinterpret_cast<void**>(&local)))) {
    SHORT opened = -1;
    local->Initialise(0, 0, &opened);
    local->Terminate();
    local->Release();
  }
}

void MainFrmDevicesTest::StartStation(const QString& network) {
  StopStation();
  const QByteArray program = qgetenv("TELEMETRY_BIN") + "/telquin-station";
  // A name of its own each time: nothing retained from the station before
  // (its "offline") stands in its way.
  stationUrl_ = QString::fromStdString(broker_->Url("devices" + std::to_string(++stations_)));
  const QByteArray url = stationUrl_.toUtf8();
  const QString log = dir_.path() + QStringLiteral("/station.log");
  QFile::remove(log);
  qunsetenv("ZEBDRV_STATION");  // the station drives the local simulated network
  qputenv("ZEBDRV_NETWORK", network.toUtf8());
  // The child of a process with threads only calls what is safe after fork:
  // nothing that allocates, until exec.
  const QByteArray logPath = log.toUtf8();
  station_ = fork();
  if (station_ == 0) {
    const int fd = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 2);
    const int none = ::open("/dev/null", O_RDONLY);  // never the terminal's input
    dup2(none, 0);
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(url.constData()), nullptr};
    execv(argv[0], argv);
    _exit(127);
  }
  qputenv("ZEBDRV_STATION", url);
  const auto said = [&] {
    QFile file(log);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  QElapsedTimer waited;
  waited.start();
  while (!said().contains("connected to") && waited.elapsed() < 20000) QTest::qWait(50);
  QVERIFY2(said().contains("connected to"), said().constData());
}

void MainFrmDevicesTest::StopStation(int signal) {
  if (station_ <= 0) return;
  kill(station_, signal);
  waitpid(station_, nullptr, 0);
  station_ = -1;
}

DevicesWindow& MainFrmDevicesTest::Open(const char* network) {
  const QString file = dir_.path() + QStringLiteral("/network-%1.ini").arg(qHash(QByteArray(network)));
  QFile out(file);
  if (out.open(QIODevice::WriteOnly)) out.write(network);
  out.close();
  env_.push_back(std::make_unique<testing_support::ScopedEnv>("ZEBDRV_NETWORK", file.toUtf8()));
  if (remote_) {
    StartStation(file);
    if (QTest::currentTestFailed()) qFatal("telquin-station did not connect to the broker");
  }
  f_ = std::make_unique<Fixture>();
  MainFrm::ResetHooks();  // the real provider through COM
  MainFrm::hooks().closingWait = [] {};
  MainFrm::hooks().endProgram = [this](int code) { f_->ended.push_back(code); };
  MainFrm& frm = f_->Loaded();
  frm.show();
  f_->Control<QPushButton>("cbDevices")->click();
  DevicesWindow* devices = frm.devices();
  if (!devices || !devices->isVisible()) qFatal("the Devices window did not open");
  return *devices;
}

// ---- Checks before sending ----

void MainFrmDevicesTest::valuesThatDoNotFitTheirTypeAreRefusedWithTheReason_data() {
  QTest::addColumn<int>("type");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("sent");    // empty: refused
  QTest::addColumn<QString>("reason");  // part of the reason given
  QTest::newRow("uint8 300") << 1 << "300" << "" << "does not fit uint8 (0 to 255)";
  QTest::newRow("uint8 255") << 1 << "255" << "255" << "";
  QTest::newRow("uint8 -1") << 1 << "-1" << "" << "0 to 255";
  QTest::newRow("uint8 text") << 1 << "three" << "" << "not a whole number";
  QTest::newRow("uint16 300") << 2 << "300" << "300" << "";
  QTest::newRow("uint16 65536") << 2 << "65536" << "" << "0 to 65535";
  QTest::newRow("uint16 hex") << 2 << "0x12C" << "300" << "";
  QTest::newRow("int32 low end") << 3 << "-2147483648" << "-2147483648" << "";
  QTest::newRow("int32 past high end") << 3 << "2147483648" << "" << "does not fit int32";
  QTest::newRow("float") << 4 << "1.5" << "1.5" << "";
  QTest::newRow("float not a number") << 4 << "1.5.2" << "" << "not a number";
  QTest::newRow("float beyond") << 4 << "1e39" << "" << "range of a float";
  QTest::newRow("string") << 5 << "Probe" << "Probe" << "";
  QTest::newRow("string too long") << 5 << QString(117, u'x') << "" << "at most 116 characters";
  QTest::newRow("string outside the character set") << 5 << QString::fromUtf8("\u03a9") << "" << "character set";
  QTest::newRow("binary") << 6 << "0aff" << "0AFF" << "";
  QTest::newRow("binary odd digits") << 6 << "AFF" << "" << "pairs of hexadecimal digits";
  QTest::newRow("binary not hex") << 6 << "0AFG" << "" << "pairs of hexadecimal digits";
  QTest::newRow("type not known") << -1 << "1" << "" << "read it first";
}

void MainFrmDevicesTest::valuesThatDoNotFitTheirTypeAreRefusedWithTheReason() {
  if (remote_) QSKIP("no station involved");
  QFETCH(int, type);
  QFETCH(QString, text);
  QFETCH(QString, sent);
  QFETCH(QString, reason);
  testing_support::ScopedLocale c(QLocale::c());
  QString plain;
  const QString refusal = orvian::views::RefusalFor(type, text, &plain);
  if (sent.isEmpty()) {
    QVERIFY2(refusal.contains(reason), qPrintable(refusal));
  } else {
    QVERIFY2(refusal.isEmpty(), qPrintable(refusal));
    QCOMPARE(plain, sent);
  }
}

// ---- The window ----

void MainFrmDevicesTest::theButtonAndCtrlDOpenItOnScreenAndItKeepsItsPlace() {
  if (remote_) QSKIP("no station involved");
  Fixture f;  // a stand-in provider is enough here
  MainFrm& frm = f.Loaded();
  frm.show();
  QVERIFY(QTest::qWaitForWindowActive(&frm));
  auto* button = f.Control<QPushButton>("cbDevices");
  QCOMPARE(button->text(), QStringLiteral("Devices"));
  QVERIFY(button->toolTip().contains(QStringLiteral("Ctrl+D")));
  // The main window's own controls stay where they were, and it needs no
  // more room for the button.
  const QSize minimum = frm.minimumSizeHint();
  const QHash<QString, QRect> with = Places(frm);
  button->hide();
  QApplication::processEvents();
  const QHash<QString, QRect> without = Places(frm);
  for (auto it = with.begin(); it != with.end(); ++it) {
    QVERIFY2(without.value(it.key()) == it.value(), qPrintable(it.key() + " moved"));
  }
  QCOMPARE(frm.minimumSizeHint(), minimum);
  button->show();

  DevicesWindow* devices = frm.devices();
  QVERIFY(devices && !devices->isVisible());
  QTest::keyClick(&frm, Qt::Key_D, Qt::ControlModifier);
  QVERIFY(devices->isVisible());
  QVERIFY(devices->windowTitle().startsWith(QStringLiteral("Devices")));
  const QRect area = devices->screen()->availableGeometry();
  QVERIFY2(area.contains(devices->frameGeometry()), "wholly on the screen");
  button->click();
  QVERIFY(!devices->isVisible());
  QCOMPARE(f.ConfigValue("Devices", "Open"), QStringLiteral("0"));
  QVERIFY(f.ConfigValue("Devices", "Width").toInt() > 0);

  // Open at the main window's closing: open again at the next start, where it was.
  button->click();
  devices->resize(area.size() / 2 + devices->minimumSizeHint() / 2);
  devices->move(area.topLeft() + QPoint(40, 30));
  QApplication::processEvents();
  const QPoint where = devices->frameGeometry().topLeft();
  frm.close();
  QCOMPARE(f.ConfigValue("Devices", "Open"), QStringLiteral("1"));
  f.frm.reset();
  MainFrm& again = f.Loaded();
  again.show();
  QTRY_VERIFY(again.devices()->isVisible());
  QCOMPARE(again.devices()->frameGeometry().topLeft(), where);
}

void MainFrmDevicesTest::pairingTheProbeAddsItAndItsSixParametersReadWithTheirTypes() {
  DevicesWindow& w = Open();
  QCOMPARE(w.stationId(), 0x5A0042);
  QCOMPARE(w.channel(), 1);
  w.findChild<QCheckBox*>()->setChecked(true);  // straight into configuration
  w.findChild<QPushButton*>(QStringLiteral("pairButton"))->click();
  QTRY_VERIFY_WITH_TIMEOUT(!w.pairing(), 5000);
  const auto* probe = w.device(0x100F01);
  QVERIFY2(probe, qPrintable(w.status()));
  QCOMPARE(probe->tag, 0x00F1);
  QCOMPARE(probe->state, PowerState::Configuring);
  QTableWidget* list = w.deviceTable();
  const int row = RowOf(list, 0, QStringLiteral("100F01"));
  QCOMPARE(Cell(list, row, 1), QStringLiteral("00F1"));
  QCOMPARE(Cell(list, row, 4), QStringLiteral("in configuration"));

  w.readAll(6);
  QTableWidget* table = w.parameterTable();
  QCOMPARE(table->rowCount(), 6);
  const QStringList types = {"uint16", "string", "float", "uint8", "int32", "binary"};
  const QStringList values = {"1000", "Probe", "1.5", "3", "-20", "0AFF"};
  for (int number = 1; number <= 6; ++number) {
    const int at = RowOf(table, 0, QString::number(number));
    QCOMPARE(Cell(table, at, 1), types[number - 1]);
    QCOMPARE(Cell(table, at, 2), values[number - 1]);
    QVERIFY(Cell(table, at, 3).contains(QStringLiteral("acknowledged")));
  }
  // A number the device does not have is named as such.
  QCOMPARE(w.readParameter(9), long(telquin::RT_NAK));
  QVERIFY2(w.status().contains(QStringLiteral("not known")), qPrintable(w.status()));
  QCOMPARE(table->rowCount(), 6);
}

void MainFrmDevicesTest::aWriteIsAcknowledgedAndReadBackAndAnUnfitValueIsNeverSent() {
  DevicesWindow& w = Open();
  w.startPairing(5, true);
  QTRY_VERIFY_WITH_TIMEOUT(!w.pairing(), 5000);
  QVERIFY(w.device(0x100F01));
  w.readAll(6);
  QTableWidget* table = w.parameterTable();

  // Edited in place, as the user does: the uint16 takes 300.
  table->item(RowOf(table, 0, QStringLiteral("1")), 2)->setText(QStringLiteral("300"));
  QTRY_VERIFY(w.status().contains(QStringLiteral("acknowledged")));
  QTRY_VERIFY(!w.busy());
  QCOMPARE(Cell(table, RowOf(table, 0, QStringLiteral("1")), 2), QStringLiteral("300"));
  QVERIFY(Cell(table, RowOf(table, 0, QStringLiteral("1")), 3).contains(QStringLiteral("reads back 300")));
  QCOMPARE(w.readParameter(1), long(telquin::RT_ACK));
  QCOMPARE(Cell(table, RowOf(table, 0, QStringLiteral("1")), 2), QStringLiteral("300"));

  // The uint8 refuses 300 before anything goes out: the device keeps 3.
  table->item(RowOf(table, 0, QStringLiteral("4")), 2)->setText(QStringLiteral("300"));
  QTRY_VERIFY(w.status().contains(QStringLiteral("Not sent")));
  QVERIFY2(w.status().contains(QStringLiteral("does not fit uint8")), qPrintable(w.status()));
  QVERIFY(Cell(table, RowOf(table, 0, QStringLiteral("4")), 3).startsWith(QStringLiteral("refused")));
  QCOMPARE(Cell(table, RowOf(table, 0, QStringLiteral("4")), 2), QStringLiteral("3"));  // what the device holds
  QCOMPARE(w.readParameter(4), long(telquin::RT_ACK));
  QCOMPARE(Cell(table, RowOf(table, 0, QStringLiteral("4")), 2), QStringLiteral("3"));

  // A value of the right form that the device will not take is its answer.
  QCOMPARE(w.writeParameter(6, QStringLiteral("0AFF0AFF")), long(telquin::RT_ACK));
  QCOMPARE(Cell(table, RowOf(table, 0, QStringLiteral("6")), 2), QStringLiteral("0AFF0AFF"));
}

void MainFrmDevicesTest::aDeviceNotPausedAnswersNoResponseAndTheOfferedPauseMakesItAnswer() {
  DevicesWindow& w = Open();
  auto* add = w.findChild<QLineEdit*>();
  add->setText(QStringLiteral("100F01 00F1"));
  QTest::keyClick(add, Qt::Key_Return);
  QVERIFY(w.device(0x100F01));
  w.selectDevice(0x100F01);
  QCOMPARE(w.selected()->tag, 0x00F1);

  QCOMPARE(w.readParameter(1), long(telquin::RT_NORESPONSE));
  QVERIFY2(w.status().contains(QStringLiteral("no response")), qPrintable(w.status()));
  QVERIFY(w.pauseOffer()->isVisible());

  w.findChild<QPushButton*>(QStringLiteral("pauseItButton"))->click();
  QTRY_COMPARE_WITH_TIMEOUT(w.selected()->state, PowerState::Paused, 4000);
  // The offer turns into waking it when done.
  auto* pauseIt = w.findChild<QPushButton*>(QStringLiteral("pauseItButton"));
  auto* wakeIt = w.findChild<QPushButton*>(QStringLiteral("wakeItButton"));
  QVERIFY(w.pauseOffer()->isVisible() && wakeIt->isVisible() && !pauseIt->isVisible());
  QVERIFY2(w.commandOutcome().contains(QStringLiteral("paused")), qPrintable(w.commandOutcome()));
  QCOMPARE(w.readParameter(1), long(telquin::RT_ACK));
  QCOMPARE(w.selected()->parameters.at(1).value, QStringLiteral("1000"));

  // Woken afterwards: heard again, and no longer answering.
  wakeIt->click();
  QTRY_COMPARE_WITH_TIMEOUT(w.selected()->state, PowerState::Awake, 4000);
  QVERIFY(!w.pauseOffer()->isVisible());
  QCOMPARE(w.readParameter(1), long(telquin::RT_NORESPONSE));
}

void MainFrmDevicesTest::aChannelChangeShowsProgressAndTheMainWindowFollows() {
  DevicesWindow& w = Open();
  MainFrm& frm = *f_->frm;
  QTRY_VERIFY(f_->ListEntries().contains(QStringLiteral("00A1")));
  // Seen while the base station restarts and the provider waits on it.
  bool progressShown = false, mainHeldBack = false;
  QTimer watch;
  watch.setInterval(20);
  connect(&watch, &QTimer::timeout, [&] {
    if (w.busy() && w.progress()->isVisible()) progressShown = true;
    if (frm.changingChannel()) mainHeldBack = true;
  });
  watch.start();
  w.changeChannel(2);
  watch.stop();
  QVERIFY(progressShown);
  QVERIFY(mainHeldBack);
  QVERIFY(!w.progress()->isVisible());
  QCOMPARE(w.channel(), 2);
  QCOMPARE(f_->Control<QComboBox>("ddChannel")->currentIndex(), 1);
  // The main window's list starts afresh with what channel 2 carries.
  QTRY_VERIFY(f_->ListEntries().contains(QStringLiteral("0201")));
  for (const QString& tag : f_->ListEntries()) {
    QVERIFY2(tag == u"0201" || tag == u"0202", qPrintable(tag));
  }
  // And a change in the main window shows here.
  f_->Control<QComboBox>("ddChannel")->setCurrentIndex(0);
  QCOMPARE(w.channel(), 1);
}

void MainFrmDevicesTest::packetsKeepArrivingWhilePairingWaitsAndCancelEndsItAtOnce() {
  DevicesWindow& w = Open(kNoOffer);
  MainFrm& frm = *f_->frm;
  QTRY_VERIFY(frm.viewedPackets() > 0);
  w.startPairing(30, false);
  QVERIFY(w.pairing());
  QVERIFY(w.findChild<QPushButton*>(QStringLiteral("cancelButton"))->isEnabled());
  QVERIFY(!w.findChild<QPushButton*>(QStringLiteral("pairButton"))->isEnabled());
  const long long before = frm.viewedPackets();
  QTest::qWait(2500);
  QVERIFY(w.pairing());
  // The viewed tag (two packets a second) kept arriving in the main window.
  QVERIFY2(frm.viewedPackets() - before >= 3, qPrintable(QString::number(frm.viewedPackets() - before)));
  QVERIFY(w.secondsLeft() <= 28);

  QElapsedTimer clock;
  clock.start();
  w.findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
  QVERIFY(clock.elapsed() < 100);
  QVERIFY(!w.pairing());
  QCOMPARE(w.status(), QStringLiteral("Pairing cancelled"));
  QVERIFY(w.findChild<QPushButton*>(QStringLiteral("pairButton"))->isEnabled());
  QTest::qWait(300);
  QCOMPARE(w.status(), QStringLiteral("Pairing cancelled"));  // no slice ran after it
}

void MainFrmDevicesTest::aPairingThatFindsNoDeviceSaysSo() {
  DevicesWindow& w = Open(kNoOffer);
  const std::size_t known = w.devices().size();
  w.startPairing(1, false);
  QTRY_VERIFY_WITH_TIMEOUT(!w.pairing(), 3000);
  QCOMPARE(w.status(), QStringLiteral("No device offered itself"));
  QCOMPARE(w.devices().size(), known);
}

void MainFrmDevicesTest::devicesAndParametersAreKeptPerStationAndCarriedToAnotherDevice() {
  DevicesWindow& w = Open();
  w.startPairing(5, true);
  QTRY_VERIFY_WITH_TIMEOUT(!w.pairing(), 5000);
  QVERIFY(w.device(0x100F01));
  w.readAll(4);
  QCOMPARE(w.writeParameter(1, QStringLiteral("300")), long(telquin::RT_ACK));
  QCOMPARE(w.writeParameter(3, QStringLiteral("0.25")), long(telquin::RT_ACK));
  const QString exported = dir_.path() + QStringLiteral("/probe.ini");
  QVERIFY(w.exportParameters(exported));

  // The second device, paired into configuration too, takes the first's.
  w.startPairing(5, true);
  QTRY_VERIFY_WITH_TIMEOUT(!w.pairing(), 5000);
  QVERIFY2(w.device(0x100F02), qPrintable(w.status()));
  QCOMPARE(w.selected()->id, 0x100F02);
  w.readAll(4);
  QCOMPARE(w.selected()->parameters.at(1).value, QStringLiteral("1000"));
  QVERIFY2(w.importParameters(exported), qPrintable(w.status()));
  QCOMPARE(w.readParameter(1), long(telquin::RT_ACK));
  QCOMPARE(w.selected()->parameters.at(1).value, QStringLiteral("300"));
  QCOMPARE(w.readParameter(3), long(telquin::RT_ACK));
  QCOMPARE(w.selected()->parameters.at(3).value, QStringLiteral("0.25"));
  QCOMPARE(w.selected()->parameters.at(2).value, QStringLiteral("Probe"));

  // Kept in a file named after the base station; a new window shows both
  // devices and their values greyed until read again.
  const QString store = w.storeFile();
  QVERIFY2(store.endsWith(QStringLiteral("/devices-5A0042.ini")), qPrintable(store));
  QVERIFY(QFile::exists(store));
  f_->frm->close();
  f_->frm.reset();
  MainFrm& again = f_->Loaded();
  again.show();
  again.findChild<QPushButton*>(QStringLiteral("cbDevices"))->click();
  DevicesWindow& next = *again.devices();
  QVERIFY(next.device(0x100F01) && next.device(0x100F02));
  QCOMPARE(next.device(0x100F01)->tag, 0x00F1);
  const auto& kept = next.device(0x100F01)->parameters;
  QCOMPARE(kept.at(1).type, 2);
  QCOMPARE(kept.at(1).value, QStringLiteral("300"));
  QVERIFY(!kept.at(1).fresh);
  next.selectDevice(0x100F01);
  QTableWidget* table = next.parameterTable();
  const int row = RowOf(table, 0, QStringLiteral("1"));
  QCOMPARE(Cell(table, row, 2), QStringLiteral("300"));
  QVERIFY(table->item(row, 2)->foreground().color() != next.palette().color(QPalette::Text));
}

void MainFrmDevicesTest::aStationGoingAwayMidActionIsSaidSo() {
  if (!remote_) QSKIP("a local station does not go away");
  DevicesWindow& w = Open(kNoOffer);
  QVERIFY2(w.linkText().contains(stationUrl_), qPrintable(w.linkText()));
  QVERIFY2(w.linkText().contains(QStringLiteral("online")), qPrintable(w.linkText()));
  w.startPairing(30, false);
  QVERIFY(w.pairing());
  QVERIFY2(w.status().contains(QStringLiteral("through the station at")), qPrintable(w.status()));
  StopStation(SIGKILL);  // gone without a word: the broker tells its last will
  QTRY_VERIFY_WITH_TIMEOUT(!w.pairing(), 10000);
  QVERIFY2(w.status().contains(QStringLiteral("offline or cannot be reached")), qPrintable(w.status()));
  QVERIFY2(w.linkText().contains(QStringLiteral("not answering")), qPrintable(w.linkText()));
  w.addDevice(0x100F01, 0x00F1);
  w.selectDevice(0x100F01);
  QElapsedTimer clock;
  clock.start();
  QCOMPARE(w.readParameter(1), long(telquin::RT_NOBASE));
  QVERIFY(clock.elapsed() < 5000);
  QVERIFY2(w.status().contains(QStringLiteral("offline or cannot be reached")), qPrintable(w.status()));
}

int main(int argc, char* argv[]) {
  // A failure ends the program at once rather than wait on a debugger.
  qputenv("QTEST_DISABLE_STACK_DUMP", "1");
  QApplication app(argc, argv);
  MainFrmDevicesTest local(false);
  int failed = QTest::qExec(&local, argc, argv);
  MainFrmDevicesTest remote(true);
  failed += QTest::qExec(&remote, argc, argv);
  return failed;
}
#include "mainfrm_devices_test.moc"
