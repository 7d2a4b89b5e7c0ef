// telquin-monitor --mqtt against a mosquitto broker of the test's own: the
// retained state a late subscriber sees, Home Assistant discovery, commands
// on .../set, the last will when the monitor is killed, and a broker that
// cannot be reached.
#include <unistd.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "monitor_support.h"
#include "mqtt/broker.h"
#include "mqtt/client.h"

namespace {

using namespace monitortest;
using brokertest::Broker;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// A subscriber that keeps every message it receives, with its arrival time.
class Subscriber {
 public:
  struct Received {
    std::string topic, text;
    bool retain;
    SteadyClock::time_point at;
  };

  Subscriber(const std::string& url, const std::vector<std::string>& filters) {
    std::string error;
    mqtt::Settings settings;
    settings.broker = *mqtt::ParseUrl(url, error);
    client_ = mqtt::Client::Start(settings, error);
    if (!client_) throw std::runtime_error(error);
    for (const std::string& filter : filters) {
      client_->Subscribe(filter, 1, nullptr, [this](const mqtt::Message& m) {
        std::lock_guard lock(mutex_);
        received_.push_back({m.topic, m.Text(), m.retain, SteadyClock::now()});
        changed_.notify_all();
      });
    }
    if (!client_->WaitConnected(15000)) throw std::runtime_error("the test's subscriber cannot connect");
  }

  // Waits (generously) until `done` holds for what was received.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& done, int timeout_ms = 20000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done(received_); });
  }
  std::vector<Received> All() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void Publish(const std::string& topic, const std::string& text) {
    client_->Publish(mqtt::MakeMessage(topic, {text.begin(), text.end()}, 1, false));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  std::unique_ptr<mqtt::Client> client_;
};

std::size_t Count(const std::vector<Subscriber::Received>& all, const std::string& topic,
                  const std::string& text = {}) {
  std::size_t n = 0;
  for (const auto& r : all) n += r.topic == topic && (text.empty() || r.text == text);
  return n;
}

std::optional<Json> Last(const std::vector<Subscriber::Received>& all, const std::string& topic) {
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->topic == topic) return Json::parse(it->text, nullptr, false);
  }
  return std::nullopt;
}

class MonitorMqtt : public MonitorFixture {
 protected:
  Broker broker_;
  const std::string url_ = broker_.Url("lab");
};

TEST_F(MonitorMqtt, ALateSubscriberSeesEveryTagsLastStateAndTheAvailability) {
  const Outcome outcome = RunMonitor({"--mqtt", url_, "--seconds", "1.5"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "") << "with --mqtt alone stdout stays empty";

  Subscriber late(url_, {"telquin/lab/#"});
  ASSERT_TRUE(late.WaitFor([](const auto& all) {
    return Count(all, "telquin/lab/0010") && Count(all, "telquin/lab/00F1") && Count(all, "telquin/lab/monitor");
  })) << "retained messages";
  const auto all = late.All();
  const Json seven = *Last(all, "telquin/lab/0010");
  EXPECT_EQ(seven["tag"], "0010");
  EXPECT_EQ(seven["data_type"], "uint8");
  EXPECT_EQ(seven["value"], 7);
  EXPECT_EQ(seven["battery_low"], true);
  EXPECT_EQ(Last(all, "telquin/lab/00F1").value()["data_type"], "float");
  for (const auto& r : all) EXPECT_TRUE(r.retain) << r.topic;
  EXPECT_EQ(Count(all, "telquin/lab/monitor", "offline"), 1u) << "a clean stop says offline";
  // A station server named "lab" owns these: the monitor never speaks there.
  for (const char* topic : {"telquin/lab/status", "telquin/lab/info", "telquin/lab/packets", "telquin/lab/call"}) {
    EXPECT_EQ(Count(all, topic), 0u) << topic;
  }
}

TEST_F(MonitorMqtt, HomeAssistantDiscoveryIsSentForEachTagAndAgainWhenItComesOnline) {
  Subscriber ha(url_, {"homeassistant/#"});
  Process monitor({"--mqtt=" + url_, "--homeassistant", "--seconds", "60"});
  const std::string sensor = "homeassistant/sensor/telquin_lab_0010/config";
  const std::string battery = "homeassistant/binary_sensor/telquin_lab_0010_battery/config";
  const std::string error = "homeassistant/binary_sensor/telquin_lab_0010_error/config";
  const std::string alarm = "homeassistant/binary_sensor/telquin_lab_0010_alarm/config";
  // 0010 reports a low battery, which is an alarm too, and never an error.
  ASSERT_TRUE(ha.WaitFor([&](const auto& all) { return Count(all, sensor) && Count(all, battery) && Count(all, alarm); }));
  EXPECT_EQ(Count(ha.All(), error), 0u) << "no error sensor for a tag that never reported one";
  const Json config = *Last(ha.All(), sensor);
  EXPECT_EQ(config["state_topic"], "telquin/lab/0010");
  EXPECT_EQ(config["state_class"], "measurement") << "a number: graphs and long-term statistics";
  EXPECT_EQ(Last(ha.All(), alarm).value()["state_topic"], "telquin/lab/0010/alarm");
  EXPECT_EQ(config["availability_topic"], "telquin/lab/monitor");
  EXPECT_EQ(config["device"]["identifiers"][0], "telquin_lab");

  const std::size_t before = Count(ha.All(), sensor);
  ha.Publish("homeassistant/status", "online");
  EXPECT_TRUE(ha.WaitFor([&](const auto& all) { return Count(all, sensor) > before; })) << "sent again";

  // A flood of announcements: a round at once at most, and one more when
  // the interval has passed, however many arrive.
  const std::size_t rounds_before = Count(ha.All(), sensor);
  for (int i = 0; i < 2000; ++i) ha.Publish("homeassistant/status", "online");
  ha.WaitFor([&](const auto& all) { return Count(all, sensor) > rounds_before + 2; }, 7000);  // waits the 7 s out
  EXPECT_GE(Count(ha.All(), sensor) - rounds_before, 1u) << "an announcement is answered";
  EXPECT_LE(Count(ha.All(), sensor) - rounds_before, 2u);
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait().status, 0);
}

TEST_F(MonitorMqtt, CommandsOnSetAreAnsweredAndASleepStopsTheDevice) {
  Subscriber client(url_, {"telquin/lab/#"});
  Process monitor({"--mqtt", url_, "--seconds", "60"});
  const std::string seven = "telquin/lab/0010", result = "telquin/lab/0010/result";
  ASSERT_TRUE(client.WaitFor([&](const auto& all) { return Count(all, seven) >= 5; })) << "the device sends";

  client.Publish("telquin/lab/0010/set", R"({"reboot":true})");
  client.Publish("telquin/lab/0010/set", R"({"read":[1052417,1]})");
  client.Publish("telquin/lab/0010/set", R"({"sleep":true})");
  ASSERT_TRUE(client.WaitFor([&](const auto& all) { return Count(all, result) >= 3; }));
  std::vector<Json> answers;
  for (const auto& r : client.All()) {
    if (r.topic == result) answers.push_back(Json::parse(r.text));
  }
  EXPECT_TRUE(answers[0].contains("error")) << answers[0];
  EXPECT_EQ(answers[1]["result"], "RT_NORESPONSE") << "the driver's result name: the device is not paused";
  EXPECT_EQ(answers[2]["command"], Json::parse(R"({"sleep":true})"));
  EXPECT_EQ(answers[2]["result"], "armed");

  // Twenty packets a second until its next packet is answered with a sleep;
  // then nothing for a whole second.
  EXPECT_TRUE(client.WaitFor([&](const auto& all) {
    SteadyClock::time_point last{};
    for (const auto& r : all) {
      if (r.topic == seven) last = r.at;
    }
    return SteadyClock::now() - last > std::chrono::seconds(1);
  })) << "the device went on sending";

  // Answered where a client that wrote in lower case listens; a level that
  // is no tag is answered on the station's result topic; a pause says that
  // it reaches every device heard in its window.
  client.Publish("telquin/lab/00a1/set", R"({"pause":true})");
  client.Publish("telquin/lab/XYZ/set", R"({"sleep":true})");
  ASSERT_TRUE(client.WaitFor([&](const auto& all) {
    return Count(all, "telquin/lab/00a1/result") >= 1 && Count(all, "telquin/lab/result") >= 1;
  }));
  for (const auto& r : client.All()) {
    if (r.topic == "telquin/lab/00a1/result") {
      const Json pause = Json::parse(r.text);
      EXPECT_EQ(pause["result"], "armed");
      EXPECT_EQ(pause["reaches"], "every device heard in the next 5 s");
    } else if (r.topic == "telquin/lab/result") {
      const Json refused = Json::parse(r.text);
      EXPECT_NE(refused["error"].get<std::string>().find("not a tag"), std::string::npos) << r.text;
      EXPECT_EQ(refused["topic"], "telquin/lab/XYZ/set");
    }
  }
  EXPECT_EQ(Count(client.All(), "telquin/lab/00A1/result"), 0u) << "not on a topic of another case";
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait().status, 0);
}

TEST_F(MonitorMqtt, TheLastWillSaysOfflineWhenTheMonitorIsKilled) {
  Subscriber watcher(url_, {"telquin/lab/monitor"});
  Process monitor({"--mqtt", url_});
  ASSERT_TRUE(watcher.WaitFor([](const auto& all) { return Count(all, "telquin/lab/monitor", "online") > 0; }));
  monitor.Signal(SIGKILL);
  EXPECT_TRUE(watcher.WaitFor([](const auto& all) { return Count(all, "telquin/lab/monitor", "offline") > 0; }));
  EXPECT_EQ(monitor.Wait().status, 128 + SIGKILL);
}

// A URL that names no station publishes under this machine's short host
// name, and says so.
TEST_F(MonitorMqtt, AUrlWithoutAStationNamePublishesUnderTheHostName) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string name = std::string(host).substr(0, std::string(host).find('.'));
  const std::string bare = url_.substr(0, url_.rfind('/'));  // mqtt://127.0.0.1:PORT
  for (const std::string& url : {bare, bare + "/"}) {
    SCOPED_TRACE(url);
    Subscriber watcher(bare + "/any", {"telquin/+/monitor"});
    Process monitor({"--mqtt", url, "--seconds", "2"});
    EXPECT_TRUE(watcher.WaitFor([&](const auto& all) { return Count(all, "telquin/" + name + "/monitor", "online") > 0; }));
    const auto done = monitor.Wait();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_NE(done.err.find("publishing as \"" + name + "\""), std::string::npos) << done.err;
  }
}

// A broker that cannot be reached is said at once, the monitor goes on (its
// records on stdout as asked) and its exit status says MQTT never worked.
TEST_F(MonitorMqtt, ABrokerThatCannotBeReachedIsSaidAndTheExitStatusIsOne) {
  Broker tls({.tls = true});
  const std::string nobody = "mqtt://127.0.0.1:" + std::to_string(brokertest::FreePort()) + "/lab";
  struct Case {
    std::string url;
    const char* says;
  };
  const Case cases[] = {
      {nobody, "connection refused; retrying"},
      {"mqtt://127.0.0.1:" + std::to_string(tls.TlsPort()) + "/lab", "try mqtts://"},
      {"mqtts://localhost:" + std::to_string(tls.Port()) + "/lab", "try mqtt://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ScopedEnv ca("TELQUIN_MQTT_CAFILE", tls.CaFile().c_str());
    const Outcome outcome = RunMonitor({"--mqtt", c.url, "--json", "--seconds", "1.5"});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("telquin-monitor: MQTT: cannot reach " + c.url.substr(0, c.url.rfind('/'))),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("never connected"), std::string::npos) << outcome.err;
    const std::vector<std::string> lines = Lines(outcome.out);
    ASSERT_GT(lines.size(), 3u) << "the records go on";
    EXPECT_EQ(Json::parse(lines[0])["tag"].is_string(), true) << lines[0];
  }
}

}  // namespace
