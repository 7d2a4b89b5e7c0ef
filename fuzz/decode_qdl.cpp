// Logger-module payloads into arrays of any bounds: DecodeQDL must write
// elements 1 to 10 that the array has and nothing else, and nothing at all
// into an array it refuses. Input: four bytes of lower bound, one byte of
// element count, one byte picking the array's kind, then the text as UTF-16
// units.
//
// The values and the time stamp are also read here from the payload layout
// (ten big-endian 32-bit integers, then a big-endian 16-bit time stamp; what
// is missing is 0), and DecodeQDL must give the same.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "library/DataProvider.h"
#include "library/Module.h"
#include "platform/com/runtime.h"

namespace {

using namespace telquin;

constexpr float kSentinel = -0.25f;

// The Windows-1252 byte a character stands for, or -1 where the code page
// has none (then the oracle leaves that value unchecked).
int AnsiByte(char16_t c) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  for (int i = 0; i < 32; ++i) {
    if (kHigh[i] == c) return 0x80 + i;
  }
  return -1;
}

// Bytes from position `first` (counted from 1) of the text, big-endian, or
// nullopt when a character there has no byte; 0 when the text is too short.
std::optional<std::uint32_t> BigEndian(const std::u16string& text, std::size_t first, std::size_t count) {
  if (text.size() < first - 1 + count) return 0;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int byte = AnsiByte(text[first - 1 + i]);
    if (byte < 0) return std::nullopt;
    value = value << 8 | static_cast<std::uint32_t>(byte);
  }
  return value;
}
DataProvider* provider = nullptr;

void ReleaseProvider() {
  if (provider) provider->Release();
  provider = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The provider's private driver copy goes to a folder of our own.
  static char folder[] = "/tmp/fuzz_decode_qdl.XXXXXX";
  if (!mkdtemp(folder)) std::abort();
  setenv("TMP", folder, 1);
  unsetenv("SystemRoot");  // the simulated driver beside the library
  IClassFactory* factory = nullptr;
  if (DllGetClassObject(CLSID_DataProvider, IID_IClassFactory,
                        reinterpret_cast<void**>(&factory)) != S_OK)
    std::abort();
  _DataProvider* dp = nullptr;
  if (factory->CreateInstance(nullptr, IID__DataProvider, reinterpret_cast<void**>(&dp)) != S_OK)
    std::abort();
  factory->Release();
  provider = static_cast<DataProvider*>(dp);
  std::atexit([] {
    ReleaseProvider();
    rmdir(folder);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  LONG lower = 0;
  std::memcpy(&lower, data, sizeof lower);
  const ULONG count = data[4] % 40;
  const int kind = data[5] % 4;
  data += 6;
  size -= 6;
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), data, text.size() * 2);
  BSTR bstr = com::BstrFromUtf16(text);
  LONG stamp = -7;

  if (kind == 0) {  // singles, one dimension
    SAFEARRAY* array = SafeArrayCreateVector(VT_R4, lower, count);
    if (!array) std::abort();
    auto* cells = static_cast<float*>(array->pvData);
    for (ULONG i = 0; i < count; ++i) cells[i] = kSentinel;
    if (provider->DecodeQDL(&bstr, &stamp, &array) != S_OK) __builtin_trap();
    if (stamp < 0 || stamp > 65535) __builtin_trap();
    for (ULONG i = 0; i < count; ++i) {
      const long long index = static_cast<long long>(lower) + i;
      if ((index < 1 || index > 10) && std::memcmp(&cells[i], &kSentinel, sizeof(float)) != 0)
        __builtin_trap();
      if (index >= 1 && index <= 10) {
        const auto word = BigEndian(text, static_cast<std::size_t>(4 * index - 3), 4);
        if (word && cells[i] != static_cast<float>(static_cast<std::int32_t>(*word))) __builtin_trap();
      }
    }
    if (const auto expected = BigEndian(text, 41, 2); expected && stamp != static_cast<LONG>(*expected))
      __builtin_trap();
    SafeArrayDestroy(array);
  } else {
    // Refused: another element type, no array, or two dimensions.
    float cells[2 * 40];
    for (float& c : cells) c = kSentinel;
    struct {
      SAFEARRAY array;
      SAFEARRAYBOUND second;
    } matrix{};
    SAFEARRAY* array = nullptr;
    if (kind == 1) array = SafeArrayCreateVector(VT_I4, lower, count);
    if (kind == 3) {
      matrix.array.cDims = 2;
      matrix.array.fFeatures = FADF_STATIC;
      matrix.array.cbElements = sizeof(float);
      matrix.array.pvData = cells;
      matrix.array.rgsabound[0] = {count, lower};
      matrix.second = {2, 1};
      array = &matrix.array;
    }
    if (provider->DecodeQDL(&bstr, &stamp, &array) == S_OK) __builtin_trap();
    if (stamp != -7) __builtin_trap();
    for (float c : cells)
      if (std::memcmp(&c, &kSentinel, sizeof(float)) != 0) __builtin_trap();
    if (kind == 1) SafeArrayDestroy(array);
    com::TakeErrorInfo();
  }
  SysFreeString(bstr);
  return 0;
}
