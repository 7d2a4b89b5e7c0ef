/*
 * Tests how a connection point hands out cookies, lists its sinks and delivers events to them.
 * Source embeds the connection point and its container helper, while Sink records its id for each
 * event. An event runs from Source::Fire through ForEachSink to Sink::Invoke, which may call back
 * into Unadvise before the event is over. Both classes start with one reference and delete
 * themselves at zero, so the tests must balance their references, and each test ends by checking
 * that the source's count reaches zero.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/com/connection_point.h"

using namespace com;

namespace {

constexpr IID kEvents{0x2A9E9AD0, 0x6675, 0x4751, {0xAB, 0xD8, 0x69, 0x00, 0x17, 0xF2, 0xC2, 0xCA}};
constexpr IID kEarlierEvents{0xC046B995, 0xC2B0, 0x4A3D, {0xB5, 0x55, 0x20, 0xCA, 0x67, 0x1F, 0xCC, 0x10}};
// Not given to any Source, so looking it up has to fail.
constexpr IID kOtherEvents{0x5DC39CB0, 0xABF7, 0x43A4, {0x9C, 0x6D, 0xA6, 0xA9, 0x31, 0xA3, 0x79, 0xE2}};

// An event source as an owning object builds one: the connection point and
// the container helper are members.
class Source final : public IConnectionPointContainer {
 public:
  Source() : point_(this, kEvents, {kEarlierEvents}), points_({&point_}) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IConnectionPointContainer) {
      *ppv = static_cast<IConnectionPointContainer*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    // The new count is kept in a local because refs no longer exists once the object has deleted
    // itself.
    const ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** e) override { return points_.EnumConnectionPoints(e); }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** cp) override {
    return points_.FindConnectionPoint(riid, cp);
  }

  // Raises the event to every sink, as the owner would.
  void Fire() {
    // The lambda drops the HRESULT of Invoke, so a failure code from one sink is not passed on to
    // the loop.
    point_.ForEachSink([](IDispatch* sink) {
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      sink->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
    });
  }
  ConnectionPoint& point() { return point_; }
  ULONG refs = 1;

 private:
  // Private, so an object cannot live on the stack or be deleted from outside; Release is the one
  // way to end it.
  ~Source() = default;
  // Must stay declared before points_, which is built from its address: members are initialised in
  // declaration order.
  ConnectionPoint point_;
  ConnectionPoints points_;
};

// A sink that counts its events; it can unadvise itself while handling one.
class Sink final : public IDispatch {
 public:
  explicit Sink(std::vector<int>* log, int id, bool dispatch = true) : log_(log), id_(id), dispatch_(dispatch) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // With dispatch_ false the sink still answers for IUnknown but refuses IDispatch, the
    // interface events are delivered through.
    if (riid == IID_IUnknown || (dispatch_ && riid == IID_IDispatch)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    // Logged first, because after the Unadvise below this object may be gone.
    log_->push_back(id_);
    if (unadvise_from) {
      // Moved to a local and cleared up front, so that nothing after Unadvise reads a member and a
      // later event does not unadvise again.
      IConnectionPoint* point = std::exchange(unadvise_from, nullptr);
      point->Unadvise(cookie);  // may drop the last reference to this sink
      point->Release();
    }
    return S_OK;
  }
  DWORD cookie = 0;
  IConnectionPoint* unadvise_from = nullptr;  // a reference of its own

 private:
  ~Sink() = default;
  // Borrowed, not owned: the vector has to outlive the sink.
  std::vector<int>* log_;
  int id_;
  bool dispatch_;
  ULONG refs_ = 1;
};

TEST(ComConnectionPoint, FoundByTheCurrentOrAnEarlierIdentifierOnly) {
  Source* source = new Source();
  IConnectionPoint* point = nullptr;
  for (const IID& iid : {kEvents, kEarlierEvents}) {
    ASSERT_EQ(source->FindConnectionPoint(iid, &point), S_OK);
    IID reported{};
    point->GetConnectionInterface(&reported);
    EXPECT_EQ(reported, kEvents) << "the connection interface is always the current one";
    // One reference from construction plus one from FindConnectionPoint. The second round sees 2
    // again only because this one gives back both the container and the point.
    EXPECT_EQ(source->refs, 2u) << "the point's references are the source's";
    IConnectionPointContainer* container = nullptr;
    point->GetConnectionPointContainer(&container);
    EXPECT_EQ(container, source);
    container->Release();
    point->Release();
  }
  EXPECT_EQ(source->FindConnectionPoint(kOtherEvents, &point), CONNECT_E_NOCONNECTION);
  // The variable still held the address from the loop, so null shows that the failed lookup
  // cleared it.
  EXPECT_EQ(point, nullptr);

  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(source->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* listed[2] = {};
  ULONG fetched = 0;
  // Two are asked for and one exists, so the call hands over that one and says S_FALSE.
  EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(listed[0], &source->point());
  listed[0]->Release();
  points->Release();
  EXPECT_EQ(source->Release(), 0u);
}

TEST(ComConnectionPoint, AdviseUnadviseAndEnumerate) {
  Source* source = new Source();
  std::vector<int> log;
  IConnectionPoint* point = nullptr;
  ASSERT_EQ(source->FindConnectionPoint(kEarlierEvents, &point), S_OK);

  Sink* a = new Sink(&log, 1);
  Sink* b = new Sink(&log, 2);
  Sink* mute = new Sink(&log, 3, /*dispatch=*/false);
  // cm starts at 99 so that the 0 checked below must have been written by the refused Advise.
  DWORD ca = 0, cb = 0, cm = 99;
  ASSERT_EQ(point->Advise(a, &ca), S_OK);
  ASSERT_EQ(point->Advise(b, &cb), S_OK);
  EXPECT_EQ(ca, 1u);
  EXPECT_EQ(cb, 2u);
  EXPECT_EQ(point->Advise(mute, &cm), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cm, 0u);
  mute->Release();

  IEnumConnections* e = nullptr;
  ASSERT_EQ(point->EnumConnections(&e), S_OK);
  CONNECTDATA data[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(3, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(data[0].dwCookie, 1u);
  EXPECT_EQ(data[1].dwCookie, 2u);
  IEnumConnections* clone = nullptr;
  // Back to the start, then past cookie 1. The clone takes over that position, so its first item
  // is cookie 2.
  e->Reset();
  EXPECT_EQ(e->Skip(1), S_OK);
  ASSERT_EQ(e->Clone(&clone), S_OK);
  CONNECTDATA one{};
  EXPECT_EQ(clone->Next(1, &one, nullptr), S_OK);
  EXPECT_EQ(one.dwCookie, 2u);
  // Each fetched entry carries a reference of its own. Sink b was fetched twice, in data[1] and in
  // one, and is therefore released twice.
  for (CONNECTDATA* d : {&data[0], &data[1], &one}) d->pUnk->Release();
  clone->Release();
  e->Release();

  source->Fire();
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_EQ(point->Unadvise(ca), S_OK);
  EXPECT_EQ(point->Unadvise(ca), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(77), CONNECT_E_NOCONNECTION);
  log.clear();
  source->Fire();
  EXPECT_EQ(log, (std::vector<int>{2}));

  DWORD again = 0;
  // Cookie 1 is free again by now, but a new number means that a stale cookie cannot end somebody
  // else's connection.
  point->Advise(a, &again);
  EXPECT_EQ(again, 3u) << "cookies are not reused";
  a->Release();
  b->Release();
  point->Release();
  EXPECT_EQ(source->Release(), 0u);  // ends the remaining connections, freeing both sinks
}

TEST(ComConnectionPoint, ASinkMayUnadviseItselfDuringTheEvent) {
  Source* source = new Source();
  std::vector<int> log;
  IConnectionPoint* point = nullptr;
  ASSERT_EQ(source->FindConnectionPoint(kEvents, &point), S_OK);
  Sink* quitter = new Sink(&log, 1);
  Sink* stayer = new Sink(&log, 2);
  point->Advise(quitter, &quitter->cookie);
  point->Advise(stayer, &stayer->cookie);
  quitter->unadvise_from = point;
  // Pays for the reference that the quitter gives back in Invoke after unadvising.
  point->AddRef();
  quitter->Release();  // the connection holds the only reference now

  source->Fire();  // the quitter's Unadvise drops that reference mid-call
  // The stayer is still reached although the entry before it vanished during the loop.
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_EQ(source->point().ConnectionCount(), 1u);
  log.clear();
  source->Fire();
  EXPECT_EQ(log, (std::vector<int>{2}));

  // A sink unadvised by an earlier one during the same event is not called.
  Sink* victim = new Sink(&log, 3);
  // Advised after the stayer, so the stayer's turn comes first and the victim is removed before
  // its own; otherwise the log would also hold 3.
  point->Advise(victim, &victim->cookie);
  stayer->unadvise_from = point;
  // Replaces the stayer's own cookie, so the stayer itself remains connected until the source goes
  // away.
  stayer->cookie = victim->cookie;  // the stayer unadvises the victim
  point->AddRef();
  victim->Release();
  log.clear();
  source->Fire();
  EXPECT_EQ(log, (std::vector<int>{2}));

  stayer->Release();
  point->Release();
  EXPECT_EQ(source->Release(), 0u);
}

}  // namespace
