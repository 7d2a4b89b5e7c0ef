// A headless monitor of one base station: an automation client of
// Telquin.DataProvider written to the binary interface alone. It prints every
// PacketArrived as a line of CSV (or JSON), sends the device and base station
// commands the command line asks for, and stops after a time or on Ctrl-C.
#include <dlfcn.h>
#include <link.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/Telquin.h"
#include "platform/com/runtime.h"
#include "platform/messages.h"

using namespace telquin;

namespace {

// Printed unchanged by --help. The ranges and defaults quoted here repeat those in ParseArguments,
// Options and Run, so a change there needs one here too.
constexpr const char* kUsage = R"(Usage: telquin-monitor [options] [commands]

Opens a base station through Telquin.DataProvider and prints every packet that
arrives as a line: time, base station, tag (4 hex digits), value, status,
RSSI, CV, battery-low and error flags.

Options:
  --port N          open the serial base station on port N (default: USB)
  --baud B          baud rate of the serial port (default 19200)
  --station B       base station address the commands use (default 1)
  --seconds S       stop after S seconds (default: on Ctrl-C or SIGTERM);
                    0 runs the commands and stops without listening
  --json            JSON lines instead of CSV with a header
  --help            this text

Commands, run in the order given, before listening:
  --sleep TAG           answer the packets of TAG with a sleep command
  --pause TAG           answer every packet with a pause command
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
Results are printed by their Response_Type name (RT_ACK, RT_NOBASE,
RT_NORESPONSE, RT_NAK, RT_INVALID_DATA). Exit status: 0 done, 1 a call
failed or no base station, 2 bad arguments.
)";

// The one thing the signal handler shares with the rest of the program. This type can be written
// from a handler, and volatile makes the loops read it afresh.
volatile sig_atomic_t stop_requested = 0;

// Sets a flag and leaves the cleanup to the main flow, since printing or COM calls are not allowed
// inside a signal handler.
void RequestStop(int) {
  stop_requested = 1;
  // A second Ctrl-C ends the program at once.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

struct UsageError {
  std::string message;
};

// Accepts digits alone, so a sign, a space or a trailing letter gives nullopt. "0x1F" loses its
// prefix and becomes 1 * 16 + 15 = 31; a bare "0x" is too short for the prefix test, is read as
// decimal and fails at the x.
std::optional<long long> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  long long value = 0;
  for (char c : text) {
    // Letters give 10 to 15 in either base, and the test against base below turns them away in
    // decimal. The 99 exceeds both bases, so other characters fail the same test.
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    // Tested after each digit, so value stays far below the limit of long long however long the
    // text is.
    if (value > 0xFFFFFFFFLL) return std::nullopt;
  }
  return value;
}

// Both bounds are inclusive. A bad number leaves through UsageError, which main turns into exit
// status 2.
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
  // An empty string also leaves *end at zero, so it needs its own test. The upper limit keeps the
  // deadline in Listen representable: 1e9 seconds are 1e18 nanoseconds, which fits a signed 64-bit
  // count.
  if (copy.empty() || *end || !std::isfinite(value) || value < 0 || value > 1e9) {
    throw UsageError{std::string(option) + " takes seconds (0 or more), not \"" + copy + "\""};
  }
  return value;
}

// What a and b hold depends on name: a is the tag, device ID or channel, b the parameter number of
// read and write. The text field is filled for write, and config is set for pair.
struct Command {
  std::string name;  // as given, without the dashes
  long long a = 0, b = 0;
  std::string text{};
  bool config = false;
};

// An absent optional differs from zero: without seconds the monitor listens until a signal, while
// 0 means no listening at all. A repeated option overwrites the earlier value, whereas commands
// add up in the order given.
struct Options {
  std::optional<long long> port;
  std::optional<long long> baud;
  long long station = 1;
  std::optional<double> seconds;
  long long duration = 10;
  bool json = false;
  bool help = false;
  std::vector<Command> commands;
};

Options ParseArguments(int argc, char** argv) {
  Options options;
  // Checks that count more arguments follow, then steps i onto the next one and returns it. With
  // argc 3 and i 1, one value is there (2 < 3) but two are not (3 >= 3).
  auto value = [&](int& i, std::string_view option, int count = 1) {
    if (i + count >= argc) {
      throw UsageError{std::string(option) + (count == 1 ? " needs a value" : " needs " + std::to_string(count) + " values")};
    }
    return std::string_view(argv[++i]);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--port") {
      options.port = Number(arg, value(i, arg), 1, 32767);
    } else if (arg == "--baud") {
      options.baud = Number(arg, value(i, arg), 1, 0x7FFFFFFF);
    } else if (arg == "--station") {
      options.station = Number(arg, value(i, arg), 0, 255);
    } else if (arg == "--seconds") {
      options.seconds = Seconds(arg, value(i, arg));
    } else if (arg == "--duration") {
      // Limited to 255 because Send passes the duration as a BYTE.
      options.duration = Number(arg, value(i, arg), 0, 255);
    } else if (arg == "--sleep" || arg == "--pause") {
      options.commands.push_back({std::string(arg.substr(2)), Number(arg, value(i, arg), 0, 65535)});
    } else if (arg == "--stay-awake" || arg == "--station-id") {
      options.commands.push_back({std::string(arg.substr(2))});
    } else if (arg == "--wake") {
      const std::string_view id = value(i, arg);
      // The word and the number 0xFFFFFF store the same value, and Send recognises the broadcast
      // by that value.
      options.commands.push_back({"wake", id == "all" ? 0xFFFFFF : Number(arg, id, 0, 0xFFFFFF)});
    } else if (arg == "--channel") {
      options.commands.push_back({"channel", Number(arg, value(i, arg), 1, 16)});
    } else if (arg == "--pair") {
      options.commands.push_back({"pair"});
    } else if (arg == "--config") {
      // Changes the command added last, so it must come after --pair with no other command between
      // them.
      if (options.commands.empty() || options.commands.back().name != "pair") {
        throw UsageError{"--config belongs right after --pair"};
      }
      options.commands.back().config = true;
    } else if (arg == "--read") {
      // Checks up front that both values are there, so the error message names the full count. The
      // step back then lets the calls below read them from the first one.
      value(i, arg, 2);
      --i;
      const long long id = Number(arg, value(i, arg), 0, 0xFFFFFF);
      options.commands.push_back({"read", id, Number(arg, value(i, arg), 0, 255)});
    } else if (arg == "--write") {
      value(i, arg, 3);
      --i;
      const long long id = Number(arg, value(i, arg), 0, 0xFFFFFF);
      const long long param = Number(arg, value(i, arg), 0, 255);
      options.commands.push_back({"write", id, param, std::string(value(i, arg))});
    } else {
      throw UsageError{"unknown option \"" + std::string(arg) + "\""};
    }
  }
  // Tested after the loop so that --baud may come before --port on the command line.
  if (options.baud && !options.port) throw UsageError{"--baud needs --port"};
  return options;
}

// The index is the numeric Response_Type, so the names must stay in the order of its values. A
// number outside 0 to 4 is printed as it is.
std::string ResultName(long result) {
  static constexpr const char* kNames[] = {"RT_ACK", "RT_NOBASE", "RT_NORESPONSE", "RT_NAK", "RT_INVALID_DATA"};
  if (result >= 0 && result < 5) return kNames[result];
  return "result " + std::to_string(result);
}

// The digits argument is a minimum width: Hex(0x1F, 4) gives "001F", and a longer value is not
// cut.
std::string Hex(long long value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llX", digits, value);
  return text;
}

// Local time with milliseconds, ISO 8601.
std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder drops the whole seconds: 1234567 ms leaves 567. The %03d below keeps leading
  // zeros, so 7 ms prints as .007.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(ms));
  return text;
}

// A value as readable text: the zero characters that pad a string or binary
// payload to the reception buffer's end are left out; other control
// characters become \xNN, a backslash \\.
std::string Readable(std::u16string_view value) {
  while (!value.empty() && value.back() == 0) value.remove_suffix(1);
  // Ordinary characters gather in plain and are converted to UTF-8 as a run, so the two halves of
  // a surrogate pair are converted together. An escape flushes the run first to keep the order.
  std::string escaped;
  std::u16string plain;
  auto flush = [&] {
    if (plain.empty()) return;
    com::Bstr part(plain);
    escaped += part.Utf8();
    plain.clear();
  };
  for (char16_t c : value) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      flush();
      char code[8];
      // The format for a backslash has no conversion, so snprintf ignores the extra argument. A
      // tab (9) becomes \x09.
      std::snprintf(code, sizeof code, c == '\\' ? "\\\\" : "\\x%02X", static_cast<unsigned>(c));
      escaped += code;
    } else {
      plain.push_back(c);
    }
  }
  flush();
  return escaped;
}

// Quotes a field that holds a comma, quote or line break, or that starts or ends with a space some
// readers would trim. Inner quotes are doubled: a"b becomes "a""b".
std::string Csv(const std::string& field) {
  if (field.find_first_of(",\"\n\r") == std::string::npos && (field.empty() || (field.front() != ' ' && field.back() != ' '))) {
    return field;
  }
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters; they are copied unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04X", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Packet {
  long base_station = 0, tag = 0, status = 0, rssi = 0, cv = 0;
  bool battery_low = false, error = false;
  std::string value;
};

// Reads argument `index` (in the event's own order) as `type`, whether it
// came by reference or by value.
bool Argument(DISPPARAMS* params, UINT index, VARTYPE type, VARIANT& out) {
  // Initialised before any return, so the caller may clear out even when this fails.
  VariantInit(&out);
  if (index >= params->cArgs) return false;
  // Dispatch arguments are stored last first: with eight of them, index 0 is rgvarg[7] and index 7
  // is rgvarg[0].
  return SUCCEEDED(VariantChangeType(&out, &params->rgvarg[params->cArgs - 1 - index], 0, type));
}

// The event sink: PacketArrived is dispid 1 with eight arguments.
class PacketSink final : public IDispatch {
 public:
  explicit PacketSink(std::function<void(const Packet&)> print) : print_(std::move(print)) {}

  // Answers to the current event interface and its earlier identifiers with the same IDispatch
  // pointer. A success adds a reference that the caller must release; a refusal sets the pointer
  // to null.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    for (const GUID* iid : {&IID_IUnknown, &IID_IDispatch, &DIID___DataProvider, &DIID___DataProvider_v0,
                            &DIID___DataProvider_v1, &DIID___DataProvider_v2, &DIID___DataProvider_v3,
                            &DIID___DataProvider_v4}) {
      if (riid == *iid) {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
      }
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on main's stack; the count only checks the balance.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  // Reports no type information, which matches the E_NOTIMPL of GetTypeInfo. Callers have to
  // invoke by dispid, as names are not looked up either.
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    // Other events are accepted and ignored, so the source sees no error for them.
    if (id != DISPID_PacketArrived) return S_OK;
    if (!params || params->cArgs != 8) return DISP_E_BADPARAMCOUNT;
    VARIANT v[8];
    const VARTYPE types[8] = {VT_I4, VT_I4, VT_BSTR, VT_I4, VT_I4, VT_I4, VT_BOOL, VT_BOOL};
    bool ok = true;
    // Argument stands to the left of && so that it runs for each index even after a failure.
    // Otherwise some variants would reach VariantClear uninitialised.
    for (UINT i = 0; i < 8; ++i) ok = Argument(params, i, types[i], v[i]) && ok;
    if (ok) {
      Packet p;
      p.base_station = v[0].lVal;
      // Removes the sign extension of a tag that came as a negative 16-bit number: -32767 becomes
      // 0x8001.
      p.tag = v[1].lVal & 0xFFFF;
      // Readable returns its own string, so the packet does not depend on the BSTR that is freed
      // below.
      p.value = Readable(com::ViewOfBstr(v[2].bstrVal));
      p.status = v[3].lVal;
      p.rssi = v[4].lVal;
      p.cv = v[5].lVal;
      // VARIANT_TRUE is -1, so the flag is compared with zero and not with 1.
      p.battery_low = v[6].boolVal != 0;
      p.error = v[7].boolVal != 0;
      print_(p);
    }
    for (VARIANT& each : v) VariantClear(&each);
    return ok ? S_OK : DISP_E_TYPEMISMATCH;
  }
  ULONG References() const { return refs_; }

 private:
  std::function<void(const Packet&)> print_;
  // Starts at 1 for the owner, so balanced AddRef and Release calls bring it back to 1 and not to
  // 0.
  ULONG refs_ = 1;
};

// Holds one provider object and its event connection for a single run. Run drives the steps in
// order, packets come back through sink_ into Print, and status_ gathers the exit status along the
// way.
class Monitor {
 public:
  explicit Monitor(const Options& options) : options_(options) {}

  int Run() {
    HRESULT hr = CoCreateInstance(CLSID_DataProvider, nullptr, CLSCTX_INPROC_SERVER, IID__DataProvider,
                                  reinterpret_cast<void**>(&dp_));
    if (FAILED(hr)) return Fail("creating Telquin.DataProvider (is it registered?)", hr);

    // True without --seconds or with a positive time. When false, the sink is not connected at
    // all, so packets that arrive during the commands are not printed.
    const bool listen = !options_.seconds || *options_.seconds > 0;
    // Connected before Initialise, so the sink is in place when the base station opens. A failure
    // here returns without Terminate because nothing was initialised yet.
    if (listen && !Connect()) {
      Release();
      return 1;
    }
    // Preset to a failure value, so a call that succeeds without filling it in does not pass for
    // an open port.
    SHORT opened = -1;
    // Port 0 selects USB, and the baud rate is then 0 as well. The limit of 32767 in
    // ParseArguments makes the cast to SHORT exact.
    const SHORT port = static_cast<SHORT>(options_.port.value_or(0));
    const LONG baud = static_cast<LONG>(options_.port ? options_.baud.value_or(19200) : 0);
    if (hr = dp_->Initialise(port, baud, &opened); FAILED(hr)) {
      status_ = Fail("Initialise", hr);
    } else if (opened != 0) {
      std::fprintf(stderr, "telquin-monitor: no base station on %s (open result %d)\n",
                   options_.port ? ("serial port " + std::to_string(*options_.port)).c_str() : "USB", opened);
      status_ = 1;
    } else {
      // A command that fails records status 1 and the next one still runs; a stop request ends the
      // list between two commands.
      for (const Command& command : options_.commands) {
        if (stop_requested) break;
        Send(command);
      }
      if (listen && !stop_requested) Listen();
      ReportDropped();
    }
    // Also reached when Initialise failed or found no base station, so the later paths share one
    // cleanup.
    dp_->Terminate();
    Release();
    return status_;
  }

 private:
  // Call it right after the failing call, before another COM call can replace the thread's error
  // information. It sets status_ as well as returning 1, so callers may ignore the result.
  int Fail(const char* what, HRESULT hr) {
    std::string detail;
    if (auto info = com::TakeErrorInfo()) detail = ": " + info->description;
    std::fprintf(stderr, "telquin-monitor: %s failed (0x%08X)%s\n", what, static_cast<unsigned>(hr), detail.c_str());
    status_ = 1;
    return 1;
  }

  bool Connect() {
    IConnectionPointContainer* container = nullptr;
    HRESULT hr = dp_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (SUCCEEDED(hr)) {
      hr = container->FindConnectionPoint(DIID___DataProvider, &point_);
      // The container is needed just to find the connection point. The point itself is kept in
      // point_ until Release.
      container->Release();
    }
    if (SUCCEEDED(hr)) hr = point_->Advise(&sink_, &cookie_);
    if (FAILED(hr)) {
      Fail("connecting to PacketArrived", hr);
      return false;
    }
    return true;
  }

  // Undoes Connect first and drops the provider last, so the source lets go of the sink while both
  // still exist. The null tests let it run after a partial setup or a second time.
  void Release() {
    if (point_) {
      if (cookie_) point_->Unadvise(cookie_);
      point_->Release();
      point_ = nullptr;
    }
    if (dp_) dp_->Release();
    dp_ = nullptr;
  }

  // The simulated base station counts the packets it dropped because we fell
  // behind (ZebSimDropped); a driver without the hook reports nothing. Every
  // driver copy loaded in the process is asked, before Terminate unloads ours.
  static void ReportDropped() {
    // The names are copied during the walk and the libraries opened after it, so the loader's list
    // is not changed while it is being walked.
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
          if (name.ends_with(".dll")) static_cast<std::vector<std::string>*>(data)->emplace_back(name);
          // Zero tells dl_iterate_phdr to go on to the next library.
          return 0;
        },
        &drivers);
    long long dropped = 0;
    for (const std::string& driver : drivers) {
      // RTLD_NOLOAD yields a handle just for a library that is already loaded. It still counts as
      // a reference, which dlclose gives back below.
      void* handle = dlopen(driver.c_str(), RTLD_LAZY | RTLD_NOLOAD);
      if (!handle) continue;
      if (void* hook = dlsym(handle, "ZebSimDropped")) dropped += reinterpret_cast<std::int64_t (*)()>(hook)();
      dlclose(handle);
    }
    if (dropped > 0) {
      std::fprintf(stderr, "telquin-monitor: the base station dropped %lld packets: the monitor fell behind\n",
                   dropped);
    }
  }

  // The cast loses nothing because --station is limited to 0 to 255.
  BYTE Station() const { return static_cast<BYTE>(options_.station); }

  // One line of a command's outcome, on stdout with the packets.
  void Result(const std::string& command, const std::string& result, const std::string& detail = {}) {
    // The detail argument is a list of JSON members without a leading comma, such as "id":5, and
    // shows up in JSON alone. Plain output has to carry what matters in result.
    if (options_.json) {
      std::printf("{\"type\":\"result\",\"time\":%s,\"command\":%s,\"result\":%s%s}\n", Json(Now()).c_str(),
                  Json(command).c_str(), Json(result).c_str(), detail.empty() ? "" : ("," + detail).c_str());
    } else {
      std::printf("%s: %s\n", command.c_str(), result.c_str());
    }
    // Output to a pipe is buffered in blocks, so without the flush a reader would see the line
    // much later.
    std::fflush(stdout);
  }

  // Each branch leaves its outcome in hr, and the test at the end reports a failed call. A call
  // that succeeds but brings back an unwanted answer sets status_ in its own branch.
  void Send(const Command& c) {
    HRESULT hr = S_OK;
    if (c.name == "sleep") {
      if (hr = dp_->SleepByDataTag(static_cast<LONG>(c.a)); SUCCEEDED(hr)) Result("sleep " + Hex(c.a, 4), "armed");
    } else if (c.name == "pause") {
      if (hr = dp_->PauseByDataTag(static_cast<LONG>(c.a)); SUCCEEDED(hr)) {
        // Tag 0 is reported as disarmed, so --pause 0 takes back an earlier pause.
        Result("pause " + Hex(c.a, 4), c.a ? "armed" : "disarmed");
      }
    } else if (c.name == "stay-awake") {
      if (hr = dp_->BroadcastStayAwake(); SUCCEEDED(hr)) {
        // Makes Listen repeat the broadcast, the first of which has just been sent.
        stay_awake_ = true;
        Result("stay-awake", "armed");
      }
    } else if (c.name == "wake") {
      hr = c.a == 0xFFFFFF ? dp_->WakeBroadcast(Station()) : dp_->WakeByID(Station(), static_cast<LONG>(c.a));
      if (SUCCEEDED(hr)) Result("wake " + (c.a == 0xFFFFFF ? std::string("all") : "0x" + Hex(c.a, 6)), "sent");
    } else if (c.name == "channel") {
      BYTE channel = 0;
      if (hr = dp_->put_BaseStationChannel(Station(), static_cast<BYTE>(c.a)); SUCCEEDED(hr)) {
        // A successful put does not show that the channel changed, so it is read back and
        // compared; a difference gives exit status 1.
        hr = dp_->get_BaseStationChannel(Station(), &channel);
      }
      if (SUCCEEDED(hr)) {
        const bool changed = channel == c.a;
        Result("channel " + std::to_string(c.a), changed ? "set" : "not set, reads " + std::to_string(channel),
               "\"channel\":" + std::to_string(channel));
        if (!changed) status_ = 1;
      }
    } else if (c.name == "station-id") {
      LONG id = 0;
      if (hr = dp_->BaseStationID(Station(), &id); SUCCEEDED(hr)) {
        // An ID of 0 stands for one that could not be read. It is printed as such, and the JSON
        // line still carries the 0.
        Result("station-id", id ? "0x" + Hex(id, 6) : "not readable", "\"id\":" + std::to_string(id));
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
        // The ID and tag are shown for result 0 (RT_ACK) alone; with another result they may hold
        // nothing but the zeros set above.
        if (result == 0) {
          Result(name, ResultName(result) + " ID 0x" + Hex(id, 6) + " tag " + Hex(tag & 0xFFFF, 4),
                 "\"id\":" + std::to_string(id) + ",\"tag\":" + Json(Hex(tag & 0xFFFF, 4)));
        } else {
          Result(name, ResultName(result) + " (nothing paired)");
          status_ = 1;
        }
      }
    } else if (c.name == "read") {
      // RemoteRead takes its arguments by address, so they are copied into locals of the exact
      // width. The ranges checked in ParseArguments make these casts exact.
      BYTE station = Station(), command = static_cast<BYTE>(c.b);
      LONG id = static_cast<LONG>(c.a);
      com::Bstr value;
      Response_Type result = RT_ACK;
      if (hr = dp_->RemoteRead(&station, &id, &command, value.out(), &result); SUCCEEDED(hr)) {
        const std::string text = Readable(value.View());
        // The value is printed after RT_ACK alone, so a refusal is not followed by text that looks
        // like a reading.
        Result("read 0x" + Hex(c.a, 6) + " " + std::to_string(c.b),
               ResultName(result) + (result == RT_ACK ? " " + text : ""),
               result == RT_ACK ? "\"value\":" + Json(text) : "");
        if (result != RT_ACK) status_ = 1;
      }
    } else if (c.name == "write") {
      BYTE station = Station(), command = static_cast<BYTE>(c.b);
      LONG id = static_cast<LONG>(c.a);
      com::Bstr value(c.text);
      // RemoteWrite wants the address of a BSTR, hence the separate variable. The string still
      // belongs to value, which must outlive the call.
      BSTR text = value.get();
      Response_Type result = RT_ACK;
      if (hr = dp_->RemoteWrite(&station, &id, &command, &text, &result); SUCCEEDED(hr)) {
        Result("write 0x" + Hex(c.a, 6) + " " + std::to_string(c.b) + " " + c.text, ResultName(result));
        if (result != RT_ACK) status_ = 1;
      }
    }
    if (FAILED(hr)) Fail(("--" + c.name).c_str(), hr);
  }

  // Runs inside the sink's Invoke. The CSV columns must keep the order of the header that Listen
  // prints.
  void Print(const Packet& p) {
    if (options_.json) {
      std::printf(
          "{\"type\":\"packet\",\"time\":%s,\"base_station\":%ld,\"tag\":%s,\"value\":%s,\"status\":%ld,"
          "\"rssi\":%ld,\"cv\":%ld,\"battery_low\":%s,\"error\":%s}\n",
          Json(Now()).c_str(), p.base_station, Json(Hex(p.tag, 4)).c_str(), Json(p.value).c_str(), p.status, p.rssi,
          p.cv, p.battery_low ? "true" : "false", p.error ? "true" : "false");
    } else {
      std::printf("%s,%ld,%s,%s,%ld,%ld,%ld,%d,%d\n", Now().c_str(), p.base_station, Hex(p.tag, 4).c_str(),
                  Csv(p.value).c_str(), p.status, p.rssi, p.cv, p.battery_low ? 1 : 0, p.error ? 1 : 0);
    }
    // A reader that went away (`| head`) ends the listening the way Ctrl-C
    // does, so the connection is closed and the driver copy removed.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) stop_requested = 1;
  }

  // Runs the thread's message queue, where the packets arrive, until the time
  // is up or a signal asks to stop; keeps the devices awake when asked, as
  // often as a viewer would.
  void Listen() {
    // Printed after the commands have run, so in CSV mode their result lines stand above the
    // header.
    if (!options_.json) {
      std::printf("time,base_station,tag,value,status,rssi,cv,battery_low,error\n");
      std::fflush(stdout);
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Without --seconds the deadline is the clock's largest time, so the loop needs no separate
    // case for endless listening.
    const auto end = options_.seconds ? start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(*options_.seconds))
                                      : Clock::time_point::max();
    // The command itself sent the first broadcast, so the next one is due three seconds into the
    // listening.
    auto next_stay_awake = start + std::chrono::seconds(3);
    while (!stop_requested) {
      const auto now = Clock::now();
      if (now >= end) break;
      if (stay_awake_ && now >= next_stay_awake) {
        if (HRESULT hr = dp_->BroadcastStayAwake(); FAILED(hr)) {
          Fail("BroadcastStayAwake", hr);
          // Stops the repeats after one failure, so the same error is not printed every three
          // seconds. Listening goes on, and the exit status is 1.
          stay_awake_ = false;
        }
        // Counted from now and not from the missed time, so a long delay is followed by one
        // broadcast and not by a burst.
        next_stay_awake = now + std::chrono::seconds(3);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
      // Waits at most 200 ms so that the stop flag, the deadline and the stay-awake time are
      // looked at again. With 50 ms left it waits 50. The cap also keeps the value within int.
      platform::WaitForMessages(static_cast<int>(std::min<long long>(left, 200)));
    }
  }

  // A reference, so the Options object must outlive the monitor.
  const Options& options_;
  _DataProvider* dp_ = nullptr;
  IConnectionPoint* point_ = nullptr;
  DWORD cookie_ = 0;
  // The lambda keeps this pointer, so a Monitor must stay where it was built.
  PacketSink sink_{[this](const Packet& p) { Print(p); }};
  bool stay_awake_ = false;
  // Set to 1 by a failure and not set back, so one failed command decides the exit status even if
  // later ones succeed.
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
  // Looked at after the whole command line was parsed, so a bad option next to --help still ends
  // with status 2.
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The flags stay zero, so SA_RESTART is off and a signal can interrupt a blocking system call
  // instead of having it resumed.
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writes to a closed pipe fail instead of killing the program mid-connection.
  signal(SIGPIPE, SIG_IGN);

  com::CoInitialize(nullptr);
  // The temporary Monitor is destroyed at the end of this statement, before COM is shut down on
  // the next line.
  const int status = Monitor(options).Run();
  com::CoUninitialize();
  return status;
}
