/*
 * Checks ReadINIValue and WriteINIValue against real files. Qt Test runs init before each test
 * function and each data row, so a test starts with no config.ini, though the temporary folder
 * itself is shared by the whole run. Tests write through the function or put raw bytes in place
 * with WriteAll, then look at both sides: what a read returns and what bytes are on disk. The byte
 * comparisons pin the file format, with CRLF line ends and no spaces around the equals sign.
 */
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "viewer/INIFileModule.h"
#include "viewer_test_support.h"

using namespace orvian;
using testing_support::ReadAll;
using testing_support::WriteAll;

class IniFileTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  QString file_;

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    file_ = dir_.filePath(QStringLiteral("config.ini"));
    // The folder outlives a single test, so a file left by the previous one would otherwise supply
    // values where defaults are expected.
    QFile::remove(file_);
  }

  void firstRunReadsDefaults() {
    QCOMPARE(ReadINIValue(file_, "Settings", "Left", "0"), QStringLiteral("0"));
    QCOMPARE(ReadINIValue(file_, "Settings", "Top", "0"), QStringLiteral("0"));
    QCOMPARE(ReadINIValue(file_, "DecimalPlaces", "00A1", "7"), QStringLiteral("7"));
    QCOMPARE(ReadINIValue(file_, "Files", "LogInitFile", "*.csv"), QStringLiteral("*.csv"));
    QVERIFY2(!QFileInfo::exists(file_), "reading creates nothing");
  }

  void namesMatchWithoutRegardToCase() {
    QVERIFY(WriteINIValue(file_, "Zero", "00A1", "12.5"));
    QCOMPARE(ReadINIValue(file_, "zero", "00a1", "0"), QStringLiteral("12.5"));
    QCOMPARE(ReadINIValue(file_, "ZERO", "00A1", "0"), QStringLiteral("12.5"));
    QVERIFY(WriteINIValue(file_, "zero", "00a1", "3"));
    // The section and key keep the spelling of the first write, [Zero] and 00A1. The second write,
    // spelled zero and 00a1, changes only the value from 12.5 to 3 and adds no second section.
    QCOMPARE(ReadAll(file_), QByteArray("[Zero]\r\n00A1=3\r\n"));  // replaced in place
  }

  void emptyValueReadsAsTheDefault() {
    QVERIFY(WriteINIValue(file_, "Files", "LogInitFile", ""));
    QCOMPARE(ReadINIValue(file_, "Files", "LogInitFile", "*.csv"), QStringLiteral("*.csv"));
    // A value of blanks alone counts as empty, so it too gives way to the default.
    WriteAll(file_, "[Files]\r\nLogInitFile=   \r\n");
    QCOMPARE(ReadINIValue(file_, "Files", "LogInitFile", "dflt"), QStringLiteral("dflt"));
  }

  void longValuesComeBackCutTo254() {
    const QString value(300, QLatin1Char('x'));
    QVERIFY(WriteINIValue(file_, "Files", "LogInitDir", value));
    // Only the read is limited: 300 characters go in, the first 254 come back, and the file still
    // holds all 300.
    QCOMPARE(ReadINIValue(file_, "Files", "LogInitDir", "d"), value.left(254));
    QVERIFY2(ReadAll(file_).contains(value.toLatin1()), "the file keeps the whole value");
  }

  void writeIntoMissingFolderFailsAndCreatesNothing() {
    const QString missing = dir_.filePath(QStringLiteral("absent"));
    QVERIFY(!WriteINIValue(missing + "/config.ini", "Settings", "Left", "1"));
    QVERIFY(!QFileInfo::exists(missing));
    // An empty path is refused as well, rather than being taken as some default file.
    QVERIFY(!WriteINIValue(QString(), "Settings", "Left", "1"));
    QCOMPARE(ReadINIValue(missing + "/config.ini", "Settings", "Left", "0"), QStringLiteral("0"));
  }

  // Folders that cannot take the file, whoever runs the test (root too).
  void writeWhereTheFolderCannotTakeTheFileFails_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("under a regular file") << QStringLiteral("plain/config.ini");
    QTest::newRow("read-only folder") << QStringLiteral("/sys/config.ini");
  }
  void writeWhereTheFolderCannotTakeTheFileFails() {
    QFETCH(QString, file);
    if (file.startsWith(QLatin1String("/sys/")) && !testing_support::IsSysfs("/sys"))
      QSKIP("no sysfs at /sys");
    WriteAll(dir_.filePath(QStringLiteral("plain")), "a file, not a folder");
    // Relative rows are put under the temporary folder, where "plain" has just been made a regular
    // file; the /sys row is used as it stands.
    const QString path = QDir::isAbsolutePath(file) ? file : dir_.filePath(file);
    QVERIFY(!WriteINIValue(path, "Settings", "Left", "1"));
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(ReadINIValue(path, "Settings", "Left", "0"), QStringLiteral("0"));
  }

  void textIsKeptInTheAnsiCodePage() {
    QVERIFY(WriteINIValue(file_, "Files", "LogInitFile", QString::fromUtf8("Caf\u00e9 \u20ac \u4e2d.csv")));
    // One byte per character: e-acute becomes E9, the euro sign 80, and the Chinese character,
    // which the code page lacks, a question mark. The space after each hex escape also ends the
    // escape.
    QCOMPARE(ReadAll(file_), QByteArray("[Files]\r\nLogInitFile=Caf\xE9 \x80 ?.csv\r\n"));
    QCOMPARE(ReadINIValue(file_, "Files", "LogInitFile", ""), QString::fromUtf8("Caf\u00e9 \u20ac ?.csv"));
  }

  void pathOutsideTheCodePageStillWorks() {
    // A folder name the ANSI code page cannot hold must not lose the settings.
    const QString folder = dir_.filePath(QString::fromUtf8("\u0434\u0430\u043d\u043d\u044b\u0435"));
    QVERIFY(QDir().mkpath(folder));
    const QString file = folder + "/config.ini";
    QVERIFY(WriteINIValue(file, "Settings", "Left", "15"));
    QVERIFY(QFileInfo::exists(file));
    QCOMPARE(ReadINIValue(file, "Settings", "Left", "0"), QStringLiteral("15"));
  }

  void everyReadSeesTheFileAsItIsNow() {
    QVERIFY(WriteINIValue(file_, "Settings", "Left", "1"));
    QCOMPARE(ReadINIValue(file_, "Settings", "Left", "0"), QStringLiteral("1"));
    // Section and key change case along with the value, so the next read must both match them
    // again and return 2, not the 1 it gave before.
    WriteAll(file_, "[SETTINGS]\r\nleft=2\r\n");  // another program edits the file
    QCOMPARE(ReadINIValue(file_, "Settings", "Left", "0"), QStringLiteral("2"));
  }
};

QTEST_MAIN(IniFileTest)
#include "ini_file_test.moc"
