// A headless monitor of one base station: an automation client of
// Telquin.DataProvider written to the binary interface alone. Each
// PacketArrived becomes one typed record, written to stdout in the chosen
// format (monitor/format_*.cpp); the device and base station commands the
// command line asks for run first, their results on stderr. It stops after a
// time or on Ctrl-C.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/Telquin.h"
#include "library/TelquinPacketInfo.h"
#include "tools/monitor/command.h"
#include "tools/monitor/format.h"
#include "tools/monitor/losses.h"
#include "tools/monitor/meaning.h"
#include "tools/monitor/mqtt_output.h"
#include "tools/monitor/output.h"
#include "tools/monitor/sink.h"
#include "platform/codepage.h"
#include "platform/com/runtime.h"
#include "platform/messages.h"

// The build names the release; a build outside CMake still answers --version.
using namespace telquin;

namespace {

constexpr const char* kUsage = R"(Usage: telquin-monitor [options] [commands]

Opens a base station through Telquin.DataProvider and writes every packet that
arrives to stdout as one record: time (ISO 8601 with its UTC offset), base
station, tag (4 hex digits, in CSV as 0x00A1, and its number), data type (none, uint8, uint16,
int32, float, string, binary), value (a number, the text, the hex of a binary payload, or
nothing), status, RSSI, link quality (CV), battery-low and error flags. The
time is when the base station received the packet; a packet that reached the
monitor more than a second later also carries its arrival. RSSI and link
quality are left out where a long payload covers the bytes they are read from.
A tag the tag catalogue names also gets its name, its unit and, for a
numeric value, the scaled value (raw * Scale + Offset) beside the raw one.

Options (--option VALUE or --option=VALUE):
  --format F        csv (default; RFC 4180 with a header), csv-spreadsheet
                    (csv for a spreadsheet to open: text it would run as a
                    formula begins with an apostrophe), json (JSON lines)
                    or influx (InfluxDB line protocol)
  --json            the same as --format json
  --text-encoding E how a string's bytes become text: cp1252 (default) or
                    utf-8 (bytes that are no UTF-8 become U+FFFD); default
                    from TELQUIN_TEXT_ENCODING
  --mqtt URL        also publish each packet to the MQTT broker at URL,
                    mqtt[s]://[user@]host[:port][/STATION] (STATION by
                    default this machine's short host name): a retained JSON
                    record on telquin/STATION/TAG, its alarms on .../alarm,
                    the monitor's availability
                    on telquin/STATION/monitor, commands from
                    telquin/STATION/TAG/set answered on .../result (stdout
                    then carries records only with --format or --json);
                    TLS and the password from TELQUIN_MQTT_* variables; a
                    broker that cannot be reached is said on stderr and
                    tried again; never reached, the exit status is 1
  --homeassistant   with --mqtt: Home Assistant discovery for each tag
  --catalogue FILE  the tag catalogue: names, units, scaling and alarm limits
                    (sets TELQUIN_CATALOGUE for the provider, over the one a
                    remote station publishes; read again when it changes)
  --port N          open the serial base station on port N (default: USB)
  --baud B          baud rate of the serial port (default 19200)
  --station B       base station address the commands use (default 1)
  --seconds S       stop after S seconds (default: on Ctrl-C or SIGTERM);
                    0 runs the commands and stops without listening
  --record FILE     record the station's raw packets and the commands sent
                    into FILE (play it back with ZEBDRV_REPLAY=FILE)
  --help            this text
  --version         the version

Commands, run in the order given, before listening:
  --sleep TAG           answer the packets of TAG with a sleep command
  --pause TAG           for 5 s, answer each packet with a pause command to
                        whichever device spoke last (any tag; TAG 0 disarms)
  --stay-awake          keep the devices awake while the monitor listens
  --wake ID             wake device ID (0xFFFFFF or "all": every device)
  --channel N           set the radio channel (1 to 16) and read it back
  --station-id          print the base station's ID
  --pair [--config]     pair a device that offers itself (--config: into
                        configuration mode), listening --duration seconds
  --duration S          how long --pair listens (default 10)
  --read ID PARAM       read parameter PARAM of device ID
  --write ID PARAM VAL  write VAL to parameter PARAM of device ID

Numbers are decimal or hexadecimal with 0x. Sleep, pause and stay-awake arm
reply windows: they act on the packets that arrive while the monitor listens.
stdout carries the records only; command results, by their Response_Type name
(RT_ACK, RT_NOBASE, RT_NORESPONSE, RT_NAK, RT_INVALID_DATA), go to stderr
(with --format json also to stdout, as records of "kind" "result").

Packets lost on their way (the monitor fell behind, an outage longer than
the station keeps, a gap by sequence number) are told on stderr as the next
packet arrives, with the station times between which they went missing (at
most a line a second; more gaps fold into the next line), and in all at the
end. With --format json each gap is also a record of "kind" "gap"; CSV and
line protocol carry readings only.

Alarms the catalogue's limits raise (high, low, stale, battery, error) and
their clearing are told on stderr, one line each; with --format json also as
records of "kind" "alarm", and with --mqtt on telquin/STATION/TAG/alarm.
Exit status: 0 done, 1 a call or a write failed or no base station, 2 bad
arguments.
)";

volatile sig_atomic_t stop_requested = 0;

void RequestStop(int) {
  stop_requested = 1;
  // A second Ctrl-C ends the program at once.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

struct UsageError {
  std::string message;
};

// A broker URL that names no station (mqtt://host, mqtt://host:1883/)
// publishes under this machine's short host name, as gateways do: one step
// fewer for the common case of one monitor a machine. Characters a topic
// level cannot hold become '_'.
std::string WithDefaultName(std::string url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;  // refused by the parser, with its reason
  const std::size_t slash = url.find('/', scheme + 3);
  if (slash != std::string::npos && slash + 1 < url.size()) return url;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return url;
  std::string name(host, ::strnlen(host, sizeof host));
  name = name.substr(0, name.find('.'));
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  }
  if (slash == std::string::npos) url += '/';
  std::fprintf(stderr, "telquin-monitor: --mqtt names no station: publishing as \"%s\", this machine's name\n",
               name.c_str());
  return url + name;
}

std::optional<long long> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  long long value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFLL) return std::nullopt;
  }
  return value;
}

long long Number(std::string_view option, std::string_view text, long long low, long long high) {
  auto value = ParseNumber(text);
  if (!value || *value < low || *value > high) {
    throw UsageError{std::string(option) + " takes a number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not \"" + std::string(text) + "\""};
  }
  return *value;
}

double Seconds(std::string_view option, std::string_view text) {
  char* end = nullptr;
  const std::string copy(text);
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || *end || !std::isfinite(value) || value < 0 || value > 1e9) {
    throw UsageError{std::string(option) + " takes seconds (0 or more), not \"" + copy + "\""};
  }
  return value;
}

struct Command {
  std::string name;  // as given, without the dashes
  long long a = 0, b = 0;
  std::string text{};
  bool config = false;
};

struct Options {
  std::optional<long long> port;
  std::optional<long long> baud;
  long long station = 1;
  std::optional<double> seconds;
  long long duration = 10;
  std::string format = "csv";
  bool format_given = false;
  std::optional<packet::TextEncoding> text_encoding;
  std::optional<mqtt::Url> mqtt;
  bool homeassistant = false;
  std::string catalogue;
  bool help = false;
  std::string record;
  bool version = false;
  std::vector<Command> commands;
};

Options ParseArguments(int argc, char** argv) {
  Options options;
  // Each option's values: the text after "=" (--seconds=5) and the
  // arguments that follow it.
  std::string_view arg;
  std::optional<std::string_view> inline_value;
  int i = 1;
  auto value = [&] {
    if (inline_value) return *std::exchange(inline_value, std::nullopt);
    if (i + 1 >= argc) throw UsageError{std::string(arg) + " needs a value"};
    return std::string_view(argv[++i]);
  };
  auto values = [&](int count) {
    const int given = (inline_value ? 1 : 0) + (argc - 1 - i);
    if (given < count) throw UsageError{std::string(arg) + " needs " + std::to_string(count) + " values"};
    std::vector<std::string_view> all;
    while (static_cast<int>(all.size()) < count) all.push_back(value());
    return all;
  };
  for (; i < argc; ++i) {
    arg = argv[i];
    inline_value.reset();
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
      inline_value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    const bool flag = arg == "--help" || arg == "-h" || arg == "--version" || arg == "--json" || arg == "--homeassistant" ||
                      arg == "--stay-awake" || arg == "--station-id" || arg == "--pair" || arg == "--config";
    if (flag && inline_value) throw UsageError{std::string(arg) + " takes no value"};
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--json") {
      options.format = "json";
      options.format_given = true;
    } else if (arg == "--mqtt") {
      std::string error;
      options.mqtt = mqtt::ParseUrl(WithDefaultName(std::string(value())), error);
      if (!options.mqtt) throw UsageError{"--mqtt: " + error};
    } else if (arg == "--homeassistant") {
      options.homeassistant = true;
    } else if (arg == "--format") {
      const std::string_view name = value();
      if (!monitor::MakeFormat(name)) {
        throw UsageError{"--format takes one of " + std::string(monitor::kFormatNames) + ", not \"" +
                         std::string(name) + "\""};
      }
      options.format = name;
      options.format_given = true;
    } else if (arg == "--text-encoding") {
      const std::string_view name = value();
      options.text_encoding = packet::TextEncodingNamed(name);
      if (!options.text_encoding) {
        throw UsageError{"--text-encoding takes cp1252 or utf-8, not \"" + std::string(name) + "\""};
      }
    } else if (arg == "--catalogue") {
      options.catalogue = value();
      // A mistyped name is said now, not found out from raw tags later.
      if (options.catalogue.empty() || !std::ifstream(options.catalogue)) {
        throw UsageError{"--catalogue: cannot read \"" + options.catalogue + "\""};
      }
    } else if (arg == "--record") {
      options.record = value();
    } else if (arg == "--port") {
      options.port = Number(arg, value(), 1, 32767);
    } else if (arg == "--baud") {
      options.baud = Number(arg, value(), 1, 0x7FFFFFFF);
    } else if (arg == "--station") {
      options.station = Number(arg, value(), 0, 255);
    } else if (arg == "--seconds") {
      options.seconds = Seconds(arg, value());
    } else if (arg == "--duration") {
      options.duration = Number(arg, value(), 0, 255);
    } else if (arg == "--sleep" || arg == "--pause") {
      options.commands.push_back({std::string(arg.substr(2)), Number(arg, value(), 0, 65535)});
    } else if (arg == "--stay-awake" || arg == "--station-id") {
      options.commands.push_back({std::string(arg.substr(2))});
    } else if (arg == "--wake") {
      const std::string_view id = value();
      options.commands.push_back({"wake", id == "all" ? 0xFFFFFF : Number(arg, id, 0, 0xFFFFFF)});
    } else if (arg == "--channel") {
      options.commands.push_back({"channel", Number(arg, value(), 1, 16)});
    } else if (arg == "--pair") {
      options.commands.push_back({"pair"});
    } else if (arg == "--config") {
      if (options.commands.empty() || options.commands.back().name != "pair") {
        throw UsageError{"--config belongs right after --pair"};
      }
      options.commands.back().config = true;
    } else if (arg == "--read") {
      const auto v = values(2);
      options.commands.push_back({"read", Number(arg, v[0], 0, 0xFFFFFF), Number(arg, v[1], 0, 255)});
    } else if (arg == "--write") {
      const auto v = values(3);
      options.commands.push_back(
          {"write", Number(arg, v[0], 0, 0xFFFFFF), Number(arg, v[1], 0, 255), std::string(v[2])});
    } else {
      throw UsageError{"unknown option \"" + std::string(arg) + "\""};
    }
  }
  if (options.baud && !options.port) throw UsageError{"--baud needs --port"};
  if (options.homeassistant && !options.mqtt) throw UsageError{"--homeassistant needs --mqtt"};
  return options;
}

std::string ResultName(long result) {
  static constexpr const char* kNames[] = {"RT_ACK", "RT_NOBASE", "RT_NORESPONSE", "RT_NAK", "RT_INVALID_DATA"};
  if (result >= 0 && result < 5) return kNames[result];
  return "result " + std::to_string(result);
}

std::string Hex(long long value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llX", digits, value);
  return text;
}

std::string JsonText(std::string_view text) {
  std::string out;
  monitor::AppendJsonString(text, out);
  return out;
}

// A word as a shell reads it back: quoted unless plainly safe.
std::string ShellWord(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./+:@%=,-") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command that registers the server for this user, as this build or
// installation lays it out (the viewer says the same): regsvr and the
// server beside this program (a build tree), else regsvr on the path.
std::string RegistrationCommand() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  const std::filesystem::path beside = folder / "regsvr";
  const std::filesystem::path server = folder / "libTelquin.so";
  const std::string regsvr = std::filesystem::exists(beside, error) ? beside.string() : std::string("regsvr");
  return ShellWord(regsvr) + " " + (std::filesystem::exists(server, error) ? ShellWord(server.string()) : "libTelquin.so");
}

class Monitor {
 public:
  Monitor(const Options& options, std::unique_ptr<monitor::Format> format)
      : options_(options), format_(std::move(format)) {}

  int Run() {
    HRESULT hr = CoCreateInstance(CLSID_DataProvider, nullptr, CLSCTX_INPROC_SERVER, IID__DataProvider,
                                  reinterpret_cast<void**>(&dp_));
    if (hr == REGDB_E_CLASSNOTREG) {
      std::fprintf(stderr,
                   "telquin-monitor: Telquin.DataProvider is not registered for this user; register it with\n  %s\n",
                   RegistrationCommand().c_str());
      return 1;
    }
    if (FAILED(hr)) return Fail("creating Telquin.DataProvider", hr);

    const bool listen = !options_.seconds || *options_.seconds > 0;
    if (listen && !Connect()) {
      Release();
      return 1;
    }
    SHORT opened = -1;
    const SHORT port = static_cast<SHORT>(options_.port.value_or(0));
    const LONG baud = static_cast<LONG>(options_.port ? options_.baud.value_or(19200) : 0);
    if (hr = dp_->Initialise(port, baud, &opened); FAILED(hr)) {
      status_ = Fail("Initialise", hr);
    } else if (opened != 0) {
      std::fprintf(stderr, "telquin-monitor: no base station on %s (open result %d)\n",
                   options_.port ? ("serial port " + std::to_string(*options_.port)).c_str() : "USB", opened);
      status_ = 1;
    } else if (!options_.mqtt || StartMqtt()) {
      // The header comes first, before anything a command writes.
      if (listen && to_stdout_) format_->Header(output_.Buffer());
      for (const Command& command : options_.commands) {
        if (stop_requested || !Flush()) break;
        Send(command);
      }
      if (listen && !stop_requested && Flush()) Listen();
      if (listen) TellAlarms();  // what the last packets brought
      Flush();
      ReportLosses();
      StopMqtt();
    }
    dp_->Terminate();
    Release();
    return status_;
  }

 private:
  int Fail(const char* what, HRESULT hr) {
    std::string detail;
    if (auto info = com::TakeErrorInfo()) detail = ": " + info->description;
    if (in_mqtt_command_) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
      mqtt_answer_ = "\"result\":\"failed\",\"error\":" + JsonText(std::string(code) + detail);
      return 1;
    }
    std::fprintf(stderr, "telquin-monitor: %s failed (0x%08X)%s\n", what, static_cast<unsigned>(hr), detail.c_str());
    status_ = 1;
    return 1;
  }

  // Writes what the output holds; false once nothing more can be written. A
  // reader that went away (`| head`) ends the listening the way Ctrl-C does,
  // so the connection is closed and the driver copy removed; a failed write
  // (a full disk) also sets the exit status.
  bool Flush() {
    const bool was_open = output_.state() == monitor::Output::State::kOpen;
    switch (output_.Flush()) {
      case monitor::Output::State::kOpen: return true;
      case monitor::Output::State::kReaderGone:
        // As other tools in a pipe: said, and not a success (`set -o
        // pipefail` and `&&` see it), however much was written before.
        if (was_open) std::fprintf(stderr, "telquin-monitor: the output's reader went away (broken pipe); stopping\n");
        status_ = 1;
        break;
      case monitor::Output::State::kFailed:
        if (was_open) std::fprintf(stderr, "telquin-monitor: cannot write the output: %s\n", output_.error().c_str());
        status_ = 1;
        break;
    }
    stop_requested = 1;
    return false;
  }

  // With --mqtt, stdout carries records only when a format was asked for.
  bool StartMqtt() {
    mqtt::Settings settings;
    settings.broker = *options_.mqtt;
    std::string error;
    if (mqtt::SettingsFromEnvironment(settings, error)) {
      mqtt_ = monitor::MqttOutput::Start(
          std::move(settings), options_.homeassistant,
          [this](std::uint16_t tag, const monitor::DeviceCommand& c) { return RunMqttCommand(tag, c); }, error);
    }
    if (!mqtt_) {
      std::fprintf(stderr, "telquin-monitor: --mqtt: %s\n", error.c_str());
      status_ = 1;
      return false;
    }
    to_stdout_ = options_.format_given;
    return true;
  }

  void StopMqtt() {
    if (!mqtt_) return;
    // Read after the client has stopped: what it could not send at the end counts too.
    mqtt_->Close();
    const bool reached = mqtt_->EverConnected();
    const std::string why = mqtt_->LastError();
    const std::uint64_t dropped = mqtt_->Dropped();
    mqtt_.reset();
    if (dropped) {
      std::fprintf(stderr, "telquin-monitor: MQTT: %llu messages dropped (the broker away or too slow to take them)\n",
                   static_cast<unsigned long long>(dropped));
    }
    if (!reached) {
      std::fprintf(stderr, "telquin-monitor: MQTT: never connected to %s%s%s\n", options_.mqtt->ToString().c_str(),
                   why.empty() ? "" : ": ", why.c_str());
      status_ = 1;
    }
  }

  bool Connect() {
    IConnectionPointContainer* container = nullptr;
    HRESULT hr = dp_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (SUCCEEDED(hr)) {
      hr = container->FindConnectionPoint(DIID___DataProvider, &point_);
      container->Release();
    }
    if (SUCCEEDED(hr)) hr = point_->Advise(&sink_, &cookie_);
    if (FAILED(hr)) {
      Fail("connecting to PacketArrived", hr);
      return false;
    }
    sink_.UsePacketInfo(dp_);  // else the values are read from their texts
    // Alarms are kept from this first question on; without it, raw tags.
    meanings_.Use(dp_);
    sink_.OnGap([this](const monitor::LossGap& gap) { Gap(gap); });
    return true;
  }

  void Release() {
    if (point_) {
      if (cookie_) point_->Unadvise(cookie_);
      point_->Release();
      point_ = nullptr;
    }
    sink_.UsePacketInfo(nullptr);
    meanings_.Use(nullptr);
    if (dp_) dp_->Release();
    dp_ = nullptr;
  }

  // What the driver lost in all, asked before Terminate ends its count; a
  // provider that tells no losses reports nothing.
  void ReportLosses() {
    loss_report_.Finish();
    ITelquinPacketInfo3* info = nullptr;
    if (FAILED(dp_->QueryInterface(IID_ITelquinPacketInfo3, reinterpret_cast<void**>(&info)))) return;
    monitor::LossCounts totals{};
    LONG causes = 0;
    const HRESULT hr = info->Losses(totals.data(), static_cast<LONG>(totals.size()), &causes);
    info->Release();
    if (SUCCEEDED(hr)) std::fputs(monitor::LossSummary(totals).c_str(), stderr);
  }

  // A gap the driver told, before the packet after it: on stderr for
  // people, and as a record where the format carries one.
  void Gap(const monitor::LossGap& gap) {
    loss_report_.Told(gap, std::chrono::steady_clock::now());
    if (to_stdout_ && output_.state() == monitor::Output::State::kOpen) format_->Gap(gap, output_.Buffer());
  }

  BYTE Station() const { return static_cast<BYTE>(options_.station); }

  // A command's outcome: a line on stderr for people ("read 0x100F01 1: RT_ACK
  // 300"), and a record for formats that carry results, whose "result" is
  // the name alone. A command from MQTT keeps it for its answer instead.
  void Result(const std::string& command, const std::string& result, const std::string& detail = {},
              const std::string& fields = {}) {
    if (in_mqtt_command_) {
      mqtt_answer_ = "\"result\":" + JsonText(result) + (fields.empty() ? "" : "," + fields);
      return;
    }
    std::fprintf(stderr, "%s: %s%s%s\n", command.c_str(), result.c_str(), detail.empty() ? "" : " ",
                 detail.c_str());
    format_->Result({std::chrono::system_clock::now(), command, result, fields}, output_.Buffer());
  }

  // A command from .../<TAG>/set: what its answer on .../result says.
  std::string RunMqttCommand(std::uint16_t tag, const monitor::DeviceCommand& d) {
    Command c;
    c.name = monitor::CommandName(d.kind);
    switch (d.kind) {
      case monitor::DeviceCommand::Kind::kSleep:
      case monitor::DeviceCommand::Kind::kPause: c.a = tag; break;
      case monitor::DeviceCommand::Kind::kWake: c.a = d.id; break;
      case monitor::DeviceCommand::Kind::kRead:
      case monitor::DeviceCommand::Kind::kWrite:
        c.a = d.id;
        c.b = d.param;
        c.text = d.value;
        break;
    }
    // Its failure is the answer's, not the monitor's exit status. The
    // library's waits run messages, so a command may arrive inside another.
    const int status = status_;
    const bool outer = std::exchange(in_mqtt_command_, true);
    std::string outer_answer = std::exchange(mqtt_answer_, "\"result\":\"failed\"");
    Send(c);
    std::string answer = std::exchange(mqtt_answer_, std::move(outer_answer));
    in_mqtt_command_ = outer;
    status_ = status;
    return answer;
  }

  void Send(const Command& c) {
    HRESULT hr = S_OK;
    if (c.name == "sleep") {
      if (hr = dp_->SleepByDataTag(static_cast<LONG>(c.a)); SUCCEEDED(hr)) Result("sleep " + Hex(c.a, 4), "armed");
    } else if (c.name == "pause") {
      if (hr = dp_->PauseByDataTag(static_cast<LONG>(c.a)); SUCCEEDED(hr)) {
        // The library's pause answers every packet in its window, whichever
        // tag sent it: said with the result, as a per-tag topic suggests less.
        if (c.a) {
          Result("pause " + Hex(c.a, 4), "armed", "(every device heard in the next 5 s is paused, not only this tag's)",
                 "\"reaches\":\"every device heard in the next 5 s\"");
        } else {
          Result("pause " + Hex(c.a, 4), "disarmed");
        }
      }
    } else if (c.name == "stay-awake") {
      if (hr = dp_->BroadcastStayAwake(); SUCCEEDED(hr)) {
        stay_awake_ = true;
        Result("stay-awake", "armed");
      }
    } else if (c.name == "wake") {
      hr = c.a == 0xFFFFFF ? dp_->WakeBroadcast(Station()) : dp_->WakeByID(Station(), static_cast<LONG>(c.a));
      if (SUCCEEDED(hr)) Result("wake " + (c.a == 0xFFFFFF ? std::string("all") : "0x" + Hex(c.a, 6)), "sent");
    } else if (c.name == "channel") {
      BYTE channel = 0;
      if (hr = dp_->put_BaseStationChannel(Station(), static_cast<BYTE>(c.a)); SUCCEEDED(hr)) {
        hr = dp_->get_BaseStationChannel(Station(), &channel);
      }
      if (SUCCEEDED(hr)) {
        const bool changed = channel == c.a;
        Result("channel " + std::to_string(c.a), changed ? "set" : "not set",
               changed ? "" : "(reads " + std::to_string(channel) + ")",
               "\"channel\":" + std::to_string(channel));
        if (!changed) status_ = 1;
      }
    } else if (c.name == "station-id") {
      LONG id = 0;
      if (hr = dp_->BaseStationID(Station(), &id); SUCCEEDED(hr)) {
        Result("station-id", id ? "0x" + Hex(id, 6) : "not readable", {}, "\"id\":" + std::to_string(id));
        if (!id) status_ = 1;
      }
    } else if (c.name == "pair") {
      LONG id = 0, tag = 0;
      SHORT result = 0;
      const BYTE duration = static_cast<BYTE>(options_.duration);
      hr = c.config ? dp_->PairConfig(Station(), 0, duration, &id, &tag, &result)
                    : dp_->Pair(Station(), 0, duration, &id, &tag, &result);
      if (SUCCEEDED(hr)) {
        const std::string name = c.config ? "pair --config" : "pair";
        if (result == 0) {
          Result(name, ResultName(result), "ID 0x" + Hex(id, 6) + " tag " + Hex(tag & 0xFFFF, 4),
                 "\"id\":" + std::to_string(id) + ",\"tag\":" + JsonText(Hex(tag & 0xFFFF, 4)));
        } else {
          Result(name, ResultName(result), "(nothing paired)");
          status_ = 1;
        }
      }
    } else if (c.name == "read") {
      BYTE station = Station(), command = static_cast<BYTE>(c.b);
      LONG id = static_cast<LONG>(c.a);
      com::Bstr value;
      Response_Type result = RT_ACK;
      if (hr = dp_->RemoteRead(&station, &id, &command, value.out(), &result); SUCCEEDED(hr)) {
        const std::string text = platform::Utf16ToUtf8(value.View());
        Result("read 0x" + Hex(c.a, 6) + " " + std::to_string(c.b), ResultName(result), result == RT_ACK ? text : "",
               result == RT_ACK ? "\"value\":" + JsonText(text) : "");
        if (result != RT_ACK) status_ = 1;
      }
    } else if (c.name == "write") {
      BYTE station = Station(), command = static_cast<BYTE>(c.b);
      LONG id = static_cast<LONG>(c.a);
      com::Bstr value(c.text);
      BSTR text = value.get();
      Response_Type result = RT_ACK;
      if (hr = dp_->RemoteWrite(&station, &id, &command, &text, &result); SUCCEEDED(hr)) {
        Result("write 0x" + Hex(c.a, 6) + " " + std::to_string(c.b) + " " + c.text, ResultName(result));
        if (result != RT_ACK) status_ = 1;
      }
    }
    if (FAILED(hr)) Fail(("--" + c.name).c_str(), hr);
  }

  // The catalogue's version is checked with the alarms (CheckCatalogue), not
  // for each packet: an edit shows within 50 ms.
  void Print(const monitor::Record& record) {
    const monitor::TagMeaning* meaning = meanings_.Of(record.tag);
    if (mqtt_) mqtt_->Publish(record, meaning);
    if (to_stdout_ && output_.state() == monitor::Output::State::kOpen) {
      format_->Packet(record, meaning, output_.Buffer());
      output_.MaybeFlush();
      if (output_.state() != monitor::Output::State::kOpen) Flush();
    }
    AlarmsDue(true);
  }

  // The alarm changes a packet brings are taken right after it, but at most
  // every 50 ms, and about once a second for tags gone silent: each take has
  // the provider check every tag it knows for silence, too much to do for
  // each packet of a flood over thousands of tags.
  void AlarmsDue(bool after_packet) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    alarms_pending_ = alarms_pending_ || after_packet;
    const auto since = now - last_alarm_take_;
    if ((alarms_pending_ && since >= std::chrono::milliseconds(50)) || since >= std::chrono::seconds(1)) {
      last_alarm_take_ = now;
      alarms_pending_ = false;
      CheckCatalogue();
      TellAlarms();
    }
  }

  // A catalogue changed while running: MQTT discovery says the new names.
  void CheckCatalogue() {
    if (meanings_.Refresh() && mqtt_) {
      mqtt_->Remean([this](std::uint16_t tag) { return meanings_.Of(tag); });
    }
  }

  // The alarm changes the provider has for us: a line each on stderr, a
  // record where the format carries one, MQTT's alarm state.
  void TellAlarms() {
    alarms_.clear();
    meanings_.TakeAlarms(alarms_);
    for (const packet::AlarmChange& change : alarms_) {
      const monitor::TagMeaning* meaning = meanings_.Of(change.tag);
      std::fprintf(stderr, "%s\n", monitor::AlarmLine(change, meaning).c_str());
      if (mqtt_) mqtt_->Publish(change, meaning);
      if (to_stdout_ && output_.state() == monitor::Output::State::kOpen) {
        format_->Alarm(change, meaning, output_.Buffer());
      }
    }
  }

  // Runs the thread's message queue, where the packets arrive, until the time
  // is up or a signal asks to stop; keeps the devices awake when asked, as
  // often as a viewer would. What a round of messages brought is written at
  // its end.
  void Listen() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = options_.seconds ? start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(*options_.seconds))
                                      : Clock::time_point::max();
    auto next_stay_awake = start + std::chrono::seconds(3);
    while (!stop_requested) {
      const auto now = Clock::now();
      if (now >= end) break;
      if (stay_awake_ && now >= next_stay_awake) {
        if (HRESULT hr = dp_->BroadcastStayAwake(); FAILED(hr)) {
          Fail("BroadcastStayAwake", hr);
          stay_awake_ = false;
        }
        next_stay_awake = now + std::chrono::seconds(3);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
      platform::WaitForMessages(static_cast<int>(std::min<long long>(left, 200)));
      loss_report_.Due(Clock::now());
      // Silent tags raise their stale alarms with no packet to bring them.
      AlarmsDue(false);
      if (!Flush()) break;
    }
  }

  const Options& options_;
  std::unique_ptr<monitor::Format> format_;
  monitor::Output output_{STDOUT_FILENO};
  _DataProvider* dp_ = nullptr;
  IConnectionPoint* point_ = nullptr;
  DWORD cookie_ = 0;
  monitor::PacketSink sink_{[this](const monitor::Record& r) { Print(r); }};
  monitor::LossReport loss_report_{[](const std::string& line) { std::fputs(line.c_str(), stderr); }};
  std::unique_ptr<monitor::MqttOutput> mqtt_;
  monitor::Meanings meanings_;
  std::vector<packet::AlarmChange> alarms_;  // reused
  std::chrono::steady_clock::time_point last_alarm_take_{};
  bool alarms_pending_ = false;  // packets arrived since the last take
  bool to_stdout_ = true;
  bool in_mqtt_command_ = false;  // a command from MQTT runs: Result and Fail fill its answer
  std::string mqtt_answer_;
  bool stay_awake_ = false;
  int status_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseArguments(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "telquin-monitor: %s (see --help)\n", error.message.c_str());
    return 2;
  }
  if (options.text_encoding) packet::SetTextEncoding(*options.text_encoding);
  if (options.help || options.version) {
    if (options.help) {
      std::fputs(kUsage, stdout);
    } else {
      std::printf("telquin-monitor %s\n", TELQUIN_VERSION);
    }
    if (std::fflush(stdout) != 0) {
      std::perror("telquin-monitor: cannot write the output");
      return 1;
    }
    return 0;
  }
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writes to a closed pipe fail instead of killing the program mid-connection.
  signal(SIGPIPE, SIG_IGN);

  // The driver copy records what it delivers, raw, as it delivers it.
  if (!options.record.empty()) setenv("ZEBDRV_RECORD", options.record.c_str(), 1);
  // The provider reads the catalogue this names (and reports its problems).
  if (!options.catalogue.empty()) setenv("TELQUIN_CATALOGUE", options.catalogue.c_str(), 1);
  com::CoInitialize(nullptr);
  const int status = Monitor(options, monitor::MakeFormat(options.format)).Run();
  com::CoUninitialize();
  return status;
}
