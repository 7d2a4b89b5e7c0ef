#include "library/DataProvider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "library/CallbackModule.h"
#include "library/Errors.h"
#include "library/ImportedDriver.h"
#include "library/Module.h"
#include "library/TypeLib.h"
#include "platform/clock.h"
#include "platform/com/runtime.h"
#include "platform/messages.h"
#include "platform/paths.h"

namespace telquin {
namespace {

constexpr const char* kDriverFile = "ZebDrv.dll";

// Initialise's result when the open call could not be made at all.
constexpr LONG kNotOpened = -1;

// "Zeb" + YYMMDDHHMMSS + a random number 0..99999 + ".dll"
std::string DriverCopyName(std::mt19937& random) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &local);
  std::uniform_int_distribution<int> number(0, 99999);
  return std::string("Zeb") + stamp + std::to_string(number(random)) + ".dll";
}

std::mt19937& Random() {
  // Seeded once per thread from the clock and the system's entropy: two
  // providers created in the same tick must not draw the same name.
  thread_local std::mt19937 random = [] {
    std::random_device entropy;
    std::seed_seq seed{static_cast<unsigned>(std::time(nullptr)), entropy(), entropy()};
    return std::mt19937(seed);
  }();
  return random;
}

// Copies source to a file that this call creates: never onto a file someone
// else placed at the name, and readable by the owner alone.
int CopyExclusively(const std::string& source, const std::string& target) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int error = errno;
    close(in);
    return error;
  }
  char buffer[64 * 1024];
  int error = 0;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = errno;
        break;
      }
      done += w;
    }
    if (error) break;
  }
  close(in);
  if (close(out) != 0 && !error) error = errno;
  if (error) unlink(target.c_str());
  return error;
}

// CLOSEPORT on the provider's binding, ignoring every error.
void ClosePort(DataProvider& provider) {
  if (provider.InstanceNumber == 1) {
    decltype(&CLOSEPORT) close_port = nullptr;
    if (SUCCEEDED(imported::Get("CLOSEPORT", &close_port))) close_port();
    com::TakeErrorInfo();  // closing never reports
  } else if (provider.DriverCaller) {
    provider.DriverCaller->FunctionName("CLOSEPORT");
    provider.DriverResult =
        static_cast<SHORT>(provider.DriverCaller->CallFunction() & 0xFFFF);
  }
}

}  // namespace

DataProvider::DataProvider()
    : Tags(std::make_unique<TagTables>()),
      events_(this, typelib::Library().events.iid, typelib::Library().events.earlier_iids),
      connection_points_({&events_}) {
  ObjectCreated();
}

DataProvider::~DataProvider() {
  platform::ProcessPendingMessages();
  CloseConnection();
  platform::ProcessPendingMessages();
  DriverCaller.reset();  // unloads the private copy before its file goes
  if (!DriverCopyPath.empty()) unlink(DriverCopyPath.c_str());
  if (timer_period_requested_) platform::timeEndPeriod(1);
  ObjectDestroyed();
}

HRESULT DataProvider::Create(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  auto* provider = new DataProvider();
  HRESULT hr = provider->CreateDriverCopy();
  if (SUCCEEDED(hr)) {
    provider->DriverCaller = std::make_unique<cFuncCall>();
    provider->DriverCaller->LibraryName(provider->DriverCopyPath);
    platform::timeBeginPeriod(1);
    provider->timer_period_requested_ = true;
    hr = provider->QueryInterface(riid, object);
  }
  provider->Release();
  return hr;
}

HRESULT DataProvider::CreateDriverCopy() {
  const std::string source = platform::SystemFolder() + "/" + kDriverFile;
  const std::string folder = platform::TempFolder();
  int error = EEXIST;
  // A taken name is never reused: draw another number.
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    std::string candidate = folder + "/" + DriverCopyName(Random());
    error = CopyExclusively(source, candidate);
    if (error == 0) DriverCopyPath = std::move(candidate);
  }
  if (error == 0) return S_OK;
  if (error == ENOENT && access(source.c_str(), F_OK) != 0)
    return Fail(E_AUTOMATION_FILE_NOT_FOUND, "File not found: " + source);
  return Fail(AutomationError(75), "Path/File access error: " + folder + " (" +
                                       std::strerror(error) + ")");
}

// ---- IUnknown ----

HRESULT DataProvider::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IDispatch ||
      typelib::Library().dispatch.Accepts(riid)) {
    *ppv = static_cast<_DataProvider*>(this);
  } else if (riid == IID_IConnectionPointContainer) {
    *ppv = static_cast<IConnectionPointContainer*>(this);
  } else if (riid == IID_ISupportErrorInfo) {
    *ppv = static_cast<ISupportErrorInfo*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG DataProvider::AddRef() { return ++refs_; }

ULONG DataProvider::Release() {
  ULONG left = --refs_;
  if (left == 0) {
    // Destruction handles messages; a handler that takes and drops a
    // reference meanwhile must not start a second destruction.
    refs_ = 1;
    delete this;
  }
  return left;
}

// ---- IDispatch ----

HRESULT DataProvider::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT DataProvider::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  *info = typelib::CreateTypeInfo(typelib::Library().dispatch);
  return S_OK;
}

HRESULT DataProvider::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                    DISPID* ids) {
  return typelib::GetIDsOfNames(typelib::Library().dispatch, riid, names, count, ids);
}

HRESULT DataProvider::Invoke(DISPID dispid, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO* excep, UINT* arg_err) {
  return typelib::Invoke(this, dispid, riid, flags, params, result, excep, arg_err);
}

// ---- ISupportErrorInfo ----

HRESULT DataProvider::InterfaceSupportsErrorInfo(REFIID riid) {
  return typelib::Library().dispatch.Accepts(riid) ? S_OK : S_FALSE;
}

// ---- Connection lifecycle ----

HRESULT DataProvider::Initialise(SHORT Port, LONG Baudrate, SHORT* result) {
  if (!result) return E_POINTER;
  if (InstanceNumber != 0 && ProviderForInstance(InstanceNumber) == this) {
    // Already open: the earlier connection is closed first and the provider
    // opens again under the number it has. A second registration would leave
    // the first entry behind, holding the provider (and its driver copy in
    // TMP) for the rest of the process.
    ClosePort(*this);
  } else {
    LONG number = 0;
    if (HRESULT hr = RegisterProvider(this, &number); FAILED(hr)) return hr;
    InstanceNumber = number;
  }

  static ZebPacketCallback callback_cell = &PacketCallback;
  LONG opened = 0;
  if (InstanceNumber == 1) {
    decltype(&INITIALISEMULTI) initialise = nullptr;
    if (HRESULT hr = imported::Get("INITIALISEMULTI", &initialise); FAILED(hr)) return hr;
    initialise(&callback_cell, 1);
    if (Port != 0) {
      decltype(&OPENPORT) open_port = nullptr;
      if (HRESULT hr = imported::Get("OPENPORT", &open_port); FAILED(hr)) return hr;
      opened = open_port(Port, Baudrate);
    } else {
      decltype(&OPENUSB) open_usb = nullptr;
      if (HRESULT hr = imported::Get("OPENUSB", &open_usb); FAILED(hr)) return hr;
      opened = open_usb();
    }
  } else {
    DriverCaller->FunctionName("INITIALISEMULTI");
    DriverCaller->CallFunction({&callback_cell, InstanceNumber});
    if (Port != 0) {
      DriverCaller->FunctionName("OPENPORT");
      opened = DriverCaller->CallFunction({Port, Baudrate});
    } else {
      DriverCaller->FunctionName("OPENUSB");
      opened = DriverCaller->CallFunction();
    }
    // The caller has shown why it could not call; 0 would read as "opened".
    if (!DriverCaller->LastCallMade()) opened = kNotOpened;
  }

  TagTables& t = *Tags;
  for (std::size_t tag = 1; tag < TagTables::kTags; ++tag) {
    t.TagValue[tag].clear();
    t.TagStatus[tag] = 0;
    t.TagRSSI[tag] = 0;
    t.TagCV[tag] = 0;
    t.TagBattLow[tag] = false;
    t.TagError[tag] = false;
    t.TagArrivalTime[tag] = 0;
    t.TagStayAwakeTime[tag] = 0;
  }
  *result = static_cast<SHORT>(opened & 0xFFFF);
  return S_OK;
}

void DataProvider::CloseConnection() {
  ClosePort(*this);
  UnregisterProvider(InstanceNumber, this);
}

HRESULT DataProvider::Terminate() {
  // Unregistering drops the registry's references, and messages handled
  // during the wait may drop the client's: stay alive until the end.
  AddRef();
  CloseConnection();
  // One second during which the thread's messages go on being handled; a
  // clock that passes midnight ends the wait.
  const double start = platform::SecondsSinceMidnight();
  for (;;) {
    const double now = platform::SecondsSinceMidnight();
    if (now >= start + 1.0 || now < start) break;
    platform::WaitForMessages(static_cast<int>((start + 1.0 - now) * 1000.0) + 1);
  }
  Release();
  return S_OK;
}

// ---- Versions ----

HRESULT DataProvider::get_Version(FLOAT* result) {
  if (!result) return E_POINTER;
  *result = static_cast<FLOAT>(kVersionMajor + kVersionMinor / 10.0);
  return S_OK;
}

HRESULT DataProvider::get_DLLVersion(FLOAT* result) {
  if (!result) return E_POINTER;
  if (InstanceNumber == 1) {
    decltype(&VERSION) version = nullptr;
    if (HRESULT hr = imported::Get("VERSION", &version); FAILED(hr)) return hr;
    *result = version();
  } else {
    DriverCaller->FunctionName("VERSION");
    DriverCaller->CallFunction();
    *result = DriverCaller->LastFloatResult();
  }
  return S_OK;
}

// ---- Members that later work brings ----

HRESULT DataProvider::get_ReadPacket(LONG, LONG, BSTR*) { return NotImplemented("ReadPacket"); }
HRESULT DataProvider::get_ReadPacketEx(LONG, LONG, BYTE*, SHORT*, SHORT*, VARIANT_BOOL*,
                                       VARIANT_BOOL*, BSTR*) {
  return NotImplemented("ReadPacketEx");
}
HRESULT DataProvider::WritePacketString(BYTE, LONG, BYTE, BSTR, Data_Type) {
  return NotImplemented("WritePacketString");
}
HRESULT DataProvider::WritePacketNumeric(BYTE, LONG, BYTE, DOUBLE, Data_Type) {
  return NotImplemented("WritePacketNumeric");
}
HRESULT DataProvider::SleepByDataTag(LONG) { return NotImplemented("SleepByDataTag"); }
HRESULT DataProvider::SleepBroadcastByDataTag() {
  return NotImplemented("SleepBroadcastByDataTag");
}
HRESULT DataProvider::BroadcastStayAwake() { return NotImplemented("BroadcastStayAwake"); }
HRESULT DataProvider::TriggerEvent(SAFEARRAY**, LONG*) { return NotImplemented("TriggerEvent"); }
HRESULT DataProvider::PauseByDataTag(LONG) { return NotImplemented("PauseByDataTag"); }

HRESULT DataProvider::EnumConnectionPoints(IEnumConnectionPoints** out) {
  return connection_points_.EnumConnectionPoints(out);
}

HRESULT DataProvider::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  return connection_points_.FindConnectionPoint(riid, out);
}

}  // namespace telquin
