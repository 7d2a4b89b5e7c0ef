#pragma once
// The test side of the recording driver (ZebDrvRecorder.dll).
//
// A process may load several copies of the recorder at once (the library
// copies the driver file to a private name per provider), and each copy has
// globals of its own. Every copy links this hub (libzebrechub.so), which the
// loader maps once, and registers itself here when it is loaded, under the
// file path it was loaded from; it unregisters when it is unloaded. A test
// links the hub and reaches each copy as an Instance: what was called with
// which arguments, what to answer, and packets to deliver to the callback
// the copy was given.
//
// Instances outlive the copy they stand for, so a test can read the calls of
// a copy that the library has already unloaded (CLOSEPORT at destruction).
#include "driver/ZebDrv.h"
#include "driver/post.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>


namespace zebrec {

// One call of a driver function, as the recorder received it.
struct Call {
  std::string function;            // "READMODULE"
  std::vector<std::int64_t> args;  // every argument in order; numbers as received, addresses as integers
  // The input bytes behind the data address of WRITEPACKET, WRITEMODULE and
  // WRITEREMOTE (as many as the length argument says); empty otherwise.
  std::vector<std::uint8_t> data;
  ZebPacketCallback callback = nullptr;  // INITIALISEMULTI: what the callback cell held
  std::thread::id thread;                // the calling thread
  // When the call came in (the recorder answers at once), for tests of spacing.
  std::chrono::steady_clock::time_point time = std::chrono::steady_clock::now();
};

// What a function answers to one call.
struct Reply {
  int result = 0;  // the function's result (cut to 16 bits where the function returns 16)
  // READMODULE, READREMOTE: copied to the buffer (at most 129 bytes), and the
  // length cell set to the number of bytes copied. Unset: buffer and length untouched.
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<std::int32_t> length;  // overrides the length written (e.g. to report more than 129)
  std::optional<std::int32_t> id;      // BIND: written to the ID cell
  std::optional<std::int32_t> tag;     // BIND: written to the data tag cell
  std::optional<float> version;        // VERSION's value; unset: kDefaultVersion

  // Builders, for one-line scripts: Reply::Returning(0).WithData({7}).
  static Reply Returning(int result) {
    Reply reply;
    reply.result = result;
    return reply;
  }
  Reply& WithData(std::vector<std::uint8_t> bytes) { data = std::move(bytes); return *this; }
  Reply& WithLength(std::int32_t value) { length = value; return *this; }
  Reply& WithId(std::int32_t value) { id = value; return *this; }
  Reply& WithTag(std::int32_t value) { tag = value; return *this; }
  Reply& WithVersion(float value) { version = value; return *this; }
};

inline constexpr float kDefaultVersion = 1.25f;

class Instance {
 public:
  explicit Instance(std::string path);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The file this copy was loaded from, as the loader reports it.
  const std::string& Path() const { return path_; }
  bool Loaded() const;

  std::vector<Call> Calls() const;
  std::vector<Call> Calls(std::string_view function) const;
  void ClearCalls();

  // Results for the next calls of a function, used in order and appended to
  // what is still queued: Script("READMODULE", {99, 99, 99, 0}).
  void Script(std::string_view function, std::initializer_list<int> results);
  void ScriptReplies(std::string_view function, std::vector<Reply> replies);
  // The answer once the queue has run dry (initially Reply{}: result 0, nothing filled).
  void SetDefault(std::string_view function, Reply reply);

  // Posts a copy of the bytes to the callback given to INITIALISEMULTI; it
  // runs on the thread that called INITIALISEMULTI when that thread processes
  // its messages, with the instance number given then. False when the copy
  // was never initialised or is unloaded. Any thread may deliver. The
  // packet's station time (ZebPacketTimeNs during its callback) is the one
  // given, else the wall clock at the post.
  bool Deliver(std::vector<std::uint8_t> bytes);
  bool Deliver(std::vector<std::uint8_t> bytes, std::int64_t station_ns);
  // With packets lost right before it (ZebPacketLosses during its callback,
  // and added to the copy's ZebLosses).
  bool Deliver(std::vector<std::uint8_t> bytes, std::int64_t station_ns, const zebdrv::LossCounts& lost_before);
  zebdrv::LossCounts PacketLosses() const;
  zebdrv::LossCounts Losses() const;
  // The copy's ZebPacketTimeNs: the station time of this copy's packet whose
  // callback runs on the calling thread; 0 outside its deliveries.
  std::int64_t PacketTimeNs() const;
  std::size_t PendingDeliveries() const;
  // The number given to the last INITIALISEMULTI with a callback, if any.
  std::optional<std::int32_t> InstanceNumber() const;

  // The recorder's side.
  Reply Record(Call call);  // notes the call and takes the reply to act on
  void Initialise(ZebPacketCallback callback, std::int32_t instance);
  void Unload();

 private:
  const std::string path_;
  mutable std::mutex mutex_;
  bool loaded_ = true;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<Reply>, std::less<>> scripts_;
  std::map<std::string, Reply, std::less<>> defaults_;
  std::optional<std::int32_t> instance_;
  std::unique_ptr<zebdrv::PacketPost> post_;
};

using InstancePtr = std::shared_ptr<Instance>;

// Loaded copies, in load order.
std::vector<InstancePtr> Instances();
// Every copy registered since the last Reset(), loaded or not, in load order.
std::vector<InstancePtr> AllInstances();
// The copy loaded from path (compared after resolving both to canonical
// form): the loaded one if any, else the latest unloaded one; null if none.
InstancePtr InstanceByPath(const std::string& path);

// Runs setup on every copy registered from now on, before its first call,
// so a test can script a copy that the library has not loaded yet. An empty
// function clears it. setup runs inside dlopen: it must not load libraries.
void ForNewInstances(std::function<void(Instance&)> setup);

// Clears ForNewInstances and forgets unloaded copies; loaded ones stay.
void Reset();

namespace detail {
// Called by a recorder copy when it is loaded and unloaded.
Instance* Attach(const char* path);
void Detach(Instance* instance);
}  // namespace detail

}  // namespace zebrec
