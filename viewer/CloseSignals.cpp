#include "viewer/CloseSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <cstdio>

namespace orvian {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Written by the handler, read by the event loop; -1 while no object exists.
int pipe_fds[2] = {-1, -1};

extern "C" void OnCloseSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a request; nothing more to say.
  [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], &byte, 1);
  errno = saved;
}

}  // namespace

CloseSignals::CloseSignals() {
  if (pipe_fds[0] >= 0) {
    std::fprintf(stderr, "CloseSignals: one object at a time\n");
    return;
  }
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipe_fds[0] = pipe_fds[1] = -1;
    std::perror("CloseSignals: pipe");
    return;  // the signals keep their default: the program still ends
  }
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  // Restarted calls, so no system call of the program fails with EINTR;
  // reset on delivery, so the same signal again ends the program at once.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int signal : kSignals) {
    struct sigaction previous {};
    // A signal ignored when the program was started (nohup) stays ignored.
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

CloseSignals::~CloseSignals() {
  notifier_.reset();
  if (pipe_fds[0] < 0) return;
  for (const int signal : kSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == OnCloseSignal) {
      ::signal(signal, SIG_DFL);
    }
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  pipe_fds[0] = pipe_fds[1] = -1;
}

void CloseSignals::CloseWhenCaught(std::function<bool()> idle, std::function<void()> close) {
  idle_ = std::move(idle);
  close_ = std::move(close);
  if (pipe_fds[0] < 0 || notifier_) return;
  retry_ = std::make_unique<QTimer>();
  retry_->setSingleShot(true);
  retry_->setInterval(50);
  QObject::connect(retry_.get(), &QTimer::timeout, [this] { Attempt(); });
  notifier_ = std::make_unique<QSocketNotifier>(pipe_fds[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Read(); });
  // Signals that came during start-up, once the event loop runs.
  QTimer::singleShot(0, notifier_.get(), [this] { Read(); });
}

void CloseSignals::Read() {
  char bytes[64];
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], bytes, sizeof bytes);
    if (n > 0) {
      caught_ += int(n);
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // empty (EAGAIN) or closed
  }
  if (any && !closing_) {
    closing_ = true;
    Attempt();
  }
}

void CloseSignals::Attempt() {
  if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  // A modal window's loop ends once control returns to it; its handler then
  // finishes, and the next attempt finds the window idle.
  if (QApplication::activeModalWidget() || (idle_ && !idle_())) {
    retry_->start();
    return;
  }
  if (close_) close_();
}

}  // namespace orvian
