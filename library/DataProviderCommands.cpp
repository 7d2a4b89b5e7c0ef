// The provider's exchanges with single devices and with its base station:
// remote commands and parameters, wake commands, pairing, the base station's
// identity and radio channel, and the logger-module decoding helper.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "library/CallbackModule.h"
#include "library/DataProvider.h"
#include "library/EncodeDecode.h"
#include "library/Errors.h"
#include "library/ImportedDriver.h"
#include "platform/com/runtime.h"
#include "platform/messages.h"

namespace telquin {
namespace {

constexpr SHORT kBusy = ZEB_BUSY;

constexpr LONG kEveryDevice = 0xFFFFFF;
constexpr BYTE kWakeCommand = 50;
constexpr SHORT kWakeType = DT_STRING;

// Module parameters of the base station.
constexpr SHORT kModuleID = 3;
constexpr SHORT kModuleChannel = 11;
constexpr SHORT kModuleAfterChannel = 24;
constexpr SHORT kModuleRestart = 25;
constexpr auto kChannelSettle = std::chrono::milliseconds(500);

constexpr DISPID kDispidBaseStationChannel = 0x68030030;

// The imported driver function `name`, called with the given arguments.
template <typename Fn, typename... A>
HRESULT CallImported(const char* name, SHORT* result, A... args) {
  Fn* function = nullptr;
  if (HRESULT hr = imported::Get(name, &function); FAILED(hr)) return hr;
  *result = function(args...);
  return S_OK;
}

// One driver call on the provider's binding: imported for number 1, the
// private copy for every other number. The arguments arrive typed as the
// driver declares them, so both paths widen them alike. The dynamic caller
// shows its own failures and yields 0.
template <typename Fn, typename... A>
HRESULT CallDriver(DataProvider& dp, const char* name, SHORT* result, A... args) {
  if (dp.InstanceNumber == 1) return CallImported<Fn>(name, result, args...);
  *result = 0;
  if (!dp.DriverCaller) return S_OK;
  dp.DriverCaller->FunctionName(name);
  *result = static_cast<SHORT>(dp.DriverCaller->CallFunction({CallArg(args)...}) & 0xFFFF);
  return S_OK;
}

// Repeats call while the driver answers busy, handling the thread's messages
// between attempts, without limit.
template <typename Call>
HRESULT WhileBusy(SHORT* result, Call call) {
  for (;;) {
    if (HRESULT hr = call(result); FAILED(hr)) return hr;
    if (*result != kBusy) return S_OK;
    platform::ProcessPendingMessages();
  }
}

// Messages handled while the driver is busy may drop the client's last
// reference (a handler that terminates and releases): the provider stays
// alive until the member returns.
class KeepAlive {
 public:
  explicit KeepAlive(DataProvider* provider) : provider_(provider) { provider_->AddRef(); }
  ~KeepAlive() { provider_->Release(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

 private:
  DataProvider* provider_;
};

void Assign(BSTR* cell, std::u16string_view text) {
  SysFreeString(*cell);
  *cell = com::BstrFromUtf16(text);
}

}  // namespace

// ---- Remote commands and parameters ----

HRESULT DataProvider::RemoteCommand(BYTE BaseStation, LONG ID, BYTE Command, SHORT TypeCode,
                                    const std::u16string& Text, SHORT* Result) {
  KeepAlive alive(this);
  const std::string payload = static_cast<char>(TypeCode & 0xFF) + AnsiBytesOf(Text);
  const auto* data = reinterpret_cast<const std::uint8_t*>(payload.data());
  const auto length = static_cast<std::int32_t>(Text.size() + 1);
  std::int16_t scratch = 0;
  return WhileBusy(Result, [&](SHORT* r) {
    return CallDriver<decltype(WRITEREMOTE)>(*this, "WRITEREMOTE", r, BaseStation, ID, Command,
                                             data, length, &scratch, &scratch, &scratch);
  });
}

HRESULT DataProvider::RemoteWrite(BYTE* BaseStation, LONG* ID, BYTE* Command, BSTR* NewValue,
                                  Response_Type* result) {
  if (!BaseStation || !ID || !Command || !NewValue || !result) return E_POINTER;
  KeepAlive alive(this);
  const std::u16string_view text = com::ViewOfBstr(*NewValue);
  // The zero byte after the text is in the buffer but not in the length.
  const std::string payload = static_cast<char>(DT_STRING) + AnsiBytesOf(text) + '\0';
  const auto* data = reinterpret_cast<const std::uint8_t*>(payload.data());
  const auto length = static_cast<std::int32_t>(text.size() + 1);
  std::int16_t scratch = 0;
  SHORT answer = 0;
  HRESULT hr = WhileBusy(&answer, [&](SHORT* r) {
    return CallDriver<decltype(WRITEREMOTE)>(*this, "WRITEREMOTE", r, *BaseStation, *ID,
                                             *Command, data, length, &scratch, &scratch,
                                             &scratch);
  });
  if (FAILED(hr)) return hr;
  *result = static_cast<Response_Type>(answer);
  return S_OK;
}

namespace {

// One remote read: the exchange, retried while busy, always on the imported
// driver whatever the provider's number; the answer's type into *type.
HRESULT ReadRemote(BYTE BaseStation, LONG ID, BYTE Command, BSTR* Value, BYTE* type,
                   Response_Type* result) {
  std::array<std::uint8_t, kAnswerBufferSize> buffer{};
  std::int32_t length = 0;
  std::int16_t scratch = 0;
  SHORT answer = 0;
  HRESULT hr = WhileBusy(&answer, [&](SHORT* r) {
    return CallImported<decltype(READREMOTE)>("READREMOTE", r, BaseStation, ID, Command,
                                              buffer.data(), &length, &scratch, &scratch,
                                              &scratch);
  });
  if (FAILED(hr)) return hr;
  *type = DT_NONE;
  if (answer != RT_ACK) {
    Assign(Value, u"");
  } else {
    if (length > 0) *type = static_cast<BYTE>(buffer[0] & 0x0F);
    std::u16string text(com::ViewOfBstr(*Value));
    if (DecodeTypedValue(buffer, length, text)) Assign(Value, text);
  }
  *result = static_cast<Response_Type>(answer);
  return S_OK;
}

}  // namespace

HRESULT DataProvider::RemoteRead(BYTE* BaseStation, LONG* ID, BYTE* Command, BSTR* Value,
                                 Response_Type* result) {
  if (!BaseStation || !ID || !Command || !Value || !result) return E_POINTER;
  KeepAlive alive(this);
  BYTE type = DT_NONE;
  return ReadRemote(*BaseStation, *ID, *Command, Value, &type, result);
}

HRESULT DataProvider::RemoteReadTyped(BYTE BaseStation, LONG ID, BYTE Command, BYTE* DataType,
                                      BSTR* Value, Response_Type* result) {
  if (!DataType || !Value || !result) return E_POINTER;
  KeepAlive alive(this);
  return ReadRemote(BaseStation, ID, Command, Value, DataType, result);
}

// ---- Wake commands ----

// The client learns nothing of the outcome: the driver's answer is dropped.
HRESULT DataProvider::WakeBroadcast(BYTE BaseStation) {
  SHORT ignored = 0;
  return RemoteCommand(BaseStation, kEveryDevice, kWakeCommand, kWakeType, u"", &ignored);
}

HRESULT DataProvider::WakeByID(BYTE BaseStation, LONG ID) {
  SHORT ignored = 0;
  return RemoteCommand(BaseStation, ID, kWakeCommand, kWakeType, u"", &ignored);
}

// ---- Pairing ----

namespace {

// One BIND call: it blocks until a device paired or the duration ran out,
// and handles no messages meanwhile.
HRESULT Bind(DataProvider& dp, BYTE BaseStation, BYTE UseRemoteSettings, SHORT Mode,
             BYTE Duration, LONG* ID, LONG* DataTag, SHORT* result) {
  if (!ID || !DataTag || !result) return E_POINTER;
  return CallDriver<decltype(BIND)>(dp, "BIND", result, BaseStation, UseRemoteSettings, Mode,
                                    Duration, ID, DataTag);
}

}  // namespace

HRESULT DataProvider::Pair(BYTE BaseStation, BYTE UseRemoteSettings, BYTE Duration, LONG* ID,
                           LONG* DataTag, SHORT* result) {
  return Bind(*this, BaseStation, UseRemoteSettings, 0, Duration, ID, DataTag, result);
}

HRESULT DataProvider::PairConfig(BYTE BaseStation, BYTE UseRemoteSettings, BYTE Duration,
                                 LONG* ID, LONG* DataTag, SHORT* result) {
  return Bind(*this, BaseStation, UseRemoteSettings, 1, Duration, ID, DataTag, result);
}

// ---- Base station identity and radio channel ----

HRESULT DataProvider::BaseStationID(BYTE BaseStation, LONG* result) {
  if (!result) return E_POINTER;
  KeepAlive alive(this);
  std::array<std::uint8_t, kAnswerBufferSize> buffer{};
  std::int32_t length = 0;
  SHORT answer = 0;
  HRESULT hr = WhileBusy(&answer, [&](SHORT* r) {
    return CallDriver<decltype(READMODULE)>(*this, "READMODULE", r, BaseStation, kModuleID,
                                            buffer.data(), &length);
  });
  if (FAILED(hr)) return hr;
  *result = answer == 0 ? Decode24Bit(buffer, 0) : 0;
  return S_OK;
}

HRESULT DataProvider::get_BaseStationChannel(BYTE BaseStation, BYTE* result) {
  if (!result) return E_POINTER;
  KeepAlive alive(this);
  std::array<std::uint8_t, kAnswerBufferSize> buffer{};
  std::int32_t length = 0;
  DriverResult = kBusy;
  HRESULT hr = WhileBusy(&DriverResult, [&](SHORT* r) {
    return CallDriver<decltype(READMODULE)>(*this, "READMODULE", r, BaseStation, kModuleChannel,
                                            buffer.data(), &length);
  });
  if (FAILED(hr)) return hr;
  *result = DriverResult == 0 ? buffer[0] : 0;
  return S_OK;
}

HRESULT DataProvider::put_BaseStationChannel(BYTE BaseStation, BYTE channel) {
  KeepAlive alive(this);
  std::array<std::uint8_t, kAnswerBufferSize> buffer{};
  // Each write is retried while busy; a failed one does not stop the next.
  auto write = [&](SHORT index, std::int32_t length) {
    DriverResult = kBusy;
    return WhileBusy(&DriverResult, [&](SHORT* r) {
      return CallDriver<decltype(WRITEMODULE)>(*this, "WRITEMODULE", r, BaseStation, index,
                                               buffer.data(), length);
    });
  };
  buffer[0] = channel;
  if (HRESULT hr = write(kModuleChannel, 1); FAILED(hr)) return hr;
  buffer[0] = 0;
  if (HRESULT hr = write(kModuleAfterChannel, 0); FAILED(hr)) return hr;
  // The base station needs this time before the last write; no messages are
  // handled meanwhile, so nothing can slip in between.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + kChannelSettle);
  return write(kModuleRestart, 0);
}

namespace {

// The thread's error info as the dispatch call reported it, set again for
// our caller (the dispatch layer took it into the exception record).
HRESULT Rethrow(HRESULT hr, EXCEPINFO& excep) {
  if (hr == DISP_E_EXCEPTION) {
    hr = excep.scode ? excep.scode : E_FAIL;
    hr = Fail(hr, com::Utf8FromBstr(excep.bstrDescription));
  }
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  return hr;
}

}  // namespace

// The fixed-address twins go through the object's own dispatch interface,
// as a client that cannot pass a property argument would.
HRESULT DataProvider::get_ReadBaseStationChannel(BYTE* result) {
  if (!result) return E_POINTER;
  VARIANT base;
  VariantInit(&base);
  base.vt = VT_UI1;
  base.bVal = 1;
  DISPPARAMS params{&base, nullptr, 1, 0};
  VARIANT channel;
  VariantInit(&channel);
  EXCEPINFO excep{};
  HRESULT hr = Invoke(kDispidBaseStationChannel, GUID_NULL, 0, DISPATCH_PROPERTYGET, &params,
                      &channel, &excep, nullptr);
  if (FAILED(hr)) return Rethrow(hr, excep);
  *result = channel.vt == VT_UI1 ? channel.bVal : 0;
  VariantClear(&channel);
  return S_OK;
}

HRESULT DataProvider::put_WriteBaseStationChannel(BYTE channel) {
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_UI1;  // the new value, named as a property put's is
  args[0].bVal = channel;
  args[1].vt = VT_UI1;  // the base station
  args[1].bVal = 1;
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{args, &put, 2, 1};
  EXCEPINFO excep{};
  HRESULT hr = Invoke(kDispidBaseStationChannel, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &params,
                      nullptr, &excep, nullptr);
  return FAILED(hr) ? Rethrow(hr, excep) : S_OK;
}

// ---- Logger-module data ----

namespace {

constexpr LONG kQDLValues = 10;

// The caller's array, checked before anything is written: present, one
// dimension, single-precision elements.
HRESULT CheckQDLArray(SAFEARRAY* values) {
  if (!values) {
    return Fail(E_INVALIDARG, "DecodeQDL: Values is not an array; pass an array of Single "
                              "with elements 1 to 10");
  }
  bool singles = values->cbElements == sizeof(float);
  if (values->fFeatures & FADF_HAVEVARTYPE) {
    VARTYPE vt = VT_EMPTY;
    singles = singles && SUCCEEDED(SafeArrayGetVartype(values, &vt)) && vt == VT_R4;
  } else {
    singles = singles && !(values->fFeatures & (FADF_BSTR | FADF_VARIANT | FADF_UNKNOWN |
                                                 FADF_DISPATCH));
  }
  if (values->cDims != 1 || !singles) {
    return Fail(DISP_E_TYPEMISMATCH, "DecodeQDL: Values must be a one-dimensional array of "
                                     "Single with elements 1 to 10");
  }
  if (values->rgsabound[0].cElements > 0 && !values->pvData) {
    return Fail(E_INVALIDARG, "DecodeQDL: Values has no storage");
  }
  return S_OK;
}

}  // namespace

HRESULT DataProvider::DecodeQDL(BSTR* Data, LONG* Timestamp, SAFEARRAY** Values) {
  if (!Data || !Timestamp || !Values) return E_POINTER;
  if (HRESULT hr = CheckQDLArray(*Values); FAILED(hr)) return hr;
  const std::u16string_view data = com::ViewOfBstr(*Data);
  SAFEARRAY* array = *Values;
  const long long lower = array->rgsabound[0].lLbound;
  const long long upper = lower + array->rgsabound[0].cElements - 1;
  SafeArrayLock(array);
  auto* elements = static_cast<float*>(array->pvData);
  // Only the elements 1 to 10 that the array has; others are not touched.
  for (LONG i = 1; i <= kQDLValues; ++i) {
    if (i < lower || i > upper) continue;
    const std::size_t at = static_cast<std::size_t>(4 * i - 4);
    elements[i - lower] = Decode32Bit(at < data.size() ? data.substr(at, 4) : u"");
  }
  SafeArrayUnlock(array);
  const std::u16string stamp =
      data.size() >= 42 ? std::u16string(2, u'\0') + std::u16string(data.substr(40, 2)) : u"";
  *Timestamp = static_cast<LONG>(Decode32Bit(stamp));
  return S_OK;
}

}  // namespace telquin
