// The shipped skin, applied as the window applies it: an open drop-down shows
// the text of its selected item (it once painted a blank white box).
#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QTest>
#include <QWidget>
#include <cstdlib>

class SkinTest : public QObject {
  Q_OBJECT

 private:
  static QString Skin() {
    QFile file(QStringLiteral(QT_TESTCASE_SOURCEDIR "/../../viewer/Orvian.cjstyles"));
    if (!file.open(QIODevice::ReadOnly)) qFatal("the skin file cannot be read");
    return QString::fromUtf8(file.readAll());
  }

  // Whether something like a glyph stands out from the image's most common
  // colour: marked pixels over several rows and columns (a frame's line is
  // one column or one row).
  static bool ShowsText(const QImage& image) {
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    }
    QRgb field = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
      if (it.value() > most) {
        most = it.value();
        field = it.key();
      }
    }
    QSet<int> rows, columns;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (std::abs(qGray(image.pixel(x, y)) - qGray(field)) > 80) {
          rows.insert(y);
          columns.insert(x);
        }
      }
    }
    return rows.size() >= 3 && columns.size() >= 3;
  }

 private slots:
  void openDropDownShowsTheSelectedItemsText_data() {
    QTest::addColumn<int>("selected");
    QTest::newRow("places 7") << 7;
    QTest::newRow("places 0") << 0;
  }
  void openDropDownShowsTheSelectedItemsText() {
    QFETCH(int, selected);
    QWidget window;
    window.setObjectName(QStringLiteral("MainFrm"));
    window.setStyleSheet(Skin());
    auto* places = new QComboBox(&window);
    for (int i = 0; i < 8; ++i) places->addItem(QString::number(i));
    places->setCurrentIndex(selected);
    window.resize(200, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    places->showPopup();
    QAbstractItemView* list = places->view();
    QTRY_VERIFY(list->isVisible());
    for (int row : {selected, (selected + 1) % 8}) {
      const QRect item = list->visualRect(list->model()->index(row, 0));
      QVERIFY(!item.isEmpty());
      // Inside the item, away from any frame: the digit is all that stands out.
      const QImage picture = list->viewport()->grab(item.adjusted(2, 2, -2, -2)).toImage();
      QVERIFY2(ShowsText(picture),
               qPrintable(QStringLiteral("row %1 (selected %2) shows no text").arg(row).arg(selected)));
    }
    places->hidePopup();
  }
};

QTEST_MAIN(SkinTest)
#include "skin_test.moc"
