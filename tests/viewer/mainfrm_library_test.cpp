// The main window on the real library through COM, with the recording driver
// as its base station: the window's provider is the process's second, so it
// drives its private copy of the driver, which here is the recorder.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "driver/recorder/hub.h"
#include "mainfrm_support.h"

using namespace mainfrm_testing;

namespace {

// A Data Provider packet as the driver delivers it (three bytes in front of
// the packet, four after the value): DT_FLOAT with the given value bytes.
std::vector<std::uint8_t> FloatPacket(int tag, std::array<std::uint8_t, 4> value) {
  return {0,    0,    1,        3, std::uint8_t(tag >> 8), std::uint8_t(tag), 0, 4,
          value[0], value[1], value[2], value[3], 0x10, 0x40, 0, 0};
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

 private:
  // The process's first provider, number 1, on the imported (simulated) driver.
  void TakeNumberOne();

  std::unique_ptr<QTemporaryDir> dir_;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env_;
  _DataProvider* first_ = nullptr;
};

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
  TakeNumberOne();
  zebrec::ForNewInstances([channel](zebrec::Instance& copy) {
    copy.SetDefault("READMODULE", zebrec::Reply::Returning(0).WithData({std::uint8_t(channel)}));
  });
  Fixture f;
  MainFrm::ResetHooks();
  MainFrm::hooks().closingWait = [] {};
  MainFrm::hooks().endProgram = [&](int code) { f.ended.push_back(code); };
  f.Make();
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
  TakeNumberOne();
  zebrec::ForNewInstances([](zebrec::Instance& copy) {
    copy.SetDefault("READMODULE", zebrec::Reply::Returning(0).WithData({5}));
  });
  Fixture f;
  MainFrm::ResetHooks();
  MainFrm::hooks().closingWait = [] {};
  MainFrm::hooks().endProgram = [&](int code) { f.ended.push_back(code); };
  f.Make();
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

QTEST_MAIN(MainFrmLibraryTest)
#include "mainfrm_library_test.moc"
