#pragma once
// The window beside the main window that shows the viewer over time: the
// trend plot above, the table of every tag heard below. It is fed by the
// main window's packet handler, opened by a button and Ctrl+T, and keeps its
// geometry, open state, span and checked tags in config.ini under "Views".
#include <QWidget>
#include <functional>
#include <memory>

#include "packet/layout.h"
#include "viewer/views/SampleRing.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTableView;
class QTimer;

namespace orvian::views {

class TagSortModel;
class TagTableModel;
class TrendPlot;

class ViewsWindow : public QWidget {
  Q_OBJECT

 public:
  // The section of config.ini, its keys, and the window's title.
  static const QString Section;  // "Views"
  static const QString Title;    // "Trend and tags"
  // The spans the selector offers, in seconds.
  static constexpr double Spans[] = {10, 30, 60, 300, 600, 1800, 3600};

  // `mainWindow` holds the tag list ("cbTagList") a double-click selects and
  // the places selector ("dddPlaces"); its first showing reopens this window
  // when it was open at the last closing, and its closing closes this one.
  // `viewedTag` tells which tag the main window views.
  ViewsWindow(QWidget* mainWindow, std::function<qint32()> viewedTag);
  ~ViewsWindow() override;

  // One packet, as the main window's handler receives it: its received
  // bytes where the provider gives them, else the event's cells.
  void PacketArrived(const packet::PacketBytes& bytes, long length);
  void PacketArrived(qint32 tag, const QString& value, qint16 rssi, qint16 cv, bool battLow,
                     bool error);

  // Shows the window (restoring its stored geometry the first time), or
  // closes it when it is shown.
  void toggle();
  void open();

  // The periodic refresh: rates and ages, the viewed tag, each plotted tag's
  // zero offset and places, a new picture. Runs every half second while shown.
  void tick();
  // The clock (seconds since the epoch); the system clock by default.
  void setClock(std::function<double()> clock);

  TagTableModel* model() const { return model_.get(); }
  TrendPlot* plot() const { return plot_; }
  QTableView* table() const { return table_; }
  QString status() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void readSettings();
  void placeBeside();
  void saveState(bool open);
  void updateTraces();
  void viewTag(qint32 tag);

  QWidget* main_;
  std::function<qint32()> viewedTag_;
  std::function<double()> clock_;
  std::unique_ptr<TagTableModel> model_;
  TagSortModel* sorted_ = nullptr;
  TrendPlot* plot_ = nullptr;
  QTableView* table_ = nullptr;
  QComboBox* spanBox_ = nullptr;
  QPushButton* pauseButton_ = nullptr;
  QLabel* status_ = nullptr;
  QTimer* timer_ = nullptr;
  long long points_ = (long long)SampleRing::DefaultCapacity;  // samples kept per tag ("PointsPerTag")
  bool settingsRead_ = false;
  bool reopened_ = false;
  bool placed_ = false;
  bool closingWithMain_ = false;
};

}  // namespace orvian::views
