// Device commands over MQTT: the payloads of telquin/<station>/<TAG>/set as
// the monitor decodes them, and the topic layout with Home Assistant's
// discovery messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/monitor/command.h"
#include "tools/monitor/mqtt_output.h"

namespace {

using monitor::DeviceCommand;
using Kind = DeviceCommand::Kind;

TEST(MonitorCommand, PayloadsOfTheFiveCommands) {
  struct Case {
    const char* payload;
    DeviceCommand command;
  };
  // 16777215 is 2^24 - 1, the largest ID accepted; the next test refuses 16777216. A written value
  // is kept as text, so 300 becomes "300" and -2.5 becomes "-2.5". In the last case the raw string
  // holds JSON escapes, which decode to UTF-8 bytes. The literal is split before the final e
  // because a hex escape would otherwise take that letter as another digit.
  for (const Case& c : {
           Case{R"({"sleep":true})", {Kind::kSleep}},
           Case{R"( { "pause" : true } )", {Kind::kPause}},
           Case{R"({"wake":1052417})", {Kind::kWake, 1052417}},
           Case{R"({"wake":16777215})", {Kind::kWake, 16777215}},
           Case{R"({"read":[1052417,1]})", {Kind::kRead, 1052417, 1}},
           Case{R"({"write":[1052417,1,300]})", {Kind::kWrite, 1052417, 1, "300"}},
           Case{R"({"write":[1,255,-2.5]})", {Kind::kWrite, 1, 255, "-2.5"}},
           Case{R"({"write":[1,6,"Gr\u00fc\u00dfe"]})", {Kind::kWrite, 1, 6, "Gr\xC3\xBC\xC3\x9F" "e"}},
       }) {
    SCOPED_TRACE(c.payload);
    std::string error;
    const auto command = monitor::DecodeCommand(c.payload, error);
    // Must be an ASSERT: the lines below dereference the optional.
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(*command, c.command);
    // The canonical form reads back as the same command.
    EXPECT_EQ(monitor::DecodeCommand(monitor::EncodeCommand(*command), error), command);
  }
}

TEST(MonitorCommand, BadPayloadsAreRefusedWithAReason) {
  struct Case {
    std::string payload;
    const char* reason;  // a word the sentence holds
  };
  // The reasons are matched as substrings, so a short word such as "VALUE" checks only the topic
  // of the sentence, while the longer ones pin its wording. The numbers sit just past the limits:
  // 16777216 for an ID, 256 for PARAM. 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit integer holds, yet must get the ordinary range message. 1e400 is beyond a double, so
  // there the parser itself gives up.
  for (const Case& c : {
           Case{"", "JSON object"}, Case{"sleep", "JSON object"}, Case{"[1]", "JSON object"},
           Case{"{}", "one member"}, Case{R"({"sleep":true,"pause":true})", "one member"},
           Case{R"({"sleep":true)", "JSON object"}, Case{R"({"sleep":false})", "true"},
           Case{R"({"sleep":1})", "true"}, Case{R"({"wake":-1})", "16777215"},
           Case{R"({"wake":16777216})", "16777215"}, Case{R"({"wake":1.5})", "16777215"},
           Case{R"({"wake":"1"})", "16777215"}, Case{R"({"wake":18446744073709551616})", "16777215"},
           Case{R"({"read":[1]})", "[ID, PARAM]"}, Case{R"({"read":[1,256]})", "PARAM (second) must be a whole number from 0 to 255, not 256"},
           // What is wrong with which argument, and the parser's reason.
           Case{R"({"write":[1,2,1e400]})", "no JSON (number overflow parsing '1e400')"},
           Case{R"({"write":[-1,2,3]})", "ID (first) must be a whole number from 0 to 16777215, not -1"},
           Case{R"({"write":[1,2,true]})", "VALUE (third) must be a finite number or a text, not true"},
           Case{R"({"wake":"1"})", "not \"1\""},
           Case{R"({"read":{"id":1}})", "[ID, PARAM]"}, Case{R"({"write":[1,2]})", "VALUE"},
           Case{R"({"write":[1,2,null]})", "VALUE"}, Case{R"({"write":[1,2,[3]]})", "VALUE"},
           Case{R"({"reboot":true})", "unknown command \"reboot\""},
           Case{"{\"\\u001b[2J\":1}", "\\u001b"},  // a control character stays escaped
           Case{"{\"sleep\":true}\xFF", "JSON object"}, Case{"{\"w\xFF\":1}", "JSON object"},
           Case{"{\"write\":[1,2,\"" + std::string(5000, 'x') + "\"]}", "4096"},
       }) {
    // Cut to 60 characters, or the case with 5000 letters would flood the trace.
    SCOPED_TRACE(c.payload.substr(0, 60));
    std::string error;
    // EXPECT, not ASSERT, so one payload wrongly accepted doesn't hide the results of those after
    // it.
    EXPECT_FALSE(monitor::DecodeCommand(c.payload, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(MonitorMqttTopics, LayoutAndDiscovery) {
  const monitor::MqttTopics topics("cold-store");
  // The tag is written as four upper-case hex digits with leading zeros.
  EXPECT_EQ(topics.Tag(0x00A1), "telquin/cold-store/00A1");
  EXPECT_EQ(topics.Availability(), "telquin/cold-store/monitor");
  // In MQTT a plus sign matches exactly one level, so this filter covers the set topic of each tag
  // but nothing nested deeper.
  EXPECT_EQ(topics.SetFilter(), "telquin/cold-store/+/set");
  // Answered beside the command, as it was written; a level that is no tag
  // on the station's result topic; what is no command, nowhere.
  struct Answer {
    const char* command;
    std::optional<std::string> result;
  };
  // The lower-case 00a1 must come back in lower case, since a client listens beside the topic it
  // wrote to. An empty level counts as a level that is no tag, whereas an extra level makes the
  // topic no command at all. "sex" is as long as "set", so comparing lengths alone would not pass.
  for (const Answer& a : {Answer{"telquin/cold-store/F100/set", "telquin/cold-store/F100/result"},
                          Answer{"telquin/cold-store/00a1/set", "telquin/cold-store/00a1/result"},
                          Answer{"telquin/cold-store/XYZ/set", "telquin/cold-store/result"},
                          Answer{"telquin/cold-store/00A1/sex", std::nullopt},
                          Answer{"telquin/cold-store/00A1/x/set", std::nullopt},
                          Answer{"telquin/other/00A1/set", std::nullopt},
                          Answer{"telquin/cold-store//set", "telquin/cold-store/result"}}) {
    EXPECT_EQ(topics.ResultFor(a.command), a.result) << a.command;
  }
  // Parsing ignores the case of the hex digits, unlike ResultFor, which keeps the spelling.
  EXPECT_EQ(topics.TagOfSet("telquin/cold-store/00a1/set"), 0x00A1);
  // Near misses, one fault each: no set level, three digits instead of four, another station, a
  // digit outside hex, and a last level too long or misspelt.
  for (const char* other : {"telquin/cold-store/00A1", "telquin/cold-store/0A1/set", "telquin/other/00A1/set",
                            "telquin/cold-store/00G1/set", "telquin/cold-store/00A1/setx", "telquin/cold-store/00A1/sex"}) {
    EXPECT_FALSE(topics.TagOfSet(other)) << other;
  }

  // A tag that has shown a low battery, an error and an alarm: all four entities.
  monitor::MqttTopics::Seen seen;
  seen.battery_low = seen.error = seen.alarmed = true;
  const auto discovery = topics.Discovery(0x00A1, seen, nullptr);
  // Stops the test here if the count is off, because the entries are indexed up to 3 below.
  ASSERT_EQ(discovery.size(), 4u);
  // The order is part of what is checked, and the device_class checks further down rely on it. The
  // hyphen of the station's name turns into an underscore in these identifiers, though the state
  // topics keep it.
  EXPECT_EQ(discovery[0].first, "homeassistant/sensor/telquin_cold_store_00A1/config");
  EXPECT_EQ(discovery[1].first, "homeassistant/binary_sensor/telquin_cold_store_00A1_battery/config");
  EXPECT_EQ(discovery[2].first, "homeassistant/binary_sensor/telquin_cold_store_00A1_error/config");
  EXPECT_EQ(discovery[3].first, "homeassistant/binary_sensor/telquin_cold_store_00A1_alarm/config");
  std::set<std::string> ids;
  for (const auto& [topic, payload] : discovery) {
    SCOPED_TRACE(topic);
    const auto config = nlohmann::json::parse(payload);
    // Only the alarm entity reads a topic of its own; the other three take their state from the
    // tag's topic.
    const bool alarm = topic.find("_alarm/") != std::string::npos;
    EXPECT_EQ(config["state_topic"], alarm ? "telquin/cold-store/00A1/alarm" : "telquin/cold-store/00A1");
    EXPECT_EQ(config["availability_topic"], "telquin/cold-store/monitor");
    EXPECT_EQ(config["payload_not_available"], "offline");
    // Home Assistant groups entities that share a device identifier, so the tags of a station
    // appear together under it.
    EXPECT_EQ(config["device"]["identifiers"][0], "telquin_cold_store") << "the station is the device";
    EXPECT_TRUE(config["value_template"].get<std::string>().starts_with("{{"));
    ids.insert(config["unique_id"].get<std::string>());
  }
  // The set drops duplicates, so a size of 4 proves the four ids differ.
  EXPECT_EQ(ids.size(), 4u) << "each entity has an id of its own";
  EXPECT_EQ(nlohmann::json::parse(discovery[1].second)["device_class"], "battery");
  EXPECT_EQ(nlohmann::json::parse(discovery[2].second)["device_class"], "problem");
  EXPECT_EQ(nlohmann::json::parse(discovery[3].second)["device_class"], "problem");
  // A default Seen has no flag raised, which leaves just the sensor for the value.
  EXPECT_EQ(topics.Discovery(0x00A1, {}, nullptr).size(), 1u) << "the value alone until a tag shows more";
}

}  // namespace
