#include <QTest>
#include <QWidget>
#include <vector>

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

  // What the code hands to an installed handler, and that the handler's
  // answer comes back unchanged.
  void installedHandlersAreGivenTheCallersRequest() {
    testing_support::MessageBoxRecorder boxes(platform::IDCANCEL);
    QCOMPARE(MsgBox(QString::fromUtf8("Caf\u00e9"), platform::MB_OKCANCEL | platform::MB_ICONCRITICAL,
                    QString::fromUtf8("T\u00eftle")),
             platform::IDCANCEL);
    QCOMPARE(boxes.boxes.size(), size_t{1});
    QCOMPARE(boxes.boxes[0].text, std::string("Caf\u00e9"));
    QCOMPARE(boxes.boxes[0].title, std::string("T\u00eftle"));
    QCOMPARE(boxes.boxes[0].style, platform::MB_OKCANCEL | platform::MB_ICONCRITICAL);

    QWidget owner;
    SaveDialogRequest request;
    request.owner = &owner;
    request.filter = QStringLiteral("CSV Files (*.csv)") + QChar(u'\0') + "*.csv" + QChar(u'\0');
    request.filter_index = 0;
    request.file_name = QStringLiteral("00A1.csv");
    request.initial_folder = QStringLiteral("/logs");
    request.title = QStringLiteral("Log File");
    request.default_extension = QStringLiteral("tcf");
    request.overwrite_prompt = true;
    std::vector<SaveDialogRequest> asked;
    auto previous = SetSaveDialogHandler([&](const SaveDialogRequest& r) {
      asked.push_back(r);
      return QStringLiteral("/logs/chosen.csv");
    });
    QCOMPARE(RunSaveDialog(request), QStringLiteral("/logs/chosen.csv"));
    SetSaveDialogHandler(std::move(previous));
    QCOMPARE(asked.size(), size_t{1});
    QCOMPARE(asked[0].owner, &owner);
    QCOMPARE(asked[0].filter, request.filter);
    QCOMPARE(asked[0].file_name, request.file_name);
    QCOMPARE(asked[0].initial_folder, request.initial_folder);
    QCOMPARE(asked[0].title, request.title);
    QCOMPARE(asked[0].default_extension, request.default_extension);
    QVERIFY(asked[0].overwrite_prompt);

    std::vector<ShellRequest> opened;
    auto previous_shell = SetShellHandler([&](const ShellRequest& r) {
      opened.push_back(r);
      return false;
    });
    QVERIFY(!ShellExecute({&owner, QStringLiteral("Open"), QStringLiteral("/logs/a b.csv")}));
    SetShellHandler(std::move(previous_shell));
    QCOMPARE(opened.size(), size_t{1});
    QCOMPARE(opened[0].owner, &owner);
    QCOMPARE(opened[0].verb, QStringLiteral("Open"));
    QCOMPARE(opened[0].file, QStringLiteral("/logs/a b.csv"));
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
