// Packets reaching the main window through its event sink: the tag list, the
// viewed tag, the packet count and the guard of a channel change.
#include <QTimer>

#include "mainfrm_support.h"

using namespace mainfrm_testing;

// Each slot builds its own Fixture, so no tag, count or channel carries over between tests.
// Packets go in through the fixture's provider with Raise, and the results are read from the
// widgets and from the window's own accessors, so a test fails if the two disagree.
class MainFrmPacketsTest : public QObject {
  Q_OBJECT

 private slots:
  void firstTagHeardIsViewedAndLaterOnesListedInOrder();
  void tagTexts_data();
  void tagTexts();
  void listGrowsWithoutKeepingAHighlight();
  void refreshForgetsTagsAndTheNextHeardIsViewed();
  void clickingATagViewsIt();
  void perSecondCountsOnlyTheViewedTag();
  void channelChangeIgnoresPacketsAndResetsTheView();
  void channelReadBackFollowsTheBaseStation();
  void sinkRejectsMalformedEvents();
  void manyTagsEachListedOnce();
};

void MainFrmPacketsTest::firstTagHeardIsViewedAndLaterOnesListedInOrder() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  f.Later();
  QCOMPARE(f.provider.Raise(0x00A1, "12.5"), S_OK);
  QCOMPARE(frm.currentTag(), 0x00A1);
  QCOMPARE(frm.windowTitle(), QStringLiteral("Zeb Data Provider Viewer - 00A1"));
  QCOMPARE(f.Caption("Taglabel"), QStringLiteral("00A1"));
  // The packet that brought the tag is already the viewed tag's packet.
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("12.5000000").left(9).rightJustified(9));
  QCOMPARE(frm.packetCount(), 1);
  for (const char* name : {"cbLog", "SleepByTag", "cbZero"}) {
    QVERIFY2(f.Control<QPushButton>(name)->isEnabled(), name);
  }
  QVERIFY(!f.Control<QPushButton>("cbView")->isEnabled());
  // 0003 arrives before 0002 and again at the end, so the expected list shows order of arrival
  // without sorting or repeats. Of these four packets only the one from 00A1 adds to the count,
  // taking it from 1 to 2.
  f.provider.Raise(0x0003, "1");
  f.provider.Raise(0x00A1, "2");
  f.provider.Raise(0x0002, "1");
  f.provider.Raise(0x0003, "1");
  QCOMPARE(f.ListEntries(), (QStringList{"00A1", "0003", "0002"}));
  QCOMPARE(frm.heardTags(), (QStringList{"00A1", "0003", "0002"}));
  QCOMPARE(frm.currentTag(), 0x00A1);
  QCOMPARE(frm.packetCount(), 2);
}

void MainFrmPacketsTest::tagTexts_data() {
  QTest::addColumn<int>("tag");
  QTest::addColumn<QString>("text");
  QTest::newRow("10") << 10 << "000A";
  QTest::newRow("4097") << 4097 << "1001";
  QTest::newRow("65535") << 65535 << "FFFF";
  QTest::newRow("0") << 0 << "0000";
  // A tag wider than 16 bits is cut, not rejected: 0x1FFFF & 0xFFFF is 0xFFFF, so list, label and
  // currentTag all agree on FFFF.
  QTest::newRow("low 16 bits of 0x1FFFF") << 0x1FFFF << "FFFF";
}

void MainFrmPacketsTest::tagTexts() {
  QFETCH(int, tag);
  QFETCH(QString, text);
  Fixture f;
  MainFrm& frm = f.Loaded();
  f.provider.Raise(tag, "1");
  QCOMPARE(f.ListEntries(), QStringList{text});
  QCOMPARE(f.Caption("Taglabel"), text);
  QCOMPARE(frm.currentTag(), tag & 0xFFFF);
  QCOMPARE(MainFrm::TagText(tag), text);
}

void MainFrmPacketsTest::listGrowsWithoutKeepingAHighlight() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  auto* list = f.Control<QListWidget>("cbTagList");
  f.provider.Raise(1, "1");
  QCOMPARE(list->selectedItems().size(), 1);
  f.provider.Raise(2, "1");
  // As with a list cleared and refilled: no entry highlighted, the viewed tag kept.
  QVERIFY(list->selectedItems().isEmpty());
  QCOMPARE(frm.currentTag(), 1);
  // Selecting a row from code changes the viewed tag just as a click does; row 1 is the second tag
  // heard, 2.
  list->setCurrentRow(1);
  QCOMPARE(frm.currentTag(), 2);
  f.provider.Raise(3, "1");
  QVERIFY(list->selectedItems().isEmpty());
  QCOMPARE(frm.currentTag(), 2);
}

void MainFrmPacketsTest::refreshForgetsTagsAndTheNextHeardIsViewed() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  f.provider.Raise(0xA, "1");
  f.provider.Raise(0xB, "1");
  f.Control<QPushButton>("cbRefresh")->click();
  QVERIFY(f.ListEntries().isEmpty());
  QVERIFY(frm.heardTags().isEmpty());
  // The viewed tag, the display and the buttons stay.
  QCOMPARE(frm.currentTag(), 0xA);
  QVERIFY(f.Control<QPushButton>("SleepByTag")->isEnabled());
  // 0xB takes over the view although 0xA was still viewed: after a refresh the first tag heard
  // wins. 0xA then comes second and does not win the view back.
  f.provider.Raise(0xB, "1");
  QCOMPARE(frm.currentTag(), 0xB);
  f.provider.Raise(0xA, "1");
  QCOMPARE(f.ListEntries(), (QStringList{"000B", "000A"}));
  QCOMPARE(frm.currentTag(), 0xB);
}

void MainFrmPacketsTest::clickingATagViewsIt() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  f.provider.Raise(0x10, "1");
  f.provider.Raise(0x20, "1");
  auto* list = f.Control<QListWidget>("cbTagList");
  // visualItemRect answers in viewport coordinates, so the click has to go to the viewport and not
  // to the list itself.
  const QRect second = list->visualItemRect(list->item(1));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.center());
  QCOMPARE(frm.currentTag(), 0x20);
  QCOMPARE(frm.windowTitle(), QStringLiteral("Zeb Data Provider Viewer - 0020"));
  // The one packet of 0x10 had been counted, and the packet of 0x20 came before that tag was
  // viewed, so changing the view starts the count again at 0.
  QCOMPARE(frm.packetCount(), 0);
}

void MainFrmPacketsTest::perSecondCountsOnlyTheViewedTag() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  f.provider.Raise(0x10, "1");
  // With the first packet this makes 1 + 4 = 5 for the viewed tag. Two of the four carry text
  // instead of a number and still count; the nine from 0x11 do not.
  for (int i = 0; i < 4; ++i) f.provider.Raise(0x10, i % 2 ? "text" : "3");
  for (int i = 0; i < 9; ++i) f.provider.Raise(0x11, "3");
  // Calling the timer's handler directly keeps the test independent of real time. It shows the
  // count and then zeroes it, which is why a second call shows 0.
  frm.sectimer_Timer();
  QCOMPARE(f.Caption("PerSec"), QStringLiteral("5"));
  QCOMPARE(frm.packetCount(), 0);
  frm.sectimer_Timer();
  QCOMPARE(f.Caption("PerSec"), QStringLiteral("0"));
}

void MainFrmPacketsTest::channelChangeIgnoresPacketsAndResetsTheView() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  f.provider.Raise(0x10, "1");
  f.provider.Raise(0x11, "1");
  f.Later();
  f.provider.Raise(0x10, "5", -40, 60);  // lights the bar
  // The bar must be above zero first, or the check for 0 after the change would prove nothing.
  QVERIFY(f.Control<eLCDBar>("eLQI")->percent() > 0);
  f.provider.calls.clear();
  bool guarded = false;
  // The hook runs inside the channel write, the only moment when the guard can be seen raised. It
  // raises one new tag and the viewed one, and neither may leave an entry or a count behind.
  f.provider.during_channel_write = [&] {
    guarded = frm.changingChannel();
    f.provider.Raise(0x99, "7");  // heard while the base station changes over
    f.provider.Raise(0x10, "7");
  };
  // Index 4 is channel 5, since the entries start at channel 1.
  f.Control<QComboBox>("ddChannel")->setCurrentIndex(4);
  QVERIFY(guarded);
  QVERIFY(!frm.changingChannel());
  const std::vector<std::string> expected{"PutChannel(1,5)", "GetChannel(1)"};
  QCOMPARE(f.provider.calls, expected);
  QVERIFY(f.ListEntries().isEmpty());
  // 0 stands for no viewed tag here but is also a valid tag, so the empty label and the bare title
  // are what tell the two apart.
  QCOMPARE(frm.currentTag(), 0);
  QCOMPARE(f.Caption("Taglabel"), QString());
  QCOMPARE(frm.windowTitle(), QStringLiteral("Zeb Data Provider Viewer"));
  for (const char* name : {"cbLog", "cbView", "SleepByTag", "cbZero"}) {
    QVERIFY2(!f.Control<QPushButton>(name)->isEnabled(), name);
  }
  QCOMPARE(f.Control<eLCDBar>("eLQI")->percent(), 0.0f);
  QCOMPARE(frm.packetCount(), 0);
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral(" .0000000"));
  QCOMPARE(f.Control<QComboBox>("ddChannel")->currentText(), QStringLiteral("5"));
  QVERIFY(!QApplication::overrideCursor());
  // The first tag heard on the new channel is viewed.
  f.provider.Raise(0x77, "1");
  QCOMPARE(frm.currentTag(), 0x77);
}

void MainFrmPacketsTest::channelReadBackFollowsTheBaseStation() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  auto* channels = f.Control<QComboBox>("ddChannel");
  f.provider.channel_follows_write = false;  // stays on 11
  // Index 2 writes channel 3, the provider still answers 11, and the selector moves to 11. Without
  // a guard that move would itself count as a choice and write 11.
  channels->setCurrentIndex(2);
  QCOMPARE(channels->currentText(), QStringLiteral("11"));
  // The read-back moved the selector without a second write.
  QCOMPARE(f.provider.written_channels, std::vector<int>{3});
  f.provider.channel = 0;  // no valid answer: the user's choice stays
  channels->setCurrentIndex(6);
  QCOMPARE(channels->currentText(), QStringLiteral("7"));
  QVERIFY(!frm.showingChannel());
}

void MainFrmPacketsTest::sinkRejectsMalformedEvents() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  VARIANT arg;
  com::VariantInit(&arg);
  DISPPARAMS one{&arg, nullptr, 1, 0};
  QCOMPARE(f.provider.sink->Invoke(DISPID_PacketArrived, GUID_NULL, 0, DISPATCH_METHOD, &one,
                                   nullptr, nullptr, nullptr),
           DISP_E_BADPARAMCOUNT);
  // The same single argument now gives a different error, so the event's id is checked before its
  // argument count.
  QCOMPARE(f.provider.sink->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr,
                                   nullptr),
           DISP_E_MEMBERNOTFOUND);
  // Eight is the count the sink accepts, so these arguments get past that check and fail on their
  // type, all being VT_I2.
  VARIANT eight[8];
  for (VARIANT& v : eight) {
    com::VariantInit(&v);
    v.vt = VT_I2;
  }
  DISPPARAMS wrong{eight, nullptr, 8, 0};
  QCOMPARE(f.provider.sink->Invoke(DISPID_PacketArrived, GUID_NULL, 0, DISPATCH_METHOD, &wrong,
                                   nullptr, nullptr, nullptr),
           DISP_E_TYPEMISMATCH);
  QVERIFY(frm.heardTags().isEmpty());
}

void MainFrmPacketsTest::manyTagsEachListedOnce() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  for (int round = 0; round < 2; ++round) {
    for (int tag = 0; tag < 65536; tag += 7) f.provider.Raise(tag, "1");
  }
  // Multiples of 7 from 0 to 65534 make 9362 + 1 = 9363 tags; the second round repeats them all
  // and must add none.
  QCOMPARE(f.ListEntries().size(), 65536 / 7 + 1);
  QCOMPARE(f.ListEntries().first(), QStringLiteral("0000"));
  QCOMPARE(f.ListEntries().last(), MainFrm::TagText(65534 - 65534 % 7));
  QCOMPARE(frm.currentTag(), 0);
}

// The macro supplies main, which runs the private slots in turn and feeds tagTexts its rows from
// tagTexts_data. The moc include below is needed because the Q_OBJECT class is declared in a
// source file.
QTEST_MAIN(MainFrmPacketsTest)
#include "mainfrm_packets_test.moc"
