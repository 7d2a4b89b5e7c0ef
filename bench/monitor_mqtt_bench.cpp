// telquin-monitor --mqtt under the flood device at 20,000 packets a second:
// the real monitor, the simulated base station and a mosquitto broker of the
// run's own on 127.0.0.1. Baseline, in the same run: the packets the monitor
// itself received (its CSV on stdout). Reported: the MQTT messages a
// subscriber received over those packets (aim 1.0: none lost) and the
// monitor's own drop count.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "mqtt/broker.h"
#include "mqtt/client.h"

namespace {

namespace fs = std::filesystem;

fs::path BinFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_MqttUnderTheFlood(benchmark::State& state) {
  const double seconds = 5;
  const fs::path work = fs::temp_directory_path() / ("monitor_mqtt_bench." + std::to_string(getpid()));
  fs::create_directories(work);
  std::ofstream(work / "network.ini") << "[Flood]\nEnabled=1\nRate=20000\n";
  setenv("COM_REGISTRY", (work / "registry.ini").c_str(), 1);
  setenv("TMP", work.c_str(), 1);
  setenv("ZEBDRV_NETWORK", (work / "network.ini").c_str(), 1);
  unsetenv("SystemRoot");
  unsetenv("ZEBDRV_USB_ABSENT");
  void* server = dlopen((BinFolder() / "libTelquin.so").c_str(), RTLD_NOW);
  auto reg = server ? reinterpret_cast<std::int32_t (*)()>(dlsym(server, "DllRegisterServer")) : nullptr;
  if (!reg || reg() != 0) {
    state.SkipWithError("Telquin cannot be registered");
    return;
  }

  for (auto _ : state) {
    brokertest::Broker broker;
    std::atomic<std::uint64_t> received{0};
    std::string error;
    mqtt::Settings settings;
    settings.broker = *mqtt::ParseUrl(broker.Url("bench"), error);
    auto subscriber = mqtt::Client::Start(settings, error);
    subscriber->Subscribe("telquin/bench/+", 0, nullptr, [&](const mqtt::Message& m) {
      if (m.topic != "telquin/bench/monitor") ++received;  // the monitor's availability is no record
    });
    subscriber->WaitConnected(15000);

    const std::string program = (BinFolder() / "telquin-monitor").string();
    const std::string url = broker.Url("bench"), time = std::to_string(seconds);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--mqtt"),
                               const_cast<char*>(url.c_str()),     const_cast<char*>("--format=csv"),
                               const_cast<char*>("--seconds"),     const_cast<char*>(time.c_str()),
                               nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (work / "out.csv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (work / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    // What is still on its way arrives: wait until the count stands still.
    for (std::uint64_t last = ~0ull; last != received.load();) {
      last = received.load();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    subscriber.reset();

    const std::string out = ReadFile(work / "out.csv"), err = ReadFile(work / "err.txt");
    const double packets = static_cast<double>(std::count(out.begin(), out.end(), '\n')) - 1;  // less the header
    const auto dropped_at = err.find(" messages dropped");
    double dropped = 0;
    if (dropped_at != std::string::npos) {
      const auto from = err.rfind(' ', dropped_at - 1) + 1;
      dropped = std::stod(err.substr(from, dropped_at - from));
    }
    state.counters["packets_per_s"] = packets / seconds;
    state.counters["mqtt_over_packets"] = static_cast<double>(received.load()) / packets;
    state.counters["dropped"] = dropped;
    state.counters["monitor_status"] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
}
BENCHMARK(BM_MqttUnderTheFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
