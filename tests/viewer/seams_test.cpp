/*
 * Checks the replaceable handlers through which the viewer shows message boxes, asks for a file to
 * save and opens files. A call such as RunSaveDialog passes its request to the installed handler
 * and returns that handler's answer. The handlers are shared by the whole program, so the tests
 * put back or clear what they install, and the defaults are tried first. The remaining tests
 * follow a file filter from its zero-separated text to Qt name filters, to an extension, and
 * finally through a real Qt dialog.
 */
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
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
    // Offscreen the boxes answer with consent, OK or Yes, while the save dialog returns an empty
    // name and opening a file reports false.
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
    // Cancel differs from the answers seen in the defaults test, so it points to this recorder as
    // their source.
    testing_support::MessageBoxRecorder boxes(platform::IDCANCEL);
    QCOMPARE(MsgBox(QString::fromUtf8("Caf\u00e9"), platform::MB_OKCANCEL | platform::MB_ICONCRITICAL,
                    QString::fromUtf8("T\u00eftle")),
             platform::IDCANCEL);
    QCOMPARE(boxes.boxes.size(), size_t{1});
    // The recorder gets std::string, so the accents show that the text reaches it as UTF-8.
    QCOMPARE(boxes.boxes[0].text, std::string("Caf\u00e9"));
    QCOMPARE(boxes.boxes[0].title, std::string("T\u00eftle"));
    QCOMPARE(boxes.boxes[0].style, platform::MB_OKCANCEL | platform::MB_ICONCRITICAL);

    QWidget owner;
    SaveDialogRequest request;
    request.owner = &owner;
    // Each entry is a description and a pattern, both closed by a zero character. The zeros are
    // added as QChar because a zero inside a plain literal would end the text there.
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
    // Setting a handler returns the one before it. It is put back because this handler refers to
    // local variables of the test.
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
    // The handler answers false just as the default does, so only the recorded request shows that
    // it was called. The blank in the path must arrive without quotes or escapes.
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
    // A description without its pattern gets it added in brackets, with blanks for the semicolons,
    // as Qt expects. The second zero ends the list and adds no empty entry.
    QCOMPARE(NameFilters(QString("Pictures") + z + "*.png;*.jpg" + z + z),
             QStringList({"Pictures (*.png *.jpg)"}));
    QCOMPARE(NameFilters(QString()), QStringList());
  }

  // The extension comes from the first pattern, in brackets or standing alone. A pattern with a
  // wildcard where the extension should be gives an empty text, meaning nothing is to be added.
  void filterExtensions_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("extension");
    QTest::newRow("csv") << "CSV Files (*.csv)" << "csv";
    QTest::newRow("all files") << "All Files (*.*)" << "";
    QTest::newRow("everything") << "Anything (*)" << "";
    QTest::newRow("first of several") << "Pictures (*.png *.jpg)" << "png";
    QTest::newRow("pattern alone") << "*.txt" << "txt";
    QTest::newRow("wildcard extension") << "Logs (*.lo?)" << "";
  }
  void filterExtensions() {
    QFETCH(QString, filter);
    QFETCH(QString, extension);
    QCOMPARE(FilterExtension(filter), extension);
  }

  // The Qt dialog the seam shows by default, driven as a user does: a name
  // typed without an extension takes the selected filter's, not "tcf".
  void typedNameTakesTheSelectedFiltersExtension_data() {
    QTest::addColumn<int>("downs");  // filter entries moved down before typing
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("saved");
    QTest::newRow("csv filter") << 0 << "a1log" << "a1log.csv";
    QTest::newRow("own extension kept") << 0 << "a1log.txt" << "a1log.txt";
    QTest::newRow("all files: as typed") << 1 << "a1log" << "a1log";
  }
  void typedNameTakesTheSelectedFiltersExtension() {
    QFETCH(int, downs);
    QFETCH(QString, typed);
    QFETCH(QString, saved);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QChar z(u'\0');
    SaveDialogRequest request;
    request.filter = QString("CSV Files (*.csv)") + z + "*.csv" + z + "All Files (*.*)" + z + "*.*" + z;
    request.filter_index = 0;
    request.file_name = QStringLiteral("00A1 Monday, 15 December 2025");
    request.initial_folder = dir.path();
    request.title = QStringLiteral("Log File");
    request.default_extension = QStringLiteral("tcf");
    request.overwrite_prompt = true;
    QFileDialog dialog;
    // The native dialog has no Qt child widgets, so the lookups below would find nothing. The
    // option is set before the dialog is prepared.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    PrepareSaveDialog(dialog, request);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Log File"));
    QCOMPARE(dialog.selectedNameFilter(), QStringLiteral("CSV Files (*.csv)"));
    // open() returns at once, where exec() would wait for a user and the typing below would never
    // start.
    dialog.open();
    // The two names are those Qt gives to the parts of its own dialog; the check below stops the
    // test if they are not found.
    auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(types && name);
    QCOMPARE(name->text(), request.file_name);
    for (int i = 0; i < downs; ++i) QTest::keyClick(types, Qt::Key_Down);
    // The suggested name is selected so that typing replaces it.
    name->selectAll();
    QTest::keyClicks(name, typed);
    QTest::keyClick(name, Qt::Key_Return);  // the dialog's "Save"
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // With the first filter "a1log" is saved as "a1log.csv"; one step down, to all files, it stays
    // "a1log". The folder is new and empty, so no question about overwriting gets in the way.
    QCOMPARE(dialog.selectedFiles(), QStringList(dir.filePath(saved)));
  }
};

QTEST_MAIN(SeamsTest)
#include "seams_test.moc"
