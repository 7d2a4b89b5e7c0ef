#include "platform/callstub.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

// ---- x86-32 layout ---------------------------------------------------------

namespace {

class X86Writer {
 public:
  X86Writer(std::span<std::uint8_t> buffer, std::size_t pos) : buffer_(buffer), pos_(pos) {}

  void Byte(std::uint8_t b) { buffer_[pos_++] = b; }
  void Long(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) Byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::size_t pos() const { return pos_; }

 private:
  std::span<std::uint8_t> buffer_;
  std::size_t pos_;
};

}  // namespace

X86Stub BuildX86Stub(std::span<std::uint8_t> buffer, std::uint32_t buffer_address,
                     std::span<const std::uint32_t> args, std::uint32_t function,
                     std::int32_t call_type) {
  if (buffer.size() < X86StubBufferSize(args.size()))
    throw std::length_error("x86 stub buffer too small");

  // First multiple of 16 above the buffer's address, never the address itself.
  const std::size_t start = 16 - (buffer_address & 15u);
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0xCC});

  X86Writer w(buffer, start);
  // Drop the window-procedure service's return address and its four
  // arguments, then put the return address back.
  for (std::uint8_t b : {0x58, 0x59, 0x59, 0x59, 0x59, 0x50}) w.Byte(b);
  for (std::size_t k = args.size(); k-- > 0;) {
    w.Byte(0x68);  // push imm32, last argument first
    w.Long(args[k]);
  }
  w.Byte(0xE8);  // call rel32
  const std::uint32_t next = buffer_address + static_cast<std::uint32_t>(w.pos() + 4);
  w.Long(function - next);
  if (call_type == kCallerCleans)
    for (std::size_t k = 0; k < args.size(); ++k) w.Byte(0x59);  // pop ecx
  w.Byte(0xC3);  // ret
  w.Byte(0xCC);
  return {start, w.pos() - start};
}

// ---- x86-64 System V -------------------------------------------------------

float NativeResult::AsFloat() const {
  return std::bit_cast<float>(static_cast<std::uint32_t>(vector_bits));
}

double NativeResult::AsDouble() const { return std::bit_cast<double>(vector_bits); }

#if defined(__x86_64__) && !defined(_WIN32)
namespace {

// The stub is entered as void stub(NativeResult* out) and runs:
//   endbr64                   ; a valid indirect-branch target
//   push rbx                  ; rbx keeps `out` across the call; also
//                             ; brings rsp to a multiple of 16
//   mov rbx, rdi
//   [sub rsp, 8]              ; when an odd number of words go on the stack
//   mov rax, imm64 ; push rax ; each stack word, last first
//   mov <reg>, imm64          ; rdi, rsi, rdx, rcx, r8, r9
//   mov r11, imm64            ; the function
//   xor eax, eax              ; no vector registers used (variadic callees)
//   call r11
//   [add rsp, imm32]          ; drop the stack words
//   mov [rbx], rax
//   movq [rbx+8], xmm0
//   pop rbx
//   ret
class X64Writer {
 public:
  void Bytes(std::initializer_list<std::uint8_t> bytes) {
    code_.insert(code_.end(), bytes.begin(), bytes.end());
  }
  void Quad(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) code_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void Long(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) code_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t>& code() { return code_; }

 private:
  std::vector<std::uint8_t> code_;
};

static_assert(offsetof(NativeResult, integer) == 0 && offsetof(NativeResult, vector_bits) == 8,
              "the stub stores the result registers at these offsets");

std::vector<std::uint8_t> BuildX64Stub(std::uint64_t function,
                                       std::span<const std::uintptr_t> args) {
  constexpr std::size_t kRegisterArgs = 6;
  // REX prefix and opcode of `mov <reg>, imm64` for rdi, rsi, rdx, rcx, r8, r9.
  static constexpr std::uint8_t kMovImm[kRegisterArgs][2] = {
      {0x48, 0xBF}, {0x48, 0xBE}, {0x48, 0xBA}, {0x48, 0xB9}, {0x49, 0xB8}, {0x49, 0xB9}};

  const std::size_t in_registers = std::min(args.size(), kRegisterArgs);
  const std::size_t on_stack = args.size() - in_registers;
  const bool pad = on_stack % 2 != 0;

  X64Writer w;
  w.code().reserve(64 + 10 * in_registers + 11 * on_stack);
  w.Bytes({0xF3, 0x0F, 0x1E, 0xFA});  // endbr64
  w.Bytes({0x53});                    // push rbx
  w.Bytes({0x48, 0x89, 0xFB});        // mov rbx, rdi
  if (pad) w.Bytes({0x48, 0x83, 0xEC, 0x08});  // sub rsp, 8
  for (std::size_t k = args.size(); k-- > kRegisterArgs;) {
    w.Bytes({0x48, 0xB8});  // mov rax, imm64
    w.Quad(args[k]);
    w.Bytes({0x50});  // push rax
  }
  for (std::size_t k = 0; k < in_registers; ++k) {
    w.Bytes({kMovImm[k][0], kMovImm[k][1]});
    w.Quad(args[k]);
  }
  w.Bytes({0x49, 0xBB});  // mov r11, imm64
  w.Quad(function);
  w.Bytes({0x31, 0xC0});        // xor eax, eax
  w.Bytes({0x41, 0xFF, 0xD3});  // call r11
  if (const std::size_t drop = 8 * (on_stack + (pad ? 1 : 0)); drop != 0) {
    w.Bytes({0x48, 0x81, 0xC4});  // add rsp, imm32
    w.Long(static_cast<std::uint32_t>(drop));
  }
  w.Bytes({0x48, 0x89, 0x03});              // mov [rbx], rax
  w.Bytes({0x66, 0x0F, 0xD6, 0x43, 0x08});  // movq [rbx+8], xmm0
  w.Bytes({0x5B});                          // pop rbx
  w.Bytes({0xC3});                          // ret
  return std::move(w.code());
}

std::string SystemErrorText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A private mapping holding one stub: written while read-write, executed only
// after it has been switched to read+execute, unmapped when done.
class StubMapping {
 public:
  explicit StubMapping(const std::vector<std::uint8_t>& code) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size_ = (code.size() + page - 1) / page * page;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw NativeCallError(SystemErrorText("mapping call stub"));
    base_ = p;
    std::memcpy(base_, code.data(), code.size());
    if (mprotect(base_, size_, PROT_READ | PROT_EXEC) != 0) {
      const std::string text = SystemErrorText("making call stub executable");
      munmap(base_, size_);
      throw NativeCallError(text);
    }
  }
  ~StubMapping() { munmap(base_, size_); }
  StubMapping(const StubMapping&) = delete;
  StubMapping& operator=(const StubMapping&) = delete;

  void* entry() const { return base_; }

 private:
  void* base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

NativeResult CallNative(const void* function, std::span<const std::uintptr_t> args) {
  const StubMapping stub(BuildX64Stub(reinterpret_cast<std::uintptr_t>(function), args));
  using Entry = void (*)(NativeResult*);
  NativeResult result;
  reinterpret_cast<Entry>(stub.entry())(&result);
  return result;
}

#else

// No native stub for this processor yet; the x86-32 layout above is only
// assembled, not entered.
NativeResult CallNative(const void*, std::span<const std::uintptr_t>) {
  throw NativeCallError("dynamic calls need an x86-64 System V host");
}

#endif

}  // namespace platform
