#pragma once
// The end of a session (SIGTERM), a terminal that hangs up (SIGHUP) and
// Ctrl-C (SIGINT) close the viewer as its close button does, so the closing
// steps run: the log closed, the position saved, the provider terminated and
// its driver copy deleted.
//
// The signal handler only writes a byte to a pipe (async-signal-safe); the
// event loop reads it and closes the window from there.
#include <QTimer>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace orvian {

class CloseSignals {
 public:
  // Catches the three signals from now on, before the window exists: what
  // arrives is kept until CloseWhenCaught says what to do with it. Each is
  // caught once; the same signal again ends the program at once. One object
  // at a time.
  CloseSignals();
  // The default handling back and the pipe closed.
  ~CloseSignals();
  CloseSignals(const CloseSignals&) = delete;
  CloseSignals& operator=(const CloseSignals&) = delete;

  // From now on a caught signal, one kept from before included, runs `close`
  // on the event loop (call it with the window shown): open modal windows (a message box, the save dialog)
  // are closed first, and `close` waits until `idle` says that no handler of
  // the window is running, so the closing steps never pull the provider from
  // under one. Needs the application object.
  void CloseWhenCaught(std::function<bool()> idle, std::function<void()> close);

  // Signals caught since construction.
  int caught() const { return caught_; }

 private:
  void Read();
  void Attempt();

  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<QTimer> retry_;
  std::function<bool()> idle_;
  std::function<void()> close_;
  int caught_ = 0;
  bool closing_ = false;
};

}  // namespace orvian
