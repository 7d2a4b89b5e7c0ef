// Late-bound calls as the dispatch adapter hands them to the vtable members:
// by-reference arguments in their different forms, against a stand-in object
// whose Pair writes through its in/out cells.
#include <gtest/gtest.h>

#include "library/TypeLib.h"
#include "platform/com/runtime.h"

namespace {

using namespace telquin;

// These tests build DISPPARAMS by hand and send them through typelib::Invoke to an object whose
// vtable members are stubs, so what is checked is how arguments are converted and where answers
// are written back. Arguments stand in reverse order throughout: index 0 is the last parameter,
// and arg_err reports a faulty argument by that same index. In/out cells come first, by direct
// reference, through a variant and by value; then named arguments; then malformed arrays and null
// references. PairOnly keeps what a call left behind, so a refused call can be told from one that
// reached a member.
constexpr DISPID kPair = 0x6003002F;

// Every member fails except Pair, which records what it was given and
// answers through its in/out cells.
struct PairOnly final : _DataProvider {
  // The tests pass nonzero IDs, so a seen_id still at 0 means that Pair was not reached.
  LONG seen_id = 0, seen_tag = 0;
  // Set by WakeByID and TriggerEvent, the two members the refusal tests aim at; the remaining
  // stubs leave it alone.
  bool other_called = false;  // any member but Pair
  // The answers are chosen to expose a bad write-back: 0x1234567 does not fit in 16 bits, and 161
  // differs from each tag that is passed in.
  HRESULT Pair(BYTE, BYTE, BYTE, LONG* ID, LONG* DataTag, SHORT* result) override {
    // The incoming values have to be saved before the cells are overwritten, because ID and
    // DataTag carry data both ways.
    seen_id = *ID;
    seen_tag = *DataTag;
    *ID = 0x1234567;
    *DataTag = 161;
    *result = 0;
    return S_OK;
  }

  HRESULT QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
  // The object lives on a test's stack, so the count is a constant and Release destroys nothing.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // The object's own Invoke fails, so a call that succeeds must have reached a vtable member
  // through typelib::Invoke.
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT Initialise(SHORT, LONG, SHORT*) override { return E_NOTIMPL; }
  HRESULT Terminate() override { return E_NOTIMPL; }
  HRESULT get_ReadPacket(LONG, LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT get_ReadPacketEx(LONG, LONG, BYTE*, SHORT*, SHORT*, VARIANT_BOOL*, VARIANT_BOOL*,
                           BSTR*) override {
    return E_NOTIMPL;
  }
  HRESULT WritePacketString(BYTE, LONG, BYTE, BSTR, Data_Type) override { return E_NOTIMPL; }
  HRESULT WritePacketNumeric(BYTE, LONG, BYTE, DOUBLE, Data_Type) override { return E_NOTIMPL; }
  HRESULT WakeBroadcast(BYTE) override { return E_NOTIMPL; }
  HRESULT WakeByID(BYTE, LONG) override {
    other_called = true;
    return S_OK;
  }
  HRESULT SleepByDataTag(LONG) override { return E_NOTIMPL; }
  HRESULT SleepBroadcastByDataTag() override { return E_NOTIMPL; }
  HRESULT BroadcastStayAwake() override { return E_NOTIMPL; }
  HRESULT get_Version(FLOAT*) override { return E_NOTIMPL; }
  HRESULT get_DLLVersion(FLOAT*) override { return E_NOTIMPL; }
  // Succeeds without touching either argument, so a null array let through would show up as a
  // wrong result and a set flag, not as a crash in here.
  HRESULT TriggerEvent(SAFEARRAY**, LONG*) override {
    other_called = true;
    return S_OK;
  }
  HRESULT get_BaseStationChannel(BYTE, BYTE*) override { return E_NOTIMPL; }
  HRESULT put_BaseStationChannel(BYTE, BYTE) override { return E_NOTIMPL; }
  HRESULT PairConfig(BYTE, BYTE, BYTE, LONG*, LONG*, SHORT*) override { return E_NOTIMPL; }
  HRESULT BaseStationID(BYTE, LONG*) override { return E_NOTIMPL; }
  HRESULT RemoteWrite(BYTE*, LONG*, BYTE*, BSTR*, Response_Type*) override { return E_NOTIMPL; }
  HRESULT RemoteRead(BYTE*, LONG*, BYTE*, BSTR*, Response_Type*) override { return E_NOTIMPL; }
  HRESULT PauseByDataTag(LONG) override { return E_NOTIMPL; }
  HRESULT get_ReadBaseStationChannel(BYTE*) override { return E_NOTIMPL; }
  HRESULT put_WriteBaseStationChannel(BYTE) override { return E_NOTIMPL; }
  HRESULT DecodeQDL(BSTR*, LONG*, SAFEARRAY**) override { return E_NOTIMPL; }
};

VARIANT Byte(BYTE b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI1;
  v.bVal = b;
  return v;
}

// Pair(BaseStation, UseRemoteSettings, Duration, ID, DataTag): five arguments
// in reverse order, ID and DataTag as the caller passes them.
HRESULT CallPair(_DataProvider* self, const VARIANT& id, const VARIANT& tag, VARIANT* result,
                 UINT* arg_err) {
  // DataTag is at index 0 and ID at index 1, followed by Duration 10, UseRemoteSettings 0 and
  // BaseStation 1. The copied variants keep their pointers, so the member still writes to the
  // caller's cells.
  VARIANT args[5] = {tag, id, Byte(10), Byte(0), Byte(1)};
  // The dispid array may be null because the count of named arguments is 0.
  DISPPARAMS params{args, nullptr, 5, 0};
  return typelib::Invoke(self, kPair, GUID_NULL, DISPATCH_METHOD, &params, result, nullptr,
                         arg_err);
}

TEST(Dispatch, InOutArgumentsReachTheCallersCells) {
  PairOnly dp;
  LONG id_cell = 5;
  VARIANT tag_variant;  // a by-reference variant takes the member's type
  VariantInit(&tag_variant);
  // A 16-bit value for a 32-bit parameter, so it has to be widened before Pair can read it through
  // a LONG pointer.
  tag_variant.vt = VT_I2;
  tag_variant.iVal = 9;
  LONG inner_cell = 0;
  VARIANT holds_reference;  // a by-reference variant that itself refers to a cell
  VariantInit(&holds_reference);
  holds_reference.vt = VT_BYREF | VT_I4;
  holds_reference.plVal = &inner_cell;

  VARIANT id, tag;
  VariantInit(&id);
  VariantInit(&tag);
  id.vt = VT_BYREF | VT_I4;
  id.plVal = &id_cell;
  tag.vt = VT_BYREF | VT_VARIANT;
  tag.pvarVal = &tag_variant;
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(CallPair(&dp, id, tag, &result, nullptr), S_OK);
  EXPECT_EQ(dp.seen_id, 5);
  EXPECT_EQ(dp.seen_tag, 9);
  EXPECT_EQ(id_cell, 0x1234567);
  // The variant went in as VT_I2 with 9 and comes back as VT_I4 with 161, since the parameter's
  // LONG is what is written back.
  EXPECT_EQ(tag_variant.vt, VT_I4);
  EXPECT_EQ(tag_variant.lVal, 161);
  // Pair's last pointer is its return value: it arrives here as VT_I2 and is not counted among the
  // five arguments.
  EXPECT_EQ(result.vt, VT_I2);

  tag.pvarVal = &holds_reference;
  ASSERT_EQ(CallPair(&dp, id, tag, &result, nullptr), S_OK);
  EXPECT_EQ(holds_reference.vt, VT_BYREF | VT_I4) << "the reference stays a reference";
  // Two references are followed here, from tag to holds_reference and on to inner_cell. The
  // variant in the middle keeps its type and pointer, and only the LONG at the end changes, from 0
  // to 161.
  EXPECT_EQ(inner_cell, 161);
}

TEST(Dispatch, AReferenceToACellOfAnotherTypeIsRefusedNotSilentlyCopied) {
  PairOnly dp;
  SHORT narrow = 5;
  LONG tag_cell = 0;
  VARIANT id, tag;
  VariantInit(&id);
  VariantInit(&tag);
  id.vt = VT_BYREF | VT_I2;  // ID is a 32-bit in/out cell
  // Pair writes four bytes through ID and this cell has two. Passing its address on would
  // overwrite whatever lies beside it, and passing a converted copy would lose the answer.
  id.piVal = &narrow;
  tag.vt = VT_BYREF | VT_I4;
  tag.plVal = &tag_cell;
  // No argument has index 99, so the 1 expected below must have been written by the call.
  UINT arg_err = 99;
  EXPECT_EQ(CallPair(&dp, id, tag, nullptr, &arg_err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 1u) << "ID stands second from the end of the arguments";
  EXPECT_EQ(dp.seen_id, 0) << "the member is not called";
  EXPECT_EQ(narrow, 5);

  // By value an in/out argument is still accepted; the changes go nowhere.
  VARIANT by_value;
  VariantInit(&by_value);
  by_value.vt = VT_I2;
  by_value.iVal = 7;
  // A by-value VT_I2 offers no LONG cell, so Pair has to be given a temporary one holding 7. The
  // tag, passed by reference in the same call, still receives its 161.
  EXPECT_EQ(CallPair(&dp, by_value, tag, nullptr, nullptr), S_OK);
  EXPECT_EQ(dp.seen_id, 7);
  EXPECT_EQ(tag_cell, 161);
}

TEST(Dispatch, NamedArgumentsGoToTheParametersGetIDsOfNamesNames) {
  PairOnly dp;
  // The member's name comes first and its parameter names follow. The lower-case "id" checks that
  // the lookup ignores case.
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"Pair"), const_cast<LPOLESTR>(u"DataTag"),
                      const_cast<LPOLESTR>(u"id")};
  DISPID ids[3] = {};
  ASSERT_EQ(typelib::GetIDsOfNames(typelib::Library().dispatch, GUID_NULL, names, 3, ids), S_OK);
  EXPECT_EQ(ids[0], kPair);

  LONG id_cell = 11, tag_cell = 22;
  // Named ones first (DataTag, ID), then BaseStation, UseRemoteSettings and
  // Duration by position, in reverse order.
  VARIANT args[5] = {{}, {}, Byte(10), Byte(0), Byte(1)};
  args[0].vt = VT_BYREF | VT_I4;
  args[0].plVal = &tag_cell;
  args[1].vt = VT_BYREF | VT_I4;
  args[1].plVal = &id_cell;
  // named[i] belongs to args[i], so this order must match the cells above: DataTag in args[0], ID
  // in args[1]. A parameter's dispid is its zero-based position, which makes them 4 and 3.
  DISPID named[2] = {ids[1], ids[2]};
  DISPPARAMS params{args, named, 5, 2};
  ASSERT_EQ(typelib::Invoke(&dp, kPair, GUID_NULL, DISPATCH_METHOD, &params, nullptr, nullptr,
                            nullptr),
            S_OK);
  EXPECT_EQ(dp.seen_id, 11);
  EXPECT_EQ(dp.seen_tag, 22);
  EXPECT_EQ(id_cell, 0x1234567);
  EXPECT_EQ(tag_cell, 161);

  struct Case {
    DISPID first, second;
    const char* why;
  };
  // The arguments stay valid and only the dispids change. 17 lies beyond the five parameters, the
  // second 4 repeats DataTag, and 0 collides with args[4], which already fills BaseStation.
  for (const Case c : {Case{4, 17, "no such parameter"}, Case{4, 4, "the same one twice"},
                       Case{4, 0, "BaseStation is already given by position"},
                       Case{DISPID_PROPERTYPUT, 3, "not a property put"}}) {
    DISPID bad[2] = {c.first, c.second};
    DISPPARAMS wrong{args, bad, 5, 2};
    UINT arg_err = 99;
    EXPECT_EQ(typelib::Invoke(&dp, kPair, GUID_NULL, DISPATCH_METHOD, &wrong, nullptr, nullptr,
                              &arg_err),
              DISP_E_PARAMNOTFOUND)
        << c.why;
    // The index is that of the first argument that cannot be placed. A leading 4 is a valid
    // DataTag, so the fault lies with the second name, index 1; DISPID_PROPERTYPUT already fails
    // at index 0.
    EXPECT_EQ(arg_err, c.first == 4 ? 1u : 0u) << c.why;
  }
}

// A client's malformed DISPPARAMS must be refused, never read through.
TEST(Dispatch, MissingArgumentArraysAreRefused) {
  constexpr DISPID kWakeByID = 0x60030028;
  PairOnly dp;
  VARIANT args[2] = {Byte(1), Byte(2)};
  DISPID named[1] = {0};
  struct Case {
    DISPPARAMS params;
    const char* why;
  };
  // Each count promises more than its array holds. Believing it would mean reading through a null
  // pointer or, in the last case, past the single element of named.
  for (Case c : {Case{{nullptr, nullptr, 2, 0}, "two arguments promised, none given"},
                 Case{{args, nullptr, 2, 1}, "a named argument without its dispid"},
                 Case{{args, named, 1, 2}, "more named arguments than arguments"}}) {
    EXPECT_EQ(typelib::Invoke(&dp, kWakeByID, GUID_NULL, DISPATCH_METHOD, &c.params, nullptr,
                              nullptr, nullptr),
              E_INVALIDARG)
        << c.why;
  }
  EXPECT_FALSE(dp.other_called);
  // The same argument values with matching counts go through, which ties the refusals above to the
  // malformed structure alone.
  DISPPARAMS fine{args, nullptr, 2, 0};
  EXPECT_EQ(typelib::Invoke(&dp, kWakeByID, GUID_NULL, DISPATCH_METHOD, &fine, nullptr, nullptr,
                            nullptr),
            S_OK);
  EXPECT_TRUE(dp.other_called);
}

// TriggerEvent(ByteArray, Length): a by-reference array without its cell is
// refused like any other null reference, directly or inside a variant.
TEST(Dispatch, ANullArrayReferenceIsRefused) {
  constexpr DISPID kTriggerEvent = 0x6003002E;
  PairOnly dp;
  LONG length = 0;
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_BYREF | VT_ARRAY | VT_UI1;
  // The type promises a cell that holds an array pointer, but the address of that cell is null.
  inner.pparray = nullptr;
  VARIANT through_variant;
  VariantInit(&through_variant);
  through_variant.vt = VT_BYREF | VT_VARIANT;
  through_variant.pvarVal = &inner;
  // The second form is a valid reference on the outside, so its null pointer is only found once
  // the outer variant has been followed.
  for (const VARIANT& array : {inner, through_variant}) {
    VARIANT args[2];
    VariantInit(&args[0]);
    args[0].vt = VT_BYREF | VT_I4;
    args[0].plVal = &length;
    // Length at index 0 is valid and ByteArray takes index 1, so the error index has to be 1.
    args[1] = array;
    DISPPARAMS params{args, nullptr, 2, 0};
    UINT arg_err = 99;
    EXPECT_EQ(typelib::Invoke(&dp, kTriggerEvent, GUID_NULL, DISPATCH_METHOD, &params, nullptr,
                              nullptr, &arg_err),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(arg_err, 1u) << "ByteArray stands last";
  }
  EXPECT_FALSE(dp.other_called);
}

}  // namespace
