// The recording driver: the driver functions, each noting its call in the
// hub and answering what the test scripted there. Nothing of its own is
// simulated. Each loaded copy registers with the hub under its file path.
#pragma GCC visibility push(default)
#include "driver/ZebDrv.h"
#pragma GCC visibility pop

#include "tests/support/recorder/hub.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::int32_t kBufferSize = 129;

// Trivially destructible on purpose: it must still be valid when the
// finaliser below runs, whatever order the loader tears things down in.
zebrec::Instance* self = nullptr;

// Runs while the loader maps this copy, before any driver function can be looked up in it. dladdr
// is asked about this function's own address, so it names the file this very copy came from, and
// two copies loaded from different paths attach under different names. If the lookup fails, the
// path is null.
__attribute__((constructor)) void OnLoad() {
  Dl_info info{};
  const char* path = dladdr(reinterpret_cast<void*>(&OnLoad), &info) ? info.dli_fname : nullptr;
  self = zebrec::detail::Attach(path);
}

// Clearing the pointer after detaching sends a call that still arrives during teardown into the
// branches for a missing instance, instead of through a stale pointer.
__attribute__((destructor)) void OnUnload() {
  zebrec::detail::Detach(self);
  self = nullptr;
}

// Pointers are noted as plain integers, so a test can compare them with its own addresses; they
// are not followed here.
std::int64_t Address(const void* p) { return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Copies the bytes during the call, because the caller may reuse its buffer afterwards. A null
// pointer or a length of zero or less gives an empty vector, while the raw length still shows
// among the noted arguments.
std::vector<std::uint8_t> Bytes(const std::uint8_t* data, std::int32_t length) {
  if (!data || length <= 0) return {};
  return {data, data + length};
}

zebrec::Reply Take(const char* function, std::vector<std::int64_t> args,
                   std::vector<std::uint8_t> data = {}, ZebPacketCallback callback = nullptr) {
  // With no instance attached nothing is noted, and the call answers 1.
  if (!self) return zebrec::Reply::Returning(1);
  return self->Record(zebrec::Call{function, std::move(args), std::move(data), callback,
                                   std::this_thread::get_id()});
}

// READMODULE and READREMOTE: the scripted answer into the caller's buffer.
void Fill(const zebrec::Reply& reply, std::uint8_t* buffer, std::int32_t* length) {
  std::int32_t copied = 0;
  if (reply.data && buffer) {
    // A scripted answer longer than kBufferSize is cut: 200 bytes scripted, 129 copied. The
    // caller's buffer must hold whatever is copied, since its real size is unknown here.
    copied = std::min<std::int32_t>(static_cast<std::int32_t>(reply.data->size()), kBufferSize);
    std::memcpy(buffer, reply.data->data(), static_cast<std::size_t>(copied));
  }
  // A scripted length wins over the number of bytes copied, even when they disagree: 3 bytes with
  // a length of 200 report 200. With neither data nor length scripted, the caller's value stays as
  // it was; with data but a null buffer, the length becomes 0 unless one is scripted.
  if (length && (reply.data || reply.length)) *length = reply.length.value_or(copied);
}

int16_t Result16(const zebrec::Reply& reply) { return static_cast<int16_t>(reply.result); }

}  // namespace

extern "C" {

int32_t INITIALISEMULTI(ZebPacketCallback* callback_cell, int32_t instance) {
  ZebPacketCallback callback = callback_cell ? *callback_cell : nullptr;
  // Comes before the call is noted and its answer fetched, so it happens whatever result the test
  // scripted. A null cell, or a cell holding null, skips this step but is still noted below.
  if (self && callback) self->Initialise(callback, instance);
  return Take("INITIALISEMULTI", {Address(callback_cell), instance}, {}, callback).result;
}

int16_t OPENPORT(int16_t port, int32_t baudrate) {
  return Result16(Take("OPENPORT", {port, baudrate}));
}

int16_t OPENUSB(void) { return Result16(Take("OPENUSB", {})); }

int16_t CLOSEPORT(void) { return Result16(Take("CLOSEPORT", {})); }

int16_t WRITEPACKET(uint8_t base_station, const uint8_t* packet, int32_t length) {
  return Result16(Take("WRITEPACKET", {base_station, Address(packet), length}, Bytes(packet, length)));
}

float VERSION(void) { return Take("VERSION", {}).version.value_or(zebrec::kDefaultVersion); }

int16_t BIND(uint8_t base_station, uint8_t use_remote_settings, int16_t mode, uint8_t duration,
             int32_t* id, int32_t* data_tag) {
  zebrec::Reply reply = Take("BIND", {base_station, use_remote_settings, mode, duration,
                                      Address(id), Address(data_tag)});
  // Each output is written only if the caller passed a pointer and the test scripted a value;
  // otherwise the caller's variable keeps its content, whatever the result says.
  if (id && reply.id) *id = *reply.id;
  if (data_tag && reply.tag) *data_tag = *reply.tag;
  return Result16(reply);
}

int16_t READMODULE(uint8_t base_station, int16_t index, uint8_t* buffer, int32_t* length) {
  zebrec::Reply reply =
      Take("READMODULE", {base_station, index, Address(buffer), Address(length)});
  Fill(reply, buffer, length);
  return Result16(reply);
}

int16_t WRITEMODULE(uint8_t base_station, int16_t index, const uint8_t* data, int32_t length) {
  return Result16(Take("WRITEMODULE", {base_station, index, Address(data), length},
                       Bytes(data, length)));
}

int16_t READREMOTE(uint8_t base_station, int32_t id, uint8_t command, uint8_t* buffer,
                   int32_t* length, int16_t* scratch1, int16_t* scratch2, int16_t* scratch3) {
  // The three scratch pointers are noted by address only, and nothing is written through them.
  zebrec::Reply reply =
      Take("READREMOTE", {base_station, id, command, Address(buffer), Address(length),
                          Address(scratch1), Address(scratch2), Address(scratch3)});
  Fill(reply, buffer, length);
  return Result16(reply);
}

int16_t WRITEREMOTE(uint8_t base_station, int32_t id, uint8_t command, const uint8_t* data,
                    int32_t length, int16_t* scratch1, int16_t* scratch2, int16_t* scratch3) {
  return Result16(Take("WRITEREMOTE",
                       {base_station, id, command, Address(data), length, Address(scratch1),
                        Address(scratch2), Address(scratch3)},
                       Bytes(data, length)));
}

int64_t ZebPacketTimeNs(void) { return self ? self->PacketTimeNs() : 0; }

int32_t ZebLosses(uint64_t* counts, int32_t size) {
  // Without an instance a value-initialised set of counts goes through the same CopyLosses, so the
  // caller's array and size are handled on one path.
  return zebdrv::CopyLosses(self ? self->Losses() : zebdrv::LossCounts{}, counts, size);
}

int32_t ZebPacketLosses(uint64_t* counts, int32_t size) {
  return zebdrv::CopyLosses(self ? self->PacketLosses() : zebdrv::LossCounts{}, counts, size);
}

}  // extern "C"
