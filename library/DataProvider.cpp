#include "library/DataProvider.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <random>
#include <utility>

#include "library/CallbackModule.h"
#include "library/Errors.h"
#include "library/ImportedDriver.h"
#include "library/Module.h"
#include "library/TypeLib.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/com/ptr.h"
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

// A copy's name: "Zeb", twelve digits of date and time, one to five of the
// random number, ".dll".
bool IsDriverCopyName(std::string_view name) {
  constexpr std::string_view prefix = "Zeb", suffix = ".dll";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return digits.size() >= 13 && digits.size() <= 17 &&
         digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Copies source to a file that this call creates: never onto a file someone
// else placed at the name, and readable by the owner alone. The copy is
// locked before it has any content and stays locked through *held (an open
// descriptor) for as long as its provider lives: a copy that is not locked
// has lost its owner (see RemoveAbandonedDriverCopies).
int CopyExclusively(const std::string& source, const std::string& target, int* held) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int error = errno;
    close(in);
    return error;
  }
  // Waits at most for a sweep that is looking at the empty file.
  while (flock(out, LOCK_EX) != 0 && errno == EINTR) {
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
  if (error) {
    unlink(target.c_str());
    close(out);
    return error;
  }
  *held = out;
  return 0;
}

// Removes the driver copies that a provider left behind when its process was
// killed or crashed: a living provider holds a lock on its copy, so a copy
// that can be locked has no owner. Only our names, only regular files of this
// user, and never an empty one: a copy being made is empty until its maker
// holds the lock, so an empty file may be one whose maker is about to.
void RemoveAbandonedDriverCopies(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  const int at = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (!IsDriverCopyName(entry->d_name)) continue;
    const int fd = openat(at, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held{}, now{};
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && held.st_size > 0 &&
        fstatat(at, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino) {
      unlinkat(at, entry->d_name, 0);
    }
    close(fd);
  }
  closedir(dir);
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
  copy_station_time_ = nullptr;
  copy_losses_ = nullptr;
  copy_packet_losses_ = nullptr;
  DriverCaller.reset();  // unloads the private copy before its file goes
  // Removed while still locked: no sweep ever sees a living provider's copy unlocked.
  if (!DriverCopyPath.empty()) unlink(DriverCopyPath.c_str());
  if (driver_copy_lock_ >= 0) close(driver_copy_lock_);
  if (timer_period_requested_) platform::timeEndPeriod(1);
  SysFreeString(event_value_);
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
    provider->copy_station_time_ = reinterpret_cast<StationTimeFunction>(
        provider->DriverCaller->FindFunction("ZebPacketTimeNs"));
    provider->copy_losses_ =
        reinterpret_cast<LossesFunction>(provider->DriverCaller->FindFunction("ZebLosses"));
    provider->copy_packet_losses_ =
        reinterpret_cast<LossesFunction>(provider->DriverCaller->FindFunction("ZebPacketLosses"));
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
    error = CopyExclusively(source, candidate, &driver_copy_lock_);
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
  } else if (riid == IID_ITelquinPacketInfo || riid == IID_ITelquinPacketInfo2 || riid == IID_ITelquinPacketInfo3) {
    *ppv = static_cast<ITelquinPacketInfo3*>(this);
  } else if (riid == IID_ITelquinCatalogue) {
    MeaningsNow();  // alarms are kept from now on
    *ppv = static_cast<ITelquinCatalogue*>(this);
  } else if (riid == IID_ITelquinRemote) {
    *ppv = static_cast<ITelquinRemote*>(this);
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
  RemoveAbandonedDriverCopies(platform::TempFolder());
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
    t.TagBattLow[tag] = VARIANT_FALSE;
    t.TagError[tag] = VARIANT_FALSE;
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

// ---- Packet reception ----

namespace {

constexpr double kSleepWindowSeconds = 5.0;
constexpr double kPauseWindowSeconds = 5.0;
constexpr double kStayAwakeWindowSeconds = 5.2;
constexpr double kStayAwakeSpacingMs = 5000.0;
// Pause and stay-awake commands go to this tag; the base station hands them
// to the device whose packet it has just received.
constexpr std::uint16_t kEveryDevice = 65535;
// Packets that came through this base station address are never answered.
constexpr BYTE kUnansweredBaseStation = 255;

std::uint16_t LowTag(LONG DataTag) { return static_cast<std::uint16_t>(DataTag & 0xFFFF); }

bool IsByteArray(SAFEARRAY* array) {
  if (!array || SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != 1) return false;
  if (!array->pvData && array->rgsabound[0].cElements != 0) return false;
  VARTYPE vt = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(array, &vt))) return true;  // a plain block of bytes
  return vt == VT_UI1 || vt == VT_I1;
}

}  // namespace

DataProvider::ClockFunction DataProvider::Clock = &DataProvider::SystemClock;

// The coarse clock: read for every packet, at a fifth of the cost, and as
// fine (a few milliseconds, the kernel's tick) as the multimedia timer it
// stands for; packet ages and windows are milliseconds to seconds.
double DataProvider::SystemClock() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

HRESULT DataProvider::TriggerEvent(SAFEARRAY** ByteArray, LONG* Length) {
  if (!ByteArray || !Length) return E_POINTER;
  SAFEARRAY* array = *ByteArray;
  if (!IsByteArray(array)) {
    return Fail(DISP_E_TYPEMISMATCH,
                "TriggerEvent needs a one-dimensional array of bytes in ByteArray");
  }
  // Locked while it is read: a handler of the event cannot free it meanwhile.
  // And a handler may let the provider go (terminate, release the client's
  // reference): it stays until the call returns.
  com::ComPtr<DataProvider> self(this);
  SafeArrayLock(array);
  HRESULT hr = S_OK;
  try {
    TriggerEvent(PacketBytes{static_cast<const BYTE*>(array->pvData), array->rgsabound[0].lLbound,
                             array->rgsabound[0].cElements},
                 *Length);
  } catch (const std::bad_alloc&) {
    hr = Fail(E_OUTOFMEMORY, "Out of memory");
  }
  SafeArrayUnlock(array);
  return hr;
}

void DataProvider::TriggerEvent(const PacketBytes& bytes, LONG length, PacketSource source) {
  const PacketFields packet = DecodePacketFields(bytes);
  if (packet.kind != kDataProviderPacket) return;
  const std::uint16_t tag = packet.tag;
  TagTables& t = *Tags;
  t.TagBaseStation[tag] = packet.base_station;
  const double now = Clock();
  if (packet.base_station != kUnansweredBaseStation) AnswerPacket(packet.base_station, tag, now);
  if (!DecodePacketValue(bytes, length, t.TagValue[tag])) return;
  t.TagStatus[tag] = packet.status;
  t.TagRSSI[tag] = packet.rssi;
  t.TagCV[tag] = packet.cv;
  t.TagBattLow[tag] = ToVariantBool(packet.batt_low);
  t.TagError[tag] = ToVariantBool(packet.error);
  t.TagArrivalTime[tag] = now;
  if (meanings_) ObserveForAlarms(packet, bytes, length, source);
  RaisePacketArrived(tag, bytes, length, source);
}

// The first window that matches answers; a window closes at the first packet
// it examines after its time, which it still answers.
void DataProvider::AnswerPacket(BYTE BaseStation, std::uint16_t tag, double now_ms) {
  if (!SleepActive && !PauseActive && !StayAwakeActive) return;  // the common case
  const double now = now_ms / 1000.0;
  if (SleepActive && (SleepTag == -1 || SleepTag == tag)) {
    SendCommand(BaseStation, tag, kSleepCommand);
    if (now > SleepStart + kSleepWindowSeconds) {
      SleepActive = false;
      SleepTag = 0;
    }
  } else if (PauseActive) {
    SendCommand(BaseStation, kEveryDevice, kPauseCommand);
    if (now > PauseStart + kPauseWindowSeconds) PauseActive = false;
  } else if (StayAwakeActive) {
    double& last = Tags->TagStayAwakeTime[tag];
    if (now_ms - last >= kStayAwakeSpacingMs && SendCommand(BaseStation, kEveryDevice, kStayAwakeCommand))
      last = now_ms;
    if (now > StayAwakeStart + kStayAwakeWindowSeconds) StayAwakeActive = false;
  }
}

bool DataProvider::SendCommand(BYTE BaseStation, std::uint16_t tag, DeviceCommand command) {
  BYTE packet[kPacketHeaderSize + 1];
  PutPacketHeader(packet, tag, 0, static_cast<BYTE>(DT_INTERFACE));
  packet[kPacketHeaderSize] = command;
  // A command that cannot be sent must not cost the packet it answers.
  if (FAILED(SendPacket(BaseStation, packet, static_cast<LONG>(sizeof packet)))) {
    com::TakeErrorInfo();
    return false;
  }
  return true;
}

void DataProvider::RaisePacketArrived(std::uint16_t tag, const PacketBytes& bytes, LONG length,
                                      PacketSource source) {
  if (events_.ConnectionCount() == 0) return;
  // Its callers keep the provider alive for the whole event: a handler may
  // let it go.
  //
  // The value text goes as a by-reference string: ours to free afterwards,
  // and no sink may keep it past its call. So one block serves event after
  // event, rewritten in place, with room for the longest value text. It is
  // taken out of its cell meanwhile, as a handler that feeds a packet in
  // raises a nested event.
  struct Value {
    BSTR& cell;
    BSTR given;
    BSTR text;  // what the sinks see and may replace
    ~Value() {
      // A sink that put another string here has freed or taken ours.
      if (text == given && !cell) {
        cell = given;
      } else {
        SysFreeString(text);
      }
    }
  } value{event_value_, std::exchange(event_value_, nullptr), nullptr};
  if (!value.given) value.given = SysAllocStringLen(nullptr, kReceptionBufferSize);
  // Handlers may ask for the packet itself; one that a handler's own
  // TriggerEvent raises stands in for this one until it returns.
  struct Restore {
    RaisingPacket& cell;
    RaisingPacket outer;
    ~Restore() { cell = outer; }
  } restore{raising_, std::exchange(raising_, RaisingPacket{&bytes, length, source})};
  const std::u16string& text = Tags->TagValue[tag];
  if (!SysReAllocStringLen(&value.given, text.data(), static_cast<UINT>(text.size()))) {
    SysFreeString(value.given);
    value.given = nullptr;  // out of memory: the sinks see an empty text
  }
  value.text = value.given;

  // Handlers change the stored cells themselves; the tag and the value are
  // copies, so changes to them are lost. The same arguments serve every sink.
  LONG data_tag = tag;
  TagTables& t = *Tags;
  const auto ref = [](VARIANT& v, VARTYPE vt, void* cell) {
    v.vt = static_cast<VARTYPE>(VT_BYREF | vt);
    v.wReserved1 = v.wReserved2 = v.wReserved3 = 0;
    v.byref = cell;
  };
  VARIANT args[8];  // in reverse order
  ref(args[7], VT_UI1, &t.TagBaseStation[tag]);
  ref(args[6], VT_I4, &data_tag);
  ref(args[5], VT_BSTR, &value.text);
  ref(args[4], VT_UI1, &t.TagStatus[tag]);
  ref(args[3], VT_I2, &t.TagRSSI[tag]);
  ref(args[2], VT_I2, &t.TagCV[tag]);
  ref(args[1], VT_BOOL, &t.TagBattLow[tag]);
  ref(args[0], VT_BOOL, &t.TagError[tag]);
  events_.ForEachSink([args = &args[0]](IDispatch* sink) {
    DISPPARAMS params{args, nullptr, 8, 0};  // each its own: a sink could change it
    if (FAILED(sink->Invoke(DISPID_PacketArrived, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr,
                            nullptr, nullptr)))
      com::TakeErrorInfo();  // a failing handler is ignored
  });
}

HRESULT DataProvider::get_ReadPacket(LONG DataTag, LONG Timeout, BSTR* result) {
  if (!result) return E_POINTER;
  const std::uint16_t tag = LowTag(DataTag);
  const bool fresh = Clock() - Tags->TagArrivalTime[tag] <= Timeout;
  *result = BstrFromUtf16(fresh ? std::u16string_view(Tags->TagValue[tag]) : std::u16string_view());
  return S_OK;
}

HRESULT DataProvider::get_ReadPacketEx(LONG DataTag, LONG Timeout, BYTE* Status, SHORT* RSSI,
                                       SHORT* CV, VARIANT_BOOL* BattLow, VARIANT_BOOL* Error,
                                       BSTR* result) {
  if (!Status || !RSSI || !CV || !BattLow || !Error || !result) return E_POINTER;
  const std::uint16_t tag = LowTag(DataTag);
  const TagTables& t = *Tags;
  *Status = t.TagStatus[tag];
  *RSSI = t.TagRSSI[tag];
  *CV = t.TagCV[tag];
  *BattLow = t.TagBattLow[tag];
  *Error = t.TagError[tag];
  return get_ReadPacket(DataTag, Timeout, result);
}

// ---- Packet transmission ----

HRESULT DataProvider::SendPacket(BYTE BaseStation, const BYTE* packet, LONG length) {
  if (InstanceNumber == 1) {
    decltype(&WRITEPACKET) write_packet = nullptr;
    if (HRESULT hr = imported::Get("WRITEPACKET", &write_packet); FAILED(hr)) return hr;
    write_packet(BaseStation, packet, length);
  } else if (DriverCaller) {
    DriverCaller->FunctionName("WRITEPACKET");
    DriverResult =
        static_cast<SHORT>(DriverCaller->CallFunction({BaseStation, packet, length}) & 0xFFFF);
  }
  return S_OK;
}

HRESULT DataProvider::WritePacketString(BYTE BaseStation, LONG DataTag, BYTE Status, BSTR Value,
                                        Data_Type DataType) {
  if (DataType != DT_NONE && DataType != DT_STRING && DataType != DT_BINARY &&
      DataType != DT_INTERFACE) {
    return Fail(TELQUIN_E_DATATYPE_NOT_ALLOWED,
                "Invalid DataType! Type must be DT_STRING or DT_BINARY or DT_NONE!");
  }
  std::string packet(kPacketHeaderSize, '\0');
  PutPacketHeader(reinterpret_cast<BYTE*>(packet.data()), LowTag(DataTag), Status,
                  static_cast<BYTE>(DataType));
  // The driver is told the packet's length in bytes, which a character
  // without an ANSI byte (written as "?") cannot make wrong.
  if (DataType != DT_NONE) packet += platform::Utf16ToAnsi(ViewOfBstr(Value));
  if (packet.size() > static_cast<std::size_t>(std::numeric_limits<LONG>::max()))
    return Fail(E_INVALIDARG, "Value is too long for a packet");
  return SendPacket(BaseStation, reinterpret_cast<const BYTE*>(packet.data()),
                    static_cast<LONG>(packet.size()));
}

HRESULT DataProvider::WritePacketNumeric(BYTE BaseStation, LONG DataTag, BYTE Status, DOUBLE Value,
                                         Data_Type DataType) {
  const char* range_error = nullptr;
  switch (DataType) {
    case DT_UINT8:
    case DT_INTERFACE: range_error = "Value invalid for DT_UINT8!"; break;
    case DT_UINT16: range_error = "Value invalid for DT_UINT16!"; break;
    case DT_INT32: range_error = "Value invalid for DT_INT32!"; break;
    case DT_FLOAT: range_error = "Value invalid for DT_FLOAT!"; break;
    default:
      return Fail(TELQUIN_E_DATATYPE_NOT_ALLOWED,
                  "Invalid DataType! Type must be DT_UINT8, DT_UINT16, DT_INT32 or DT_FLOAT!");
  }
  BYTE packet[kPacketHeaderSize + 4];
  PutPacketHeader(packet, LowTag(DataTag), Status, static_cast<BYTE>(DataType));
  const int size = EncodeNumericValue(DataType, Value, packet + kPacketHeaderSize);
  if (size < 0) return Fail(TELQUIN_E_VALUE_OUT_OF_RANGE, range_error);
  return SendPacket(BaseStation, packet, static_cast<LONG>(kPacketHeaderSize) + size);
}

// ---- Device power commands: reply windows ----

HRESULT DataProvider::SleepByDataTag(LONG DataTag) {
  SleepActive = true;
  SleepTag = DataTag;
  SleepStart = Clock() / 1000.0;
  return S_OK;
}

HRESULT DataProvider::SleepBroadcastByDataTag() { return SleepByDataTag(-1); }

HRESULT DataProvider::PauseByDataTag(LONG DataTag) {
  PauseActive = DataTag != 0;
  PauseStart = Clock() / 1000.0;
  return S_OK;
}

HRESULT DataProvider::BroadcastStayAwake() {
  StayAwakeActive = true;
  StayAwakeStart = Clock() / 1000.0;
  return S_OK;
}

// ---- Events ----

HRESULT DataProvider::EnumConnectionPoints(IEnumConnectionPoints** out) {
  return connection_points_.EnumConnectionPoints(out);
}

HRESULT DataProvider::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  return connection_points_.FindConnectionPoint(riid, out);
}

}  // namespace telquin
