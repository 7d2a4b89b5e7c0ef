#pragma once
// A provider on the recording driver with an event sink connected, and a
// clock the test moves by hand, for the packet tests.
//
// Two providers are opened: number 1 on the imported driver, and the one
// under test, number 2, on its private copy of the recording driver, where
// every WRITEPACKET can be read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/recorder/hub.h"
#include "library/CallbackModule.h"
#include "library/DataProvider.h"
#include "library/Module.h"
#include "platform/codepage.h"
#include "platform/com/runtime.h"

namespace packettest {

using namespace telquin;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One PacketArrived as a sink saw it.
struct Arrival {
  BYTE base_station;
  LONG tag;
  std::string value;  // UTF-8
  std::u16string value16;
  BYTE status;
  SHORT rssi;
  SHORT cv;
  VARIANT_BOOL batt_low;
  VARIANT_BOOL error;
  std::vector<VARTYPE> types;  // as passed, in parameter order
};

// An event sink: notes every PacketArrived and runs an optional handler on
// the arguments (in DISPPARAMS order, reversed) before it returns `result`.
class Sink : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID___DataProvider) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                 UINT*) override {
    if (dispid != DISPID_PacketArrived || !p || p->cArgs != 8) {
      ++bad_calls;
      return DISP_E_MEMBERNOTFOUND;
    }
    VARIANT* a = p->rgvarg;
    Arrival seen{*a[7].pbVal,  *a[6].plVal, Utf8FromBstr(*a[5].pbstrVal),
                 std::u16string(ViewOfBstr(*a[5].pbstrVal)),
                 *a[4].pbVal,  *a[3].piVal, *a[2].piVal, *a[1].pboolVal, *a[0].pboolVal, {}};
    for (int i = 7; i >= 0; --i) seen.types.push_back(a[i].vt);
    arrivals.push_back(std::move(seen));
    if (handler) handler(a);
    return result;
  }

  ULONG refs = 1;
  int bad_calls = 0;
  HRESULT result = S_OK;
  std::vector<Arrival> arrivals;
  std::function<void(VARIANT*)> handler;
};

// The packet as the driver delivers it: three bytes in front (index 2 the
// base station), kind, tag high and low, status, type, the value, and four
// bytes after it (index 12 the signal, 13 the CV where the value is short enough).
inline Bytes Received(BYTE base_station, BYTE kind, std::uint16_t tag, BYTE status, BYTE type,
                      const Bytes& value, Bytes trailer = {0, 0, 0, 0}) {
  // Sized once and filled by index: GCC 12 at -O3 misreads growing inserts
  // into a small vector as out-of-bounds copies.
  Bytes b(8 + value.size() + trailer.size());
  const BYTE head[8] = {0x00, 0x00, base_station, kind, static_cast<BYTE>(tag >> 8),
                        static_cast<BYTE>(tag & 0xFF), status, type};
  std::copy(std::begin(head), std::end(head), b.begin());
  std::copy(value.begin(), value.end(), b.begin() + 8);
  std::copy(trailer.begin(), trailer.end(), b.begin() + 8 + static_cast<std::ptrdiff_t>(value.size()));
  return b;
}

// Through the class factory, as a COM client gets one.
inline DataProvider* CreateProvider() {
  IClassFactory* factory = nullptr;
  EXPECT_EQ(DllGetClassObject(CLSID_DataProvider, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory)),
            S_OK);
  _DataProvider* dp = nullptr;
  factory->CreateInstance(nullptr, IID__DataProvider, reinterpret_cast<void**>(&dp));
  factory->Release();
  return static_cast<DataProvider*>(dp);
}

class PacketFixture : public ::testing::Test {
 protected:
  static inline double now_ms = 0;
  static double FakeClock() { return now_ms; }

  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';  // a parameterised test's "Name/0"
    dir_ = fs::temp_directory_path() / ("telquin-packets-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "root" / "system32");
    const fs::path bin = std::getenv("TELEMETRY_BIN");
    fs::copy_file(bin / "ZebDrvRecorder.dll", dir_ / "root" / "system32" / "ZebDrv.dll");
    setenv("TMP", (dir_ / "tmp").c_str(), 1);
    setenv("SystemRoot", (dir_ / "root").c_str(), 1);
    // Number 1's imported base station stays closed: no traffic of its own.
    setenv("ZEBDRV_USB_ABSENT", "1", 1);
    zebrec::Reset();
    saved_clock_ = DataProvider::Clock;
    now_ms = 1'000'000;  // uptime: well past the first stay-awake spacing
    DataProvider::Clock = &FakeClock;

    first_ = Create();
    dp_ = Create();
    ASSERT_TRUE(first_ && dp_);
    SHORT opened = 0;
    ASSERT_EQ(first_->Initialise(0, 0, &opened), S_OK);
    ASSERT_EQ(dp_->Initialise(0, 0, &opened), S_OK);
    ASSERT_EQ(first_->InstanceNumber, 1);
    ASSERT_EQ(dp_->InstanceNumber, 2);
    driver_ = zebrec::InstanceByPath(dp_->DriverCopyPath);
    ASSERT_TRUE(driver_);
    driver_->ClearCalls();
    Connect(dp_, &sink_);
  }

  void TearDown() override {
    for (auto& [point, cookie] : connections_) {
      point->Unadvise(cookie);
      point->Release();
    }
    connections_.clear();
    for (DataProvider* p : {dp_, first_}) {
      if (!p) continue;
      p->CloseConnection();
      p->Release();
    }
    DataProvider::Clock = saved_clock_;
    unsetenv("TMP");
    unsetenv("SystemRoot");
    unsetenv("ZEBDRV_USB_ABSENT");
    zebrec::Reset();
    fs::remove_all(dir_);
  }

  static DataProvider* Create() { return CreateProvider(); }

  // A further sink, connected to provider and kept until the test ends.
  Sink& AddSink(DataProvider* provider) {
    Sink& sink = more_sinks_.emplace_back();
    Connect(provider, &sink);
    return sink;
  }

  void Connect(DataProvider* provider, Sink* sink) {
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(provider->FindConnectionPoint(DIID___DataProvider, &point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
    connections_.push_back({point, cookie});
  }

  // As the driver reports a packet: the bytes' address, their count, the number.
  static void Callback(Bytes bytes, std::int32_t instance, std::int32_t count = -1) {
    std::uint8_t* address = bytes.data();
    std::int32_t n = count < 0 ? static_cast<std::int32_t>(bytes.size()) : count;
    PacketCallback(&address, &n, &instance);
  }
  void Receive(const Bytes& bytes) { Callback(bytes, dp_->InstanceNumber); }

  std::string Read(LONG tag, LONG timeout = 1'000'000) {
    Bstr value;
    EXPECT_EQ(dp_->get_ReadPacket(tag, timeout, value.out()), S_OK);
    return value.Utf8();
  }

  // What was sent through the private copy, as (base station, bytes).
  std::vector<std::pair<std::int64_t, Bytes>> Sent() {
    std::vector<std::pair<std::int64_t, Bytes>> sent;
    for (const zebrec::Call& c : driver_->Calls("WRITEPACKET")) {
      EXPECT_EQ(static_cast<std::size_t>(c.args[2]), c.data.size()) << "length argument";
      sent.emplace_back(c.args[0], c.data);
    }
    return sent;
  }

  fs::path dir_;
  DataProvider* first_ = nullptr;
  DataProvider* dp_ = nullptr;
  zebrec::InstancePtr driver_;
  Sink sink_;
  std::deque<Sink> more_sinks_;
  std::vector<std::pair<IConnectionPoint*, DWORD>> connections_;
  DataProvider::ClockFunction saved_clock_ = nullptr;
};

}  // namespace packettest
