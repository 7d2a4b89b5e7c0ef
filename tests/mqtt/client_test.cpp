// The libmosquitto wrapper against a real broker of the test's own.
#include "mqtt/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include <thread>

#include "mqtt/broker.h"
#include "mqtt/pump.h"
#include "scoped_env.h"

namespace {

using brokertest::Broker;
using brokertest::BrokerOptions;
using brokertest::PumpUntil;

struct UrlCase {
  const char* text;
  bool ok;
  bool tls = false;
  const char* user = "";
  const char* host = "";
  int port = 0;
  const char* path = "";
};

TEST(MqttUrl, FormsAndRefusals) {
  const UrlCase cases[] = {
      {"mqtt://localhost:1883/plant1", true, false, "", "localhost", 1883, "plant1"},
      {"mqtt://broker/plant1", true, false, "", "broker", 1883, "plant1"},
      {"mqtts://broker/cold-store", true, true, "", "broker", 8883, "cold-store"},
      {"mqtts://ops@10.0.0.7:9000/rig", true, true, "ops", "10.0.0.7", 9000, "rig"},
      {"mqtt://[::1]:1884/x", true, false, "", "::1", 1884, "x"},
      {"mqtt://ops:secret@broker/plant1", false},  // no password in a URL
      {"http://broker/plant1", false},
      {"mqtt://broker", false},
      {"mqtt://broker/", false},
      {"mqtt://:1883/plant1", false},
      {"mqtt://broker:0/plant1", false},
      {"mqtt://broker:65536/plant1", false},
      {"mqtt://broker:12a/plant1", false},
      {"mqtt://broker/plant+1", false},
      {"mqtt://broker/plant#", false},
      {"mqtt://bro ker/plant1", false},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto url = mqtt::ParseUrl(c.text, error);
    ASSERT_EQ(url.has_value(), c.ok) << error;
    if (!c.ok) {
      if (std::string(c.text).find("secret") != std::string::npos) {
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
      } else {
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
      }
      continue;
    }
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(MqttUrl, APasswordIsNeverRepeatedInTheError) {
  std::string error;
  EXPECT_FALSE(mqtt::ParseUrl("mqtt://ops:hunter2@broker/plant1", error));
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
}

mqtt::Settings SettingsFor(const Broker& broker, bool tls = false, const std::string& user = "") {
  std::string error;
  auto url = mqtt::ParseUrl(broker.Url("test", tls, user), error);
  EXPECT_TRUE(url) << error;
  mqtt::Settings settings;
  settings.broker = *url;
  settings.retry_min_ms = 50;
  settings.retry_max_ms = 400;
  return settings;
}

std::unique_ptr<mqtt::Client> Connected(mqtt::Settings settings) {
  std::string error;
  auto client = mqtt::Client::Start(std::move(settings), error);
  EXPECT_TRUE(client) << error;
  if (client) {
    EXPECT_TRUE(client->WaitConnected(10000)) << client->LastError();
  }
  return client;
}

TEST(MqttClient, MessagesWithPropertiesReachTheHandlerOnTheGivenContext) {
  Broker broker;
  auto receiver = Connected(SettingsFor(broker));
  auto sender = Connected(SettingsFor(broker));
  std::vector<mqtt::Message> got;
  std::thread::id ran_on;
  ASSERT_NE(receiver->Subscribe("t/+/x", 1, g_main_context_default(),
                                [&](const mqtt::Message& m) {
                                  got.push_back(m);
                                  ran_on = std::this_thread::get_id();
                                }),
            0);
  // A subscription reaches the broker before the publication only after a round trip.
  mqtt::Message probe = mqtt::MakeMessage("t/probe/x", {1});
  ASSERT_TRUE(PumpUntil([&] {
    sender->Publish(probe);
    return !got.empty();
  }));
  got.clear();
  mqtt::Message m;
  m.topic = "t/a/x";
  m.payload = {0, 1, 2, 255};
  m.qos = 1;
  m.response_topic = "t/answer";
  m.correlation = {9, 8, 7};
  m.content_type = "application/octet-stream";
  m.user_properties = {{"k", "v"}};
  ASSERT_TRUE(sender->Publish(m));
  ASSERT_TRUE(sender->Publish(mqtt::MakeMessage("t/b/y", {5})));  // not matched
  auto arrived = [&] {
    for (const mqtt::Message& message : got) {
      if (message.topic == "t/a/x") return true;
    }
    return false;
  };
  ASSERT_TRUE(PumpUntil(arrived));
  while (got[0].topic != "t/a/x") got.erase(got.begin());  // late probes
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(got[0].topic, "t/a/x");
  EXPECT_EQ(got[0].payload, m.payload);
  EXPECT_EQ(got[0].response_topic, "t/answer");
  EXPECT_EQ(got[0].correlation, m.correlation);
  EXPECT_EQ(got[0].content_type, m.content_type);
  EXPECT_EQ(got[0].user_properties, m.user_properties);
  EXPECT_FALSE(sender->Publish(mqtt::MakeMessage("bad/#", {1})));
  EXPECT_EQ(receiver->Subscribe("bad/#/x", 0, nullptr, [](const mqtt::Message&) {}), 0);
}

TEST(MqttClient, RetainedMessagesAndRequests) {
  Broker broker;
  auto watcher = Connected(SettingsFor(broker));
  std::string status;
  watcher->Subscribe("t/status", 1, g_main_context_default(), [&](const mqtt::Message& m) { status = m.Text(); });

  auto server = Connected(SettingsFor(broker));
  server->Subscribe("t/call", 1, nullptr, [&](const mqtt::Message& request) {
    mqtt::Message reply;
    reply.payload = request.payload;
    reply.payload.push_back(42);
    server->Reply(request, reply);
  });
  server->Publish(mqtt::MakeMessage("t/status", {'u', 'p'}, 1, true));
  ASSERT_TRUE(PumpUntil([&] { return status == "up"; }));

  auto caller = Connected(SettingsFor(broker));
  caller->SetReplyTopic("t/reply/" + caller->ClientId());
  std::optional<mqtt::Message> answer;
  // The reply subscription may still be on its way: the first requests can go unanswered.
  ASSERT_TRUE(PumpUntil([&] {
    answer = caller->Request(mqtt::MakeMessage("t/call", {1, 2}, 1), 500);
    return answer.has_value();
  }));
  EXPECT_EQ(answer->payload, (std::vector<std::uint8_t>{1, 2, 42}));
  EXPECT_FALSE(caller->Request(mqtt::MakeMessage("t/nobody", {1}), 200));  // times out

  // A cancellation between the caller's check of its peer and its request
  // fails the request at once instead of leaving it to wait out its timeout.
  const std::uint64_t epoch = caller->CancelEpoch();
  caller->CancelRequests();
  EXPECT_FALSE(caller->Request(mqtt::MakeMessage("t/call", {3}, 1), 600000, epoch));  // else it hangs
  EXPECT_TRUE(caller->Request(mqtt::MakeMessage("t/call", {4}, 1), 5000, caller->CancelEpoch()));
}

TEST(MqttClient, TheQueueWhileDisconnectedIsBoundedAndCountsItsDrops) {
  Broker broker;
  auto settings = SettingsFor(broker);
  settings.queue_limit = 5;
  // One client both ways: after a reconnect it subscribes again before it
  // sends what it queued, so the broker has the subscription first.
  auto client = Connected(settings);
  std::vector<int> got;
  bool probed = false;
  client->Subscribe("q", 1, g_main_context_default(), [&](const mqtt::Message& m) {
    if (m.payload[0] != 200) got.push_back(m.payload[0]);
    else probed = true;
  });
  ASSERT_TRUE(PumpUntil([&] {
    client->Publish(mqtt::MakeMessage("q", {200}, 0));
    return probed;
  }));
  broker.Stop();
  ASSERT_TRUE(PumpUntil([&] { return !client->Connected(); }));
  EXPECT_FALSE(client->LastError().empty());
  for (std::uint8_t i = 0; i < 8; ++i) client->Publish(mqtt::MakeMessage("q", {i}, 1));
  EXPECT_EQ(client->Dropped(), 3u);
  broker.Start();
  ASSERT_TRUE(PumpUntil([&] { return got.size() >= 5; }, 20000)) << got.size();
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 6, 7}));
}

struct RefusalCase {
  const char* name;
  bool tls;
  bool right_ca;
  const char* user;
  const char* password;
  const char* says;  // part of LastError, empty: connects
};

TEST(MqttClient, WrongCaAndWrongPasswordAreRefusedWithAClearReason) {
  Broker broker({.password = true, .tls = true});
  const RefusalCase cases[] = {
      {"right password", false, true, Broker::kUser, Broker::kPassword, ""},
      {"right password over TLS", true, true, Broker::kUser, Broker::kPassword, ""},
      {"wrong password", false, true, Broker::kUser, "nope", "not authori"},
      {"no password", false, true, "", nullptr, "not authori"},
      {"unknown CA", true, false, Broker::kUser, Broker::kPassword, "certificate verify failed"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = SettingsFor(broker, c.tls, c.user);
    settings.ca_file = c.right_ca ? broker.CaFile() : broker.OtherCaFile();
    if (c.password) settings.password = c.password;
    std::string error;
    auto client = mqtt::Client::Start(settings, error);
    ASSERT_TRUE(client) << error;
    const bool connected = client->WaitConnected(5000);
    EXPECT_EQ(connected, *c.says == 0) << client->LastError();
    if (!connected) {
      ASSERT_TRUE(PumpUntil([&] { return !client->LastError().empty(); }));
      std::string reason = client->LastError();
      for (char& ch : reason) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(reason.find(c.says), std::string::npos) << client->LastError();
      EXPECT_EQ(reason.find(Broker::kPassword), std::string::npos);
    }
  }
}

TEST(MqttSettings, PasswordFromFileOrEnvironmentAndCertificatePairs) {
  Broker broker;  // a temporary folder
  const std::string file = (broker.Folder() / "pw").string();
  std::ofstream(file) << "from-file\nsecond line\n";
  {
    testenv::ScopedEnv f("TELQUIN_MQTT_PASSWORD_FILE", file.c_str());
    testenv::ScopedEnv p("TELQUIN_MQTT_PASSWORD", "from-env");
    mqtt::Settings s;
    std::string error;
    ASSERT_TRUE(mqtt::SettingsFromEnvironment(s, error)) << error;
    EXPECT_EQ(s.password, "from-file");
  }
  {
    testenv::ScopedEnv f("TELQUIN_MQTT_PASSWORD_FILE", nullptr);
    testenv::ScopedEnv p("TELQUIN_MQTT_PASSWORD", "from-env");
    mqtt::Settings s;
    std::string error;
    ASSERT_TRUE(mqtt::SettingsFromEnvironment(s, error)) << error;
    EXPECT_EQ(s.password, "from-env");
  }
  {
    testenv::ScopedEnv f("TELQUIN_MQTT_PASSWORD_FILE", (file + ".missing").c_str());
    mqtt::Settings s;
    std::string error;
    EXPECT_FALSE(mqtt::SettingsFromEnvironment(s, error));
    EXPECT_NE(error.find("TELQUIN_MQTT_PASSWORD_FILE"), std::string::npos);
  }
  {
    testenv::ScopedEnv c("TELQUIN_MQTT_CERT", "/x.crt");
    testenv::ScopedEnv k("TELQUIN_MQTT_KEY", nullptr);
    mqtt::Settings s;
    std::string error;
    EXPECT_FALSE(mqtt::SettingsFromEnvironment(s, error));
  }
}

}  // namespace
