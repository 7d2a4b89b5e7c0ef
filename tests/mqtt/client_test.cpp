// The libmosquitto wrapper against a real broker of the test's own.
#include "mqtt/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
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
  ASSERT_EQ(sender->Publish(m), mqtt::PublishResult::kSent);
  ASSERT_EQ(sender->Publish(mqtt::MakeMessage("t/b/y", {5})), mqtt::PublishResult::kSent);  // not matched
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
  EXPECT_EQ(sender->Publish(mqtt::MakeMessage("bad/#", {1})), mqtt::PublishResult::kInvalid);
  EXPECT_EQ(sender->Publish(mqtt::MakeMessage("t/a/x", {1}, 3)), mqtt::PublishResult::kInvalid);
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
  using Kind = mqtt::RequestOutcome::Kind;
  mqtt::RequestOutcome answer;
  // The reply subscription may still be on its way: the first requests can go unanswered.
  ASSERT_TRUE(PumpUntil([&] {
    answer = caller->Request(mqtt::MakeMessage("t/call", {1, 2}, 0), 500);
    return answer.kind == Kind::kAnswered;
  }));
  EXPECT_TRUE(answer);
  EXPECT_EQ(answer->payload, (std::vector<std::uint8_t>{1, 2, 42}));
  const mqtt::RequestOutcome unanswered = caller->Request(mqtt::MakeMessage("t/nobody", {1}), 200);
  EXPECT_FALSE(unanswered);
  EXPECT_EQ(unanswered.kind, Kind::kTimedOut) << unanswered.Text();

  // A cancellation between the caller's check of its peer and its request
  // fails the request at once instead of leaving it to wait out its timeout.
  const std::uint64_t epoch = caller->CancelEpoch();
  caller->CancelRequests();
  EXPECT_EQ(caller->Request(mqtt::MakeMessage("t/call", {3}, 1), 600000, epoch).kind, Kind::kCancelled);  // else it hangs
  EXPECT_TRUE(caller->Request(mqtt::MakeMessage("t/call", {4}, 1), 5000, caller->CancelEpoch()));

  // A client without a connection says so instead of waiting.
  broker.Stop();
  ASSERT_TRUE(PumpUntil([&] { return !caller->Connected(); }));
  EXPECT_EQ(caller->Request(mqtt::MakeMessage("t/call", {5}, 1), 600000).kind, Kind::kNotConnected);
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
  for (std::uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(client->Publish(mqtt::MakeMessage("q", {i}, 1)), mqtt::PublishResult::kQueued);
  }
  EXPECT_EQ(client->Dropped(), 3u);
  EXPECT_EQ(client->Stats().queued, 5u);
  broker.Start();
  ASSERT_TRUE(PumpUntil([&] { return got.size() >= 5; }, 20000)) << got.size();
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 6, 7}));
}

// A stalled broker (stopped, its connections open) while a client publishes
// fast: what waits stays within the limits, the oldest data is dropped and
// counted, and statuses and answers all arrive once the broker goes on.
TEST(MqttClient, AStalledBrokerBoundsWhatWaitsAndKeepsStatusAndAnswers) {
  Broker broker;
  auto watcher = Connected(SettingsFor(broker));
  std::vector<std::string> kept;
  bool probed = false;
  watcher->Subscribe("s/#", 1, g_main_context_default(), [&](const mqtt::Message& m) {
    if (m.topic == "s/probe") probed = true;
    else kept.push_back(m.topic + "=" + m.Text());
  });
  auto settings = SettingsFor(broker);
  settings.inflight_limit = 100;
  settings.queue_limit = 300;
  auto publisher = Connected(settings);
  ASSERT_TRUE(PumpUntil([&] {
    publisher->Publish(mqtt::MakeMessage("s/probe", {1}));
    return probed;
  }));

  broker.Pause();
  const std::string filler(200, 'x');
  std::vector<std::string> expected;
  std::size_t most_inflight = 0, most_queued = 0;
  for (int i = 0; i < 40000; ++i) {
    publisher->Publish(mqtt::MakeMessage("d/data", {filler.begin(), filler.end()}));
    if (i % 2000 == 0) {
      const std::string n = std::to_string(i);
      mqtt::Message status = mqtt::MakeMessage("s/status", {n.begin(), n.end()}, 1, true);
      status.droppable = false;
      EXPECT_NE(publisher->Publish(status), mqtt::PublishResult::kDropped);
      mqtt::Message request = mqtt::MakeMessage("s/call", {});
      request.response_topic = "s/reply";
      request.correlation = {1, 2};
      EXPECT_NE(publisher->Reply(request, mqtt::MakeMessage("", {n.begin(), n.end()})), mqtt::PublishResult::kDropped);
      expected.push_back("s/status=" + n);
      expected.push_back("s/reply=" + n);
    }
    const mqtt::ClientStats stats = publisher->Stats();
    most_inflight = std::max(most_inflight, stats.inflight);
    most_queued = std::max(most_queued, stats.queued);
  }
  EXPECT_LE(most_inflight, 100u);
  EXPECT_LE(most_queued, 300u + expected.size());  // the kept ones may go past the limit
  EXPECT_GT(publisher->Dropped(), 0u);
  EXPECT_EQ(publisher->Dropped(), publisher->Stats().dropped);

  broker.Resume();
  ASSERT_TRUE(PumpUntil([&] { return kept.size() >= expected.size(); }, 30000)) << kept.size();
  EXPECT_EQ(kept, expected);
  EXPECT_TRUE(PumpUntil([&] {
    const mqtt::ClientStats stats = publisher->Stats();
    return stats.queued == 0 && stats.inflight == 0 && stats.inflight_bytes == 0 && stats.queued_bytes == 0;
  })) << "everything that waited went out";
}

// A client the broker's ACL lets only read, or that has no entry at all.
TEST(MqttClient, TheBrokersRefusalsEndRequestsAtOnceWithTheReason) {
  using Kind = mqtt::RequestOutcome::Kind;
  Broker broker({.password = true, .acl = true});
  struct Case {
    const char* user;
    Kind kind;
    const char* says;  // in the outcome's reason
  };
  const Case cases[] = {
      {Broker::kUser, Kind::kTimedOut, ""},  // allowed; nobody answers
      {Broker::kReader, Kind::kRefused, "the broker refused t/call: not authori"},
      {Broker::kStranger, Kind::kRefused, "not authori"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto settings = SettingsFor(broker, false, c.user);
    settings.password = Broker::kPassword;
    auto client = Connected(settings);
    ASSERT_TRUE(client);
    client->SetReplyTopic("t/reply/" + client->ClientId());
    const mqtt::RequestOutcome outcome = client->Request(mqtt::MakeMessage("t/call", {1}), c.kind == Kind::kTimedOut ? 500 : 30000);
    EXPECT_EQ(outcome.kind, c.kind) << outcome.Text();
    EXPECT_NE(outcome.reason.find(c.says), std::string::npos) << outcome.reason;
    EXPECT_GT(client->Stats().refused + (c.kind == Kind::kRefused ? 0 : 1), 0u);
  }
  // mosquitto 2.0 grants every subscription under an acl_file (SUBACK
  // QoS 1) and withholds the messages a user may not read: nothing to see
  // in its SUBACK, so Client::SubscriptionError is left to brokers that refuse.
}

// Before any connection: every failed attempt reaches the state handler with
// its reason; a TLS mismatch says what to try.
TEST(MqttClient, FailuresBeforeTheFirstConnectionAreReportedWithTheirReason) {
  Broker broker({.tls = true});
  const int closed_port = brokertest::FreePort();
  struct Case {
    const char* name;
    std::string url;
    const char* says;
  };
  const Case cases[] = {
      {"nobody listens", "mqtt://127.0.0.1:" + std::to_string(closed_port) + "/test", "connection refused"},
      {"mqtt:// to a TLS port", "mqtt://127.0.0.1:" + std::to_string(broker.TlsPort()) + "/test", "try mqtts://"},
      {"mqtts:// to a plain port", "mqtts://localhost:" + std::to_string(broker.Port()) + "/test", "try mqtt://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    mqtt::Settings settings;
    settings.broker = *mqtt::ParseUrl(c.url, error);
    settings.ca_file = broker.CaFile();
    settings.retry_min_ms = 50;
    settings.retry_max_ms = 100;
    settings.connect_timeout_ms = 3000;
    auto client = mqtt::Client::Start(settings, error);
    ASSERT_TRUE(client) << error;
    std::vector<std::string> reasons;
    client->OnStateChange(g_main_context_default(), [&](bool connected, const std::string& reason) {
      EXPECT_FALSE(connected);
      reasons.push_back(reason);
    });
    ASSERT_TRUE(PumpUntil([&] { return reasons.size() >= 2; }, 20000)) << "every attempt is reported";
    for (std::string reason : reasons) {
      for (char& ch : reason) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    }
    EXPECT_EQ(client->LastError(), reasons.back());
  }
}

// Messages over a subscription's limits are refused before they are
// copied or queued for its context, and counted.
TEST(MqttClient, ASubscriptionRefusesOversizedAndExcessMessagesAndCountsThem) {
  Broker broker;
  auto receiver = Connected(SettingsFor(broker));
  auto sender = Connected(SettingsFor(broker));
  std::vector<std::size_t> small_sizes;
  std::mutex mutex;
  mqtt::SubscriptionLimits size_limit;
  size_limit.max_payload = 1000;
  receiver->Subscribe("big", 1, nullptr, [&](const mqtt::Message& m) {
    std::lock_guard lock(mutex);
    small_sizes.push_back(m.payload.size());
  }, size_limit);
  int handled = 0;
  mqtt::SubscriptionLimits backlog_limit;
  backlog_limit.max_waiting = 5;
  receiver->Subscribe("many", 1, g_main_context_default(), [&](const mqtt::Message&) { ++handled; }, backlog_limit);
  bool probed = false;
  receiver->Subscribe("probe", 1, nullptr, [&](const mqtt::Message&) {
    std::lock_guard lock(mutex);
    probed = true;
  });
  auto wait = [&](const std::function<bool()>& done) {  // without running the default context
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(wait([&] {
    sender->Publish(mqtt::MakeMessage("probe", {1}));
    std::lock_guard lock(mutex);
    return probed;
  }));

  for (int i = 0; i < 3; ++i) sender->Publish(mqtt::MakeMessage("big", std::vector<std::uint8_t>(1001, 7), 1));
  sender->Publish(mqtt::MakeMessage("big", std::vector<std::uint8_t>(1000, 7), 1));
  for (std::uint8_t i = 0; i < 20; ++i) sender->Publish(mqtt::MakeMessage("many", {i}, 1));
  ASSERT_TRUE(wait([&] { return receiver->Stats().incoming_refused >= 3 + 15; })) << receiver->Stats().incoming_refused;
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(small_sizes, std::vector<std::size_t>{1000});
  }
  ASSERT_TRUE(PumpUntil([&] { return handled == 5; }));
  // Room again once the context has handled what waited.
  sender->Publish(mqtt::MakeMessage("many", {99}, 1));
  EXPECT_TRUE(PumpUntil([&] { return handled == 6; }));
  EXPECT_EQ(receiver->Stats().incoming_refused, 18u);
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
  struct FileCase {
    const char* content;
    const char* password;
  };
  const FileCase files[] = {
      {"from-file\nsecond line\n", "from-file"},
      {"from-file\r\nsecond\r\n", "from-file"},  // written on Windows
      {"from-file", "from-file"},
      {"with space \n", "with space "},
  };
  for (const FileCase& c : files) {
    SCOPED_TRACE(c.content);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    testenv::ScopedEnv f("TELQUIN_MQTT_PASSWORD_FILE", file.c_str());
    testenv::ScopedEnv p("TELQUIN_MQTT_PASSWORD", "from-env");
    mqtt::Settings s;
    std::string error;
    ASSERT_TRUE(mqtt::SettingsFromEnvironment(s, error)) << error;
    EXPECT_EQ(s.password, c.password);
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
