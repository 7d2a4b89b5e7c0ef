/*
 * Checks how a window gets its icon and how a window class gets its drop shadow, by watching calls
 * rather than the screen. SetAppIcon works by sending WM_SETICON, so the tests install an
 * observer, make the call and compare the recorded windows, icon kinds and order; WindowIconHandle
 * then reads back what a window kept. The message observer is shared state, so each recording
 * lasts only as long as its Recorder.
 */
#include <QDir>
#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QTest>
#include <QWidget>

#include "viewer/AppIcon.h"
#include "viewer/ShadowModule.h"
#include "viewer/WindowHandles.h"

using namespace orvian;

namespace {

// Records the messages sent while it lives.
class Recorder {
 public:
  // sent is declared before previous_, so it already exists when the observer goes in. The lambda
  // holds this, so a Recorder has to stay where it was built.
  Recorder()
      : previous_(SetMessageObserver([this](const SentMessage& m) { sent.push_back(m); })) {}
  // Without this the lambda would stay installed and write into a dead object at the next message.
  ~Recorder() { SetMessageObserver(std::move(previous_)); }
  std::vector<SentMessage> sent;

 private:
  MessageObserver previous_;
};

// A window class of its own, so class styles set here touch no other test.
class ShadowedWindow : public QWidget {
  Q_OBJECT
};

}  // namespace

class AppIconTest : public QObject {
  Q_OBJECT

 private slots:
  void iconGroupHoldsEightImages() {
    // Loading once makes the resources available.
    QVERIFY(LoadImageA(ProgramInstance(), kAppIconName, IMAGE_ICON, 32, 32, LR_SHARED));
    for (int size : {16, 24, 32, 48}) {
      const QImage deep(QStringLiteral(":/AAA/%1-32.png").arg(size));
      const QImage paletted(QStringLiteral(":/AAA/%1-8.png").arg(size));
      QCOMPARE(deep.size(), QSize(size, size));
      QCOMPARE(paletted.size(), QSize(size, size));
      QVERIFY(deep.hasAlphaChannel());
      QCOMPARE(deep.depth(), 32);
      QCOMPARE(paletted.format(), QImage::Format_Indexed8);
      QVERIFY(paletted.colorCount() <= 256);
      // Not blank: the centre holds the sensor, a corner is transparent.
      QVERIFY(qAlpha(deep.pixel(size / 2, size * 3 / 4)) > 200);
      QCOMPARE(qAlpha(deep.pixel(0, size - 1)), 0);
    }
    // Four sizes in two depths make eight, so the count also rules out stray entries.
    QCOMPARE(QDir(":/AAA").entryList().size(), 8);
  }

  void loadedIconsHaveTheAskedSize() {
    for (int size : {16, 20, 32, 64}) {
      // 20 and 64 are not among the stored sizes (16, 24, 32, 48), yet the handle must report
      // exactly the size asked for.
      HICON icon = LoadImageA(ProgramInstance(), kAppIconName, IMAGE_ICON, size, size, LR_SHARED);
      QVERIFY(icon);
      QCOMPARE(icon->availableSizes(), QList<QSize>{QSize(size, size)});
      // Handles are compared as pointers: a repeated LR_SHARED load of the same name and size must
      // return the same object.
      QCOMPARE(LoadImageA(ProgramInstance(), kAppIconName, IMAGE_ICON, size, size, LR_SHARED), icon);
    }
    QVERIFY(!LoadImageA(ProgramInstance(), "NOPE", IMAGE_ICON, 32, 32, LR_SHARED));
  }

  void withoutOwnerWalkTwoMessagesGoToTheWindow() {
    QWidget owner;
    QDialog window(&owner);
    Recorder recorder;
    SetAppIcon(&window, kAppIconName, false);
    QCOMPARE(recorder.sent.size(), size_t{2});
    QCOMPARE(recorder.sent[0].window, &window);
    QCOMPARE(recorder.sent[0].message, WM_SETICON);
    QCOMPARE(recorder.sent[0].wparam, ICON_BIG);
    QCOMPARE(recorder.sent[1].window, &window);
    QCOMPARE(recorder.sent[1].wparam, ICON_SMALL);
    QVERIFY(WindowIconHandle(&owner, ICON_BIG) == nullptr);
  }

  void withOwnerWalkTheTopOwnerGetsEachIconFirst() {
    QWidget top;
    QDialog middle(&top);
    QDialog window(&middle);
    QCOMPARE(GetWindow(&window, GW_OWNER), &middle);
    QCOMPARE(GetWindow(&middle, GW_OWNER), &top);
    QCOMPARE(GetWindow(&top, GW_OWNER), nullptr);
    Recorder recorder;
    SetAppIcon(&window, kAppIconName, true);
    // A failed comparison leaves the test function, so the loop below never indexes past the end
    // of sent.
    QCOMPARE(recorder.sent.size(), size_t{4});
    const std::pair<HWND, WPARAM> expected[] = {
        {&top, ICON_BIG}, {&window, ICON_BIG}, {&top, ICON_SMALL}, {&window, ICON_SMALL}};
    for (size_t i = 0; i < 4; ++i) {
      QCOMPARE(recorder.sent[i].window, expected[i].first);
      QCOMPARE(recorder.sent[i].wparam, expected[i].second);
    }
    const int big = GetSystemMetrics(SM_CXICON), small = GetSystemMetrics(SM_CXSMICON);
    QCOMPARE(WindowIconHandle(&window, ICON_BIG)->availableSizes(), QList<QSize>{QSize(big, big)});
    QCOMPARE(WindowIconHandle(&top, ICON_SMALL)->availableSizes(), QList<QSize>{QSize(small, small)});
    QVERIFY(!window.windowIcon().isNull());
    QVERIFY(!top.windowIcon().isNull());
    QVERIFY(WindowIconHandle(&middle, ICON_BIG) == nullptr);  // only the top owner
  }

  void aMissingIconIsSetAsNull() {
    QWidget window;
    Recorder recorder;
    SetAppIcon(&window, "NOPE", false);
    QCOMPARE(recorder.sent.size(), size_t{2});
    // A failed load does not skip the messages: both still go out, the first shown here to carry a
    // null handle.
    QCOMPARE(recorder.sent[0].lparam, LPARAM{0});
  }

  void dropShadowSetsOneClassBitOnce() {
    ShadowedWindow window, sibling;
    QWidget other;
    const std::uint32_t before = GetClassLongA(&window, GCL_STYLE);
    QVERIFY(!(before & CS_DROPSHADOW));
    SetDropShadow(&window);
    // The second call must leave the style as it is; adding or toggling the bit instead of or-ing
    // it in would show in the next comparison.
    SetDropShadow(&window);
    QCOMPARE(GetClassLongA(&window, GCL_STYLE), before | CS_DROPSHADOW);
    QVERIFY(ClassHasDropShadow(&sibling));  // the bit belongs to the class
    QVERIFY(!ClassHasDropShadow(&other));

    // Existing windows of the class follow the bit both ways.
    SetClassLongA(&window, GCL_STYLE, static_cast<std::int32_t>(before));
    // Clearing the class bit has to reach a window that already exists, as a window flag, while a
    // plain QWidget stays untouched.
    QVERIFY(window.windowFlags().testFlag(Qt::NoDropShadowWindowHint));
    QVERIFY(!other.windowFlags().testFlag(Qt::NoDropShadowWindowHint));
    SetDropShadow(&window);
    QVERIFY(!window.windowFlags().testFlag(Qt::NoDropShadowWindowHint));
  }
};

// The Q_OBJECT classes are declared in this source file, so moc's output has to be included after
// them.
QTEST_MAIN(AppIconTest)
#include "app_icon_test.moc"
