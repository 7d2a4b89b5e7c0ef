// telquin-monitor as a user runs it: a separate process on the simulated base
// station, Telquin registered in a private registration store.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "monitor_support.h"
#include "packet/record.h"

namespace {

using namespace monitortest;
namespace fs = drivertest::fs;

// Adds nothing to the fixture but a suite name. The monitor runs as a child process that inherits
// this process's environment, so a test changes its world by setting a variable before RunMonitor
// or Process starts it, and later changes don't reach a child already running.
class Monitor : public MonitorFixture {};

// The options are looked up as plain substrings of stdout, so the help must go there and not to
// stderr.
TEST_F(Monitor, HelpDescribesTheOptions) {
  const Outcome outcome = RunMonitor({"--help"});
  EXPECT_EQ(outcome.status, 0);
  for (const char* option : {"--port", "--baud", "--seconds", "--json", "--format", "--version", "--sleep",
                             "--pause", "--wake", "--stay-awake", "--channel", "--station-id", "--pair", "--config",
                             "--read", "--write", "--mqtt", "--homeassistant"}) {
    EXPECT_NE(outcome.out.find(option), std::string::npos) << option;
  }
}

TEST_F(Monitor, HelpSaysPauseAnswersWhicheverDeviceSpokeLast) {
  const Outcome outcome = RunMonitor({"--help"});
  EXPECT_NE(outcome.out.find("whichever device spoke last"), std::string::npos) << outcome.out;
}

TEST_F(Monitor, VersionIsAnswered) {
  for (const char* program : {"telquin-monitor", "regsvr"}) {
    const std::string command = (BinFolder() / program).string() + " --version";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Reading to end of file before pclose lets the program finish writing; closing the pipe early
    // could end it with a broken pipe and spoil the status checked next.
    const std::string out = ReadAll(fileno(pipe));
    EXPECT_EQ(pclose(pipe), 0) << program;
    // rfind with position 0 can only match at the start, so this is a "starts with" test, used the
    // same way throughout these tests. The output must open with the program's own name and a
    // space.
    EXPECT_EQ(out.rfind(std::string(program) + " ", 0), 0u) << out;
    EXPECT_NE(out.find_first_of("0123456789"), std::string::npos) << out;
  }
}

// Status 2 is kept for a command line that cannot be accepted; failures met while running give 1.
// Programs that start the monitor can tell the two apart.
TEST_F(Monitor, BadArgumentsAreRefusedClearly) {
  struct Case {
    std::vector<std::string> args;
    const char* names;  // what the message must mention
  };
  // The cases cover unknown options, missing values, values out of range and options that need
  // another one. 65536 is one more than 16 bits hold, and 0x1000000 one more than 24 bits.
  // `--baud` alone must name `--port`, and `--config` alone must name `--pair`, since the absent
  // option is what the user has to add.
  for (const Case& c : {Case{{"--bogus"}, "--bogus"}, Case{{"--read", "5"}, "--read"},
                        Case{{"--write", "5", "1"}, "--write"}, Case{{"--channel", "17"}, "--channel"},
                        Case{{"--channel", "two"}, "--channel"}, Case{{"--sleep", "65536"}, "--sleep"},
                        Case{{"--wake", "0x1000000"}, "--wake"}, Case{{"--baud", "9600"}, "--port"},
                        Case{{"--config"}, "--pair"}, Case{{"--seconds", "-1"}, "--seconds"},
                        Case{{"--port", "0"}, "--port"}, Case{{"--seconds"}, "--seconds"},
                        Case{{"--format", "xml"}, "--format"}, Case{{"--format=xml"}, "--format"},
                        Case{{"--json=1"}, "--json"}, Case{{"--seconds="}, "--seconds"},
                        Case{{"--read=5"}, "--read"}}) {
    SCOPED_TRACE(c.args.front());
    const Outcome outcome = RunMonitor(c.args);
    EXPECT_EQ(outcome.status, 2);
    // Stdout is for data, so a refusal must leave it empty and put the message on stderr.
    EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    EXPECT_NE(outcome.err.find(c.names), std::string::npos) << outcome.err;
  }
}

TEST_F(Monitor, AnAbsentBaseStationIsReported) {
  // Overrides the value the fixture set, for this test's child process.
  ScopedEnv absent("ZEBDRV_USB_ABSENT", "1");
  // Zero seconds still opens the base station, so its absence shows up without any listening.
  const Outcome outcome = RunMonitor({"--seconds", "0"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("no base station"), std::string::npos) << outcome.err;
}

TEST_F(Monitor, OpensListensAndStopsWhenTheTimeIsUp) {
  Outcome outcome = RunMonitor({"--seconds", "0"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "") << "no listening, so no header";

  outcome = RunMonitor({"--seconds", "0.5"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = Lines(outcome.out);
  ASSERT_FALSE(lines.empty());
  // Lines cuts at the line feed only, so the carriage return stays at the end of each line and has
  // to be part of the expected text.
  EXPECT_EQ(lines.front(), std::string(kHeader) + "\r") << "RFC 4180 ends lines with CRLF";

  // Both spellings of the option must give JSON records. There is no header in this format, so the
  // loop checks from the first line on.
  for (const char* json : {"--json", "--format=json"}) {
    outcome = RunMonitor({"--seconds", "0.5", json});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    for (const std::string& line : Lines(outcome.out)) {
      // Packets, and the alarm 0010's low battery raises.
      if (!line.empty() && line.rfind("{\"kind\":\"alarm\"", 0) != 0) {
        EXPECT_EQ(line.rfind("{\"kind\":\"packet\"", 0), 0u) << line;
      }
    }
  }
}

TEST_F(Monitor, ASignalEndsListeningCleanly) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    // Without `--seconds` the monitor listens until something stops it.
    Process monitor({});
    // Waiting for the header is what orders the test: it is printed only once listening begins, so
    // the signal cannot arrive while the process is still starting up.
    EXPECT_EQ(monitor.FirstLine(), std::string(kHeader) + "\r\n");
    monitor.Signal(number);
    const Outcome outcome = monitor.Wait();
    // A process killed by the signal itself would come back as 128 plus its number, 143 for
    // SIGTERM or 130 for SIGINT. A 0 shows that the monitor caught the signal and ended by itself.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
  }
}

// A reader that goes away ends the monitor at once, said and not a success,
// as other tools in a pipe; its driver copy goes with it.
TEST_F(Monitor, AReaderThatGoesAwayEndsListeningAndLeavesNoDriverCopy) {
  Process monitor({});
  EXPECT_EQ(monitor.FirstLine(), std::string(kHeader) + "\r\n");
  // The test holds the only read end of the pipe, so once it is closed the monitor's next write to
  // stdout fails.
  monitor.CloseOutput();
  const Outcome outcome = monitor.Wait();
  // Death by SIGPIPE would show as 141 (128 + 13) with no message, so 1 means that the monitor
  // handled the failed write itself.
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_NE(outcome.err.find("broken pipe"), std::string::npos) << outcome.err;
  // TMP points to this folder, so a driver copy left by the monitor would lie here beside the
  // test's own ini files, none of which starts with "Zeb".
  for (const auto& entry : fs::directory_iterator(copies_.Folder())) {
    EXPECT_NE(entry.path().filename().string().rfind("Zeb", 0), 0u) << entry.path();
  }
}

TEST_F(Monitor, PrintsEveryPacketWithItsCells) {
  const Outcome outcome = RunMonitor({"--seconds", "1"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = Lines(outcome.out);
  ASSERT_GE(lines.size(), 2u) << "a header and packets";
  int seven = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // time,1,0x0010,16,uint8,7,0,rssi,cv,1,0,arrival,name,unit,scaled (arrival empty: a local
    // station hands packets over at once; the meaning empty: no catalogue)
    const std::string& line = lines[i];
    if (line.empty()) continue;
    const std::size_t comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    // The offset has the form +02:00, six characters, so its sign stands six places before the
    // comma that ends the time.
    EXPECT_EQ(line[comma - 6], '+') << "local time with its UTC offset: " << line;
    // Comparing the result with `comma` ties the match to the second cell; the same text further
    // along the line doesn't count.
    if (line.find(",1,0x0010,16,uint8,7,0,", comma) == comma) {
      ++seven;
      // The last nine characters are battery_low 1, error 0, then the empty arrival, name, unit
      // and scaled cells, and the carriage return.
      EXPECT_EQ(line.substr(line.size() - 9), ",1,0,,,,\r") << "battery low, no error, no late arrival: " << line;
    }
  }
  // Half the expected twenty, which leaves room for a slow start.
  EXPECT_GE(seven, 10) << "twenty a second for a second";
}

TEST_F(Monitor, AQuoteInAValueIsDoubledInsideItsQuotedCell) {
  // A text device whose value holds a quote and the separator.
  const ScopedEnv network("ZEBDRV_NETWORK", copies_.Write("quote.ini", R"(
[Network]
Defaults=0
[Sign]
Tag=0x0042
ID=0x000142
Type=string
Shape=text
Text=say "hi", then go
Rate=20
)").c_str());
  const Outcome outcome = RunMonitor({"--seconds", "1"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  int quoted = 0;
  for (const std::string& line : Lines(outcome.out)) {
    // CSV puts a cell holding a quote or comma in quotes and doubles each quote inside, so say
    // "hi", then go becomes "say ""hi"", then go". The commas around the pattern show that it is
    // one whole cell.
    if (line.find(",\"say \"\"hi\"\", then go\",") != std::string::npos) ++quoted;
  }
  EXPECT_GE(quoted, 5) << outcome.out;
}

TEST_F(Monitor, AStringsTextFollowsTheChosenEncodingAndALongPayloadHasNoSignal) {
  // A device that sends UTF-8 text, eleven bytes: its payload covers the
  // places the signal strength and CV are read from.
  const ScopedEnv network("ZEBDRV_NETWORK", copies_.Write("utf8.ini", R"(
[Network]
Defaults=0
[Greeting]
Tag=0x0043
ID=0x000143
Type=string
Shape=text
Text=Grüße €
Rate=20
)").c_str());
  // One run of the monitor: `setting` goes into the environment, `arguments` follow `--seconds 1`,
  // and `expected` must turn up within single output lines.
  struct Case {
    const char* name;
    const char* setting;  // TELQUIN_TEXT_ENCODING
    std::vector<std::string> arguments;
    std::string expected;
  };
  // The device's bytes stay the same and only their reading changes. The ü is sent as C3 BC, which
  // cp1252 shows as the two characters Ã¼, while UTF-8 gives back ü. The two empty cells after
  // status 0 are rssi and link_quality; JSON writes them as null and line protocol drops them. Tag
  // 0x0043 appears there as 67.
  const Case cases[] = {
      {"the code page by default", nullptr, {}, ",string,GrÃ¼ÃŸe â‚¬,0,,,0,0,"},
      {"the setting", "utf-8", {}, ",string,Grüße €,0,,,0,0,"},
      {"the option over the setting", "cp1252", {"--text-encoding=utf-8"}, ",string,Grüße €,0,,,0,0,"},
      {"JSON", "utf-8", {"--format", "json"}, "\"value\":\"Grüße €\",\"status\":0,\"rssi\":null,\"link_quality\":null,"},
      {"line protocol leaves the figures out", "utf-8", {"--format", "influx"},
       "text=\"Grüße €\",tag_number=67i,status=0i,battery_low=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv setting("TELQUIN_TEXT_ENCODING", c.setting);
    std::vector<std::string> arguments = {"--seconds", "1"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Outcome outcome = RunMonitor(arguments);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    int found = 0;
    // The comparison adds 1 for each line that holds the expected text.
    for (const std::string& line : Lines(outcome.out)) found += line.find(c.expected) != std::string::npos;
    EXPECT_GE(found, 5) << outcome.out;
  }
  // An encoding name outside the two known ones is a bad argument, hence status 2, and the message
  // repeats what was given.
  const Outcome refused = RunMonitor({"--text-encoding", "latin1"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--text-encoding takes cp1252 or utf-8, not \"latin1\""), std::string::npos) << refused.err;
}

TEST_F(Monitor, ASleepCommandSilencesItsDevice) {
  const Outcome outcome = RunMonitor({"--seconds", "1.5", "--json", "--sleep", "0x0010"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = Lines(outcome.out);
  ASSERT_FALSE(lines.empty());
  // The command's result comes before any packet. "armed" says that the command is waiting, since
  // it goes out as the answer to the device's next packet.
  EXPECT_EQ(lines.front().rfind("{\"kind\":\"result\"", 0), 0u) << lines.front();
  EXPECT_NE(lines.front().find("\"command\":\"sleep 0010\",\"result\":\"armed\""), std::string::npos)
      << lines.front();
  // The result is told on stderr as well as in the JSON record on stdout.
  EXPECT_EQ(WithoutAlarms(outcome.err), "sleep 0010: armed\n");
  int seven = 0, probe = 0;
  for (const std::string& line : lines) {
    // The comparisons count as 0 or 1. The value is checked too, so only data packets of 0010 are
    // counted, not its alarm record.
    seven += line.find("\"tag\":\"0010\"") != std::string::npos &&
             line.find("\"data_type\":\"uint8\",\"value\":7,") != std::string::npos;
    probe += line.find("\"tag\":\"00F1\"") != std::string::npos;
  }
  // Twenty a second unless asleep: the first packet delivered is answered;
  // what was already on its way (while the monitor started) still arrives.
  EXPECT_GE(seven, 1);
  // Awake, the device would send 20 × 1.5 = 30 packets; half of that separates a silenced device
  // from a running one and still allows for packets already under way.
  EXPECT_LT(seven, 15) << "thirty or so when awake";
  EXPECT_GE(probe, 1) << "the other device goes on";
}

// Commands run even when the listening time is zero, and a repeated option runs each time in the
// order given: channel 2 first, then channel 1.
TEST_F(Monitor, StationCommandsPrintTheirResults) {
  // Spaced and with "=" alike.
  for (const auto& args : {std::vector<std::string>{"--seconds", "0", "--station-id", "--channel", "2", "--channel", "1"},
                           std::vector<std::string>{"--seconds=0", "--station-id", "--channel=2", "--channel=1"}}) {
    const Outcome outcome = RunMonitor(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // In CSV, command results go to stderr only, so a program reading stdout never meets a line
    // that isn't a record.
    EXPECT_EQ(outcome.out, "") << "results are no data";
    EXPECT_EQ(WithoutAlarms(outcome.err), "station-id: 0x123456\nchannel 2: set\nchannel 1: set\n");
  }
}

TEST_F(Monitor, DataComesFirstOnStdoutWhateverTheCommandsSay) {
  const Outcome outcome = RunMonitor({"--seconds", "0.5", "--station-id", "--read", "0x100F01", "1"});
  // One failed command is enough for status 1, although listening went well and data was printed.
  EXPECT_EQ(outcome.status, 1) << "the read fails: the device is not paused";
  const auto lines = Lines(outcome.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), std::string(kHeader) + "\r");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty()) {
      // Command result codes begin with RT_, so finding one here would mean that a result had
      // slipped in among the data.
      EXPECT_EQ(lines[i].find("RT_"), std::string::npos) << lines[i];
    }
  }
  // Results stand in the order of the commands, and the failed read doesn't hide the success
  // before it.
  EXPECT_EQ(WithoutAlarms(outcome.err), "station-id: 0x123456\nread 0x100F01 1: RT_NORESPONSE\n");
}

TEST_F(Monitor, AFailedWriteIsAnErrorInEveryFormat) {
  for (const char* format : {"csv", "json", "influx"}) {
    SCOPED_TRACE(format);
    // Writes to /dev/full fail as on a full disk. The child's stdout is that device, so the pipe
    // stays empty and only status and stderr tell what happened.
    const Outcome outcome = Process({"--seconds", "0.5", "--format", format}, "/dev/full").Wait();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("cannot write"), std::string::npos) << outcome.err;
  }
}

// The order of the options is the test. Pairing with `--config` leaves the device in configuration
// mode, where its parameters can be reached; `--wake` ends that mode.
TEST_F(Monitor, PairsAndReadsAndWritesParametersInConfigurationMode) {
  const Outcome outcome = RunMonitor({"--seconds", "0", "--pair", "--config", "--read", "0x100F01", "1", "--write",
                               "0x100F01", "1", "300", "--read", "0x100F01", "1", "--read", "0x100F01", "9",
                               "--wake", "0x100F01", "--read", "0x100F01", "1"});
  // The monitor carries on after a failed command and still ends with 1.
  EXPECT_EQ(outcome.status, 1) << "the last reads fail";
  EXPECT_EQ(outcome.out, "");
  // Parameter 1 starts at 1000, from Param1 in the fixture's network, and reads back as 300 after
  // the write. Parameter 9 isn't defined, so the device itself refuses with RT_NAK. After the wake
  // the same read of parameter 1 gets no answer at all, RT_NORESPONSE.
  EXPECT_EQ(outcome.err,
            "pair --config: RT_ACK ID 0x100F01 tag 00F1\n"
            "read 0x100F01 1: RT_ACK 1000\n"
            "write 0x100F01 1 300: RT_ACK\n"
            "read 0x100F01 1: RT_ACK 300\n"
            "read 0x100F01 9: RT_NAK\n"
            "wake 0x100F01: sent\n"
            "read 0x100F01 1: RT_NORESPONSE\n");
}

TEST_F(Monitor, FailuresAreReportedAndSetTheStatus) {
  // A station address nobody answers to.
  Outcome outcome = RunMonitor({"--seconds", "0", "--station", "7", "--read", "0x100F01", "1"});
  EXPECT_EQ(outcome.status, 1);
  // RT_NOBASE tells a silent station from a silent device, which gives RT_NORESPONSE.
  EXPECT_EQ(WithoutAlarms(outcome.err), "read 0x100F01 1: RT_NOBASE\n");

  // No driver in the system folder: the provider cannot be created.
  const std::string system_root = copies_.Folder().string();
  // The system folder exists but is empty, so what fails is finding the driver in it, not finding
  // the folder.
  std::filesystem::create_directories(copies_.Folder() / "system32");
  ScopedEnv empty("SystemRoot", system_root.c_str());
  outcome = RunMonitor({"--seconds", "0", "--station-id"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("failed (0x800A0035)"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("ZebDrv.dll"), std::string::npos) << outcome.err;

  // A temporary folder that is not there is named, not taken for a missing registration.
  ScopedEnv root_back("SystemRoot", nullptr);
  {
    // The inner block limits the bad TMP to this one run; the cases after it need a usable
    // temporary folder again.
    ScopedEnv no_tmp("TMP", (copies_.Folder() / "no-such-folder").c_str());
    outcome = RunMonitor({"--seconds", "0", "--station-id"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("no-such-folder"), std::string::npos) << outcome.err;
    // Telquin is still registered here, so advice to register it would send the user the wrong
    // way.
    EXPECT_EQ(outcome.err.find("registered"), std::string::npos) << outcome.err;
  }
  // Not registered: the command that registers it.
  ScopedEnv unregistered("COM_REGISTRY", copies_.Write("empty-registry.ini", "").c_str());
  // The machine's store is emptied as well as the user's, so that a registration there cannot
  // stand in for the missing one.
  ScopedEnv no_machine_store("COM_MACHINE_REGISTRY", copies_.Write("empty-machine.ini", "").c_str());
  outcome = RunMonitor({"--seconds", "0", "--station-id"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("Telquin.DataProvider is not registered for this user; register it with"),
            std::string::npos)
      << outcome.err;
  // The message must give the command and the library to pass to it, so the user can act on it
  // directly.
  EXPECT_NE(outcome.err.find("regsvr "), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("libTelquin.so"), std::string::npos) << outcome.err;
}

// What the monitor printed, without the times (the first column, and the
// arrival, the twelfth); this network's values hold no comma.
std::vector<std::string> Untimed(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(out)) {
    if (line.empty()) continue;
    std::string kept;
    std::size_t column = 0;
    // `from` may equal the line's length, so an empty last cell is still counted. The loop ends
    // when `end` is the line's length, which puts `from` one past it.
    for (std::size_t from = 0; from <= line.size(); ++column) {
      // A missing comma gives npos, which min turns into the end of the line.
      const std::size_t end = std::min(line.find(',', from), line.size());
      // Columns count from 0, so 0 is the time and 11 the arrival. The other cells are kept, each
      // followed by a comma: "t,1,x" becomes "1,x,".
      if (column != 0 && column != 11) kept += line.substr(from, end - from) + ",";
      from = end + 1;
    }
    lines.push_back(kept);
  }
  return lines;
}

TEST_F(Monitor, ARecordedSessionReplaysPacketForPacket) {
  const std::string recording = (copies_.Folder() / "session.rec").string();
  const Outcome recorded = RunMonitor({"--seconds", "1", "--record", recording});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  // Makes sure there is a real session to compare; two nearly empty outputs would match without
  // proving anything.
  ASSERT_GE(Lines(recorded.out).size(), 10u);

  ScopedEnv replay("ZEBDRV_REPLAY", recording.c_str());
  ScopedEnv fast("ZEBDRV_REPLAY_SPEED", "0");
  // Local times with one offset compare as text.
  std::string started;
  // Taken after the recording has ended and before the replay starts, so it lies later than each
  // recorded time and earlier than each time of playing.
  packet::TimeStamps().Append(std::chrono::system_clock::now(), started);
  const Outcome replayed = RunMonitor({"--seconds", "5"});
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  // Compares whole lists, so a packet that is lost, added, changed or out of order fails the test.
  EXPECT_EQ(Untimed(replayed.out), Untimed(recorded.out));
  // Each replayed packet carries the time it was recorded, not the time it
  // was played.
  const auto lines = Lines(replayed.out);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty()) {
      // The first cell is the time; had the replay stamped packets anew, it would not be earlier
      // than `started`.
      EXPECT_LT(lines[i].substr(0, lines[i].find(',')), started) << lines[i];
    }
  }

  // Not a recording: the station cannot be opened, and the reason is given.
  ScopedEnv foreign("ZEBDRV_REPLAY", copies_.Write("notes.txt", "not a recording\n").c_str());
  // The recording is checked when the station is opened, so zero seconds are enough to see the
  // refusal.
  const Outcome refused = RunMonitor({"--seconds", "0"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("notes.txt: not a recording"), std::string::npos) << refused.err;
}

// A monitor that cannot keep up loses packets at the base station, and says
// so as it happens and in all at the end: here a queue of one packet under a
// flood. The exit status stays 0: the monitor did its work.
TEST_F(Monitor, TellsWhatWasLostWhenItFellBehind) {
  ScopedEnv queue("ZEBDRV_QUEUE_PACKETS", "1");
  ScopedEnv flood("ZEBDRV_NETWORK", copies_.Write("flood.ini", "[Flood]\nEnabled=1\nRate=20000\n").c_str());
  const Outcome outcome = RunMonitor({"--seconds", "0.5", "--json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // `told` sums the lines printed during the run, `in_all` those of the closing totals; the words
  // " in all: " decide where a line counts.
  std::uint64_t told = 0, in_all = 0;
  for (const std::string& line : Lines(outcome.err)) {
    unsigned long long n = 0;
    // sscanf returns 1 once the number has been read, so lines of another form, such as alarms,
    // are skipped.
    if (std::sscanf(line.c_str(), "telquin-monitor: lost %llu packet", &n) != 1) continue;
    EXPECT_NE(line.find("dropped while the monitor fell behind (queue_full)"), std::string::npos) << line;
    (line.find(" in all: ") != std::string::npos ? in_all : told) += n;
  }
  EXPECT_GT(told, 0u) << outcome.err;
  // At least, not equal: the totals may also hold losses that no line told during the run.
  EXPECT_GE(in_all, told) << "the totals hold every gap told";
  EXPECT_LE(Lines(outcome.err).size(), 4u) << "at most a line a second, and the totals:\n" << outcome.err;

  std::uint64_t recorded = 0;
  for (const std::string& line : Lines(outcome.out)) {
    if (line.empty()) continue;
    const auto record = nlohmann::json::parse(line);
    // Only gap records matter here; packets and alarms are passed over.
    if (record["kind"] != "gap") continue;
    // The full queue must account for the whole loss, with nothing put down to another cause.
    EXPECT_EQ(record["lost"], record["causes"]["queue_full"]) << line;
    // None before the first packet; else no later than the packet after it.
    if (!record["from"].is_null()) {
      // The times are compared as text, which gives their order in time because both have the same
      // form and offset.
      EXPECT_LE(record["from"].get<std::string>(), record["to"].get<std::string>()) << line;
    }
    recorded += record["lost"].get<std::uint64_t>();
  }
  EXPECT_EQ(recorded, told) << "each gap told is a record";
}

// Nothing to tell when nothing was lost.
TEST_F(Monitor, AnUnbrokenRunTellsNoLoss) {
  const Outcome outcome = RunMonitor({"--seconds", "0.5", "--json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The low battery of 0010 raises an alarm in this run too, so alarm lines are taken out before
  // stderr is expected to be empty.
  EXPECT_EQ(WithoutAlarms(outcome.err), "");
  EXPECT_EQ(outcome.out.find("\"gap\""), std::string::npos) << outcome.out;
}

}  // namespace

namespace {

// The real monitor on the simulated network with a catalogue of its own.
class MonitorCatalogue : public MonitorFixture {
 protected:
  // The catalogue is written before any test body runs. The process id in its name keeps test
  // processes running side by side from sharing one file, and the stream is a temporary, so the
  // text is on disk when the statement ends.
  void SetUp() override {
    MonitorFixture::SetUp();
    path_ = (fs::temp_directory_path() / ("monitor-catalogue-" + std::to_string(::getpid()) + ".ini")).string();
    // 0010 is the simulated uint8 device that always sends 7 with a low battery.
    std::ofstream(path_) << "[0010]\nName=Tank level\nUnit=m\nScale=0.5\nPlaces=1\nHigh=3\n";
  }
  // Deletes this class's own file, then lets the fixture unload the library.
  void TearDown() override {
    std::remove(path_.c_str());
    MonitorFixture::TearDown();
  }
  // Set in SetUp, given to the monitor as `--catalogue`, and needed again in TearDown to delete
  // the file.
  std::string path_;
};

TEST_F(MonitorCatalogue, RecordsCarryTheMeaningAndAlarmsAreTold) {
  const Outcome outcome = RunMonitor({"--catalogue", path_, "--json", "--seconds", "1.5"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  int named = 0, high = 0;
  for (const std::string& line : Lines(outcome.out)) {
    // The catalogue describes 0010 alone, so records of the other device are left out.
    if (line.find("\"tag\":\"0010\"") == std::string::npos) continue;
    if (line.find("\"kind\":\"packet\"") != std::string::npos) {
      // The raw value stays 7 and the meaning is added beside it: 7 × 0.5 = 3.5 in m. The closing
      // brace shows that these fields end the record.
      named += line.find("\"value\":7,") != std::string::npos &&
               line.find("\"name\":\"Tank level\",\"unit\":\"m\",\"scaled\":3.5}") != std::string::npos;
    } else if (line.find("\"kind\":\"alarm\",") != std::string::npos) {
      // The alarm carries the scaled value, so the limit is compared in the catalogue's unit: 3.5
      // is above High=3, as the raw 7 would be too.
      high += line.find("\"alarm\":\"high\",\"state\":\"raised\",\"value\":3.5,") != std::string::npos;
    }
  }
  EXPECT_GE(named, 10) << outcome.out;
  // The device keeps sending 7, so the value stays above the limit; an alarm raised anew with each
  // packet would be counted many times.
  EXPECT_EQ(high, 1) << "raised once, never cleared: " << outcome.out;
  // Alarms go to stderr as well, with the catalogue's name after the tag.
  EXPECT_NE(outcome.err.find("telquin-monitor: 0010 Tank level: high alarm raised at "), std::string::npos)
      << outcome.err;
  // The battery alarm needs no limit in the catalogue, but its text takes the name from there.
  EXPECT_NE(outcome.err.find("telquin-monitor: 0010 Tank level: battery alarm raised at "), std::string::npos)
      << outcome.err;
}

TEST_F(MonitorCatalogue, AnUnreadableCatalogueIsABadArgument) {
  // An empty value counts as a path that cannot be read, not as leaving the option out.
  for (const std::string& args : {std::string("--catalogue=/nonexistent/tags.ini"), std::string("--catalogue=")}) {
    SCOPED_TRACE(args);
    const Outcome outcome = RunMonitor({args, "--seconds", "0"});
    // Refused with 2 like any other bad argument, even though zero seconds of listening would
    // never use the catalogue.
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("--catalogue: cannot read"), std::string::npos) << outcome.err;
  }
}

}  // namespace
