// Identifiers as text.
#include <cstdio>
#include <cstring>

#include "platform/com/runtime.h"

namespace com {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `digits` characters from the front and ignores what follows, so callers can pass
// the whole rest of the text. After a failure `*value` may hold a partial result.
bool ReadHex(std::string_view text, std::size_t digits, std::uint64_t* value) {
  if (text.size() < digits) return false;
  *value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int h = HexValue(text[i]);
    if (h < 0) return false;
    *value = (*value << 4) | static_cast<unsigned>(h);
  }
  return true;
}

// Text of a wide string with nothing outside ASCII, or nullopt.
std::optional<std::string> Ascii(LPCOLESTR text) {
  if (!text) return std::nullopt;
  std::string out;
  for (; *text; ++text) {
    // Without this check the narrowing below could turn a foreign character into a valid one:
    // U+0141 would become 0x41, an 'A'.
    if (*text >= 0x80) return std::nullopt;
    out += static_cast<char>(*text);
  }
  return out;
}

}  // namespace

std::string GuidToString(REFGUID g) {
  // The text takes 38 characters and a terminating zero, 39 in all.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buffer;
}

std::optional<GUID> GuidFromString(std::string_view text) {
  // Braces are optional here but must come as a pair. With only one of them the length stays 37 or
  // 38 and the next test refuses it.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return std::nullopt;
  GUID g{};
  std::uint64_t v;
  if (!ReadHex(text.substr(0), 8, &v)) return std::nullopt;
  g.Data1 = static_cast<std::uint32_t>(v);
  if (!ReadHex(text.substr(9), 4, &v)) return std::nullopt;
  g.Data2 = static_cast<std::uint16_t>(v);
  if (!ReadHex(text.substr(14), 4, &v)) return std::nullopt;
  g.Data3 = static_cast<std::uint16_t>(v);
  // Offsets of the last eight bytes in the 36-character form; the step from 21 to 24 skips the
  // hyphen at 23.
  static constexpr std::size_t kBytes[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text.substr(kBytes[i]), 2, &v)) return std::nullopt;
    g.Data4[i] = static_cast<std::uint8_t>(v);
  }
  return g;
}

extern "C" {

// `size` counts characters including the terminating zero, so at least 39 are needed. A smaller or
// null buffer gives 0 and is left untouched; success returns 39.
INT StringFromGUID2(REFGUID guid, LPOLESTR buffer, INT size) {
  const std::string text = GuidToString(guid);
  if (!buffer || size < static_cast<INT>(text.size() + 1)) return 0;
  for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<OLECHAR>(text[i]);
  buffer[text.size()] = 0;
  return static_cast<INT>(text.size() + 1);
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
  if (!iid) return E_INVALIDARG;
  if (!text) {
    *iid = GUID_NULL;
    return S_OK;
  }
  const auto ascii = Ascii(text);
  // Only the braced form is accepted, although GuidFromString also takes the bare one. A missing
  // closing brace is caught there, since 38 characters are then not stripped to 36.
  if (!ascii || ascii->size() != 38 || ascii->front() != '{') return E_INVALIDARG;
  const auto guid = GuidFromString(*ascii);
  if (!guid) return E_INVALIDARG;
  *iid = *guid;
  return S_OK;
}

// Text that starts with '{' must be a complete identifier and is never tried as a ProgID; other
// text goes to CLSIDFromProgID. Null and empty text both give GUID_NULL with success, whereas
// IIDFromString refuses empty text.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!text || !*text) {
    *clsid = GUID_NULL;
    return S_OK;
  }
  if (text[0] == '{') {
    const auto ascii = Ascii(text);
    const auto guid = ascii && ascii->size() == 38 ? GuidFromString(*ascii) : std::nullopt;
    if (!guid) return CO_E_CLASSSTRING;
    *clsid = *guid;
    return S_OK;
  }
  return CLSIDFromProgID(text, clsid);
}

}  // extern "C"

}  // namespace com
