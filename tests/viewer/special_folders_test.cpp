/*
 * Checks how the viewer finds and creates its folders, using a temporary directory in place of the
 * real home. Each test first points the environment variables it depends on into that directory
 * through scoped overrides, then calls the folder functions and compares the paths with what is on
 * disk. Where a message box could appear, a recorder is installed beforehand, so boxes are counted
 * instead of blocking the run. All tests share the one directory, so each works under names of its
 * own.
 */
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "viewer/SpecialFolders.h"
#include "viewer_test_support.h"

using namespace orvian;
using testing_support::MessageBoxRecorder;
using testing_support::ScopedEnv;

class SpecialFoldersTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;

  // Builds a name without creating anything. The result is encoded bytes because environment
  // variables hold bytes, not QStrings.
  QByteArray Path(const char* name) const { return QFile::encodeName(dir_.filePath(name)); }

 private slots:
  void dataHomeComesFromXdgDataHomeOrHome() {
    {
      ScopedEnv data("XDG_DATA_HOME", Path("data"));
      QCOMPARE(GetSpecialFolder(CSIDL_LOCAL_APPDATA), dir_.filePath("data"));
      QVERIFY2(QFileInfo(dir_.filePath("data")).isDir(), "a missing data home is created");
    }
    {
      // The variable is set but empty here, which must count as no data home, so the path falls
      // back to .local/share under HOME.
      ScopedEnv data("XDG_DATA_HOME", QByteArray());
      ScopedEnv home("HOME", Path("home"));
      QCOMPARE(GetSpecialFolder(CSIDL_LOCAL_APPDATA), dir_.filePath("home/.local/share"));
    }
    {
      // A relative value is not a data home: it would follow the working folder.
      ScopedEnv data("XDG_DATA_HOME", "relative/share");
      ScopedEnv home("HOME", Path("home"));
      QCOMPARE(GetSpecialFolder(CSIDL_LOCAL_APPDATA), dir_.filePath("home/.local/share"));
    }
    QCOMPARE(GetSpecialFolder(5), QString());  // no such folder known here
  }

  // Logs start in the user's documents folder (the desktop's name for it
  // counts), or in the home folder when there is none.
  void logsStartInDocumentsElseHome() {
    // One mkpath makes both the home and the config folder. The config folder has to exist before
    // user-dirs.dirs can be written, since opening a QFile creates no parents.
    QVERIFY(QDir().mkpath(dir_.filePath("user/config")));
    ScopedEnv home("HOME", Path("user"));
    ScopedEnv config("XDG_CONFIG_HOME", Path("user/config"));
    QCOMPARE(DocumentsFolder(), dir_.filePath("user"));
    QVERIFY(QDir().mkpath(dir_.filePath("user/Documents")));
    QCOMPARE(DocumentsFolder(), dir_.filePath("user/Documents"));
    QFile dirs(dir_.filePath("user/config/user-dirs.dirs"));
    QVERIFY(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    // Closing flushes QFile's buffer; without it the next lookup could read an empty file.
    dirs.close();
    // user/Documents still exists from the step above, yet the answer is the home folder: a
    // configured name that is missing does not fall back to Documents.
    QCOMPARE(DocumentsFolder(), dir_.filePath("user"));  // named, but not there
    QVERIFY(QDir().mkpath(dir_.filePath("user/Papers")));
    QCOMPARE(DocumentsFolder(), dir_.filePath("user/Papers"));
  }

  void firstRunCreatesTheFolderSecondRunShowsNothing() {
    // Nothing has made "run" yet, so the first InitFolders has to produce both the data home and
    // the program's folder in it.
    ScopedEnv data("XDG_DATA_HOME", Path("run"));
    MessageBoxRecorder boxes;
    InitFolders();
    QCOMPARE(AppDataFolder, dir_.filePath("run") + "/" + ProgramName());
    // The program name is that of this test's executable, so renaming the build target breaks this
    // line.
    QCOMPARE(ProgramName(), QStringLiteral("special_folders_test"));
    QVERIFY(QFileInfo(AppDataFolder).isDir());
    InitFolders();
    QVERIFY(QFileInfo(AppDataFolder).isDir());
    QCOMPARE(boxes.boxes.size(), size_t{0});
  }

  void aFileInTheWayIsLeftAloneSilently() {
    const QString path = dir_.filePath("occupied");
    testing_support::WriteAll(path, "not a folder");
    MessageBoxRecorder boxes;
    EnsureFolder(path);
    QVERIFY(QFileInfo(path).isFile());
    QCOMPARE(boxes.boxes.size(), size_t{0});
  }

  void missingParentIsReportedWithTheSystemsDescription() {
    const QString path = dir_.filePath("no/parent");
    MessageBoxRecorder boxes;
    // Neither "no" nor "no/parent" exists. Only the last level may be created, so the attempt
    // fails with ENOENT instead of building the whole path.
    EnsureFolder(path);
    QVERIFY(!QFileInfo::exists(path));
    // QCOMPARE leaves the test on a mismatch, so boxes[0] below is read only once a box is known
    // to exist.
    QCOMPARE(boxes.boxes.size(), size_t{1});
    QCOMPARE(QString::fromStdString(boxes.boxes[0].text),
             "Error " + qt_error_string(ENOENT) + " while attempting to create folder: " + path);
    // The comparison above follows whatever Qt says for ENOENT; this one pins the actual English
    // wording.
    QCOMPARE(QString::fromStdString(boxes.boxes[0].text),
             "Error No such file or directory while attempting to create folder: " + path);
    QCOMPARE(boxes.boxes[0].title, std::string("Error"));
    QCOMPARE(boxes.boxes[0].style, platform::MB_ICONCRITICAL);
  }

  // sysfs refuses new folders to every user, root included (EPERM for root,
  // EACCES for others): a denied data home without relying on file modes.
  void deniedAccessShowsNothing() {
    if (!testing_support::IsSysfs("/sys")) QSKIP("no sysfs at /sys");
    ScopedEnv data("XDG_DATA_HOME", "/sys");
    MessageBoxRecorder boxes;
    InitFolders();
    QCOMPARE(AppDataFolder, QStringLiteral("/sys/") + ProgramName());
    QVERIFY(!QFileInfo::exists(AppDataFolder));
    QCOMPARE(boxes.boxes.size(), size_t{0});
  }
};

QTEST_MAIN(SpecialFoldersTest)
#include "special_folders_test.moc"
