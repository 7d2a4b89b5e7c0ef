// The description against the interface it describes, and type information
// as a client reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "library/Module.h"
#include "library/TypeLib.h"
#include "platform/codepage.h"
#include "platform/com/registry.h"
#include "platform/com/runtime.h"

namespace {

using namespace telquin;
using typelib::Library;

// Every identity of the library against its registry text, typed out here
// from the interface's documentation.
TEST(TypeLibrary, IdentitiesAreTheInterfacesRegistryTexts) {
  const auto& lib = Library();
  // The comparison is on exact text, so braces and upper-case hex digits count.
  auto text = [](const GUID& g) { return com::GuidToString(g); };
  EXPECT_EQ(text(lib.libid), "{8866A644-CC19-499C-AE52-1C8612A1F786}");
  EXPECT_EQ(text(lib.clsid), "{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D}");
  EXPECT_EQ(text(lib.dispatch.iid), "{C526C481-FFB0-4182-82B2-CD92C9A9F014}");
  EXPECT_EQ(text(lib.events.iid), "{2A9E9AD0-6675-4751-ABD8-690017F2C2CA}");

  // Each earlier interface is listed twice in the library, once as a named alias and once in
  // dispatch.earlier_iids. Both lists must keep this order, since one index is used for both.
  const std::vector<std::pair<std::string, std::string>> aliases = {
      {"DataProvider___v0", "{CCCA37EE-B735-4F99-BC4A-E8D5604480B6}"},
      {"DataProvider___v1", "{378A4FE0-7E61-4F13-8EF6-5A6E69F932F8}"},
      {"DataProvider___v2", "{9375F159-6E03-4A86-A8B0-5E229A2A595B}"},
      {"DataProvider___v3", "{CF9C0365-E820-4699-8D8E-C49D13F3C261}"},
      {"DataProvider___v4", "{4BC2F63A-0BD2-4DAB-85C6-BA5B04973645}"},
  };
  // The sizes are asserted first because the loop indexes both library lists by the length of this
  // table.
  ASSERT_EQ(lib.aliases.size(), aliases.size());
  ASSERT_EQ(lib.dispatch.earlier_iids.size(), aliases.size());
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    EXPECT_EQ(lib.aliases[i].name, aliases[i].first);
    EXPECT_EQ(text(lib.aliases[i].iid), aliases[i].second) << aliases[i].first;
    EXPECT_EQ(text(lib.dispatch.earlier_iids[i]), aliases[i].second) << aliases[i].first;
  }

  const std::vector<std::string> earlier_events = {
      "{5DC39CB0-ABF7-43A4-9C6D-A6A931A379E2}", "{284167B7-45AF-447A-A952-CD8F03823EBF}",
      "{B58192BB-2E31-4969-A16C-D83017C4D8B4}", "{AFB4D03F-D09A-4C10-B316-A951AE278873}",
      "{C046B995-C2B0-4A3D-B555-20CA671FCC10}"};
  // Earlier event interfaces are checked by identifier and position alone; unlike the aliases
  // above, no names are compared for them.
  ASSERT_EQ(lib.events.earlier_iids.size(), earlier_events.size());
  for (std::size_t i = 0; i < earlier_events.size(); ++i)
    EXPECT_EQ(text(lib.events.earlier_iids[i]), earlier_events[i]);

  ASSERT_EQ(lib.enums.size(), 2u);
  EXPECT_EQ(lib.enums[0].name, "Data_Type");
  EXPECT_EQ(text(lib.enums[0].guid), "{21A9E21A-4CE6-4C0A-9CD6-2E702F01C592}");
  EXPECT_EQ(lib.enums[1].name, "Response_Type");
  EXPECT_EQ(text(lib.enums[1].guid), "{A3624731-9C89-44EE-B24E-84607A9233B2}");
}

// The members of _DataProvider in vtable order, with their documented dispids
// and help.
struct MemberRow {
  // UTF-16, because it is handed to GetIDsOfNames as it stands; the test converts it to UTF-8 for
  // messages and for comparing the documented name.
  const char16_t* name;
  // Tells apart the two BaseStationChannel rows, which have the same name and dispid.
  INVOKEKIND kind;
  DISPID dispid;
  DWORD help_context;
  const char* help;  // "" = none
};

constexpr INVOKEKIND kMethod = INVOKE_FUNC, kGet = INVOKE_PROPERTYGET, kPut = INVOKE_PROPERTYPUT;
// Shared by the get and the put. GetDocumentation is asked by dispid alone, and the two have one
// dispid, so their rows must expect the same text and help context.
const char* const kChannelHelp =
    "Read or set the base station radio channel. To check a successful change you will need to "
    "read back the channel after setting.";
// The read and the write member share this text but have different dispids, so each one is looked
// up separately.
const char* const kFixedAddressHelp =
    "For use when BaseStationChannel cannot be used. Only works with base station address 1.";

// A row's position matters: row i is compared with function i of the type information and with
// vtable slot 7 + i. A row inserted in the middle moves every later member by one slot. Dispids do
// not follow this order, so they cannot be used to sort the table. The ReadPacketEx text really
// does stop at "AS".
const MemberRow kMembers[] = {
    {u"Initialise", kMethod, 0x60030020, 0, ""},
    {u"Terminate", kMethod, 0x60030021, 13,
     "Call to terminate the connection. This should be called before you exit your "
     "application.\r\nDo not use any properties or methods after this method has been executed."},
    {u"ReadPacket", kGet, 0x6803001F, 19,
     "Read the last value from a specific Data Tag. Used instead of DataArrived event.\r\nThe "
     "value is read back as a string regardless of the data type within the data provider "
     "packet. i.e. Numeric data has already been converted to a readable ASCII string."},
    {u"ReadPacketEx", kGet, 0x6803001E, 20,
     "Read the last value and other data from a specific Data Tag. Used instead of DataArrived "
     "event.\r\nThe value is read back as a string regardless of the data type within the data "
     "provider packet. i.e. Numeric data has already been converted to a readable AS"},
    {u"WritePacketString", kMethod, 0x60030025, 17,
     "Transmit a Data Provider packet containing a non numeric value."},
    {u"WritePacketNumeric", kMethod, 0x60030026, 16,
     "Transmit a Data Provider packet containing a numeric value."},
    {u"WakeBroadcast", kMethod, 0x60030027, 14,
     "Broadcast a Wake command to all devices on the same channel and encryption key."},
    {u"WakeByID", kMethod, 0x60030028, 15, "Wake the specific device."},
    {u"SleepByDataTag", kMethod, 0x60030029, 12,
     "Send a Sleep command to the device that transmits the specified Data Tag. Active for 5 "
     "seconds."},
    {u"SleepBroadcastByDataTag", kMethod, 0x6003002A, 11,
     "As Data Tags arrive send the transmitting device to sleep. Active for 5 seconds."},
    {u"BroadcastStayAwake", kMethod, 0x6003002B, 9,
     "For the next 5 seconds issue a stay awake command to all devices who transmit a Data "
     "Provider packet."},
    {u"Version", kGet, 0x6803001D, 21, "Read the version of this DLL."},
    {u"DLLVersion", kGet, 0x6803001C, 22,
     "Read the version of ZEBDRV.DLL library that this DLL is dependent on."},
    {u"TriggerEvent", kMethod, 0x6003002E, 0, ""},
    {u"Pair", kMethod, 0x6003002F, 23,
     "Perform pairing to retrieve the ID and Data Tag from a device. The device will continue to "
     "operate in a normal manner after pairing.\r\nThis method is blocking and will not return "
     "until either a device has paired or the duration has elapsed."},
    {u"BaseStationChannel", kGet, 0x68030030, 24, kChannelHelp},
    {u"BaseStationChannel", kPut, 0x68030030, 24, kChannelHelp},
    {u"PairConfig", kMethod, 0x60030033, 29,
     "Perform pairing to retrieve the ID and Data Tag from a device. The device will enter "
     "configuration mode after pairing where it will not enter low power mode nor will it "
     "transmit data provider data."},
    {u"BaseStationID", kMethod, 0x60030034, 25,
     "Returns the ID of the connected base station or zero if not detected."},
    {u"RemoteWrite", kMethod, 0x60030035, 27,
     "Write the specified value to a parameter of a particular remote device.  The remote device "
     "should be paused or in config mode following a pair for this function to work."},
    {u"RemoteRead", kMethod, 0x60030036, 26,
     "Read the specified parameter from a remote device. The remote device should be paused or "
     "in config mode following a pair for this function to work."},
    {u"PauseByDataTag", kMethod, 0x6003003B, 30,
     "Send a Pause command to the device that transmits the specified Data Tag. Active for 5 "
     "seconds."},
    {u"ReadBaseStationChannel", kGet, 0x68030038, 0, kFixedAddressHelp},
    {u"WriteBaseStationChannel", kPut, 0x68030037, 0, kFixedAddressHelp},
    {u"DecodeQDL", kMethod, 0x60030040, 30,
     "A helper function for decoding data from Zeb-QDL modules. Pass the binary data from the "
     "data provider and the timestamp and 10 item array will be populated with the values "
     "extracted."},
};

// Gives an empty string for a null BSTR, so a member without help matches "" whether its text
// comes back null or empty.
std::string Text(BSTR b) { return b ? com::Utf8FromBstr(b) : std::string(); }

// Reaches each member by three routes, by name, by index and by dispid, and expects all of them to
// agree with the row.
TEST(TypeLibrary, EveryMembersDispidKindAndHelpAreTheDocumentedOnes) {
  const auto& lib = Library();
  // The caller holds a reference to the new object and gives it back with Release at the end.
  ITypeInfo* info = typelib::CreateTypeInfo(lib.dispatch);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  // A get and a put count as two functions, so the total equals the number of rows. Asserting it
  // first keeps every index used in the loop within range.
  ASSERT_EQ(attr->cFuncs, std::size(kMembers));
  info->ReleaseTypeAttr(attr);
  for (UINT i = 0; i < std::size(kMembers); ++i) {
    const MemberRow& row = kMembers[i];
    const std::string name = platform::Utf16ToUtf8(row.name);
    SCOPED_TRACE(name);
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(row.name)};
    // The name lookup takes no kind, so both BaseStationChannel rows get the same dispid here.
    // Only the function description fetched by index below tells the get from the put.
    ASSERT_EQ(typelib::GetIDsOfNames(lib.dispatch, GUID_NULL, names, 1, &id), S_OK);
    EXPECT_EQ(id, row.dispid);

    FUNCDESC* desc = nullptr;
    ASSERT_EQ(info->GetFuncDesc(i, &desc), S_OK);
    EXPECT_EQ(desc->memid, row.dispid);
    EXPECT_EQ(desc->invkind, row.kind);
    // oVft is a byte offset. Three IUnknown and four IDispatch entries come first, so row 0 is in
    // slot 7, which is offset 56 when pointers are 8 bytes.
    EXPECT_EQ(desc->oVft, static_cast<SHORT>((7 + i) * sizeof(void*)));
    info->ReleaseFuncDesc(desc);

    BSTR doc_name = nullptr, doc = nullptr;
    // No row has help context 99. Several rows expect 0, so starting from 0 would hide a call that
    // never wrote the context.
    DWORD context = 99;
    // The last argument is null because the help file name is not wanted here.
    ASSERT_EQ(info->GetDocumentation(row.dispid, &doc_name, &doc, &context, nullptr), S_OK);
    EXPECT_EQ(Text(doc_name), name);
    EXPECT_EQ(Text(doc), row.help);
    EXPECT_EQ(context, row.help_context);
    com::SysFreeString(doc_name);
    com::SysFreeString(doc);
  }
  info->Release();

  // The event interface's one member.
  ITypeInfo* events = typelib::CreateTypeInfo(lib.events);
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"PacketArrived")};
  // Asks the type information object itself, where the loop above used the typelib function.
  ASSERT_EQ(events->GetIDsOfNames(names, 1, &id), S_OK);
  EXPECT_EQ(id, 1);
  BSTR doc = nullptr;
  DWORD context = 0;
  ASSERT_EQ(events->GetDocumentation(1, nullptr, &doc, &context, nullptr), S_OK);
  EXPECT_EQ(Text(doc), "Event raised when a Data Provider packet arrives.");
  EXPECT_EQ(context, 7u);
  com::SysFreeString(doc);
  events->Release();
}

// Runs a real registration against a temporary store, reads the store back, then unregisters and
// expects it to be empty.
TEST(TypeLibrary, RegistrationWritesEveryIdentityIntoTheStoreAndTakesItAllAway) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // store.
  const auto store_path = std::filesystem::temp_directory_path() /
                          ("telquin-typelib-" + std::to_string(::getpid()) + ".ini");
  // A file left by an earlier process with the same id would spoil the check that nothing remains
  // after unregistering.
  std::filesystem::remove(store_path);
  const char* old = std::getenv("COM_REGISTRY");
  // The value is copied because the setenv below may invalidate the pointer from getenv. The
  // optional keeps "not set" apart from "set but empty", which matters when it is restored.
  const std::optional<std::string> previous = old ? std::optional<std::string>(old) : std::nullopt;
  // Has to come before DllRegisterServer, so that the entries go into the temporary file.
  setenv("COM_REGISTRY", store_path.c_str(), 1);
  // Opened on the same path before anything is registered, so its reads must see what is written
  // to the file afterwards.
  const com::RegistryStore store(store_path.string());

  ASSERT_EQ(DllRegisterServer(), S_OK);
  const std::string clsid = "CLSID\\{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D}";
  EXPECT_EQ(store.GetValue(clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
  // Only the end of the path is compared, because the directory depends on where the library was
  // built. A missing value becomes an empty string and fails the check.
  EXPECT_TRUE(store.GetValue(clsid + "\\InprocServer32").value_or("").ends_with("/libTelquin.so"));
  EXPECT_EQ(store.GetValue("Telquin.DataProvider\\CLSID"),
            "{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D}");
  EXPECT_EQ(store.GetValue("TypeLib\\{8866A644-CC19-499C-AE52-1C8612A1F786}\\3.5"), "Telquin");
  struct Interface {
    const char* iid;
    const char* name;
  };
  // The two current interfaces and the five earlier versions of each. Earlier identifiers are
  // registered under the current interface name, not under an alias such as DataProvider___v0.
  const Interface interfaces[] = {
      {"{C526C481-FFB0-4182-82B2-CD92C9A9F014}", "_DataProvider"},
      {"{CCCA37EE-B735-4F99-BC4A-E8D5604480B6}", "_DataProvider"},
      {"{378A4FE0-7E61-4F13-8EF6-5A6E69F932F8}", "_DataProvider"},
      {"{9375F159-6E03-4A86-A8B0-5E229A2A595B}", "_DataProvider"},
      {"{CF9C0365-E820-4699-8D8E-C49D13F3C261}", "_DataProvider"},
      {"{4BC2F63A-0BD2-4DAB-85C6-BA5B04973645}", "_DataProvider"},
      {"{2A9E9AD0-6675-4751-ABD8-690017F2C2CA}", "__DataProvider"},
      {"{5DC39CB0-ABF7-43A4-9C6D-A6A931A379E2}", "__DataProvider"},
      {"{284167B7-45AF-447A-A952-CD8F03823EBF}", "__DataProvider"},
      {"{B58192BB-2E31-4969-A16C-D83017C4D8B4}", "__DataProvider"},
      {"{AFB4D03F-D09A-4C10-B316-A951AE278873}", "__DataProvider"},
      {"{C046B995-C2B0-4A3D-B555-20CA671FCC10}", "__DataProvider"},
  };
  for (const Interface& i : interfaces) {
    const std::string key = std::string("Interface\\") + i.iid;
    // GetValue without a value name reads the key's default value, which holds the interface name.
    EXPECT_EQ(store.GetValue(key), i.name) << key;
    // Marshalled by the automation marshaller from the type library.
    EXPECT_EQ(store.GetValue(key + "\\ProxyStubClsid32"), "{00020424-0000-0000-C000-000000000046}")
        << key;
    EXPECT_EQ(store.GetValue(key + "\\TypeLib"), "{8866A644-CC19-499C-AE52-1C8612A1F786}") << key;
    EXPECT_EQ(store.GetValue(key + "\\TypeLib", "Version"), "3.5") << key;
  }

  // Must run while COM_REGISTRY still names the temporary store, which is why the variable is
  // restored only afterwards.
  ASSERT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_TRUE(store.SubKeys("").empty()) << "nothing is left behind";
  // Puts the variable back, or removes it if it was not set, so that later tests in this process
  // see their usual environment.
  previous ? setenv("COM_REGISTRY", previous->c_str(), 1) : unsetenv("COM_REGISTRY");
  std::filesystem::remove(store_path);
}

TEST(TypeLibrary, MembersStandInVtableOrderAfterIDispatch) {
  const auto& members = Library().dispatch.members;
  // BaseStationChannel counts twice, once as a get and once as a put.
  ASSERT_EQ(members.size(), 25u);
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Slots have no gaps: they run from 7 for Initialise to 31 for DecodeQDL.
    EXPECT_EQ(members[i].vtable_slot, static_cast<int>(7 + i)) << members[i].name;
  }
  EXPECT_EQ(members.front().name, "Initialise");
  EXPECT_EQ(members.back().name, "DecodeQDL");
}

TEST(TypeLibrary, ParameterTypesFollowTheSignatures) {
  const auto& lib = Library();
  // Find needs the kind as well as the dispid, because a get and a put may share one dispid.
  const auto* ex = lib.dispatch.Find(0x6803001E, typelib::Kind::PropertyGet);
  ASSERT_TRUE(ex);
  std::vector<VARTYPE> vts;
  for (const auto& p : ex->params) vts.push_back(p.vt);
  // The first two parameters are passed by value; the other five carry VT_BYREF, so the member can
  // write results through them. The string it returns is not in this list but in result.
  EXPECT_EQ(vts, (std::vector<VARTYPE>{VT_I4, VT_I4, VT_BYREF | VT_UI1, VT_BYREF | VT_I2,
                                       VT_BYREF | VT_I2, VT_BYREF | VT_BOOL, VT_BYREF | VT_BOOL}));
  EXPECT_EQ(ex->result, VT_BSTR);
  const auto* trigger = lib.dispatch.Find(0x6003002E, typelib::Kind::Method);
  ASSERT_TRUE(trigger);
  EXPECT_EQ(trigger->params[0].vt, VT_BYREF | VT_ARRAY | VT_UI1);
  // VT_EMPTY is how the description marks a member that returns nothing.
  EXPECT_EQ(trigger->result, VT_EMPTY);
  const auto* qdl = lib.dispatch.Find(0x60030040, typelib::Kind::Method);
  EXPECT_EQ(qdl->params[2].vt, VT_BYREF | VT_ARRAY | VT_R4);
}

TEST(TypeLibrary, TypeInfoGivesNamesDispidsAndHelp) {
  ITypeInfo* info = typelib::CreateTypeInfo(Library().dispatch);
  BSTR name = nullptr, doc = nullptr, file = nullptr;
  DWORD context = 0;
  // Asks for all four results at once, including the help file name that the table test leaves
  // out.
  ASSERT_EQ(info->GetDocumentation(0x60030021, &name, &doc, &context, &file), S_OK);
  EXPECT_EQ(com::Utf8FromBstr(name), "Terminate");
  EXPECT_EQ(com::Utf8FromBstr(doc),
            "Call to terminate the connection. This should be called before you exit your "
            "application.\r\nDo not use any properties or methods after this method has been "
            "executed.");
  EXPECT_EQ(context, 13u);
  EXPECT_EQ(com::Utf8FromBstr(file), "Telquin.chm");
  // GetDocumentation hands its strings over to the caller, so each one is freed here.
  for (BSTR b : {name, doc, file}) com::SysFreeString(b);

  // doc was freed above, so its variable can be filled again; the name is not requested.
  ASSERT_EQ(info->GetDocumentation(0x6803001E, nullptr, &doc, &context, nullptr), S_OK);
  EXPECT_TRUE(com::Utf8FromBstr(doc).ends_with("converted to a readable AS")) << "stored cut off";
  com::SysFreeString(doc);

  // Room for four names although only three are expected, so a surplus name would show up in
  // count.
  BSTR names[4] = {};
  UINT count = 0;
  ASSERT_EQ(info->GetNames(0x60030020, names, 4, &count), S_OK);
  // The member's own name comes first and its parameters follow. The count is asserted before the
  // entries are read, and the loop below frees just that many.
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(com::Utf8FromBstr(names[0]), "Initialise");
  EXPECT_EQ(com::Utf8FromBstr(names[1]), "Port");
  EXPECT_EQ(com::Utf8FromBstr(names[2]), "Baudrate");
  for (UINT i = 0; i < count; ++i) com::SysFreeString(names[i]);

  FUNCDESC* desc = nullptr;
  // Index 16 directly follows the get at index 15. Both have the same memid, so invkind is what
  // shows that this is the put; its slot is 7 + 16 = 23.
  ASSERT_EQ(info->GetFuncDesc(16, &desc), S_OK);  // BaseStationChannel's put
  EXPECT_EQ(desc->memid, 0x68030030);
  EXPECT_EQ(desc->invkind, INVOKE_PROPERTYPUT);
  EXPECT_EQ(desc->oVft, static_cast<SHORT>(23 * sizeof(void*)));
  info->ReleaseFuncDesc(desc);
  info->Release();
}

// In the library's own parameter list an array is one combined value such as VT_BYREF | VT_ARRAY |
// VT_UI1. A FUNCDESC must instead spell it out as a chain: pointer, then safe array, then element
// type.
TEST(TypeLibrary, ArrayParametersDescribeTheirElementType) {
  ITypeInfo* info = typelib::CreateTypeInfo(Library().dispatch);
  struct Case {
    UINT index;  // TriggerEvent's ByteArray, DecodeQDL's Values
    SHORT param;
    VARTYPE element;
  };
  // The indexes are the members' positions in vtable order, and the second number is the
  // parameter's position counted from zero. DecodeQDL, for example, is function 24 and its array
  // is the third parameter.
  for (const Case c : {Case{13, 0, VT_UI1}, Case{24, 2, VT_R4}}) {
    FUNCDESC* desc = nullptr;
    ASSERT_EQ(info->GetFuncDesc(c.index, &desc), S_OK);
    // A guard for the array access on the next line: parameter 2 exists only if there are at least
    // three.
    ASSERT_GT(desc->cParams, c.param);
    const TYPEDESC& t = desc->lprgelemdescParam[c.param].tdesc;
    // Each link is asserted before the next pointer is followed, so a wrong or missing one ends
    // the test instead of crashing it.
    ASSERT_EQ(t.vt, VT_PTR);
    ASSERT_NE(t.lptdesc, nullptr);
    ASSERT_EQ(t.lptdesc->vt, VT_SAFEARRAY);
    ASSERT_NE(t.lptdesc->lptdesc, nullptr) << "a client walks to the element type";
    EXPECT_EQ(t.lptdesc->lptdesc->vt, c.element);
    info->ReleaseFuncDesc(desc);
  }
  info->Release();
}

TEST(TypeLibrary, AHeldTypeInfoKeepsTheServerFromUnloading) {
  // Other objects may already be alive in this process, so the counts are compared with this
  // starting value and not with zero.
  const long live = LiveObjects();
  ITypeInfo* info = typelib::CreateTypeInfo(Library().dispatch);
  EXPECT_EQ(LiveObjects(), live + 1);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "its code and description live in this library";
  // Dropping the one reference must destroy the object, which the count going back to its starting
  // value confirms.
  info->Release();
  EXPECT_EQ(LiveObjects(), live);
}

// Checks the list of entries itself and not a store, so the library path can be a made-up one.
TEST(TypeLibrary, RegistrationCoversClassProgIdTypeLibraryAndEveryInterface) {
  auto entries = RegistrationEntries("/opt/telquin/libTelquin.so");
  // Looks for an exact key; an entry that merely lies below the key does not count.
  auto has = [&](const std::string& key) {
    for (const auto& e : entries)
      if (e.key == key) return true;
    return false;
  };
  EXPECT_TRUE(has("CLSID\\{B75BE7E8-2CC9-40FF-BC68-9DADBEF8346D}\\InprocServer32"));
  EXPECT_TRUE(has("Telquin.DataProvider\\CLSID"));
  EXPECT_TRUE(has("TypeLib\\{8866A644-CC19-499C-AE52-1C8612A1F786}\\3.5"));
  // The current interface and the last of the earlier versions, for both the dispatch and the
  // event side.
  for (const char* iid : {"{C526C481-FFB0-4182-82B2-CD92C9A9F014}",
                          "{4BC2F63A-0BD2-4DAB-85C6-BA5B04973645}",
                          "{2A9E9AD0-6675-4751-ABD8-690017F2C2CA}",
                          "{C046B995-C2B0-4A3D-B555-20CA671FCC10}"}) {
    EXPECT_TRUE(has(std::string("Interface\\") + iid)) << iid;
  }
  // Everything written lies under a key that unregistration deletes.
  auto keys = RegistrationKeys();
  for (const auto& e : entries) {
    bool covered = false;
    // The backslash in the prefix limits the match to real subkeys: a key "A\B" covers "A\B\C" but
    // not "A\BC". An entry no key covers would stay behind after unregistering.
    for (const auto& k : keys) covered |= e.key == k || e.key.starts_with(k + "\\");
    EXPECT_TRUE(covered) << e.key;
  }
}

}  // namespace
