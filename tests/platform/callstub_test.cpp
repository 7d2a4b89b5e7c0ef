/*
 * Checks the machine code built to call a function whose arguments are known only at run time. The
 * x86-32 half builds stubs into a plain byte buffer for a made-up address and compares bytes and
 * offsets; nothing there is run. The x86-64 half, compiled only for that processor, makes real
 * calls through CallNative into small functions defined here. Several of those note what they saw
 * in file-level globals, which the test reads once the call has returned, so the order of call and
 * check matters.
 */
#include "platform/callstub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;

// ---- x86-32 layout ---------------------------------------------------------

struct Built {
  // The stub's start and length are offsets into this buffer, so the two are kept together. Code
  // cuts out just the stub, without the filler around it.
  Bytes buffer;
  platform::X86Stub stub;
  Bytes Code() const {
    return Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(stub.start),
                 buffer.begin() + static_cast<std::ptrdiff_t>(stub.start + stub.length));
  }
};

Built Build(std::uint32_t address, std::vector<std::uint32_t> args, std::uint32_t function,
            std::int32_t call_type) {
  Built b;
  // The buffer starts as zeros, so any 0xCC found later was written by BuildX86Stub. The address
  // is only the place where the buffer is said to lie; the displacement and the alignment are
  // worked out from it, not from where the vector really is.
  b.buffer.assign(platform::X86StubBufferSize(args.size()), 0);
  b.stub = platform::BuildX86Stub(b.buffer, address, args, function, call_type);
  return b;
}

// The lowest byte goes first, as x86 stores numbers: 0x00401000 becomes 00 10 40 00.
void AppendLong(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

constexpr std::uint32_t kBuffer = 0x00100000;  // on 16: the stub starts at 0x00100010
constexpr std::uint32_t kFunction = 0x00401000;

TEST(X86Stub, ThreeArgumentsCalleeCleansIs28BytesOfTheLayout) {
  const Built b = Build(kBuffer, {0x04030201, 0x14131211, 0x24232221}, kFunction, 0);

  // The length is 6 bytes of prologue, 3 × 5 for the pushes, 5 for the call and 2 at the end, 28
  // in all. The call ends after 6 + 15 + 5 = 26 bytes, at 0x0010002A, so its displacement is
  // 0x00401000 - 0x0010002A = 0x00300FD6.
  Bytes want = {0x58, 0x59, 0x59, 0x59, 0x59, 0x50,  // prologue
                0x68, 0x21, 0x22, 0x23, 0x24,        // push third argument first
                0x68, 0x11, 0x12, 0x13, 0x14,
                0x68, 0x01, 0x02, 0x03, 0x04,
                0xE8};
  // The call's four bytes end at 0x00100010 + 26.
  AppendLong(want, kFunction - (kBuffer + 16 + 26));
  want.insert(want.end(), {0xC3, 0xCC});

  EXPECT_EQ(b.stub.start, 16u);
  EXPECT_EQ(b.stub.length, 28u);
  EXPECT_THAT(b.Code(), ElementsAreArray(want));
  // 69 is the 51 bytes needed without arguments plus 6 for each of the three, room for a 5-byte
  // push and a 1-byte pop. The size depends on the number of arguments only, not on who cleans up.
  EXPECT_EQ(b.buffer.size(), 69u);
  for (std::size_t i = 0; i < b.buffer.size(); ++i) {
    if (i < b.stub.start || i >= b.stub.start + b.stub.length) {
      EXPECT_EQ(b.buffer[i], 0xCC) << "filler byte " << i;
    }
  }
}

TEST(X86Stub, CallerCleansAddsOnePopPerArgumentBeforeTheReturn) {
  const std::vector<std::uint32_t> args = {7, 8, 9};
  const Bytes callee = Build(kBuffer, args, kFunction, platform::kCalleeCleans).Code();
  const Bytes caller = Build(kBuffer, args, kFunction, platform::kCallerCleans).Code();

  ASSERT_EQ(caller.size(), 31u);
  // Takes the other stub without its last two bytes, puts one pop for each argument there and adds
  // the two bytes back: 28 + 3 = 31. The pops come after the call, so the displacement is the same
  // in both.
  Bytes want(callee.begin(), callee.end() - 2);
  want.insert(want.end(), {0x59, 0x59, 0x59, 0xC3, 0xCC});
  EXPECT_THAT(caller, ElementsAreArray(want));
}

TEST(X86Stub, OnlyCallTypeOneMakesTheCallerClean) {
  // 0x101 has 1 in its low byte, so it would be mistaken for type one if only that byte were
  // looked at. 23 is 6 + 2 × 5 + 5 + 2; two pops would make it 25.
  for (std::int32_t call_type : {0, 2, -1, 0x101})
    EXPECT_EQ(Build(kBuffer, {1, 2}, kFunction, call_type).stub.length, 23u) << call_type;
}

TEST(X86Stub, NoArgumentsGivesPrologueCallAndReturn) {
  // With nothing pushed there is nothing to pop, so both call types must give the same bytes. The
  // call ends after 6 + 5 = 11.
  for (std::int32_t call_type : {0, 1}) {
    const Built b = Build(kBuffer, {}, kFunction, call_type);
    Bytes want = {0x58, 0x59, 0x59, 0x59, 0x59, 0x50, 0xE8};
    AppendLong(want, kFunction - (kBuffer + 16 + 11));
    want.insert(want.end(), {0xC3, 0xCC});
    EXPECT_THAT(b.Code(), ElementsAreArray(want)) << "CallType " << call_type;
    EXPECT_EQ(b.buffer.size(), 51u);
  }
}

TEST(X86Stub, StartIsTheFirstMultipleOf16AboveTheBuffer) {
  struct Case {
    std::uint32_t address;
    std::size_t start;
  };
  // The start is 16 minus the address's remainder by 16, so it runs from 1 to 16 and is never 0:
  // 0x00100001 gives 15, and an address already on a multiple still moves on by 16. From
  // 0xFFFFFFF0 the stub's address passes the top of the 32-bit range.
  for (const Case c : {Case{0x00100000, 16}, Case{0x00100001, 15}, Case{0x0010000F, 1},
                       Case{0x00100008, 8}, Case{0xFFFFFFF0, 16}}) {
    const Built b = Build(c.address, {5}, kFunction, 0);
    EXPECT_EQ(b.stub.start, c.start) << std::hex << c.address;
    EXPECT_EQ((c.address + b.stub.start) % 16, 0u);
    for (std::size_t i = 0; i < b.stub.start; ++i) EXPECT_EQ(b.buffer[i], 0xCC);
  }
}

TEST(X86Stub, CallDisplacementIsRelativeToTheNextInstructionInEitherDirection) {
  // Forward, backward (negative displacement) and across the top of the
  // address space (the subtraction wraps as the processor's addition does).
  struct Case {
    std::uint32_t address;
    std::uint32_t function;
  };
  for (const Case c : {Case{0x00100001, 0x00401000}, Case{0x00500003, 0x00401000},
                       Case{0xFFFFFF00, 0x00000100}}) {
    const Built b = Build(c.address, {1, 2}, c.function, 0);
    // The call opcode follows the 6 bytes of prologue and two pushes of 5 bytes.
    const std::size_t call = b.stub.start + 6 + 10;
    ASSERT_EQ(b.buffer[call], 0xE8);
    std::uint32_t disp;
    std::memcpy(&disp, &b.buffer[call + 1], 4);
    // The processor adds the displacement to the address after the 5-byte call. In the last case
    // that address is 0xFFFFFF00 + 37 = 0xFFFFFF25 and the displacement 0x1DB; their 32-bit sum
    // wraps to 0x100, the function.
    const std::uint32_t next = c.address + static_cast<std::uint32_t>(call + 5);
    EXPECT_EQ(next + disp, c.function) << std::hex << c.address;
  }
}

TEST(X86Stub, TooSmallABufferIsRefused) {
  // One byte short of the full size. Call type 0 writes no pops and would need less, but the
  // buffer is still held to the size for the number of arguments.
  Bytes buffer(platform::X86StubBufferSize(2) - 1);
  const std::uint32_t args[] = {1, 2};
  EXPECT_THROW(platform::BuildX86Stub(buffer, kBuffer, args, kFunction, 0), std::length_error);
}

// ---- x86-64: real calls ----------------------------------------------------

#if defined(__x86_64__)

using platform::CallNative;

// Turns a function pointer into the plain address CallNative takes. The language leaves this cast
// to the platform; it works on the x86-64 systems this half is built for.
template <class F>
const void* Address(F* f) {
  return reinterpret_cast<const void*>(f);
}

// What the last recording function saw.
std::vector<std::uint64_t> g_words;
std::uintptr_t g_frame_misalignment = 0;

// One instance exists for each number of words. The result carries that number in its low part, so
// it proves both that the right instance ran and that the whole value came back.
template <class... W>
std::uint64_t RecordWords(W... words) {
  // The frame pointer sits 16 bytes below the caller's stack pointer at the
  // call, so a misaligned call shows up here.
  g_frame_misalignment = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) % 16;
  g_words = {static_cast<std::uint64_t>(words)...};
  return 0xABCD0000u + sizeof...(words);
}

// Ignores its index. Expanding Word<I>... over N indices gives N parameters of the same 64-bit
// type, which is how RecorderOf picks the recorder for N words.
template <std::size_t>
using Word = std::uint64_t;

template <std::size_t... I>
const void* RecorderOf(std::index_sequence<I...>) {
  return Address(&RecordWords<Word<I>...>);
}

// The recorder at place n takes n words, so the test can use its loop counter both as index and as
// argument count.
template <std::size_t... N>
std::vector<const void*> Recorders(std::index_sequence<N...>) {
  return {RecorderOf(std::make_index_sequence<N>())...};
}

TEST(NativeCall, PassesZeroToTenWordsInOrderWithTheStackAligned) {
  const std::vector<const void*> recorders = Recorders(std::make_index_sequence<11>());
  for (std::size_t n = 0; n < recorders.size(); ++n) {
    std::vector<std::uintptr_t> args;
    // The words differ from each other and fill the high bytes too, so a swapped or cut word
    // shows; the tenth is 0x0A141E28323C0009. Linux passes the first six in registers and the rest
    // on the stack, so counts up to ten cover both ways, with odd and even numbers on the stack.
    for (std::size_t i = 0; i < n; ++i) args.push_back(0x0102030405060000u * (i + 1) + i);
    g_words.clear();
    // 99 cannot be a remainder by 16, so a function that was not reached fails the alignment check
    // instead of passing on an old 0.
    g_frame_misalignment = 99;

    const platform::NativeResult r = CallNative(recorders[n], args);

    EXPECT_EQ(r.integer, 0xABCD0000u + n) << n << " words";
    EXPECT_THAT(g_words, ElementsAreArray(args)) << n << " words";
    EXPECT_EQ(g_frame_misalignment, 0u) << n << " words";
  }
}

struct Narrow {
  std::int16_t port;
  std::int32_t baud;
  std::uint16_t index;
  std::int8_t small;
};
Narrow g_narrow;

std::int32_t TakesNarrow(std::int16_t port, std::int32_t baud, std::uint16_t index,
                         std::int8_t small) {
  g_narrow = {port, baud, index, small};
  return port + baud;
}

// Widens with the sign and then reinterprets, so -2 becomes 0xFFFFFFFFFFFFFFFE, whose low 16 or 32
// bits are still -2.
std::uintptr_t SignExtended(std::int64_t v) { return static_cast<std::uintptr_t>(v); }

TEST(NativeCall, NegativeNarrowNumbersArriveWidened) {
  // 0xFFFF is passed as it is because its parameter is unsigned and has to arrive as 65535, not as
  // -1.
  const std::uintptr_t args[] = {SignExtended(-2), SignExtended(-70000), 0xFFFF,
                                 SignExtended(-1)};
  const platform::NativeResult r = CallNative(Address(&TakesNarrow), args);
  EXPECT_EQ(g_narrow.port, -2);
  EXPECT_EQ(g_narrow.baud, -70000);
  EXPECT_EQ(g_narrow.index, 0xFFFF);
  EXPECT_EQ(g_narrow.small, -1);
  // The function returns 32 bits, so only that part of the result register has a meaning. AsInt32
  // reads it with its sign: -2 - 70000.
  EXPECT_EQ(r.AsInt32(), -70002);
}

std::int64_t FillFromText(std::int32_t* length, const char* text, std::int64_t* bias) {
  *length = static_cast<std::int32_t>(std::strlen(text));
  return *length + *bias;
}

TEST(NativeCall, AddressesPassWholeAndResultsComeBackWhole) {
  std::int32_t length = 0;
  // The sum 12 - 2^40 does not fit in 32 bits, so a result cut to the low half would fail. The
  // three arguments are addresses of locals, which have to stay alive until the call is over.
  std::int64_t bias = -(std::int64_t{1} << 40);  // a result that needs all 64 bits
  const std::string text = "base station";
  const std::uintptr_t args[] = {reinterpret_cast<std::uintptr_t>(&length),
                                 reinterpret_cast<std::uintptr_t>(text.c_str()),
                                 reinterpret_cast<std::uintptr_t>(&bias)};
  const platform::NativeResult r = CallNative(Address(&FillFromText), args);
  EXPECT_EQ(length, 12);
  EXPECT_EQ(static_cast<std::int64_t>(r.integer), 12 + bias);
}

float ReturnsFloat() { return 3.25f; }
double HalfOf(std::int64_t v) { return static_cast<double>(v) / 2; }

TEST(NativeCall, CapturesFloatAndDoubleResults) {
  // Floating-point results come back in a different register from integers, and the accessor
  // chosen has to match the function's return type. 3.25 and -2.5 are exact in binary, so plain
  // equality is right.
  EXPECT_EQ(CallNative(Address(&ReturnsFloat), {}).AsFloat(), 3.25f);
  const std::uintptr_t args[] = {SignExtended(-5)};
  EXPECT_EQ(CallNative(Address(&HalfOf), args).AsDouble(), -2.5);
}

// The mapping of /proc/self/maps that holds address, if any: its permissions.
std::optional<std::string> PermissionsAt(std::uintptr_t address) {
  // The file is opened afresh on each call, so the answer reflects the mappings of that moment. A
  // line begins like "lo-hi r-xp" in hex; lo is inside the range and hi is not.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::string perms;
    in >> std::hex >> lo >> dash >> hi >> perms;
    if (address >= lo && address < hi) return perms;
  }
  return std::nullopt;
}

std::uintptr_t g_stub_address = 0;
std::optional<std::string> g_stub_permissions;

// The return address lies in whatever made the call, here the stub. It has to be looked up during
// the call, because the stub does not stay executable afterwards. noinline keeps this a real
// function with a return address of its own.
__attribute__((noinline)) void LooksAtItsCaller() {
  g_stub_address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  g_stub_permissions = PermissionsAt(g_stub_address);
}

TEST(NativeCall, StubIsExecutableButNotWritableAndGoneAfterTheCall) {
  CallNative(Address(&LooksAtItsCaller), {});
  ASSERT_TRUE(g_stub_permissions.has_value()) << "the return address lies in no mapping";
  EXPECT_EQ(g_stub_permissions->substr(0, 3), "r-x");
  // The address may be unmapped by now or reused for something else, so both no mapping and a
  // mapping without x pass. The x is the third character of the permissions.
  const std::optional<std::string> after = PermissionsAt(g_stub_address);
  EXPECT_TRUE(!after || (*after)[2] != 'x') << "stub still executable after the call";
}

std::int64_t Inner(std::int64_t a, std::int64_t b) { return a * b; }

std::int64_t Outer(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d,
                   std::int64_t e, std::int64_t f, std::int64_t g) {
  // Another dynamic call while this one's stub is running.
  const std::uintptr_t args[] = {SignExtended(a), SignExtended(g)};
  // The inner call needs its own stub while Outer still has to return through the first one. It
  // takes the first and the last argument; the seventh is the one that arrives on the stack.
  const std::int64_t inner = static_cast<std::int64_t>(CallNative(Address(&Inner), args).integer);
  return inner + b + c + d + e + f;
}

TEST(NativeCall, CallFromInsideACalledFunctionLeavesTheRunningStubIntact) {
  // 3 × -7 is -21 and the five middle arguments add 150, so 129 comes back only if they survive
  // the inner call.
  const std::uintptr_t args[] = {3, 10, 20, 30, 40, 50, SignExtended(-7)};
  EXPECT_EQ(static_cast<std::int64_t>(CallNative(Address(&Outer), args).integer),
            3 * -7 + 10 + 20 + 30 + 40 + 50);
}

#endif  // __x86_64__

}  // namespace
