// A base station on another machine: telquin-station serving the simulated
// network through a mosquitto of the test's own, and copies of ZebDrv.dll
// with ZEBDRV_STATION set calling it, compared with the same network run
// locally. One fixture, one table of cases.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "driver/remote/remote.h"
#include "driver/remote/wire.h"
#include "driver/replay/recording.h"
#include "mqtt/broker.h"
#include "mqtt/client.h"
#include "mqtt/pump.h"
#include "driver/support.h"
#include "support/fault_proxy.h"

namespace {

using brokertest::Broker;
using brokertest::BrokerOptions;
using brokertest::PumpUntil;
using drivertest::BinFolder;
using drivertest::Driver;
using drivertest::ScopedEnv;
using drivertest::TempCopies;
using Bytes = std::vector<std::uint8_t>;

// Every data type, the low-battery and error flags and a status byte; a
// pairing device with parameters; a restart long enough to be seen busy.
constexpr const char* kNetwork = R"(
[Network]
Defaults=0
[BaseStation]
ID=0x5A0107
Channel=1
RestartMs=1500
[None]
Tag=0x0101
ID=0x000101
Type=none
Rate=100
[Byte]
Tag=0x0102
ID=0x000102
Type=uint8
Shape=counter
Rate=100
Battery=low
[Word]
Tag=0x0103
ID=0x000103
Type=uint16
Shape=walk
Min=0
Max=60000
Step=300
Rate=100
Error=1
Status=0x12
[Long]
Tag=0x0104
ID=0x000104
Type=int32
Shape=counter
Min=-5
Max=5
Rate=100
[Real]
Tag=0x0105
ID=0x000105
Type=float
Shape=walk
Rate=100
[Text]
Tag=0x0106
ID=0x000106
Type=string
Shape=text
Text=open|closed|a longer text of many characters to fill the packet up to its end, and more
Rate=100
[Blob]
Tag=0x0107
ID=0x000107
Type=binary
Shape=logger
Rate=100
[Probe]
Tag=0x00F1
ID=0x100F01
Type=float
Rate=5
Pairing=1
Param1=uint16:1000
Param2=string:abc
)";

// Packets by copy (instance number), as the callback received them.
std::map<std::int32_t, std::vector<Bytes>>& Received() {
  static std::map<std::int32_t, std::vector<Bytes>> received;
  return received;
}

void Collect(std::uint8_t** bytes, std::int32_t* count, std::int32_t* instance) {
  Received()[*instance].emplace_back(*bytes, *bytes + *count);
}

std::uint16_t Tag(const Bytes& packet) { return packet.size() >= 6 ? static_cast<std::uint16_t>(packet[4] << 8 | packet[5]) : 0; }

std::map<std::uint16_t, std::vector<Bytes>> ByTag(const std::vector<Bytes>& packets) {
  std::map<std::uint16_t, std::vector<Bytes>> tags;
  for (const Bytes& packet : packets) tags[Tag(packet)].push_back(packet);
  return tags;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// telquin-station as a separate process, its log in a file.
class StationProcess {
 public:
  StationProcess(const std::string& url, const std::string& log, std::vector<std::string> options = {})
      : log_(log) {
    const std::string program = (BinFolder() / "telquin-station").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (std::string& option : options) argv.push_back(option.data());
    argv.push_back(const_cast<char*>(url.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 2);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~StationProcess() { Stop(SIGKILL); }
  StationProcess(const StationProcess&) = delete;
  StationProcess& operator=(const StationProcess&) = delete;

  // The exit status, or 128 + the signal.
  int Stop(int signal) {
    if (pid_ <= 0) return status_;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  std::string Log() const { return ReadFile(log_); }
  // Its resident memory now, in KiB (VmRSS).
  long ResidentKib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// stderr of this process, caught into a file while it lives.
class CaptureStderr {
 public:
  explicit CaptureStderr(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CaptureStderr() { Restore(); }
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

class Station : public ::testing::Test {
 protected:
  Station()
      : network_("ZEBDRV_NETWORK", copies_.Write("network.ini", kNetwork).c_str()),
        usb_("ZEBDRV_USB_ABSENT", nullptr),
        station_env_("ZEBDRV_STATION", nullptr),
        system_root_("SystemRoot", nullptr),
        timeout_("ZEBDRV_CALL_TIMEOUT_MS", nullptr) {
    Received().clear();
  }

  void StartBroker(BrokerOptions options = {}) { broker_ = std::make_unique<Broker>(options); }

  std::string Url(bool tls = false, const std::string& user = "") const { return broker_->Url("rig", tls, user); }

  // The station server, and a watcher of its status.
  void StartStation(const std::string& url = "", std::vector<std::string> options = {}) {
    station_ = std::make_unique<StationProcess>(url.empty() ? Url() : url, (copies_.Folder() / "station.log").string(),
                                                std::move(options));
  }
  void Watch() {
    std::string error;
    mqtt::Settings settings;
    settings.broker = *mqtt::ParseUrl(Url(), error);
    watcher_ = mqtt::Client::Start(settings, error);
    ASSERT_TRUE(watcher_) << error;
    watcher_->Subscribe("telquin/rig/status", 1, g_main_context_default(),
                        [this](const mqtt::Message& m) { status_ = m.Text(); });
  }
  bool StatusIs(const std::string& status) {
    return PumpUntil([&] { return status_ == status; }, 20000);
  }

  // A driver copy let go as a client does, its port closed first, so that
  // a remote station's threads end before the copy's code is unmapped.
  struct ClientCopy : Driver {
    using Driver::Driver;
    ~ClientCopy() { ClosePort(); }
  };

  // A copy of the driver, initialised on this thread under `instance`, with
  // ZEBDRV_STATION set to `url` (empty: the local simulated network).
  std::unique_ptr<ClientCopy> Copy(std::int32_t instance, const std::string& url) {
    const std::string path = copies_.Copy("ZebDrv.dll", "ZebDrv" + std::to_string(instance) + ".dll");
    auto driver = std::make_unique<ClientCopy>(path);
    ScopedEnv station("ZEBDRV_STATION", url.empty() ? nullptr : url.c_str());
    static ZebPacketCallback callback = &Collect;
    EXPECT_EQ(driver->InitialiseMulti(&callback, instance), 0);
    return driver;
  }

  std::vector<Bytes>& Packets(std::int32_t instance) { return Received()[instance]; }

  bool Receives(std::int32_t instance, std::size_t more, int timeout_ms = 20000) {
    const std::size_t want = Packets(instance).size() + more;
    return PumpUntil([&] { return Packets(instance).size() >= want; }, timeout_ms);
  }

  // What the copy did not deliver, of one cause: 0 queue full, 1 older
  // than the station keeps, 2 gap, 3 malformed, 4 forged, 5 lost at the
  // station.
  static std::uint64_t Lost(const Driver& driver, int cause) {
    std::uint64_t counts[6] = {};
    EXPECT_EQ(driver.Fn<decltype(ZebLosses)>("ZebLosses")(counts, 6), 6);
    return counts[cause];
  }

  TempCopies copies_;
  ScopedEnv network_, usb_, station_env_, system_root_, timeout_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<StationProcess> station_;
  std::unique_ptr<mqtt::Client> watcher_;
  std::string status_;
};

// Each call of a script as text: function, result, out cells, buffer bytes.
using Script = std::vector<std::string>;

std::string Hex(const std::uint8_t* bytes, std::int32_t length) {
  std::string text;
  char digits[4];
  for (std::int32_t i = 0; i < std::min<std::int32_t>(length, 129); ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    text += digits;
  }
  return text;
}

// The calls a client makes: identity, channel, pairing, remote parameters,
// commands, refusals, and the busy restart. Busy answers are retried as the
// library does; whether one was seen is part of the record.
Script RunScript(const Driver& d) {
  Script record;
  auto read_module = [&](std::int16_t index) {
    std::uint8_t buffer[129] = {};
    std::int32_t length = -7;
    const int result = d.ReadModule(1, index, buffer, &length);
    record.push_back("READMODULE " + std::to_string(index) + " -> " + std::to_string(result) + " len " +
                     std::to_string(length) + " " + Hex(buffer, length));
  };
  auto write_module = [&](std::int16_t index, Bytes data) {
    record.push_back("WRITEMODULE " + std::to_string(index) + " -> " +
                     std::to_string(d.WriteModule(1, index, data.data(), static_cast<std::int32_t>(data.size()))));
  };
  read_module(3);
  read_module(11);
  write_module(11, {2});
  read_module(11);
  write_module(11, {1});
  write_module(11, {17});
  read_module(99);
  record.push_back("READMODULE null length -> " + std::to_string(d.ReadModule(1, 11, nullptr, nullptr)));
  record.push_back("READMODULE other station -> " + std::to_string(d.ReadModule(2, 11, nullptr, nullptr)));

  std::int32_t id = -1, tag = -1;
  const int bound = d.Bind(1, 1, 1, 5, &id, &tag);
  record.push_back("BIND -> " + std::to_string(bound) + " id " + std::to_string(id) + " tag " + std::to_string(tag));
  for (std::uint8_t parameter : {1, 2, 3}) {
    std::uint8_t buffer[129] = {};
    std::int32_t length = -7;
    std::int16_t scratch = 5;
    const int result = d.ReadRemote(1, id, parameter, buffer, &length, &scratch);
    record.push_back("READREMOTE " + std::to_string(parameter) + " -> " + std::to_string(result) + " len " +
                     std::to_string(length) + " " + Hex(buffer, length) + " scratch " + std::to_string(scratch));
  }
  const Bytes value = {'4', '2', '0'};
  std::int16_t scratch = 5;
  record.push_back("WRITEREMOTE 1 -> " + std::to_string(d.WriteRemote(1, id, 1, value.data(), 3, &scratch)));
  {
    std::uint8_t buffer[129] = {};
    std::int32_t length = 0;
    const int result = d.ReadRemote(1, id, 1, buffer, &length, &scratch);
    record.push_back("READREMOTE 1 again -> " + std::to_string(result) + " " + Hex(buffer, length));
  }
  record.push_back("READREMOTE unknown -> " + std::to_string(d.ReadRemote(1, 0x7777, 1, nullptr, nullptr, &scratch)));
  record.push_back("WRITEREMOTE wake -> " + std::to_string(d.WriteRemote(1, id, 50, nullptr, 0, &scratch)));
  const Bytes sleep = {3, 0x01, 0x02, 0, 255, 1};
  record.push_back("WRITEPACKET -> " + std::to_string(d.WritePacket(1, sleep.data(), 6)));
  const Bytes long_packet(129, 3);
  record.push_back("WRITEPACKET too long -> " + std::to_string(d.WritePacket(1, long_packet.data(), 129)));

  write_module(25, {});
  bool busy = false;
  int result = 0;
  std::uint8_t buffer[129] = {};
  std::int32_t length = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((result = d.ReadModule(1, 11, buffer, &length)) == ZEB_BUSY && std::chrono::steady_clock::now() < deadline) {
    busy = true;
    std::this_thread::yield();
  }
  record.push_back(std::string("after restart: busy seen ") + (busy ? "yes" : "no") + ", then " +
                   std::to_string(result) + " " + Hex(buffer, length));
  return record;
}

TEST_F(Station, PacketsOfEveryTypeAndFlagArriveAsTheLocalNetworkSendsThem) {
  // The same network run locally: each device's packets, from its start.
  {
    auto local = Copy(1, "");
    ASSERT_EQ(local->OpenUsb(), 0);
    ASSERT_TRUE(PumpUntil([&] {
      auto tags = ByTag(Packets(1));
      return tags.size() >= 8 && tags[0x0107].size() >= 400;
    }, 30000));
    local->ClosePort();
  }
  StartBroker();
  StartStation();
  auto remote = Copy(2, Url());
  ASSERT_EQ(remote->OpenUsb(), 0) << station_->Log();
  ASSERT_TRUE(PumpUntil([&] { return ByTag(Packets(2))[0x0107].size() >= 40; }, 30000));
  remote->ClosePort();

  // The station started before the client joined: its packets are a run
  // from the middle of what the local network sent.
  const auto local = ByTag(Packets(1));
  const auto remote_tags = ByTag(Packets(2));
  for (std::uint16_t tag : {0x0101, 0x0102, 0x0103, 0x0104, 0x0105, 0x0106, 0x0107}) {
    SCOPED_TRACE(tag);
    const auto& theirs = remote_tags.at(tag);
    const auto& ours = local.at(tag);
    ASSERT_GE(theirs.size(), 20u);
    const auto start = std::search(ours.begin(), ours.end(), theirs.begin(), theirs.begin() + 20);
    EXPECT_NE(start, ours.end()) << "the remote packets are not a run of the local ones";
  }
  for (int cause = 0; cause < 6; ++cause) EXPECT_EQ(Lost(*remote, cause), 0u) << "cause " << cause;
}

// What the station delivered is recorded raw under the station's name: the
// packets a remote client received are a run of the recording's.
TEST_F(Station, RecordsWhatItDeliversUnderItsName) {
  const std::string recording = (copies_.Folder() / "rig.rec").string();
  StartBroker();
  StartStation("", {"--record=" + recording});
  auto remote = Copy(2, Url());
  ASSERT_EQ(remote->OpenUsb(), 0) << station_->Log();
  ASSERT_TRUE(PumpUntil([&] { return ByTag(Packets(2))[0x0107].size() >= 20; }, 30000));
  remote->ClosePort();
  ASSERT_EQ(station_->Stop(SIGTERM), 0) << station_->Log();

  zebreplay::Reader reader = zebreplay::Reader::Open(recording);
  zebreplay::Record record;
  std::vector<Bytes> recorded;
  while (reader.Next(record)) {
    if (record.kind == zebreplay::Kind::kPacket) recorded.push_back(record.bytes);
  }
  ASSERT_EQ(reader.State(), zebreplay::Reader::Status::kEnd) << reader.Error();
  EXPECT_EQ(reader.Head().station, "rig");
  const auto received = Packets(2);
  ASSERT_GE(received.size(), 20u);
  const auto start = std::search(recorded.begin(), recorded.end(), received.begin(), received.begin() + 20);
  EXPECT_NE(start, recorded.end()) << "the packets received are not a run of the recorded ones";
}

TEST_F(Station, CallsAnswerAsTheLocalDriverDoesIncludingTheBusyRestart) {
  Script local_record;
  {
    auto local = Copy(1, "");
    ASSERT_EQ(local->OpenUsb(), 0);
    local_record = RunScript(*local);
  }
  StartBroker();
  StartStation();
  auto remote = Copy(2, Url());
  ASSERT_EQ(remote->OpenUsb(), 0) << station_->Log();
  const Script remote_record = RunScript(*remote);
  EXPECT_EQ(remote_record, local_record);
  EXPECT_NE(local_record[0].find("5A0107"), std::string::npos) << local_record[0];
  EXPECT_NE(local_record[9].find("BIND -> 0 id 1052417 tag 241"), std::string::npos) << local_record[9];
  EXPECT_NE(local_record[10].find("READREMOTE 1 -> 0"), std::string::npos) << local_record[10];
  EXPECT_NE(local_record.back().find("busy seen yes"), std::string::npos) << local_record.back();
  // The channel change reaches the retained info, as the station reports it.
  EXPECT_EQ(remote->Version(), 2.5f);
}

TEST_F(Station, TwoClientsListenAndCallAtOnce) {
  StartBroker();
  StartStation();
  auto first = Copy(1, Url());
  auto second = Copy(2, Url());
  ASSERT_EQ(first->OpenUsb(), 0) << station_->Log();
  ASSERT_EQ(second->OpenPort(1, 19200), 0);
  ASSERT_TRUE(PumpUntil([&] { return Packets(1).size() >= 100 && Packets(2).size() >= 100; }));
  std::atomic<int> wrong{0};
  auto caller = [&](const Driver* d, std::int16_t index, const std::string& expected) {
    for (int i = 0; i < 50; ++i) {
      std::uint8_t buffer[129] = {};
      std::int32_t length = 0;
      if (d->ReadModule(1, index, buffer, &length) != 0 || Hex(buffer, length) != expected) ++wrong;
    }
  };
  std::thread a(caller, first.get(), 3, "5A0107");
  std::thread b(caller, second.get(), 11, "01");
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(Station, AKilledStationGoesOfflineCallsFailAtOnceAndItResumesByItself) {
  ScopedEnv long_timeout("ZEBDRV_CALL_TIMEOUT_MS", "600000");  // a timeout would hang the test, not pass it
  StartBroker();
  Watch();
  StartStation();
  ASSERT_TRUE(StatusIs("online"));
  auto remote = Copy(1, Url());
  ASSERT_EQ(remote->OpenUsb(), 0);
  ASSERT_TRUE(Receives(1, 10));

  station_->Stop(SIGKILL);
  ASSERT_TRUE(StatusIs("offline")) << "the broker published the station's last will";
  ASSERT_TRUE(PumpUntil([&] {
    std::uint8_t buffer[129];
    std::int32_t length = 0;
    return remote->ReadModule(1, 11, buffer, &length) == 1;
  }));

  StartStation();
  ASSERT_TRUE(StatusIs("online"));
  ASSERT_TRUE(Receives(1, 10)) << "packets resume without opening again";
  std::uint8_t buffer[129];
  std::int32_t length = 0;
  EXPECT_EQ(remote->ReadModule(1, 3, buffer, &length), 0);
  EXPECT_EQ(Hex(buffer, length), "5A0107");
}

TEST_F(Station, ABrokerRestartIsSurvivedOnBothSides) {
  StartBroker();
  Watch();
  StartStation();
  ASSERT_TRUE(StatusIs("online"));
  auto remote = Copy(1, Url());
  ASSERT_EQ(remote->OpenUsb(), 0);
  ASSERT_TRUE(Receives(1, 10));
  broker_->Restart();
  status_.clear();
  ASSERT_TRUE(StatusIs("online")) << station_->Log();  // the station announces itself again
  ASSERT_TRUE(Receives(1, 50)) << station_->Log();
  std::uint8_t buffer[129];
  std::int32_t length = 0;
  ASSERT_TRUE(PumpUntil([&] { return remote->ReadModule(1, 3, buffer, &length) == 0; }));
  EXPECT_EQ(Hex(buffer, length), "5A0107");
  EXPECT_NE(station_->Log().find("lost the broker"), std::string::npos) << station_->Log();
}

TEST_F(Station, SigtermClosesTheStationPublishesOfflineAndExitsZero) {
  StartBroker();
  Watch();
  StartStation();
  ASSERT_TRUE(StatusIs("online"));
  EXPECT_EQ(station_->Stop(SIGTERM), 0);
  EXPECT_TRUE(StatusIs("offline"));
  EXPECT_NE(station_->Log().find("stopped"), std::string::npos) << station_->Log();
}

struct Refusal {
  const char* name;
  bool tls;
  bool right_ca;
  const char* password;
  const char* says;
};

TEST_F(Station, WrongCaWrongPasswordAndNoBrokerAreRefusedWithAClearMessage) {
  StartBroker({.password = true, .tls = true});
  const std::string password_file = copies_.Write("password", std::string(Broker::kPassword) + "\n");
  const Refusal refusals[] = {
      {"wrong password", false, true, "wrong", "Not authorized"},
      {"unknown CA", true, false, Broker::kPassword, "certificate verify failed"},
  };
  int instance = 10;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const std::string wrong = copies_.Write(std::string("pw-") + r.name, std::string(r.password) + "\n");
    ScopedEnv pw("TELQUIN_MQTT_PASSWORD_FILE", wrong.c_str());
    ScopedEnv ca("TELQUIN_MQTT_CAFILE", r.right_ca ? broker_->CaFile().c_str() : broker_->OtherCaFile().c_str());
    auto remote = Copy(++instance, Url(r.tls, Broker::kUser));
    CaptureStderr err((copies_.Folder() / "stderr").string());
    EXPECT_EQ(remote->OpenUsb(), 3);
    const std::string said = err.Text();
    EXPECT_NE(said.find(r.says), std::string::npos) << said;
    EXPECT_EQ(said.find(r.password), std::string::npos) << said;
  }
  // With the right ones the same way in works: the station is served over TLS.
  ScopedEnv pw("TELQUIN_MQTT_PASSWORD_FILE", password_file.c_str());
  ScopedEnv ca("TELQUIN_MQTT_CAFILE", broker_->CaFile().c_str());
  StartStation(Url(true, Broker::kUser));
  auto remote = Copy(20, Url(true, Broker::kUser));
  ASSERT_TRUE(PumpUntil([&] { return remote->OpenUsb() == 0; }, 20000)) << station_->Log();
  EXPECT_TRUE(Receives(20, 10));
  EXPECT_EQ(station_->Log().find(Broker::kPassword), std::string::npos);

  // No broker at all: 3 within the connect timeout, and why.
  ScopedEnv quick("ZEBDRV_CONNECT_TIMEOUT_MS", "3000");
  auto lonely = Copy(21, "mqtt://127.0.0.1:" + std::to_string(brokertest::FreePort()) + "/rig");
  CaptureStderr err((copies_.Folder() / "stderr").string());
  EXPECT_EQ(lonely->OpenUsb(), 3);
  EXPECT_NE(err.Text().find("cannot reach the broker"), std::string::npos);
}

TEST_F(Station, MalformedMessagesOnEveryTopicAreDroppedAndCounted) {
  StartBroker();
  Watch();
  StartStation();
  ASSERT_TRUE(StatusIs("online"));
  auto remote = Copy(1, Url());
  ASSERT_EQ(remote->OpenUsb(), 0);
  ASSERT_TRUE(Receives(1, 10));
  // Garbage of every kind; the info's are retained, as an accident would leave them.
  const Bytes garbage[] = {{}, {'T', 'Q', 'P'}, {'T', 'Q', 'P', 2, 1, 2}, {'T', 'Q', 'P', 3, 0}, Bytes(5000, 0xFF)};
  for (const Bytes& g : garbage) {
    watcher_->Publish(mqtt::MakeMessage("telquin/rig/packets", g));
    watcher_->Publish(mqtt::MakeMessage("telquin/rig/info", g));
    mqtt::Message call = mqtt::MakeMessage("telquin/rig/call", g);
    call.response_topic = "telquin/rig/reply/nobody";
    watcher_->Publish(call);
  }
  ASSERT_TRUE(PumpUntil([&] { return Lost(*remote, 3) >= 2 * std::size(garbage) - 1; }));
  // Both sides still work.
  std::uint8_t buffer[129];
  std::int32_t length = 0;
  EXPECT_EQ(remote->ReadModule(1, 3, buffer, &length), 0);
  EXPECT_TRUE(Receives(1, 10));
  EXPECT_NE(station_->Log().find("malformed call"), std::string::npos) << station_->Log();
}

// What a remote copy's callback read as each packet's station time.
decltype(&ZebPacketTimeNs) remote_packet_time = nullptr;
std::vector<std::pair<std::uint16_t, std::int64_t>> remote_times;

std::int32_t long_packet_size = 0;

void CollectTime(std::uint8_t** bytes, std::int32_t* count, std::int32_t*) {
  const Bytes packet(*bytes, *bytes + *count);
  remote_times.emplace_back(Tag(packet), remote_packet_time());
  if (Tag(packet) == 0xABAB) long_packet_size = *count;
}

void Put(Bytes& bytes, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// "TQP" 2, session, the first packet's number, the batch's station time,
// the count, then each packet's time after the batch's, its length and
// bytes: one uint8 packet per tag, the first `after_ns` after the stamp
// and each next one a millisecond later. A zero tag stands for a packet
// of 200 bytes, more than a client's buffer holds.
Bytes PacketBatch(std::uint32_t session, std::uint64_t first, std::uint64_t stamp_ns,
                  const std::vector<std::uint16_t>& tags, std::uint32_t after_ns = 0) {
  Bytes batch = {'T', 'Q', 'P', 2};
  Put(batch, session, 4);
  Put(batch, first, 8);
  Put(batch, stamp_ns, 8);
  Put(batch, tags.size(), 2);
  for (std::uint16_t tag : tags) {
    Bytes packet = {0, 0, 1, 3, static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag), 0, 1, 42,
                    0xF6, 0x10, 0, 0};
    if (tag == 0) packet.assign(200, 0xAB);
    Put(batch, after_ns, 4);
    after_ns += 1'000'000;
    Put(batch, packet.size(), 2);
    batch.insert(batch.end(), packet.begin(), packet.end());
  }
  return batch;
}

// "TQI" 2 of a station of the test's own: driver version 2.5, ID 0x5A0001,
// channel 1, the session, `published` packets, nothing lost, nothing kept.
Bytes StationInfo(std::uint32_t session, std::uint64_t published = 0) {
  Bytes info = {'T', 'Q', 'I', 2, 0x00, 0x00, 0x20, 0x40, 0x01, 0x00, 0x5A, 0x00, 1, 0};
  Put(info, session, 4);
  Put(info, published, 8);
  for (int zero = 0; zero < 4; ++zero) Put(info, 0, 8);  // lost, dropped, oldest kept, calls refused
  return info;
}

// A remote station's packets carry the station's stamp of their batch into
// the client's callback, not the time they reached this machine: a batch
// held back by an outage keeps the time it was taken.
TEST_F(Station, APacketCarriesTheStationsStampOfItsBatch) {
  StartBroker();
  Watch();
  // A station of the test's own: its info and status, then batches typed by hand.
  watcher_->Publish(mqtt::MakeMessage("telquin/rig/info", StationInfo(7), 1, true));
  watcher_->Publish(mqtt::MakeMessage("telquin/rig/status", Bytes{'o', 'n', 'l', 'i', 'n', 'e'}, 1, true));
  const std::string url = Url();
  Driver remote(copies_.Copy("ZebDrv.dll", "ZebDrvTimes.dll"));
  ScopedEnv station("ZEBDRV_STATION", url.c_str());
  remote_packet_time = remote.Fn<decltype(ZebPacketTimeNs)>("ZebPacketTimeNs");
  remote_times.clear();
  ZebPacketCallback callback = &CollectTime;
  ASSERT_EQ(remote.InitialiseMulti(&callback, 1), 0);
  ASSERT_EQ(remote.OpenUsb(), 0);

  constexpr std::int64_t kTaken = 978'307'200'000'000'000;  // 2001-01-01 00:00:00 UTC
  constexpr std::int64_t kLater = 978'307'260'500'000'000;  // a minute and a half second on
  const auto has = [&](std::uint16_t tag) {
    return std::any_of(remote_times.begin(), remote_times.end(), [&](const auto& seen) { return seen.first == tag; });
  };
  // Sent again until the subscription stands; the numbers go on, so none is a repeat.
  std::uint64_t first = 0;
  ASSERT_TRUE(PumpUntil([&] {
    if (has(0x0A01)) return true;
    watcher_->Publish(mqtt::MakeMessage("telquin/rig/packets", PacketBatch(7, first, kTaken, {0x0A01, 0x0A02})));
    first += 2;
    return false;
  }));
  ASSERT_TRUE(PumpUntil([&] {
    if (has(0x0B02)) return true;
    watcher_->Publish(mqtt::MakeMessage("telquin/rig/packets", PacketBatch(7, first, kLater, {0x0B01, 0, 0x0B02})));
    first += 3;
    return false;
  }));
  for (const auto& [tag, time] : remote_times) {
    // Each packet's own time: the batch's, and a millisecond for each before it.
    const std::int64_t expected = tag == 0x0B01 ? kLater
                                  : tag == 0x0B02 ? kLater + 2'000'000
                                  : tag == 0xABAB ? kLater + 1'000'000
                                  : tag == 0x0A02 ? kTaken + 1'000'000
                                                  : kTaken;
    EXPECT_EQ(time, expected) << "tag " << std::hex << tag;
  }
  EXPECT_EQ(long_packet_size, 129) << "the packet of 200 bytes arrives, cut to the 129 a client's buffer holds";
  EXPECT_EQ(remote_packet_time(), 0) << "outside a callback";
  EXPECT_EQ(remote.ClosePort(), 0);
}

// A program of the build run to its end, its output in files; the status,
// or 128 + the signal.
int RunProgram(const std::string& name, const std::vector<std::string>& args, const std::string& out) {
  const std::string program = (BinFolder() / name).string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(Station, ASleepThroughTheLibraryReachesTheDeviceOnTheStation) {
  // Telquin registered in a store of the test's own, as a user has it.
  ScopedEnv registry("COM_REGISTRY", copies_.Write("registry.ini", "").c_str());
  ScopedEnv tmp("TMP", copies_.Folder().c_str());
  void* server = dlopen((BinFolder() / "libTelquin.so").c_str(), RTLD_NOW);
  ASSERT_NE(server, nullptr) << dlerror();
  auto reg = reinterpret_cast<std::int32_t (*)()>(dlsym(server, "DllRegisterServer"));
  ASSERT_NE(reg, nullptr);
  ASSERT_EQ(reg(), 0);

  StartBroker();
  StartStation();
  auto observer = Copy(1, Url());
  ASSERT_TRUE(PumpUntil([&] { return observer->OpenUsb() == 0; })) << station_->Log();
  auto count = [&](std::uint16_t tag) {
    std::size_t n = 0;
    for (const Bytes& p : Packets(1)) n += Tag(p) == tag;
    return n;
  };
  ASSERT_TRUE(PumpUntil([&] { return count(0x0102) >= 20; }));

  // The library answers the tag's packets with a sleep command during its
  // reply window; the monitor runs it like the viewer's Sleep button.
  {
    ScopedEnv station("ZEBDRV_STATION", Url().c_str());
    const std::string out = (copies_.Folder() / "monitor.out").string();
    // Its whole reply window: a loaded machine may start it late.
    EXPECT_EQ(RunProgram("telquin-monitor", {"--sleep", "0x0102", "--seconds", "5"}, out), 0) << ReadFile(out);
  }
  // What queued up meanwhile arrives first; then, while another device sends
  // 200 more, the sleeping one sends nothing.
  const std::size_t queued = count(0x0103);
  ASSERT_TRUE(PumpUntil([&] { return count(0x0103) >= queued + 50; }));
  const std::size_t others = count(0x0103);
  const std::size_t asleep = count(0x0102);
  ASSERT_TRUE(PumpUntil([&] { return count(0x0103) >= others + 200; }));
  EXPECT_EQ(count(0x0102), asleep) << "the device still sends";
  dlclose(server);
}

// One loaded copy whose settings change between INITIALISEMULTIs takes the
// backend they name each time, and the one it takes delivers: the simulated
// network, a station, another station while recording, the same without.
TEST_F(Station, OneCopySwitchesBackendsAndEveryOneDelivers) {
  StartBroker();
  Watch();
  StartStation();
  StationProcess second(broker_->Url("rig2"), (copies_.Folder() / "station2.log").string());
  ASSERT_TRUE(StatusIs("online"));
  Driver driver(copies_.Copy("ZebDrv.dll", "ZebDrvSwitching.dll"));
  static ZebPacketCallback callback = &Collect;
  const std::string recording = (copies_.Folder() / "switching.rec").string();
  struct Phase {
    const char* name;
    std::string station;  // ZEBDRV_STATION
    const char* record;   // ZEBDRV_RECORD
  };
  const Phase phases[] = {
      {"the simulated network", "", nullptr},
      {"a station", Url(), nullptr},
      {"another station, recorded", broker_->Url("rig2"), recording.c_str()},
      {"that station, no longer recorded", broker_->Url("rig2"), nullptr},
  };
  for (std::int32_t instance = 0; instance < static_cast<std::int32_t>(std::size(phases)); ++instance) {
    const Phase& phase = phases[instance];
    SCOPED_TRACE(phase.name);
    ScopedEnv station("ZEBDRV_STATION", phase.station.empty() ? nullptr : phase.station.c_str());
    ScopedEnv record("ZEBDRV_RECORD", phase.record);
    ASSERT_EQ(driver.InitialiseMulti(&callback, 100 + instance), 0);
    ASSERT_TRUE(PumpUntil([&] { return driver.OpenUsb() == 0; })) << station_->Log();
    EXPECT_TRUE(Receives(100 + instance, 50)) << "delivered through the backend just taken";
    if (!phase.station.empty()) {
      // Losses are counted by the backend that runs now.
      const std::uint64_t before = Lost(driver, 3);
      const std::string topic = phase.station.substr(phase.station.rfind('/') + 1);
      watcher_->Publish(mqtt::MakeMessage("telquin/" + topic + "/packets", Bytes{'T', 'Q', 'P'}));
      EXPECT_TRUE(PumpUntil([&] { return Lost(driver, 3) > before; })) << "a malformed batch is counted";
    }
  }
  EXPECT_EQ(driver.ClosePort(), 0);
  zebreplay::Reader reader = zebreplay::Reader::Open(recording);
  zebreplay::Record record;
  std::size_t packets = 0;
  while (reader.Next(record)) packets += record.kind == zebreplay::Kind::kPacket;
  EXPECT_GE(packets, 50u) << "the recorded phase was written";
}

// The broker's word on what a user may do reaches the user at once: a user
// who may only read the station opens it and gets its packets, and a call is
// refused now, not after the call's timeout; a user the broker lets read
// nothing is told that may be why the station seems unknown.
TEST_F(Station, AUserWhoMayOnlyReadIsToldAtOnceThatCallsAreRefused) {
  StartBroker({.password = true, .acl = true});
  const std::string password_file = copies_.Write("password", std::string(Broker::kPassword) + "\n");
  ScopedEnv pw("TELQUIN_MQTT_PASSWORD_FILE", password_file.c_str());
  ScopedEnv patient("ZEBDRV_CALL_TIMEOUT_MS", "60000");
  ScopedEnv quick("ZEBDRV_CONNECT_TIMEOUT_MS", "2000");
  StartStation(Url(false, Broker::kUser));
  auto reader = Copy(30, Url(false, Broker::kReader));
  ASSERT_TRUE(PumpUntil([&] { return reader->OpenUsb() == 0; }, 20000)) << station_->Log();
  EXPECT_TRUE(Receives(30, 10));
  std::uint8_t buffer[129];
  std::int32_t length = 0;
  CaptureStderr said((copies_.Folder() / "reader.err").string());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(reader->ReadModule(1, 3, buffer, &length), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30)) << "not the call's timeout";
  const std::string text = said.Text();
  EXPECT_NE(text.find("not authorized to call station \"rig\""), std::string::npos) << text;

  auto stranger = Copy(31, Url(false, Broker::kStranger));
  CaptureStderr unknown((copies_.Folder() / "stranger.err").string());
  EXPECT_EQ(stranger->OpenUsb(), 3);
  const std::string told = unknown.Text();
  EXPECT_NE(told.find("user \"stranger\" may not read it"), std::string::npos) << told;
}

// A station's tag catalogue reaches every client that has no file of its
// own, and again when the station's file is edited.
TEST_F(Station, TheStationsCatalogueReachesEveryClientAndAgainWhenEdited) {
  const std::string file = copies_.Write("catalogue.ini", "[00A1]\nName=Tank level\nUnit=m\nScale=0.01\nHigh=4.5\n");
  StartBroker();
  StartStation("", {"--catalogue=" + file});
  auto remote = Copy(40, Url());
  ASSERT_TRUE(PumpUntil([&] { return remote->OpenUsb() == 0; })) << station_->Log();
  const auto catalogue = remote->Fn<decltype(ZebStationCatalogue)>("ZebStationCatalogue");
  const auto text = [&](std::uint32_t* version) {
    const std::int32_t length = catalogue(nullptr, 0, version);
    if (length < 0) return std::string("(none)");
    std::string published(static_cast<std::size_t>(length), '\0');
    catalogue(published.data(), length, nullptr);
    return published;
  };
  std::uint32_t first = 0;
  ASSERT_TRUE(PumpUntil([&] { return text(&first) != "(none)"; })) << station_->Log();
  EXPECT_EQ(text(nullptr), "[00A1]\nName=Tank level\nUnit=m\nScale=0.01\nHigh=4.5\n");

  // Saved as editors save: a new file renamed over the old one.
  const std::string edited = copies_.Write("catalogue.new", "[00A1]\nName=Tank 1\nUnit=cm\n");
  ASSERT_EQ(std::rename(edited.c_str(), file.c_str()), 0);
  std::uint32_t now = first;
  ASSERT_TRUE(PumpUntil([&] {
    text(&now);
    return now != first;
  })) << station_->Log();
  EXPECT_EQ(text(nullptr), "[00A1]\nName=Tank 1\nUnit=cm\n");
  EXPECT_NE(station_->Log().find("1 tags"), std::string::npos) << station_->Log();

  auto local = Copy(41, "");
  EXPECT_EQ(local->Fn<decltype(ZebStationCatalogue)>("ZebStationCatalogue")(nullptr, 0, nullptr), -1)
      << "a local station publishes none";
}

// A sleep for "the device just heard" (tag 65535) made while answering a
// packet of 0102 that reached the client late, after the station had
// delivered packets of other tags, puts 0102's device to sleep, not the
// device of the last packet the station delivered.
std::function<void(const Bytes&)> on_remote_packet;
void CollectAndAnswer(std::uint8_t** bytes, std::int32_t* count, std::int32_t* instance) {
  Collect(bytes, count, instance);
  if (on_remote_packet) on_remote_packet(Bytes(*bytes, *bytes + *count));
}

TEST_F(Station, ASleepForTheDeviceJustHeardReachesTheDeviceOfThePacketAnswered) {
  StartBroker();
  StartStation();
  auto remote = Copy(50, Url());
  static ZebPacketCallback answering = &CollectAndAnswer;
  ASSERT_EQ(remote->InitialiseMulti(&answering, 50), 0);
  ASSERT_TRUE(PumpUntil([&] { return remote->OpenUsb() == 0; })) << station_->Log();
  bool sent = false;
  on_remote_packet = [&](const Bytes& packet) {
    if (sent || Tag(packet) != 0x0102) return;
    sent = true;
    // Late: the station delivers packets of every other tag meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint8_t sleep[] = {3, 0xFF, 0xFF, 0, 0xFF, 1};  // kind 3, tag 65535, status, type 255, command 1
    EXPECT_EQ(remote->WritePacket(1, sleep, 6), 0);
  };
  ASSERT_TRUE(PumpUntil([&] { return sent; })) << station_->Log();
  on_remote_packet = nullptr;
  Receives(50, 800);  // what was on its way while the answer was late
  const std::size_t before = ByTag(Packets(50))[0x0102].size();
  ASSERT_TRUE(Receives(50, 300));
  const auto tags = ByTag(Packets(50));
  EXPECT_EQ(tags.at(0x0102).size(), before) << "0102's device sleeps";
  EXPECT_GT(tags.at(0x0103).size(), 0u) << "the others send on";
  remote->ClosePort();
}

// A call that says it carries more data than it does is logged and never
// answered; the station's info counts the packets it published.
TEST_F(Station, ACallShortOfItsDataIsRefusedAndTheInfoCountsThePackets) {
  StartBroker();
  Watch();
  std::optional<zebwire::Info> info;
  watcher_->Subscribe("telquin/rig/info", 1, g_main_context_default(),
                      [&](const mqtt::Message& m) { info = zebwire::DecodeInfo(m.payload); });
  bool answered = false;
  watcher_->Subscribe("telquin/rig/reply/test", 1, g_main_context_default(),
                      [&](const mqtt::Message&) { answered = true; });
  StartStation();
  ASSERT_TRUE(StatusIs("online"));
  auto remote = Copy(51, Url());
  ASSERT_TRUE(PumpUntil([&] { return remote->OpenUsb() == 0; })) << station_->Log();
  // "TQC" 2, WRITEPACKET, no nulls, session 0, answering none, numbers
  // station 1 and length 10, but 6 bytes of data.
  Bytes call = {'T', 'Q', 'C', 2, 1, 0};
  Put(call, 0, 4);
  Put(call, ~std::uint64_t{0}, 8);
  call.push_back(2);
  Put(call, 1, 4);
  Put(call, 10, 4);
  Put(call, 6, 2);
  call.insert(call.end(), {3, 0x01, 0x02, 0, 0xFF, 1});
  mqtt::Message request = mqtt::MakeMessage("telquin/rig/call", call, 1);
  request.response_topic = "telquin/rig/reply/test";
  request.correlation = {1, 0, 0, 0, 0, 0, 0, 0};
  watcher_->Publish(request);
  EXPECT_TRUE(PumpUntil([&] { return station_->Log().find("less data than its length") != std::string::npos; }))
      << station_->Log();
  ASSERT_TRUE(Receives(51, 500));
  const std::size_t received = Packets(51).size();
  EXPECT_TRUE(PumpUntil([&] { return info && info->packets >= received; }, 10'000))
      << "the info says how many packets were published";
  EXPECT_FALSE(answered) << "a malformed call gets no answer";
}

// ---- Outages: nothing lost, every loss told ----

// One counter device at 1,000 packets a second: its value is its number, so
// a gap in the values is exactly the packets lost.
constexpr const char* kCounterNetwork = R"(
[Network]
Defaults=0
[BaseStation]
ID=0x5A0107
Channel=1
[Counter]
Tag=0xF100
ID=0x00F100
Type=int32
Shape=counter
Min=0
Max=2000000000
Step=1
Rate=1000
)";

// A station time long past: 2001-01-01 00:00:00 UTC.
constexpr std::uint64_t kOldEnough = 978'307'200'000'000'000;

// What the remote copy's callback saw: each counter value and its station time.
struct Counted {
  std::int64_t value;
  std::int64_t station_ns;
};
std::vector<Counted> counted;
decltype(&ZebPacketTimeNs) counted_time = nullptr;

void CollectCounter(std::uint8_t** bytes, std::int32_t* count, std::int32_t*) {
  const Bytes packet(*bytes, *bytes + *count);
  if (Tag(packet) != 0xF100 || packet.size() < 12) return;
  const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(packet[8]) << 24 | packet[9] << 16 |
                                               packet[10] << 8 | packet[11]);
  counted.push_back({value, counted_time()});
}

class CounterStation : public Station {
 protected:
  CounterStation() : counter_network_("ZEBDRV_NETWORK", copies_.Write("counter.ini", kCounterNetwork).c_str()) {
    counted.clear();
  }

  // A remote copy reaching the broker through the proxy.
  std::unique_ptr<Driver> Client(const faulttest::FaultProxy& proxy) {
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(proxy.Port()) + "/rig";
    auto driver =
        std::make_unique<Driver>(copies_.Copy("ZebDrv.dll", "ZebDrvCounter" + std::to_string(++clients_) + ".dll"));
    ScopedEnv station("ZEBDRV_STATION", url.c_str());
    counted_time = driver->Fn<decltype(ZebPacketTimeNs)>("ZebPacketTimeNs");
    static ZebPacketCallback callback = &CollectCounter;
    EXPECT_EQ(driver->InitialiseMulti(&callback, 1), 0);
    return driver;
  }

  static void Pump(int ms) {
    PumpUntil([] { return false; }, ms);
  }

  // Until `more` values past the last one seen have arrived.
  static bool ReceivesPast(std::int64_t more, int timeout_ms = 60000) {
    const std::int64_t want = (counted.empty() ? 0 : counted.back().value) + more;
    return PumpUntil([&] { return !counted.empty() && counted.back().value >= want; }, timeout_ms);
  }

  // The values form one unbroken rising run, but for the gaps; returns
  // the packets missing in the gaps.
  static std::int64_t Missing() {
    std::int64_t missing = 0;
    for (std::size_t i = 1; i < counted.size(); ++i) {
      EXPECT_GT(counted[i].value, counted[i - 1].value) << "in order, each once";
      missing += counted[i].value - counted[i - 1].value - 1;
    }
    return missing;
  }

  // Each packet's station time is when the device sent it, a millisecond
  // after the one before, give or take the simulator's ticks: never when it
  // reached the client after the outage.
  static void ExpectStationTimes() {
    const Counted& first = counted.front();
    std::int64_t worst = 0;
    for (const Counted& c : counted) {
      const std::int64_t expected = first.station_ns + (c.value - first.value) * 1'000'000;
      worst = std::max(worst, std::abs(c.station_ns - expected));
    }
    EXPECT_LT(worst, 3'000'000'000) << "a packet's time is off by " << worst << " ns";
  }

  ScopedEnv counter_network_;
  int clients_ = 0;
};

// The remote path through each kind of outage: afterwards the client has
// every packet, in order, with the time the station took it.
TEST_F(CounterStation, NothingIsLostAcrossALinkDownOrABrokerRestart) {
  struct Case {
    const char* name;
    std::function<void(faulttest::FaultProxy&)> outage;
  };
  const Case cases[] = {
      {"the link stalled 30 s",
       [](faulttest::FaultProxy& proxy) {
         proxy.Stall();
         Pump(30'000);
         proxy.Resume();
       }},
      {"the link stalled 120 s: the broker drops the client, which connects again",
       [](faulttest::FaultProxy& proxy) {
         proxy.Stall();
         Pump(120'000);
         proxy.Resume();
       }},
      {"the link down 30 s: connections closed and refused",
       [](faulttest::FaultProxy& proxy) {
         proxy.Down();
         Pump(30'000);
         proxy.Up();
       }},
      {"the broker killed and started again 11 s later",
       [this](faulttest::FaultProxy&) {
         broker_->Stop(SIGKILL);
         Pump(11'000);
         broker_->Start();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counted.clear();
    StartBroker();
    StartStation();
    faulttest::FaultProxy proxy(broker_->Port());
    auto client = Client(proxy);
    ASSERT_TRUE(PumpUntil([&] { return client->OpenUsb() == 0; })) << station_->Log();
    ASSERT_TRUE(ReceivesPast(2000));
    c.outage(proxy);
    ASSERT_TRUE(ReceivesPast(3000, 180'000)) << station_->Log();
    EXPECT_EQ(Missing(), 0);
    for (int cause = 0; cause < 6; ++cause) EXPECT_EQ(Lost(*client, cause), 0u) << "cause " << cause;
    ExpectStationTimes();
    client->ClosePort();
    client.reset();
    station_.reset();
    broker_.reset();
  }
}

// An outage longer than the station keeps packets: exactly the packets it
// no longer had are lost, and told as such.
TEST_F(CounterStation, WhatTheStationNoLongerKeepsIsLostAndCountedExactly) {
  StartBroker();
  StartStation("", {"--buffer-packets=1500"});
  faulttest::FaultProxy proxy(broker_->Port());
  auto client = Client(proxy);
  ASSERT_TRUE(PumpUntil([&] { return client->OpenUsb() == 0; })) << station_->Log();
  ASSERT_TRUE(ReceivesPast(1000));
  proxy.Down();
  Pump(6'000);
  proxy.Up();
  ASSERT_TRUE(ReceivesPast(3000, 60'000)) << station_->Log();
  const std::int64_t missing = Missing();
  EXPECT_GT(missing, 3000) << "six seconds at 1,000 a second, of which the station kept 1,500 at most";
  EXPECT_EQ(Lost(*client, 1), static_cast<std::uint64_t>(missing)) << "older than the station keeps";
  for (int cause : {0, 2, 3, 4, 5}) EXPECT_EQ(Lost(*client, cause), 0u) << "cause " << cause;
}

// Messages anyone who reaches the broker can publish: none stops delivery
// to a client or turns it away from a running station, and each is counted.
TEST_F(CounterStation, HostileMessagesNeitherStopDeliveryNorLockOutAClient) {
  StartBroker();
  Watch();
  // The station's newest batch, as anyone can read it.
  std::optional<zebwire::Packets> newest;
  watcher_->Subscribe("telquin/rig/packets", 0, g_main_context_default(),
                      [&](const mqtt::Message& m) { newest = zebwire::DecodePackets(m.payload); });
  StartStation();
  ASSERT_TRUE(StatusIs("online"));
  faulttest::FaultProxy proxy(broker_->Port());
  auto client = Client(proxy);
  ASSERT_TRUE(PumpUntil([&] { return client->OpenUsb() == 0; })) << station_->Log();
  ASSERT_TRUE(ReceivesPast(500));
  ASSERT_TRUE(newest);
  const std::uint32_t session = newest->session;
  const auto forge = [&](std::uint32_t in_session, std::uint64_t first) {
    watcher_->Publish(mqtt::MakeMessage("telquin/rig/packets", PacketBatch(in_session, first, 1, {0xF100})));
  };
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::uint64_t forged;  // messages counted as forged
    const char* said;      // on the client's stderr, if anything
  };
  const Case cases[] = {
      {"a batch of the station's session ten thousand numbers ahead",
       [&] { forge(session, newest->End() + 10000); }, 1, nullptr},
      {"a batch numbered at the end of the numbers", [&] { forge(session, ~std::uint64_t{0} - 1); }, 1, nullptr},
      {"a batch of numbers from the past", [&] { forge(session, newest->first - 10); }, 1, nullptr},
      {"batches of a second session interleaved",
       [&] {
         for (std::uint64_t n = 0; n < 5; ++n) forge(session + 1, n);
       },
       5, "two stations publish under one name as \"rig\""},
      {"a retained garbage status",
       [&] { watcher_->Publish(mqtt::MakeMessage("telquin/rig/status", Bytes{'x', '?'}, 1, true)); }, 0, nullptr},
      {"a retained offline left by another program",
       [&] { watcher_->Publish(mqtt::MakeMessage("telquin/rig/status", Bytes{'o', 'f', 'f', 'l', 'i', 'n', 'e'}, 1, true)); },
       0, nullptr},
  };
  std::uint64_t forged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr said((copies_.Folder() / "client.err").string());
    ASSERT_TRUE(PumpUntil([&] { return newest.has_value(); }));
    c.publish();
    ASSERT_TRUE(ReceivesPast(1500, 20'000)) << "delivery goes on";
    forged += c.forged;
    EXPECT_TRUE(PumpUntil([&] { return Lost(*client, 4) >= forged; }, 10'000));
    EXPECT_EQ(Lost(*client, 4), forged);
    const std::string text = said.Text();
    if (c.said) {
      EXPECT_NE(text.find(c.said), std::string::npos) << text;
    }
    // Whatever the retained status says now, a new client joins the running station.
    EXPECT_TRUE(StatusIs("online")) << "the station says so again";
    auto newcomer = Copy(2 + static_cast<int>(&c - cases), Url());
    EXPECT_EQ(newcomer->OpenUsb(), 0) << station_->Log();
    newcomer->ClosePort();
  }
  EXPECT_EQ(Missing(), 0);
  for (int cause : {0, 1, 2, 5}) EXPECT_EQ(Lost(*client, cause), 0u) << "cause " << cause;
}

// A station whose retained status is garbage and that never says "online"
// again is still joined on its own messages, within the connect timeout.
TEST_F(CounterStation, AStationIsJoinedOnItsOwnMessagesWhateverItsRetainedStatus) {
  StartBroker();
  Watch();
  watcher_->Publish(mqtt::MakeMessage("telquin/rig/info", StationInfo(7), 1, true));
  watcher_->Publish(mqtt::MakeMessage("telquin/rig/status", Bytes{0xFF, 0x00}, 1, true));
  std::atomic<bool> done = false;
  std::atomic<std::int16_t> opened = -1;
  faulttest::FaultProxy proxy(broker_->Port());
  auto client = Client(proxy);
  std::thread opening([&] {
    opened = client->OpenUsb();
    done = true;
  });
  std::uint64_t first = 0;
  PumpUntil([&] {
    watcher_->Publish(mqtt::MakeMessage("telquin/rig/packets", PacketBatch(7, first, kOldEnough, {0xF100})));
    ++first;
    return done.load();
  }, 20'000);
  opening.join();
  EXPECT_EQ(opened, 0);
  client->ClosePort();
}

// A pairing that waits its whole time on one client holds up no packets
// for anyone, and junk sent at the station meanwhile leaves its memory
// bounded.
TEST_F(CounterStation, APairingHoldsUpNoPacketsAndJunkCallsCostNoMemory) {
  StartBroker();
  Watch();
  StartStation();
  ASSERT_TRUE(StatusIs("online"));
  faulttest::FaultProxy proxy(broker_->Port());
  auto client = Client(proxy);
  ASSERT_TRUE(PumpUntil([&] { return client->OpenUsb() == 0; })) << station_->Log();
  ASSERT_TRUE(ReceivesPast(500));
  const long idle_kib = station_->ResidentKib();

  auto pairing = Copy(2, Url());
  ASSERT_EQ(pairing->OpenUsb(), 0);
  std::atomic<bool> paired = false;
  std::atomic<std::int16_t> result = -1;
  // No device offers itself: the station listens the whole 6 s.
  std::thread bind([&] {
    std::int32_t id = 0, tag = 0;
    result = pairing->Bind(1, 0, 0, 6, &id, &tag);
    paired = true;
  });
  const Bytes junk(1 << 20, 0x5A);
  for (int i = 0; i < 100; ++i) {
    mqtt::Message call = mqtt::MakeMessage("telquin/rig/call", junk, 1);
    call.response_topic = "telquin/rig/reply/nobody";
    watcher_->Publish(call);
  }
  // A second's packets, well inside the 6 s even on a loaded machine.
  ASSERT_TRUE(ReceivesPast(1000, 5'000)) << "packets go on during the pairing";
  EXPECT_FALSE(paired) << "the pairing still listens";
  const long busy_kib = station_->ResidentKib();
  bind.join();
  EXPECT_EQ(result, 5) << "no device offered itself";
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kSizeTells = false;  // AddressSanitizer keeps freed memory in quarantine
#else
  constexpr bool kSizeTells = true;
#endif
  if (kSizeTells) {
    EXPECT_LT(busy_kib - idle_kib, 64 * 1024) << "junk calls are dropped unread";
  }
  EXPECT_EQ(Missing(), 0);
}

}  // namespace
