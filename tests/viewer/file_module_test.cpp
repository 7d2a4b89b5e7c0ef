/*
 * Tests the value log from button press to bytes on disk: a toggle asks for a file name, opens the
 * file and writes a header, and each appended value adds a line with elapsed ticks and a time
 * stamp. The module keeps its state in globals and reaches the outside through replaceable hooks,
 * so init points the settings, home folder, clock, dialog and shell at fakes before each test.
 * Tests then move time by assigning members and compare the file, the settings and the recorded
 * requests. cleanup closes the log before it takes the hooks away.
 */
#include <signal.h>
#include <sys/resource.h>

#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include "viewer/FileModule.h"
#include "viewer/INIFileModule.h"
#include "viewer/Seams.h"
#include "viewer/SpecialFolders.h"
#include "viewer/TimeModule.h"
#include "viewer_test_support.h"

using namespace orvian;
using testing_support::MessageBoxRecorder;
using testing_support::ReadAll;
using testing_support::ScopedEnv;
using testing_support::ScopedLocale;
using testing_support::WriteAll;

namespace {

// Stands in for the main window's buttons and keeps the last caption and enabled state it was
// given. view_enabled starts as false, so a true seen later must have come from the module.
class FakeControls : public LogControls {
 public:
  void SetLogCaption(const QString& c) override { caption = c; }
  void SetViewEnabled(bool enabled) override { view_enabled = enabled; }
  // HWND points to a non-const widget while this method is const, hence the cast.
  HWND MainWindow() const override { return const_cast<QWidget*>(&window); }
  QString caption = QStringLiteral("Start Log");
  bool view_enabled = false;
  QWidget window;
};

// No time zone is given, so this is local time, and the expected stamps read 10:11:12 whatever
// zone the test runs in. Its own milliseconds are 0, so clock_ms_ alone decides that part of the
// stamp.
const QDateTime kMonday(QDate(2024, 1, 15), QTime(10, 11, 12));
const QLocale kEnglish(QLocale::English, QLocale::UnitedKingdom);
const QLocale kGerman(QLocale::German, QLocale::Germany);

}  // namespace

class FileModuleTest : public QObject {
  Q_OBJECT

 private:
  // Held by pointer so that init can build a fresh set for each test and cleanup can release them
  // in a chosen order.
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<FakeControls> controls_;
  std::unique_ptr<ScopedLocale> locale_;
  // A home with a documents folder, and no desktop folder names.
  std::unique_ptr<ScopedEnv> home_, config_;
  // Unsigned and 32 bits wide, so a test can place the start just before the counter wraps.
  std::uint32_t tick_ = 0;
  qint64 clock_ms_ = 345;  // the time of day's milliseconds
  QString answer_;  // what the save dialog answers; empty = cancel
  std::vector<SaveDialogRequest> dialogs_;
  std::vector<ShellRequest> opened_;

  QString Path(const QString& name) const { return dir_->filePath(name); }
  QString Remembered(const char* key) const {
    return ReadINIValue(ConfigFile, "Files", key, "<none>");
  }
  // Starts a log in `name` at tick `start`.
  void Start(const QString& name, std::uint32_t start = 1000) {
    // The answer and the tick must be in place before the toggle, which reads both while it runs.
    // No log may be open at this point, or the toggle would stop it instead of starting one.
    answer_ = Path(name);
    tick_ = start;
    ToggleLog(QStringLiteral("00A1 Monday, 15 January 2024"));
  }
  void UseLocale(const QLocale& locale) {
    locale_.reset();  // restore before pinning anew
    // make_unique runs before the assignment frees the old object. Without the reset above, the
    // old one would be destroyed last and its restore would undo the new locale.
    locale_ = std::make_unique<ScopedLocale>(locale);
    // The separator is taken from the current locale, so this has to follow the change.
    InitDecimalSeparator();
  }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // Settings go into the temporary folder, so each test starts with nothing remembered and
    // leaves the user's own settings alone.
    ConfigFile = Path("config.ini");
    QVERIFY(QDir().mkpath(Path("home/Documents")));
    home_ = std::make_unique<ScopedEnv>("HOME", QFile::encodeName(Path("home")));
    config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", QFile::encodeName(Path("config")));
    controls_ = std::make_unique<FakeControls>();
    SetLogControls(controls_.get());
    UseLocale(kEnglish);
    // The hooks hold this and read the members at call time, so assigning tick_, clock_ms_ or
    // answer_ takes effect at the module's next call.
    SetTickSource([this] { return tick_; });
    clock_ms_ = 345;
    SetClockSource([this] { return kMonday.toMSecsSinceEpoch() + clock_ms_; });
    answer_.clear();
    dialogs_.clear();
    opened_.clear();
    SetSaveDialogHandler([this](const SaveDialogRequest& request) {
      dialogs_.push_back(request);
      return answer_;
    });
    SetShellHandler([this](const ShellRequest& request) {
      opened_.push_back(request);
      return true;
    });
  }

  void cleanup() {
    // Comes first, while the controls, the hooks and the folder with the log file still exist. The
    // hooks go next because their lambdas refer to this object, and the folder goes last, after
    // the environment no longer points into it.
    CloseLog();
    SetLogControls(nullptr);
    SetTickSource({});
    SetClockSource({});
    SetSaveDialogHandler({});
    SetShellHandler({});
    locale_.reset();
    config_.reset();
    home_.reset();
    dir_.reset();
  }

  void decimalSeparatorFollowsTheLocale_data() {
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("separator");
    QTest::newRow("en_GB") << kEnglish << ".";
    QTest::newRow("de_DE") << kGerman << ",";
    QTest::newRow("fr_FR") << QLocale(QLocale::French, QLocale::France) << ",";
  }
  void decimalSeparatorFollowsTheLocale() {
    QFETCH(QLocale, locale);
    QFETCH(QString, separator);
    UseLocale(locale);
    QCOMPARE(DecimalSeparator, separator);
  }

  void linesFollowTheLocale_data() {
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("expected");
    // The long date's comma stays: a data line has more than three fields.
    QTest::newRow("point") << kEnglish << "12.5"
                           << QByteArray("mS Elapsed,Value,Time Stamp\r\n"
                                         "250,12.5,Monday, 15 January 2024 10:11:12:345\r\n");
    // Where the comma is the decimal separator, fields are split by a semicolon, in the header
    // too; otherwise "12,5" would read as two fields.
    QTest::newRow("comma, already in the locale's form")
        << kGerman << "12,5"
        << QByteArray("mS Elapsed;Value;Time Stamp\r\n"
                      "250;12,5;Montag, 15. Januar 2024 10:11:12:345\r\n");
    QTest::newRow("comma, '.' becomes the locale's separator")
        << kGerman << "-0.125"
        << QByteArray("mS Elapsed;Value;Time Stamp\r\n"
                      "250;-0,125;Montag, 15. Januar 2024 10:11:12:345\r\n");
  }
  void linesFollowTheLocale() {
    QFETCH(QLocale, locale);
    QFETCH(QString, value);
    QFETCH(QByteArray, expected);
    UseLocale(locale);
    Start("log.csv");
    // Start used tick 1000, so the elapsed field becomes 1250 - 1000 = 250.
    tick_ = 1250;
    AppendLogLine(value);
    QCOMPARE(ReadAll(Path("log.csv")), expected);
  }

  // The stamp's milliseconds are written as a plain number: 5 ms is ":5",
  // not ":005".
  void timeStampMillisecondsHaveNoLeadingZeros_data() {
    QTest::addColumn<qint64>("milliseconds");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("0") << qint64{0} << QByteArray("250,1.5,Monday, 15 January 2024 10:11:12:0\r\n");
    QTest::newRow("5") << qint64{5} << QByteArray("250,1.5,Monday, 15 January 2024 10:11:12:5\r\n");
    QTest::newRow("45") << qint64{45} << QByteArray("250,1.5,Monday, 15 January 2024 10:11:12:45\r\n");
    // The largest value that still leaves the second at 12.
    QTest::newRow("999") << qint64{999}
                         << QByteArray("250,1.5,Monday, 15 January 2024 10:11:12:999\r\n");
  }
  void timeStampMillisecondsHaveNoLeadingZeros() {
    QFETCH(qint64, milliseconds);
    QFETCH(QByteArray, line);
    Start("stamp.csv");
    tick_ = 1250;
    clock_ms_ = milliseconds;
    AppendLogLine("1.5");
    QCOMPARE(ReadAll(Path("stamp.csv")), QByteArray("mS Elapsed,Value,Time Stamp\r\n") + line);
  }

  void buttonsAndStateFollowTheLog() {
    Start("log.csv");
    QVERIFY(Logging);
    QCOMPARE(controls_->caption, QStringLiteral("Stop Log"));
    QVERIFY(!controls_->view_enabled);
    QCOMPARE(LogStartTime, 1000u);
    QCOMPARE(LogFilePath(), Path("log.csv"));
    // With a log open the toggle only stops it, so the suggestion goes unused and the dialog count
    // below stays at 1.
    ToggleLog("ignored while logging");
    QVERIFY(!Logging);
    QCOMPARE(controls_->caption, QStringLiteral("Start Log"));
    QVERIFY(controls_->view_enabled);
    QCOMPARE(LogFilePath(), QString());
    QCOMPARE(dialogs_.size(), size_t{1});  // stopping asks nothing
    // After the stop a value is dropped without an error: the file still holds just its header.
    AppendLogLine("1.0");
    QCOMPARE(ReadAll(Path("log.csv")), QByteArray("mS Elapsed,Value,Time Stamp\r\n"));
  }

  void startingOnAnExistingFileEmptiesIt() {
    WriteAll(Path("old.csv"), "old content that must go\r\n");
    // The dialog request carries the overwrite prompt, so once a name comes back the file is
    // emptied with no further question.
    Start("old.csv");
    QCOMPARE(ReadAll(Path("old.csv")), QByteArray("mS Elapsed,Value,Time Stamp\r\n"));
  }

  void startStopStartKeepsOnlyTheSecondRun() {
    Start("runs.csv");
    tick_ = 1100;
    AppendLogLine("1");
    ToggleLog({});
    Start("runs.csv", 5000);
    // Counted from the second start: 5007 - 5000 = 7. A start time left over from the first run
    // would give 4007.
    tick_ = 5007;
    AppendLogLine("2");
    QCOMPARE(ReadAll(Path("runs.csv")),
             QByteArray("mS Elapsed,Value,Time Stamp\r\n"
                        "7,2,Monday, 15 January 2024 10:11:12:345\r\n"));
  }

  void eachLineIsInTheFileWhenAppendReturns() {
    Start("through.csv");
    for (int i = 1; i <= 3; ++i) {
      tick_ = 1000 + i;
      AppendLogLine(QString::number(i));
      // Read through a separate handle while the log stays open.
      const QList<QByteArray> lines = ReadAll(Path("through.csv")).split('\n');
      QCOMPARE(lines.size(), i + 2);  // header, i lines, the empty rest
      // The header is at index 0, so lines[i] is the newest line. Tick 1000 + i gives an elapsed
      // time of i, the same number as the value. A line still held in a buffer would be missing
      // here.
      QVERIFY(lines[i].startsWith(QByteArray::number(i) + "," + QByteArray::number(i) + ","));
    }
  }

  void elapsedTimeIsA32BitDifference() {
    Start("wrap.csv", 0xFFFFFF00u);
    // The counter has wrapped: 0x100 - 0xFFFFFF00 is 0x200, or 512, in unsigned 32-bit arithmetic.
    // Done in 64 bits it would be -4294966784.
    tick_ = 0x100;
    AppendLogLine("5");
    QVERIFY(ReadAll(Path("wrap.csv")).contains("\r\n512,5,"));
  }

  void cancelLeavesNoLogAndRemembersWhatWasThere() {
    const QString suggestion = QStringLiteral("00A1 Monday, 15 January 2024");
    ToggleLog(suggestion);  // answer_ is empty: the user cancels
    QVERIFY(!Logging);
    QCOMPARE(controls_->caption, QStringLiteral("Start Log"));
    // Cancelling still writes both settings: the name and the folder that the dialog was offered
    // are what is stored.
    QCOMPARE(Remembered("LogInitFile"), suggestion);
    QCOMPARE(dialogs_.back().initial_folder, Path("home/Documents"));
    QCOMPARE(Remembered("LogInitDir"), Path("home/Documents"));
  }

  void dialogIsAskedForTheLogFile() {
    QVERIFY(WriteINIValue(ConfigFile, "Files", "LogInitDir", Path("logs")));
    QVERIFY(QDir().mkdir(Path("logs")));
    answer_ = Path("logs/chosen.csv");
    QCOMPARE(ChooseLogFile("00A1 suggestion"), Path("logs/chosen.csv"));
    QCOMPARE(dialogs_.size(), size_t{1});
    const SaveDialogRequest& asked = dialogs_[0];
    QCOMPARE(asked.owner, &controls_->window);
    QCOMPARE(asked.instance, ProgramInstance());
    QCOMPARE(asked.filter, LogFileFilter());
    static constexpr char16_t kFilter[] = u"CSV Files (*.csv)\0*.csv\0All Files (*.*)\0*.*\0";
    // The filter contains null characters, so its length is passed explicitly. std::size also
    // counts the terminator that the compiler adds; the - 1 drops that one and keeps the final \0
    // written in the literal.
    QCOMPARE(asked.filter, QString::fromUtf16(kFilter, std::size(kFilter) - 1));
    QCOMPARE(NameFilters(asked.filter), QStringList({"CSV Files (*.csv)", "All Files (*.*)"}));
    QCOMPARE(asked.filter_index, 0);
    QCOMPARE(asked.default_extension, QStringLiteral("tcf"));
    QCOMPARE(asked.title, QStringLiteral("Log File"));
    QVERIFY(asked.overwrite_prompt);
    QCOMPARE(asked.initial_folder, Path("logs"));
    QCOMPARE(asked.file_name, QStringLiteral("00A1 suggestion"));
    // The chosen path is stored in two parts, folder and bare file name, and the name replaces the
    // suggestion.
    QCOMPARE(Remembered("LogInitDir"), Path("logs"));
    QCOMPARE(Remembered("LogInitFile"), QStringLiteral("chosen.csv"));
  }

  void withoutSuggestionTheRememberedNameIsProposed() {
    // Both calls are cancelled, since answer_ is empty. With no suggestion and nothing stored the
    // pattern is proposed; a stored name takes its place.
    ChooseLogFile({});
    QCOMPARE(dialogs_.back().file_name, QStringLiteral("*.csv"));
    QVERIFY(WriteINIValue(ConfigFile, "Files", "LogInitFile", "last.csv"));
    ChooseLogFile({});
    QCOMPARE(dialogs_.back().file_name, QStringLiteral("last.csv"));
  }

  void longSuggestionReachesTheDialogCutTo254() {
    // 300 characters go in and the last 46 are dropped; the dialog still opens.
    const QString suggestion(300, QLatin1Char('n'));
    ChooseLogFile(suggestion);
    QCOMPARE(dialogs_.back().file_name, suggestion.left(254));
  }

  void fileThatCannotBeCreatedEndsSilently() {
    MessageBoxRecorder boxes;
    // The folder "missing" is never created, so opening the file fails. Unlike a failed write,
    // this shows no message box and the state stays as it was before the start.
    Start("missing/folder.csv");
    QVERIFY(!Logging);
    QCOMPARE(controls_->caption, QStringLiteral("Start Log"));
    QCOMPARE(LogFilePath(), QString());
    QCOMPARE(boxes.boxes.size(), size_t{0});
  }

  void aLineThatCannotBeWrittenStopsTheLogAndSaysSo() {
    MessageBoxRecorder boxes;
    Start("full.csv");
    QVERIFY(Logging);
    // Let the file grow by a few bytes only, so the next line fails.
    struct sigaction ignore{}, previous{};
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
    // module can report.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // The header takes 29 bytes, so a limit of 40 leaves 11, too few for the next line with its
    // date. Only the soft limit is lowered, because it can be raised again without special rights.
    small.rlim_cur = 40;
    setrlimit(RLIMIT_FSIZE, &small);
    tick_ = 1250;
    AppendLogLine("12.5");
    // The limit covers the whole process and a failed check leaves the function at once, so both
    // settings are put back before the first check.
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &previous, nullptr);
    QVERIFY(!Logging);
    QCOMPARE(controls_->caption, QStringLiteral("Start Log"));
    QVERIFY(controls_->view_enabled);
    QCOMPARE(boxes.boxes.size(), size_t{1});
    QVERIFY2(QString::fromStdString(boxes.boxes[0].text).endsWith(" while writing log file: " + Path("full.csv")),
             boxes.boxes[0].text.c_str());
    QCOMPARE(boxes.boxes[0].style, platform::MB_ICONCRITICAL);
  }

  void closingTheWindowClosesTheLog() {
    Start("close.csv");
    CloseLog();
    QVERIFY(!Logging);
    QCOMPARE(LogFilePath(), QString());
    // The closed log takes no more values, just as after a stop by the button.
    AppendLogLine("1");
    QCOMPARE(ReadAll(Path("close.csv")), QByteArray("mS Elapsed,Value,Time Stamp\r\n"));
    CloseLog();  // with no log open, nothing happens
  }

  void viewOpensTheLastLogOnTheDesktop() {
    ViewLastLog();  // nothing chosen yet: the documents folder
    QCOMPARE(opened_.size(), size_t{1});
    QCOMPARE(opened_[0].verb, QStringLiteral("Open"));
    // The path is folder, separator, name. With no name chosen yet, the folder and its trailing
    // slash remain.
    QCOMPARE(opened_[0].file, Path("home/Documents") + "/");
    QCOMPARE(opened_[0].owner, &controls_->window);
    Start("last.csv");
    ToggleLog({});
    ViewLastLog();
    QCOMPARE(opened_.back().file, Path("last.csv"));
    // A log in the root folder: one separator, not a "//host" path.
    answer_ = QStringLiteral("/root.csv");
    // No log is started here: choosing a file is enough to change what ViewLastLog opens.
    QCOMPARE(ChooseLogFile({}), QStringLiteral("/root.csv"));
    QCOMPARE(Remembered("LogInitDir"), QStringLiteral("/"));
    ViewLastLog();
    QCOMPARE(opened_.back().file, QStringLiteral("/root.csv"));
  }

  void buttonControlsDriveRealButtons() {
    QWidget window;
    // The window owns both buttons and deletes them when it goes out of scope.
    auto* log = new QPushButton("Start Log", &window);
    auto* view = new QPushButton("View", &window);
    // Disabled at first, so that finding it enabled after the stop proves the module did it.
    view->setEnabled(false);
    ButtonLogControls buttons(log, view, &window);
    SetLogControls(&buttons);
    Start("buttons.csv");
    QCOMPARE(log->text(), QStringLiteral("Stop Log"));
    QVERIFY(!view->isEnabled());
    ToggleLog({});
    QCOMPARE(log->text(), QStringLiteral("Start Log"));
    QVERIFY(view->isEnabled());
    QCOMPARE(buttons.MainWindow(), &window);
    // buttons is a local object, while cleanup calls CloseLog before it clears the controls, so
    // the fake has to be back in place before this function returns.
    SetLogControls(controls_.get());
  }
};

QTEST_MAIN(FileModuleTest)
#include "file_module_test.moc"
