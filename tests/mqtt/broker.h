#pragma once
// A mosquitto broker of the test's own: started on 127.0.0.1 at free ports
// with a configuration in a temporary folder (persistence off), optionally a
// password file made with mosquitto_passwd and a TLS listener whose CA and
// server certificate openssl makes at start; stopped by its process id.
// Never a system service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brokertest {

namespace fs = std::filesystem;

inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

inline bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Runs a fixed shell command line of the fixture's own (no outside input);
// throws with its output when it fails.
inline void Run(const std::string& command, const fs::path& folder) {
  const std::string log = (folder / "command.log").string();
  if (std::system((command + " >" + log + " 2>&1").c_str()) != 0) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    throw std::runtime_error("failed: " + command + "\n" + text.str());
  }
}

struct BrokerOptions {
  bool password = false;  // users need kUser/kPassword; anonymous clients are refused
  bool tls = false;       // a second listener with TLS (TlsPort)
  // With password: an ACL file too. kUser may do anything, kReader only read
  // t/# and telquin/#, and kStranger (known to the password file) has no
  // entry at all.
  bool acl = false;
};

class Broker {
 public:
  static constexpr const char* kUser = "telquin";
  static constexpr const char* kPassword = "test-password-1";
  static constexpr const char* kReader = "reader";
  static constexpr const char* kStranger = "stranger";

  explicit Broker(BrokerOptions options = {}) : options_(options) {
    std::string pattern = (fs::temp_directory_path() / "telquin-broker-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    folder_ = pattern;
    port_ = FreePort();
    if (options_.tls) tls_port_ = FreePort();
    if (options_.password) {
      // Built piece by piece: GCC 12 warns falsely of an overlap on "'" + string&&.
      std::string file = "'";
      file += (folder_ / "passwords").string();
      file += "'";
      Run("mosquitto_passwd -b -c " + file + " " + kUser + " " + kPassword, folder_);
      if (options_.acl) {
        Run("mosquitto_passwd -b " + file + " " + kReader + " " + kPassword, folder_);
        Run("mosquitto_passwd -b " + file + " " + kStranger + " " + kPassword, folder_);
        std::ofstream(folder_ / "acl") << "user " << kUser << "\ntopic readwrite #\n"
                                       << "user " << kReader << "\ntopic read t/#\ntopic read telquin/#\n";
      }
    }
    if (options_.tls) MakeCertificates();
    WriteConfig();
    Start();
  }
  ~Broker() {
    Stop();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int Port() const { return port_; }
  int TlsPort() const { return tls_port_; }
  pid_t Pid() const { return pid_; }
  const fs::path& Folder() const { return folder_; }
  std::string CaFile() const { return (folder_ / "ca.crt").string(); }
  std::string OtherCaFile() const { return (folder_ / "other-ca.crt").string(); }

  // mqtt://[user@]127.0.0.1:port/station (mqtts:// on the TLS port).
  std::string Url(const std::string& station, bool tls = false, const std::string& user = "") const {
    std::string url = tls ? "mqtts://" : "mqtt://";
    if (!user.empty()) url += user + "@";
    // The server certificate names localhost, which the client checks.
    url += tls ? "localhost" : "127.0.0.1";
    return url + ":" + std::to_string(tls ? tls_port_ : port_) + "/" + station;
  }

  // Another test's broker may take a port between FreePort and this
  // broker's bind: then this one ends at start while the other answers on
  // the port, and the test would talk to a stranger that goes away with its
  // own test. So a broker counts as started only once its own log says it
  // runs; one that ended tries again on fresh ports.
  void Start() {
    if (pid_ > 0) return;
    for (int attempt = 0;; ++attempt) {
      if (Spawn()) return;
      if (attempt == 4) throw std::runtime_error("mosquitto ended at start; see " + (folder_ / "broker.log").string());
      port_ = FreePort();
      if (options_.tls) tls_port_ = FreePort();
      WriteConfig();
    }
  }

  // The broker stops reading and answering, its connections open: a stall.
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }

  void Stop(int signal = SIGTERM) {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, signal);
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void Restart() {
    Stop();
    Start();
  }

 private:
  // Starts mosquitto; false when it ended before it ran (a port taken).
  bool Spawn() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const fs::path log = folder_ / "broker.log";
    std::error_code ignored;
    fs::remove(log, ignored);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string config = (folder_ / "mosquitto.conf").string();
    std::vector<char*> argv{const_cast<char*>("mosquitto"), const_cast<char*>("-c"), const_cast<char*>(config.c_str()),
                            nullptr};
    const int rc = posix_spawnp(&pid_, "mosquitto", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start mosquitto");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(Says(log, " running") && Accepts(port_) && (!options_.tls || Accepts(tls_port_)))) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("mosquitto does not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static bool Says(const fs::path& log, const std::string& text) {
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    return all.str().find(text) != std::string::npos;
  }

  void MakeCertificates() {
    const char* key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ostringstream script;
    script << "cd '" << folder_.string() << "'"
           << " && openssl req -x509" << key << " -keyout ca.key -out ca.crt -days 2 -subj /CN=telquin-test-ca"
           << " && openssl req -x509" << key << " -keyout other-ca.key -out other-ca.crt -days 2 -subj /CN=other-ca"
           << " && openssl req" << key << " -keyout server.key -out server.csr -subj /CN=localhost"
           << " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext"
           << " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt"
           << " -days 2 -extfile server.ext";
    Run(script.str(), folder_);
  }

  void WriteConfig() const {
    std::ofstream config(folder_ / "mosquitto.conf");
    const passwd* me = getpwuid(getuid());
    // Without TCP_NODELAY the broker's small writes wait for the client's
    // delayed acknowledgement: tens of milliseconds per packet at low rates.
    config << "per_listener_settings false\n"
           << "persistence false\n"
           << "set_tcp_nodelay true\n"
           << "user " << (me ? me->pw_name : "root") << "\n"
           << "log_dest stderr\n"
           << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
           << "listener " << port_ << " 127.0.0.1\n";
    if (options_.tls) {
      config << "listener " << tls_port_ << " 127.0.0.1\n"
             << "cafile " << (folder_ / "ca.crt").string() << "\n"
             << "certfile " << (folder_ / "server.crt").string() << "\n"
             << "keyfile " << (folder_ / "server.key").string() << "\n";
    }
    if (options_.password) {
      config << "allow_anonymous false\n"
             << "password_file " << (folder_ / "passwords").string() << "\n";
      if (options_.acl) config << "acl_file " << (folder_ / "acl").string() << "\n";
    } else {
      config << "allow_anonymous true\n";
    }
  }

  BrokerOptions options_;
  fs::path folder_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace brokertest
