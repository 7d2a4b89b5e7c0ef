// Arbitrary bytes and counts through the driver callback and through
// TriggerEvent with a client's array of any bounds, with reply windows armed
// and a sink connected that changes what it is handed.
//
// Input: a control byte, a 32-bit count, a 16-bit lower bound, then the bytes.
//   control bits 0-1  0, 1: PacketCallback with instance 1 or 2; 2: instance 7
//                        (nobody); 3: TriggerEvent with an array
//   bits 2-4          arm a window: 1 sleep for the bytes' tag, 2 sleep for
//                        every tag, 3 pause, 4 stay awake, 5 pause off
//   bit 5             the sink changes every cell it is handed
//   bit 6             decimal comma
//   bit 7             seven seconds pass before the packet
//
// Every packet that comes through the driver callback is also read here,
// from the packet layout alone, and the event must say the same: raised
// exactly when the kind is 3 and the data type 0 to 6, with the base station,
// tag, status, signal strength, CV, flags and value text the bytes give; and
// the provider's packet info, asked during the event, the very bytes, the
// data type and the value bytes between header and trailer (nothing outside
// an event).
#include <locale.h>
#include <unistd.h>

#include <langinfo.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/event_sink.h"
#include "library/CallbackModule.h"
#include "library/DataProvider.h"
#include "library/Module.h"
#include "platform/com/runtime.h"
#include "platform/msgbox.h"

namespace {

using namespace telquin;
namespace fs = std::filesystem;

double now_ms = 1'000'000;
fs::path work_dir;
double FakeClock() { return now_ms; }


// ---- An outside reading of a received packet ----

// A byte of the ANSI code page (Windows-1252) as a UTF-16 unit; the five
// unassigned bytes stand for themselves.
char16_t Cp1252(std::uint8_t byte) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  return byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : char16_t{byte};
}

std::u16string Wide(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

// Digits of x rounded to `decimals` places, as "[-]int.dddd", from the exact
// decimal expansion of x; ties round away from zero when `away`, else to even.
std::string Fixed(double x, int decimals, bool away) {
  char exact[512];
  auto [end, ec] = std::to_chars(exact, exact + sizeof exact, std::fabs(x), std::chars_format::fixed, 200);
  if (ec != std::errc{}) __builtin_trap();
  std::string all(exact, end);
  const auto point = all.find('.');
  std::string digits = all.substr(0, point) + all.substr(point + 1, decimals);
  const std::string rest = all.substr(point + 1 + decimals);
  const bool tie = !rest.empty() && rest[0] == '5' && rest.find_first_not_of('0', 1) == std::string::npos;
  const bool up = !rest.empty() && (rest[0] > '5' || (rest[0] == '5' && !tie) ||
                                    (tie && (away || (digits.back() - '0') % 2 == 1)));
  if (up) {
    int i = static_cast<int>(digits.size()) - 1;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i < 0) digits.insert(digits.begin(), '1'); else ++digits[i];
  }
  const std::size_t int_digits = digits.size() - decimals;
  return (x < 0 ? "-" : "") + digits.substr(0, int_digits) + "." + digits.substr(int_digits);
}

// The single-precision rule for a 32-bit integer: plain below 10,000,000 in
// magnitude, else a mantissa of up to seven significant digits without
// trailing zeros, E, a sign and two exponent digits.
bool SingleTextFits(std::int32_t value, const std::u16string& got, char16_t separator) {
  const float f = static_cast<float>(value);
  if (std::fabs(f) < 1e7f) return got == Wide(std::to_string(static_cast<long long>(f)));
  std::size_t i = 0;
  const bool negative = i < got.size() && got[i] == u'-';
  if (negative != (f < 0)) return false;
  if (negative) ++i;
  long long mantissa = 0;
  int digits = 0;
  auto digit = [&](char16_t c) { return c >= u'0' && c <= u'9'; };
  if (i >= got.size() || !digit(got[i]) || got[i] == u'0') return false;
  mantissa = got[i++] - u'0';
  digits = 1;
  if (i < got.size() && got[i] == separator) {
    ++i;
    while (i < got.size() && digit(got[i])) mantissa = mantissa * 10 + (got[i++] - u'0'), ++digits;
    if (digits == 1 || digits > 7 || got[i - 1] == u'0') return false;  // no trailing zeros
  }
  if (got.size() != i + 4 || got[i] != u'E' || got[i + 1] != u'+' || !digit(got[i + 2]) || !digit(got[i + 3])) {
    return false;
  }
  const int exponent = (got[i + 2] - u'0') * 10 + (got[i + 3] - u'0');
  // mantissa * 10^(exponent - digits + 1) must be f rounded to seven
  // significant digits: within half a unit of the seventh.
  long long shown = mantissa;
  for (int k = digits; k < 7; ++k) shown *= 10;
  long long unit = 1;
  for (int k = 0; k < exponent - 6; ++k) unit *= 10;
  const long long exact = std::llabs(static_cast<long long>(f));
  return exponent >= 7 && 2 * std::llabs(shown * unit - exact) <= unit;
}

// The float rule: "0.######0", then the first 7 characters plus one for a
// minus sign, one for a ".", one for a leading "0". Checked where the cut
// keeps every integer digit and the value does not round to zero.
bool FloatTextFits(float f, const std::u16string& got, char16_t separator) {
  if (!std::isfinite(f) || std::fabs(f) >= 1e7f || std::fabs(f) < 1e-7f) return true;
  for (bool away : {false, true}) {
    std::string text = Fixed(f, 7, away);
    std::size_t n = 7 + (text.front() == '-') + (separator == u'.') + (text.front() == '0');
    std::u16string expected = Wide(text.substr(0, n));
    std::replace(expected.begin(), expected.end(), u'.', separator);
    if (got == expected) return true;
  }
  return false;
}

struct Expectation {
  bool armed = false;  // the next PacketArrived is checked
  int raised = 0;
  std::array<std::uint8_t, 129> buffer{};
  std::int32_t length = 0;
  char16_t separator = u'.';
};
Expectation expect;
ITelquinPacketInfo* packet_info = nullptr;

// The packet info during the event: the first `length` bytes, the data type
// in bits 0-3 of index 7, the value from index 8 up to four before the end.
void CheckPacketInfo() {
  const auto& b = expect.buffer;
  const std::int32_t n = expect.length;
  BYTE got[129];
  LONG length = -1;
  if (packet_info->CurrentPacket(got, sizeof got, &length) != S_OK || length != n ||
      !std::equal(got, got + n, b.begin()))
    __builtin_trap();
  BYTE type = 0xEE;
  const std::int32_t value_size = std::max(n - 12, 0);
  if (packet_info->CurrentValue(&type, got, sizeof got, &length) != S_OK || type != (b[7] & 0x0F) ||
      length != value_size || !std::equal(got, got + value_size, b.begin() + 8))
    __builtin_trap();
}

void CheckEvent(VARIANT* a) {
  ++expect.raised;
  const auto& b = expect.buffer;
  if (*a[7].pbVal != b[2]) __builtin_trap();
  if (*a[6].plVal != b[4] * 256 + b[5]) __builtin_trap();
  if (*a[4].pbVal != b[6]) __builtin_trap();
  if (*a[3].piVal != static_cast<std::int8_t>(b[12]) - 45) __builtin_trap();
  if (*a[2].piVal != (b[13] & 0x7F)) __builtin_trap();
  if (*a[1].pboolVal != ((b[3] & 0x40) ? -1 : 0)) __builtin_trap();
  if (*a[0].pboolVal != ((b[3] & 0x80) ? -1 : 0)) __builtin_trap();
  CheckPacketInfo();
  const std::u16string value(com::ViewOfBstr(*a[5].pbstrVal));
  const std::int32_t n = expect.length;
  const std::uint32_t word = std::uint32_t{b[8]} << 24 | std::uint32_t{b[9]} << 16 | std::uint32_t{b[10]} << 8 | b[11];
  bool fits = false;
  switch (b[7] & 0x0F) {
    case 0: fits = value.empty(); break;
    case 1: fits = value == (n == 13 ? Wide(std::to_string(b[8])) : u""); break;
    case 2: fits = value == (n == 14 ? Wide(std::to_string(b[8] * 256 + b[9])) : u""); break;
    case 3: fits = n == 16 ? SingleTextFits(static_cast<std::int32_t>(word), value, expect.separator) : value.empty(); break;
    case 4: {
      float f;
      std::memcpy(&f, &word, sizeof f);
      fits = n == 16 ? FloatTextFits(f, value, expect.separator) : value.empty();
      break;
    }
    case 5:
    case 6:
      // The 117 characters from index 8 of the reception buffer, zeros
      // included; nothing when the packet has 11 bytes or fewer.
      if (n <= 11) {
        fits = value.empty();
      } else {
        fits = value.size() == 117;
        for (std::size_t i = 0; fits && i < 117; ++i) fits = value[i] == Cp1252(b[8 + i]);
      }
      break;
    default:
      break;  // no event for these
  }
  if (!fits) __builtin_trap();
}

struct ChangingSink : bench::StaticSink {
  bool change = false;
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    if (!p || p->cArgs != 8) std::abort();
    VARIANT* a = p->rgvarg;
    if (expect.armed) CheckEvent(a);
    // Read every cell as a handler would.
    volatile std::size_t sum = *a[7].pbVal + *a[6].plVal + SysStringLen(*a[5].pbstrVal) + *a[4].pbVal +
                               *a[3].piVal + *a[2].piVal + *a[1].pboolVal + *a[0].pboolVal;
    (void)sum;
    if (change) {
      *a[7].pbVal ^= 0xFF;
      *a[6].plVal = -1;
      SysFreeString(*a[5].pbstrVal);
      *a[5].pbstrVal = SysAllocString(u"x");
      *a[4].pbVal += 1;
      *a[3].piVal = -32768;
      *a[2].piVal = 32767;
      *a[1].pboolVal = VARIANT_TRUE;
      *a[0].pboolVal = VARIANT_FALSE;
    }
    return S_OK;
  }
};

struct World {
  DataProvider* dp = nullptr;
  ChangingSink sink;
  locale_t comma = nullptr;
  locale_t point = nullptr;

  World() {
    // The provider's private driver copy is a stand-in that checks every
    // reply command it is handed.
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path dir = work_dir =
        fs::temp_directory_path() / ("telquin-fuzz-" + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(work_dir, ignored);
    });
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "root" / "system32");
    fs::copy_file(bin / "fuzz_packets_driver.dll", dir / "root" / "system32" / "ZebDrv.dll",
                  fs::copy_options::overwrite_existing);
    setenv("TMP", (dir / "tmp").c_str(), 1);
    setenv("SystemRoot", (dir / "root").c_str(), 1);
    // A message box here is a finding: the driver stand-in has every
    // function the provider calls.
    platform::SetMessageBoxHandler(
        [](const std::string&, const std::string&, unsigned) -> int { __builtin_trap(); });
    IClassFactory* factory = nullptr;
    DllGetClassObject(CLSID_DataProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    _DataProvider* created = nullptr;
    if (!factory || FAILED(factory->CreateInstance(nullptr, IID__DataProvider,
                                                   reinterpret_cast<void**>(&created))))
      std::abort();
    factory->Release();
    dp = static_cast<DataProvider*>(created);
    // Numbers 1 and 2 both name it; it sends through its private copy.
    LONG number = 0;
    RegisterProvider(dp, &number);
    RegisterProvider(dp, &number);
    dp->InstanceNumber = 2;
    IConnectionPoint* point_of_events = nullptr;
    DWORD cookie = 0;
    dp->FindConnectionPoint(DIID___DataProvider, &point_of_events);
    point_of_events->Advise(&sink, &cookie);
    point_of_events->Release();
    if (FAILED(dp->QueryInterface(IID_ITelquinPacketInfo, reinterpret_cast<void**>(&packet_info))))
      std::abort();
    DataProvider::Clock = &FakeClock;
    point = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
      if ((comma = newlocale(LC_NUMERIC_MASK, name, nullptr))) break;
    if (!comma) comma = point;
  }
};

World& TheWorld() {
  static World* world = new World;  // lives as long as the process
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  World& w = TheWorld();
  if (size < 7) return 0;
  const std::uint8_t control = input[0];
  std::int32_t count = 0;
  std::memcpy(&count, input + 1, 4);
  std::int16_t lower = 0;
  std::memcpy(&lower, input + 5, 2);
  // Exactly the bytes the input has, on the heap, so that a read beyond them is caught.
  std::vector<std::uint8_t> bytes(input + 7, input + size);

  uselocale((control & 0x40) ? w.comma : w.point);
  w.sink.change = (control & 0x20) != 0;
  if (control & 0x80) now_ms += 7000;
  const LONG tag = bytes.size() > 5 ? bytes[4] * 256 + bytes[5] : 0;
  switch ((control >> 2) & 7) {
    case 1: w.dp->SleepByDataTag(tag); break;
    case 2: w.dp->SleepBroadcastByDataTag(); break;
    case 3: w.dp->PauseByDataTag(1); break;
    case 4: w.dp->BroadcastStayAwake(); break;
    case 5: w.dp->PauseByDataTag(0); break;
  }

  if ((control & 3) < 3) {
    static const std::int32_t kInstances[] = {1, 2, 7};
    std::int32_t instance = kInstances[control & 3];
    // A driver never reports more bytes than it hands over.
    std::int32_t reported = count < 0 ? count : std::min<std::int32_t>(count, static_cast<std::int32_t>(bytes.size()));
    std::uint8_t* address = bytes.data();
    // What a provider must make of it, where the packet layout says.
    expect = {};
    expect.armed = instance != 7 && reported >= 1 && reported <= 129;
    if (expect.armed) {
      std::copy_n(bytes.begin(), reported, expect.buffer.begin());
      expect.length = reported;
      expect.separator = static_cast<char16_t>(*nl_langinfo(RADIXCHAR));
    }
    PacketCallback(&address, &reported, &instance);
    if (expect.armed) {
      const bool data_provider = (expect.buffer[3] & 0x1F) == 3 && (expect.buffer[7] & 0x0F) <= 6;
      if (expect.raised != (data_provider ? 1 : 0)) __builtin_trap();
    }
    expect.armed = false;
    BYTE type = 0;
    LONG length = 0;
    if (packet_info->CurrentValue(&type, nullptr, 0, &length) != E_UNEXPECTED) __builtin_trap();
  } else {
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, lower, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
    LONG length = count;
    w.dp->TriggerEvent(&array, &length);
    SafeArrayDestroy(array);
    com::TakeErrorInfo();
  }

  BSTR value = nullptr;
  w.dp->get_ReadPacket(tag, 1000, &value);
  SysFreeString(value);
  BYTE status;
  SHORT rssi, cv;
  VARIANT_BOOL low, error;
  w.dp->get_ReadPacketEx(tag, -1, &status, &rssi, &cv, &low, &error, &value);
  SysFreeString(value);
  return 0;
}
