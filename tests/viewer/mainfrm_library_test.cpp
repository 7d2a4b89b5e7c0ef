// The main window on the real library through COM, with the recording driver
// as its base station: the window's provider is the process's second, so it
// drives its private copy of the driver, which here is the recorder.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "tests/support/recorder/hub.h"
#include "mainfrm_support.h"
#include "viewer/views/TagTable.h"
#include "viewer/views/ViewsWindow.h"

using namespace mainfrm_testing;

namespace {

// A Data Provider packet as the driver delivers it (three bytes in front of
// the packet, four after the value): DT_FLOAT with the given value bytes.
std::vector<std::uint8_t> FloatPacket(int tag, std::array<std::uint8_t, 4> value) {
  return {0,    0,    1,        3, std::uint8_t(tag >> 8), std::uint8_t(tag), 0, 4,
          value[0], value[1], value[2], value[3], 0x10, 0x40, 0, 0};
}

// A Data Provider packet of any data type and value bytes, signal byte 0x10
// and CV 0x40 after the value.
std::vector<std::uint8_t> Packet(int tag, std::uint8_t data_type, std::vector<std::uint8_t> value) {
  std::vector<std::uint8_t> packet{0, 0, 1, 3, std::uint8_t(tag >> 8), std::uint8_t(tag), 0, data_type};
  packet.resize(packet.size() + value.size() + 4);
  std::copy(value.begin(), value.end(), packet.end() - 4 - std::ptrdiff_t(value.size()));
  packet[packet.size() - 4] = 0x10;
  packet[packet.size() - 3] = 0x40;
  return packet;
}

}  // namespace

class MainFrmLibraryTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void channelOutsideOneToSixteenMeansNoBaseStation_data();
  void channelOutsideOneToSixteenMeansNoBaseStation();
  void packetsFromTheDriverReachTheDisplayAndSleepViewedAnswersThem();
  void theTagTableShowsEachPacketsOwnTypeAndValue();

 private:
  // The process's first provider, number 1, on the imported (simulated) driver.
  void TakeNumberOne();
  // Provider number one's station (the recording driver) answers `channel`.
  void StationOnChannel(std::uint8_t channel);
  // The window over the fixture, its program end recorded instead of run.
  static void MakeWindow(Fixture& f);

  std::unique_ptr<QTemporaryDir> dir_;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env_;
  _DataProvider* first_ = nullptr;
};

void MainFrmLibraryTest::StationOnChannel(std::uint8_t channel) {
  TakeNumberOne();
  zebrec::ForNewInstances([channel](zebrec::Instance& copy) {
    copy.SetDefault("READMODULE", zebrec::Reply::Returning(0).WithData({channel}));
  });
}

void MainFrmLibraryTest::MakeWindow(Fixture& f) {
  MainFrm::ResetHooks();
  MainFrm::hooks().closingWait = [] {};
  MainFrm::hooks().endProgram = [&f](int code) { f.ended.push_back(code); };
  f.Make();
}

void MainFrmLibraryTest::init() {
  const QByteArray bin = qgetenv("TELEMETRY_BIN");
  dir_ = std::make_unique<QTemporaryDir>();
  QDir(dir_->path()).mkpath("root/system32");
  QDir(dir_->path()).mkpath("tmp");
  QFile::copy(bin + "/ZebDrvRecorder.dll", dir_->path() + "/root/system32/ZebDrv.dll");
  const auto set = [&](const char* name, const QString& value) {
    env_.push_back(std::make_unique<testing_support::ScopedEnv>(name, value.toUtf8()));
  };
  set("COM_REGISTRY", dir_->path() + "/registry.ini");
  set("TMP", dir_->path() + "/tmp");
  set("SystemRoot", dir_->path() + "/root");
  QProcess regsvr;
  regsvr.start(bin + "/regsvr", {bin + "/libTelquin.so"});
  QVERIFY(regsvr.waitForFinished(20000));
  QCOMPARE(regsvr.exitCode(), 0);
  zebrec::Reset();
}

void MainFrmLibraryTest::cleanup() {
  if (first_) {
    first_->Terminate();
    first_->Release();
    first_ = nullptr;
  }
  zebrec::Reset();
  env_.clear();
  dir_.reset();
}

void MainFrmLibraryTest::TakeNumberOne() {
  QCOMPARE(com::CoCreateInstance(CLSID_DataProvider, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_DataProvider___v4, reinterpret_cast<void**>(&first_)),
           S_OK);
  SHORT opened = -1;
  QCOMPARE(first_->Initialise(0, 0, &opened), S_OK);
}

void MainFrmLibraryTest::channelOutsideOneToSixteenMeansNoBaseStation_data() {
  QTest::addColumn<int>("channel");
  QTest::newRow("0") << 0;
  QTest::newRow("17") << 17;
}

void MainFrmLibraryTest::channelOutsideOneToSixteenMeansNoBaseStation() {
  QFETCH(int, channel);
  StationOnChannel(std::uint8_t(channel));
  Fixture f;
  MakeWindow(f);
  QCOMPARE(f.frm->Form_Load(), MainFrm::LoadResult::Closed);
  QCOMPARE(f.boxes.boxes.size(), size_t(1));
  QCOMPARE(f.boxes.boxes[0].text,
           std::string("Cannot detect a Zeb USB base station!\r\n"
                       "This software will not run without a USB base station attached."));
  const zebrec::InstancePtr copy = zebrec::AllInstances().back();
  QVERIFY(!copy->Calls("READMODULE").empty());
  QVERIFY(!copy->Calls("CLOSEPORT").empty());  // the closing steps ran
}

void MainFrmLibraryTest::packetsFromTheDriverReachTheDisplayAndSleepViewedAnswersThem() {
  StationOnChannel(5);
  Fixture f;
  MakeWindow(f);
  QCOMPARE(f.frm->Form_Load(), MainFrm::LoadResult::Ready);
  QCOMPARE(f.Control<QComboBox>("ddChannel")->currentText(), QStringLiteral("5"));
  QVERIFY(f.Caption("VersionLabel").startsWith(QStringLiteral("App: " TELQUIN_VERSION " | Drv COM: ")));
  const zebrec::InstancePtr copy = zebrec::Instances().back();
  QVERIFY(copy->InstanceNumber().has_value());

  QVERIFY(copy->Deliver(FloatPacket(0x1234, {0x3F, 0xC0, 0, 0})));
  QTRY_COMPARE(f.ListEntries(), QStringList{"1234"});
  QCOMPARE(f.frm->currentTag(), 0x1234);
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("1.5000000"));
  // Signal byte 0x10 and CV 0x40: (-29 + 64 + 39) / 2 * 3.9.
  QCOMPARE(f.Control<eLCDBar>("eLQI")->percent(), float(74 / 2.0 * 3.9));

  copy->ClearCalls();
  f.Control<QPushButton>("SleepByTag")->click();
  QVERIFY(copy->Deliver(FloatPacket(0x1234, {0x40, 0, 0, 0})));
  QTRY_VERIFY(!copy->Calls("WRITEPACKET").empty());
  QVERIFY(f.ended.empty());

  f.frm->close();
  QVERIFY(f.frm->provider() == nullptr);
  QCOMPARE(f.ConfigValue("Settings", "Left"), QStringLiteral("0"));
}

// The library gives the window each packet's received bytes: the table of
// all tags prints its data type and value as the monitor does, where the
// value text would lose them, and the plot takes the exact number, which the
// main window's display rounds.
void MainFrmLibraryTest::theTagTableShowsEachPacketsOwnTypeAndValue() {
  StationOnChannel(5);
  Fixture f;
  MakeWindow(f);
  QCOMPARE(f.frm->Form_Load(), MainFrm::LoadResult::Ready);
  const zebrec::InstancePtr copy = zebrec::Instances().back();

  struct Case {
    int tag;
    std::uint8_t data_type;
    std::vector<std::uint8_t> value;
    const char* shown;
    const char* type;
  };
  const Case cases[] = {
      {0x0003, 3, {0x00, 0xBC, 0x61, 0x4E}, "12345678", "int32"},  // its text: 1.234568E+07
      {0x0001, 1, {0xC8}, "200", "uint8"},
      {0x0002, 2, {0xEA, 0x60}, "60000", "uint16"},
      {0x0004, 5, {'A'}, "A", "string"},                           // its text takes in the signal bytes
      {0x0005, 6, {0x01, 0x02, 0x00, 0x00}, "01020000", "binary"},  // its text loses the zeros
  };
  for (const Case& c : cases) QVERIFY(copy->Deliver(Packet(c.tag, c.data_type, c.value)));
  QTRY_COMPARE(f.ListEntries().size(), qsizetype(std::size(cases)));
  orvian::views::TagTableModel& table = *f.frm->views()->model();
  table.Tick(table.now() + 1);
  for (int row = 0; row < int(std::size(cases)); ++row) {
    const Case& c = cases[row];
    QCOMPARE(table.index(row, table.Tag).data().toString(), QStringLiteral("%1").arg(c.tag, 4, 16, QLatin1Char('0')));
    QCOMPARE(table.index(row, table.Value).data().toString(), QString::fromLatin1(c.shown));
    QCOMPARE(table.index(row, table.Type).data().toString(), QString::fromLatin1(c.type));
  }
  QCOMPARE(f.frm->currentTag(), 0x0003);
  const orvian::views::SampleRing& viewed = table.state(0x0003)->ring;
  QCOMPARE(viewed.size(), std::size_t(1));
  QCOMPARE(viewed.older().back().value, 12345678.0);
  QCOMPARE(f.frm->lastValue(), 12345680.0f);  // the display reads the value text, 1.234568E+07
  // The string and binary tags have nothing on the plot.
  QCOMPARE(table.state(0x0004)->ring.size(), std::size_t(0));
  QCOMPARE(table.state(0x0005)->ring.size(), std::size_t(0));
  f.frm->close();
}

QTEST_MAIN(MainFrmLibraryTest)
#include "mainfrm_library_test.moc"
