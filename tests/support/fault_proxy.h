#pragma once
// A TCP proxy between a client and its broker that a test can stall (a
// network partition: both ends stay connected, nothing passes, new
// connections hang), cut (every connection closed at once) or take down
// (cut, and new connections refused until it is up again). On 127.0.0.1,
// no root needed, one thread of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace faulttest {

class FaultProxy {
 public:
  // Forwards 127.0.0.1:Port() to 127.0.0.1:`target`.
  explicit FaultProxy(int target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("the fault proxy cannot listen");
    }
    port_ = ntohs(address.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("the fault proxy cannot make a pipe");
    thread_ = std::thread([this] { Run(); });
  }
  ~FaultProxy() {
    stop_ = true;
    Wake();
    thread_.join();
    for (const Pair& pair : pairs_) {
      close(pair.client);
      close(pair.broker);
    }
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int Port() const { return port_; }

  // Nothing passes until Resume; connections stay open.
  void Stall() {
    stalled_ = true;
    Wake();
  }
  void Resume() {
    stalled_ = false;
    Wake();
  }
  // Closes every connection now; new ones are taken as before.
  void Cut() {
    cut_ = true;
    Wake();
  }
  // Closes every connection and refuses new ones until Up.
  void Down() {
    down_ = true;
    Cut();
  }
  void Up() {
    down_ = false;
    Wake();
  }

 private:
  struct Pair {
    int client;
    int broker;
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void Wake() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(wake_[1], &byte, 1);
  }

  // Moves what one end has to the other; false when either end is gone.
  static bool Pass(int from, int to) {
    char buffer[65536];
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got <= 0) return false;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t put = write(to, buffer + sent, static_cast<std::size_t>(got - sent));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      sent += put;
    }
    return true;
  }

  void Run() {
    while (!stop_) {
      if (cut_.exchange(false)) {
        for (const Pair& pair : pairs_) {
          close(pair.client);
          close(pair.broker);
        }
        pairs_.clear();
      }
      std::vector<pollfd> polled = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      if (!stalled_) {
        for (const Pair& pair : pairs_) {
          polled.push_back({pair.client, POLLIN, 0});
          polled.push_back({pair.broker, POLLIN, 0});
        }
      }
      if (poll(polled.data(), polled.size(), 1000) <= 0) continue;
      if (polled[0].revents) {
        char drain[64];
        [[maybe_unused]] const ssize_t got = read(wake_[0], drain, sizeof drain);
      }
      if (polled[1].revents & POLLIN) Accept();
      std::vector<std::size_t> gone;
      for (std::size_t i = 2; i < polled.size(); ++i) {
        if (!polled[i].revents) continue;
        const Pair& pair = pairs_[(i - 2) / 2];
        const bool from_client = (i - 2) % 2 == 0;
        if (!Pass(from_client ? pair.client : pair.broker, from_client ? pair.broker : pair.client)) {
          if (gone.empty() || gone.back() != (i - 2) / 2) gone.push_back((i - 2) / 2);
        }
      }
      for (auto at = gone.rbegin(); at != gone.rend(); ++at) {
        close(pairs_[*at].client);
        close(pairs_[*at].broker);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*at));
      }
    }
  }

  void Accept() {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    if (down_) {
      close(client);
      return;
    }
    const int broker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(target_);
    if (connect(broker, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(client);
      close(broker);
      return;
    }
    pairs_.push_back({client, broker});
  }

  const int target_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_ = false;
  std::atomic<bool> stalled_ = false;
  std::atomic<bool> cut_ = false;
  std::atomic<bool> down_ = false;
  std::vector<Pair> pairs_;  // the proxy's thread only
  std::thread thread_;
};

}  // namespace faulttest
