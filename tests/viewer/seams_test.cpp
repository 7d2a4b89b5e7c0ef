#include <QTest>

#include "viewer/Seams.h"
#include "viewer_test_support.h"

using namespace orvian;

// The default handlers must never block a test on the offscreen platform.
class SeamsTest : public QObject {
  Q_OBJECT

 private slots:
  void defaultsAnswerAtOnceOffscreen() {
    InstallQtMessageBoxes();
    QCOMPARE(MsgBox("text", platform::MB_OK, "title"), platform::IDOK);
    QCOMPARE(MsgBox("question", platform::MB_YESNO), platform::IDYES);
    platform::SetMessageBoxHandler({});
    SaveDialogRequest request;
    request.title = "Log File";
    QCOMPARE(RunSaveDialog(request), QString());
    QVERIFY(!ShellExecute({nullptr, "Open", "/"}));
  }

  void installedHandlersAnswer() {
    testing_support::MessageBoxRecorder boxes(platform::IDCANCEL);
    QCOMPARE(MsgBox(QString::fromUtf8("Caf\u00e9"), platform::MB_OKCANCEL, "T"), platform::IDCANCEL);
    QCOMPARE(boxes.boxes.at(0).text, std::string("Caf\u00e9"));
    auto previous = SetSaveDialogHandler([](const SaveDialogRequest&) { return QString("/x.csv"); });
    QCOMPARE(RunSaveDialog({}), QStringLiteral("/x.csv"));
    SetSaveDialogHandler(std::move(previous));
    QCOMPARE(RunSaveDialog({}), QString());
  }

  void filterEntriesBecomeQtNameFilters() {
    const QChar z(u'\0');
    QCOMPARE(NameFilters(QString("CSV Files (*.csv)") + z + "*.csv" + z + "All Files (*.*)" + z + "*.*" + z),
             QStringList({"CSV Files (*.csv)", "All Files (*.*)"}));
    QCOMPARE(NameFilters(QString("Pictures") + z + "*.png;*.jpg" + z + z),
             QStringList({"Pictures (*.png *.jpg)"}));
    QCOMPARE(NameFilters(QString()), QStringList());
  }
};

QTEST_MAIN(SeamsTest)
#include "seams_test.moc"
