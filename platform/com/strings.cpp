// BSTR, task memory and UTF-8/UTF-16 conversions.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/codepage.h"
#include "platform/com/runtime.h"

namespace com {
namespace {

// A BSTR is the text pointer of a block laid out as
//   [ULONG byte length][text bytes][two zero bytes]
// so that the length prefix sits just before the text, as clients expect.
constexpr std::size_t kPrefix = sizeof(ULONG);

BSTR AllocateBytes(const void* bytes, std::size_t length) {
  if (length > std::numeric_limits<ULONG>::max() - kPrefix - sizeof(OLECHAR)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + length + sizeof(OLECHAR)));
  if (!block) return nullptr;
  const ULONG prefix = static_cast<ULONG>(length);
  std::memcpy(block, &prefix, kPrefix);
  if (bytes) {
    std::memcpy(block + kPrefix, bytes, length);
  } else {
    std::memset(block + kPrefix, 0, length);
  }
  std::memset(block + kPrefix + length, 0, sizeof(OLECHAR));
  return reinterpret_cast<BSTR>(block + kPrefix);
}

std::size_t Utf16Length(const OLECHAR* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}


}  // namespace

extern "C" {

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(Utf16Length(text)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > (std::numeric_limits<ULONG>::max() - kPrefix) / sizeof(OLECHAR)) return nullptr;
  return AllocateBytes(text, static_cast<std::size_t>(length) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length) { return AllocateBytes(bytes, length); }

INT SysReAllocString(BSTR* target, const OLECHAR* text) {
  if (!target) return 0;
  BSTR copy = SysAllocString(text);  // before freeing: text may point into *target
  if (text && !copy) return 0;
  SysFreeString(*target);
  *target = copy;
  return 1;
}

INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) {
  if (!target) return 0;
  if (length > (std::numeric_limits<ULONG>::max() - kPrefix - sizeof(OLECHAR)) / sizeof(OLECHAR))
    return 0;
  const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(OLECHAR);
  if (*target) {
    auto* block = reinterpret_cast<unsigned char*>(*target) - kPrefix;
    if (malloc_usable_size(block) >= kPrefix + bytes + sizeof(OLECHAR)) {
      const ULONG prefix = static_cast<ULONG>(bytes);
      std::memcpy(block, &prefix, kPrefix);
      // text may lie inside the block itself
      if (text) {
        std::memmove(block + kPrefix, text, bytes);
      } else {
        std::memset(block + kPrefix, 0, bytes);
      }
      std::memset(block + kPrefix + bytes, 0, sizeof(OLECHAR));
      return 1;
    }
  }
  BSTR copy = AllocateBytes(text, bytes);  // before freeing: text may point into *target
  if (!copy) return 0;
  SysFreeString(*target);
  *target = copy;
  return 1;
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<unsigned char*>(text) - kPrefix);
}

UINT SysStringByteLen(BSTR text) {
  if (!text) return 0;
  ULONG length;
  std::memcpy(&length, reinterpret_cast<unsigned char*>(text) - kPrefix, kPrefix);
  return length;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

void* CoTaskMemAlloc(std::size_t size) { return std::malloc(size ? size : 1); }

void CoTaskMemFree(void* block) { std::free(block); }

}  // extern "C"

std::u16string_view ViewOfBstr(BSTR text) {
  if (!text) return {};
  return {text, SysStringLen(text)};
}

BSTR BstrFromUtf16(std::u16string_view text) {
  if (text.size() > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(text.empty() ? u"" : text.data(), static_cast<UINT>(text.size()));
}

// Malformed input never fails a conversion: each bad sequence becomes U+FFFD.
BSTR BstrFromUtf8(std::string_view text) { return BstrFromUtf16(platform::Utf8ToUtf16(text)); }

std::string Utf8FromBstr(BSTR text) { return platform::Utf16ToUtf8(ViewOfBstr(text)); }

}  // namespace com
