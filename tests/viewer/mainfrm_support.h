/*
 * Lets a test run the main window without the real library and see what it did. Fixture installs
 * hooks that hand the window a FakeProvider, whose public fields set its answers and whose call
 * log keeps the order of events; the closing wait is written to the same log. Data goes the other
 * way through Raise, which calls the sink the window connected with Advise. The hooks are global
 * and capture the fixture, so they are reset when it is built and again when it goes.
 */
#pragma once
// A provider that stands in for Telquin behind the binary interface, and a
// fixture that gives each test a fresh main window on it: a private data
// home, recorded message boxes, a test clock, no closing wait, and an
// end-of-program hook that records instead of exiting.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "library/Telquin.h"
#include "platform/com/runtime.h"
#include "viewer/FileModule.h"
#include "viewer/INIFileModule.h"
#include "viewer/MainFrm.h"
#include "viewer/Seams.h"
#include "viewer/SpecialFolders.h"
#include "viewer/lcd/eLCD.h"
#include "viewer/lcd/eLCDBar.h"
#include "viewer/lcd/eLCDContainer.h"
#include "viewer/lcd/eLCDText.h"
#include "viewer_test_support.h"

namespace mainfrm_testing {

using namespace telquin;

// Records calls; answers from its fields; raises PacketArrived through the
// sink connected at its connection point, with the arguments by reference.
class FakeProvider final : public _DataProvider,
                           public IConnectionPointContainer,
                           public IConnectionPoint {
 public:
  std::vector<std::string> calls;
  float version = 2.14f, dll_version = 2.5f;
  HRESULT version_hr = S_OK;
  // 0 means the interface opened. Another value reports a refusal while the call itself still
  // succeeds.
  SHORT open_result = 0;
  BYTE channel = 11;
  HRESULT channel_read_hr = S_OK;
  HRESULT command_hr = S_OK;  // answer of the power commands and the channel write
  // When false, a channel write is accepted but a later read still gives the old channel.
  bool channel_follows_write = true;
  std::function<void()> during_channel_write;  // runs inside the channel write
  IID advised_iid{};
  // Holds the reference obtained in Advise until Unadvise releases it. Non-null also means that
  // the one connection is taken.
  IDispatch* sink = nullptr;
  // Starts at 1 for the fixture's own hold. The object is a member of Fixture and does not delete
  // itself, so a count back at 1 shows that the window returned its references.
  int refs = 1;
  std::vector<LONG> slept_tags;
  std::vector<int> written_channels;

  // Compares the whole entry, arguments included: GetChannel(1) matches, GetChannel does not.
  bool Called(const std::string& name) const {
    return std::find(calls.begin(), calls.end(), name) != calls.end();
  }
  int Count(const std::string& name) const {
    return int(std::count(calls.begin(), calls.end(), name));
  }

  // Raises PacketArrived as the library does; returns the sink's result.
  HRESULT Raise(LONG tag, const QString& value, SHORT rssi = -40, SHORT cv = 60,
                bool batt_low = false, bool error = false, BYTE base = 1, BYTE status = 0) {
    // Nobody is connected before Advise or after Unadvise, so the packet cannot be delivered.
    if (!sink) return E_FAIL;
    BSTR text = com::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(value.utf16()),
                                       UINT(value.size()));
    VARIANT_BOOL b = ToVariantBool(batt_low), e = ToVariantBool(error);
    // IDispatch takes arguments last to first, so args[7] is the first parameter and args[0] the
    // eighth. Raise(0x00A1, "1.5") puts base 1 in args[7], tag 161 in args[6], the text in
    // args[5], -40 in args[3] and 60 in args[2].
    VARIANT args[8];
    const auto ref = [](VARIANT& v, VARTYPE type, void* p) {
      com::VariantInit(&v);
      // VT_BYREF marks the variant as holding a pointer. These point at locals and parameters of
      // Raise, so they are valid only until Invoke returns.
      v.vt = VARTYPE(type | VT_BYREF);
      v.byref = p;
    };
    ref(args[7], VT_UI1, &base);
    ref(args[6], VT_I4, &tag);
    ref(args[5], VT_BSTR, &text);
    ref(args[4], VT_UI1, &status);
    ref(args[3], VT_I2, &rssi);
    ref(args[2], VT_I2, &cv);
    ref(args[1], VT_BOOL, &b);
    ref(args[0], VT_BOOL, &e);
    DISPPARAMS params{args, nullptr, 8, 0};
    const HRESULT hr = sink->Invoke(DISPID_PacketArrived, GUID_NULL, 0, DISPATCH_METHOD, &params,
                                    nullptr, nullptr, nullptr);
    // The string was passed by reference, so it still belongs to this function after the call.
    com::SysFreeString(text);
    return hr;
  }

  // IUnknown (shared by the three faces).
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // The class inherits IUnknown three times, so the cast picks one face. IUnknown must give the
    // same pointer on each request for COM identity to hold.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_DataProvider___v4) {
      *ppv = static_cast<_DataProvider*>(this);
    } else if (riid == IID_IConnectionPointContainer) {
      *ppv = static_cast<IConnectionPointContainer*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ++refs;
    return S_OK;
  }
  // Not logged, and neither is QueryInterface; in the call log just the releases are visible.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    calls.push_back("Release");
    return --refs;
  }

  // IDispatch: not used by the window.
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // The members the window uses.
  HRESULT Initialise(SHORT port, LONG baud, SHORT* result) override {
    calls.push_back("Initialise(" + std::to_string(port) + "," + std::to_string(baud) + ")");
    *result = open_result;
    return S_OK;
  }
  HRESULT Terminate() override {
    calls.push_back("Terminate");
    return S_OK;
  }
  HRESULT get_Version(FLOAT* result) override {
    calls.push_back("Version");
    // ReportError attaches a description to the failure. Some other methods here return the bare
    // code, so both kinds of error can be met.
    if (FAILED(version_hr)) return com::ReportError(version_hr, "no version", "Telquin.DataProvider");
    *result = version;
    return S_OK;
  }
  HRESULT get_DLLVersion(FLOAT* result) override {
    calls.push_back("DLLVersion");
    *result = dll_version;
    return S_OK;
  }
  HRESULT get_BaseStationChannel(BYTE base, BYTE* result) override {
    calls.push_back("GetChannel(" + std::to_string(base) + ")");
    // On failure the result is left unwritten, so the caller has to test the return code before
    // using it.
    if (FAILED(channel_read_hr)) return channel_read_hr;
    *result = channel;
    return S_OK;
  }
  HRESULT put_BaseStationChannel(BYTE base, BYTE value) override {
    // Logged before the outcome is decided, so a refused write appears too. to_string promotes the
    // BYTE to int and gives digits, such as PutChannel(1,11).
    calls.push_back("PutChannel(" + std::to_string(base) + "," + std::to_string(value) + ")");
    written_channels.push_back(value);
    // Runs before channel changes, so whatever it triggers in the window still reads the old
    // channel.
    if (during_channel_write) during_channel_write();
    if (FAILED(command_hr)) return com::ReportError(command_hr, "channel refused", "Telquin.DataProvider");
    if (channel_follows_write) channel = value;
    return S_OK;
  }
  HRESULT WakeBroadcast(BYTE base) override {
    calls.push_back("WakeBroadcast(" + std::to_string(base) + ")");
    return command_hr;
  }
  HRESULT SleepByDataTag(LONG tag) override {
    calls.push_back("SleepByDataTag");
    slept_tags.push_back(tag);
    return command_hr;
  }
  HRESULT SleepBroadcastByDataTag() override {
    calls.push_back("SleepBroadcastByDataTag");
    if (FAILED(command_hr)) return com::ReportError(command_hr, "sleep refused", "Telquin.DataProvider");
    return S_OK;
  }
  HRESULT BroadcastStayAwake() override {
    calls.push_back("BroadcastStayAwake");
    return command_hr;
  }

  // Members the window never calls.
  HRESULT get_ReadPacket(LONG, LONG, BSTR*) override { return Unused("ReadPacket"); }
  HRESULT get_ReadPacketEx(LONG, LONG, BYTE*, SHORT*, SHORT*, VARIANT_BOOL*, VARIANT_BOOL*,
                           BSTR*) override {
    return Unused("ReadPacketEx");
  }
  HRESULT WritePacketString(BYTE, LONG, BYTE, BSTR, Data_Type) override { return Unused("WritePacketString"); }
  HRESULT WritePacketNumeric(BYTE, LONG, BYTE, DOUBLE, Data_Type) override { return Unused("WritePacketNumeric"); }
  HRESULT WakeByID(BYTE, LONG) override { return Unused("WakeByID"); }
  HRESULT TriggerEvent(SAFEARRAY**, LONG*) override { return Unused("TriggerEvent"); }
  HRESULT Pair(BYTE, BYTE, BYTE, LONG*, LONG*, SHORT*) override { return Unused("Pair"); }
  HRESULT PairConfig(BYTE, BYTE, BYTE, LONG*, LONG*, SHORT*) override { return Unused("PairConfig"); }
  HRESULT BaseStationID(BYTE, LONG*) override { return Unused("BaseStationID"); }
  HRESULT RemoteWrite(BYTE*, LONG*, BYTE*, BSTR*, Response_Type*) override { return Unused("RemoteWrite"); }
  HRESULT RemoteRead(BYTE*, LONG*, BYTE*, BSTR*, Response_Type*) override { return Unused("RemoteRead"); }
  HRESULT PauseByDataTag(LONG) override { return Unused("PauseByDataTag"); }
  HRESULT get_ReadBaseStationChannel(BYTE*) override { return Unused("ReadBaseStationChannel"); }
  HRESULT put_WriteBaseStationChannel(BYTE) override { return Unused("WriteBaseStationChannel"); }
  HRESULT DecodeQDL(BSTR*, LONG*, SAFEARRAY**) override { return Unused("DecodeQDL"); }

  // IConnectionPointContainer / IConnectionPoint: one point, one sink.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  // Accepts whichever interface is asked for and notes it for the test. The point is this same
  // object, so its reference adds to the shared count. From 1, creation, the container query and
  // this call make 4; one release after Advise leaves 3, and two at closing leave 1.
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    advised_iid = riid;
    ++refs;
    *point = this;
    return S_OK;
  }
  HRESULT GetConnectionInterface(IID*) override { return E_NOTIMPL; }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
  HRESULT Advise(IUnknown* unknown, DWORD* cookie) override {
    // Logged ahead of the limit check, so a refused second connection is visible as well.
    calls.push_back("Advise");
    // One connection, as a point with that limit answers: a second client
    // (the Devices window) is refused, not let to replace the first.
    if (sink) return CONNECT_E_ADVISELIMIT;
    IDispatch* dispatch = nullptr;
    // The reference gained here keeps the window's sink alive for as long as it is connected.
    if (FAILED(unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
      return E_NOINTERFACE;
    }
    sink = dispatch;
    *cookie = 7;
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) override {
    // The cookie is recorded but not checked; comparing it with the 7 given by Advise is left to
    // the test.
    calls.push_back("Unadvise(" + std::to_string(cookie) + ")");
    if (sink) sink->Release();
    sink = nullptr;
    return S_OK;
  }
  HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

 private:
  // The name goes into the log, so an unexpected call also shows up where a test compares the full
  // list.
  HRESULT Unused(const char* name) {
    calls.push_back(name);
    return E_NOTIMPL;
  }
};

// A main window on a fresh fake provider, in a private data home.
class Fixture {
 public:
  // home_ takes its value from dir_, which works because dir_ is declared first and so constructed
  // first.
  Fixture() : home_("XDG_DATA_HOME", dir_.path().toUtf8()) {
    MainFrm::ResetHooks();
    MainFrm::Hooks& h = MainFrm::hooks();
    h.createProvider = [this](_DataProvider** out) {
      if (FAILED(create_hr)) return create_hr;
      // The caller receives a reference of its own, as from a COM activation, and has to release
      // it.
      provider.AddRef();
      *out = &provider;
      return S_OK;
    };
    h.endProgram = [this](int code) { ended.push_back(code); };
    // Reads now at each call, so a test moves time by changing the field.
    h.seconds = [this] { return now; };
    h.closingWait = [this] { provider.calls.push_back("wait"); };
  }
  ~Fixture() {
    // The window goes first, while its hooks and provider still exist, since its closing steps may
    // use them. Leaving it to the member destructors would destroy it after ResetHooks.
    frm.reset();
    orvian::CloseLog();
    MainFrm::ResetHooks();
  }

  MainFrm& Make() {
    frm = std::make_unique<MainFrm>();
    return *frm;
  }
  // A window loaded and ready, as after start-up.
  MainFrm& Loaded() {
    Make();
    const auto result = frm->Form_Load();
    // A helper that returns a reference cannot fail a test with QVERIFY, so an incomplete start-up
    // aborts the whole run.
    if (result != MainFrm::LoadResult::Ready) qFatal("start-up did not complete");
    return *frm;
  }

  template <typename T>
  T* Control(const char* name) const {
    T* control = frm->findChild<T*>(QString::fromLatin1(name));
    if (!control) qFatal("no control %s", name);
    return control;
  }
  QString Caption(const char* name) const {
    // A missing object is null and passes through the casts as null, so it also ends in the no
    // caption text.
    QObject* o = frm->findChild<QObject*>(QString::fromLatin1(name));
    if (auto* l = qobject_cast<QLabel*>(o)) return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(o)) return b->text();
    if (auto* d = qobject_cast<eLCD*>(o)) return d->caption().toString();
    return QStringLiteral("<no caption>");
  }
  QString Config() const { return orvian::AppDataFolder + QStringLiteral("/config.ini"); }
  QString ConfigValue(const QString& section, const QString& key) const {
    // The marker separates an absent key from one stored with an empty value.
    return orvian::ReadINIValue(Config(), section, key, QStringLiteral("<missing>"));
  }
  QStringList ListEntries() const {
    QStringList entries;
    auto* list = Control<QListWidget>("cbTagList");
    for (int i = 0; i < list->count(); ++i) entries << list->item(i)->text();
    return entries;
  }
  // Moves the clock past the display's refresh limit.
  void Later() { now += 1.0; }

  // Members are destroyed in reverse order, so the variable in home_ is dealt with before the
  // directory it names is removed.
  QTemporaryDir dir_;
  testing_support::ScopedEnv home_;
  testing_support::MessageBoxRecorder boxes;
  FakeProvider provider;
  HRESULT create_hr = S_OK;
  std::vector<int> ended;
  double now = 1000;
  std::unique_ptr<MainFrm> frm;
};

}  // namespace mainfrm_testing
