// SIGTERM, SIGINT and SIGHUP become a close of the window on the event loop:
// kept while the window loads, delayed while a handler runs, modal windows
// closed first; the same signal twice ends the program as by default.
#include <signal.h>

#include <QDialog>
#include <QTest>

#include "viewer/CloseSignals.h"

using orvian::CloseSignals;

namespace {

void (*Disposition(int signal))(int) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

}  // namespace

class CloseSignalsTest : public QObject {
  Q_OBJECT

 private slots:
  void eachSignalClosesOnce_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
  }
  void eachSignalClosesOnce() {
    QFETCH(int, signal);
    int closes = 0;
    {
      CloseSignals caught;
      caught.CloseWhenCaught([] { return true; }, [&] { ++closes; });
      QVERIFY(Disposition(signal) != SIG_DFL);
      QCOMPARE(raise(signal), 0);  // the process goes on
      QTRY_COMPARE(closes, 1);
      QCOMPARE(caught.caught(), 1);
      // Caught once: the same signal again would end the program at once.
      QVERIFY(Disposition(signal) == SIG_DFL);
    }
    for (int s : {SIGTERM, SIGINT, SIGHUP}) QVERIFY(Disposition(s) == SIG_DFL);
  }

  // A signal during start-up waits until the window is ready to close.
  void keptUntilTheWindowIsReady() {
    int closes = 0;
    CloseSignals caught;
    QCOMPARE(raise(SIGTERM), 0);
    QCoreApplication::processEvents();
    QCOMPARE(closes, 0);
    caught.CloseWhenCaught([] { return true; }, [&] { ++closes; });
    QCOMPARE(closes, 0);  // on the event loop, not inside the call
    QTRY_COMPARE(closes, 1);
    QCOMPARE(caught.caught(), 1);
  }

  // Not while a handler runs (it would lose its provider half way), and not
  // behind a modal box or dialog, which is closed first.
  void waitsForTheHandlerAndClosesModalWindows() {
    int closes = 0;
    bool idle = false;
    CloseSignals caught;
    caught.CloseWhenCaught([&] { return idle; }, [&] { ++closes; });
    QDialog dialog;
    dialog.setModal(true);
    dialog.show();
    QCOMPARE(raise(SIGHUP), 0);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QTest::qWait(200);  // several retries pass while the handler runs
    QCOMPARE(closes, 0);
    idle = true;
    QTRY_COMPARE(closes, 1);
  }

  // Started with a signal ignored (nohup, a shell's background job): it stays ignored.
  void ignoredAtStartStaysIgnored() {
    ::signal(SIGHUP, SIG_IGN);
    {
      CloseSignals caught;
      QVERIFY(Disposition(SIGHUP) == SIG_IGN);
      QVERIFY(Disposition(SIGTERM) != SIG_DFL);
    }
    QVERIFY(Disposition(SIGHUP) == SIG_IGN);
    ::signal(SIGHUP, SIG_DFL);
  }
};

QTEST_MAIN(CloseSignalsTest)
#include "close_signals_test.moc"
