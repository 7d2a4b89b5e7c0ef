// The trend and tags window beside the main window: its button moves no
// control of the main window, the button and Ctrl+T open and close it, the
// packet handler feeds it, a double-click in its table views the tag in the
// main window, the main window's zero offset reaches the plot, and its
// geometry, open state, span and checked tags live in config.ini under "Views".
#include <QHash>
#include <QTableView>

#include "mainfrm_support.h"
#include "viewer/views/TagTable.h"
#include "viewer/views/TrendPlot.h"
#include "viewer/views/ViewsWindow.h"

using namespace mainfrm_testing;
using orvian::views::TagTableModel;
using orvian::views::ViewsWindow;

namespace {

// Where every named control of the main window lies, the views button aside.
QHash<QString, QRect> Places(MainFrm& frm) {
  QHash<QString, QRect> at;
  for (QWidget* w : frm.findChildren<QWidget*>()) {
    if (w->objectName().isEmpty() || w->objectName() == u"cbViews" || !w->isVisible()) continue;
    at.insert(w->objectName() + QString::number(w->property("Index").toInt()),
              QRect(w->mapTo(&frm, QPoint(0, 0)), w->size()));
  }
  return at;
}

int RowOf(QTableView* table, const QString& tag) {
  for (int r = 0; r < table->model()->rowCount(); ++r) {
    if (table->model()->index(r, TagTableModel::Tag).data().toString() == tag) return r;
  }
  return -1;
}

}  // namespace

class MainFrmViewsTest : public QObject {
  Q_OBJECT

 private slots:
  void theButtonMovesNoControlOfTheMainWindow() {
    Fixture f;
    MainFrm& frm = f.Make();
    frm.show();
    auto* button = f.Control<QPushButton>("cbViews");
    QCOMPARE(button->text(), QStringLiteral("Trend && Tags"));
    QVERIFY(button->toolTip().contains(QStringLiteral("Ctrl+T")));
    for (const QSize size : {QSize(), QSize(100, 100), frm.size() + QSize(300, 200)}) {
      if (size.isValid()) frm.resize(size);
      button->show();
      QApplication::processEvents();
      QVERIFY(button->isVisible());
      const QHash<QString, QRect> with = Places(frm);
      const QSize withSize = frm.size(), withMinimum = frm.minimumSizeHint();
      button->hide();
      QApplication::processEvents();
      QCOMPARE(frm.size(), withSize);
      QCOMPARE(frm.minimumSizeHint(), withMinimum);  // the window needs no more room for it
      const QHash<QString, QRect> without = Places(frm);
      QCOMPARE(with.size(), without.size());
      for (auto it = with.begin(); it != with.end(); ++it) {
        QVERIFY2(without.value(it.key()) == it.value(), qPrintable(it.key() + " moved"));
      }
    }
    button->show();
  }

  void theButtonAndCtrlTOpenAndCloseIt() {
    Fixture f;
    MainFrm& frm = f.Loaded();
    frm.show();
    QVERIFY(QTest::qWaitForWindowActive(&frm));
    ViewsWindow* views = frm.views();
    QVERIFY(views && !views->isVisible());
    QTest::keyClick(&frm, Qt::Key_T, Qt::ControlModifier);
    QVERIFY(views->isVisible());
    QCOMPARE(views->windowTitle(), QStringLiteral("Trend and tags"));
    QVERIFY(views->isWindow());
    QVERIFY(QTest::qWaitForWindowActive(views));
    QTest::keyClick(views, Qt::Key_T, Qt::ControlModifier);  // the same keys close it
    QVERIFY(!views->isVisible());
    QTest::mouseClick(f.Control<QPushButton>("cbViews"), Qt::LeftButton);
    QVERIFY(views->isVisible());
    QTest::mouseClick(f.Control<QPushButton>("cbViews"), Qt::LeftButton);
    QVERIFY(!views->isVisible());
  }

  void thePacketHandlerFeedsTheTableAndPlot() {
    Fixture f;
    MainFrm& frm = f.Loaded();
    f.provider.Raise(0xA1, "12.5", -40, 60, true, false);
    f.provider.Raise(0xB2, "7", -50, 50, false, true);
    f.provider.Raise(0xA1, "13.5");
    TagTableModel* model = frm.views()->model();
    frm.views()->tick();
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(orvian::views::ValueText(model->state(0xA1)->record().value), QStringLiteral("13.5"));
    QCOMPARE(model->state(0xA1)->ring.packets(), std::uint64_t(2));
    QVERIFY(model->state(0xB2)->record().error);
    // While the channel changes, packets are ignored here as in the main window.
    f.provider.during_channel_write = [&] { f.provider.Raise(0xC3, "1"); };
    f.Control<QComboBox>("ddChannel")->setCurrentIndex(3);
    QVERIFY(!model->state(0xC3));
  }

  void aDoubleClickViewsTheTagInTheMainWindowWithItsOffset() {
    Fixture f;
    MainFrm& frm = f.Loaded();
    f.provider.Raise(0x10, "5");
    f.provider.Raise(0x20, "12.5");
    QCOMPARE(frm.currentTag(), 0x10);
    ViewsWindow* views = frm.views();
    views->open();
    QVERIFY(QTest::qWaitForWindowExposed(views));
    QTableView* table = views->table();
    const QRect cell = table->visualRect(table->model()->index(RowOf(table, "0020"), TagTableModel::Value));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(frm.currentTag(), 0x20);
    QCOMPARE(frm.windowTitle(), QStringLiteral("Zeb Data Provider Viewer - 0020"));
    // The main window's zero button: the plot shows the values less the offset.
    f.provider.Raise(0x20, "12.5");
    QTest::mouseClick(f.Control<QPushButton>("cbZero"), Qt::LeftButton);
    QCOMPARE(frm.zeroOffset(), 12.5f);
    views->tick();
    QCOMPARE(views->plot()->traces().front().tag, 0x20);
    QCOMPARE(views->plot()->traces().front().offset, 12.5);
    QCOMPARE(views->plot()->traces().front().places, frm.places());
  }

  void itOpensWhollyOnTheScreenWhereverTheMainWindowStands() {
    // Against the screen's right edge, and at its left with a window wider
    // than the screen.
    for (const bool right : {true, false}) {
      Fixture f;
      MainFrm& frm = f.Loaded();
      frm.show();
      QVERIFY(QTest::qWaitForWindowExposed(&frm));
      const QRect area = frm.screen()->availableGeometry();
      frm.move(right ? QPoint(area.right() + 1 - frm.width(), area.top()) : area.topLeft());
      ViewsWindow* views = frm.views();
      views->resize(right ? 400 : area.width() + 100, area.height() / 2);
      views->open();
      const QRect outer = views->frameGeometry();
      QVERIFY2(area.contains(outer), qPrintable(QStringLiteral("views at %1,%2 %3x%4 on a screen of %5x%6")
                                                    .arg(outer.x()).arg(outer.y()).arg(outer.width())
                                                    .arg(outer.height()).arg(area.width()).arg(area.height())));
      frm.close();
    }
  }

  void geometryAndOpenStateLiveInConfig() {
    Fixture f;
    {
      MainFrm& frm = f.Loaded();
      frm.show();
      ViewsWindow* views = frm.views();
      views->open();
      QVERIFY(QTest::qWaitForWindowExposed(views));
      views->resize(700, 500);
      views->findChild<QComboBox*>(QStringLiteral("spanBox"))->setCurrentIndex(6);  // 1 h
      f.provider.Raise(0x00A1, "1");
      f.provider.Raise(0x0B2C, "2");
      views->model()->setPlotted(0x0B2C, true);
      frm.close();
      QVERIFY(!views->isVisible());
      QCOMPARE(f.ConfigValue("Views", "Open"), QStringLiteral("1"));
      QCOMPARE(f.ConfigValue("Views", "Width"), QString::number(700 * 15));
      QCOMPARE(f.ConfigValue("Views", "Height"), QString::number(500 * 15));
      QCOMPARE(f.ConfigValue("Views", "Span"), QStringLiteral("3600"));
      QVERIFY(f.ConfigValue("Views", "Left") != QStringLiteral("<missing>"));
      QCOMPARE(f.ConfigValue("Views", "Plotted"), QStringLiteral("0B2C"));
    }
    {
      // The next start opens it again, as it was.
      MainFrm& frm = f.Loaded();
      ViewsWindow* views = frm.views();
      f.provider.Raise(0x00D4, "1");  // a packet before the window shows
      QVERIFY(!views->isVisible());
      frm.show();
      QVERIFY(views->isVisible());
      QCOMPARE(views->size(), QSize(700, 500));
      QCOMPARE(views->plot()->span(), 3600.0);
      // The tag checked last time is checked again when it is heard.
      f.provider.Raise(0x00A1, "1");
      f.provider.Raise(0x0B2C, "2");
      QCOMPARE(views->model()->plottedTags(), (std::vector<qint32>{0x0B2C}));
      // Closed by itself, it stays closed next time.
      views->close();
      QCOMPARE(f.ConfigValue("Views", "Open"), QStringLiteral("0"));
      frm.close();
      QCOMPARE(f.ConfigValue("Views", "Open"), QStringLiteral("0"));
    }
    MainFrm& frm = f.Loaded();
    frm.show();
    QVERIFY(!frm.views()->isVisible());
  }
};

QTEST_MAIN(MainFrmViewsTest)
#include "mainfrm_views_test.moc"
