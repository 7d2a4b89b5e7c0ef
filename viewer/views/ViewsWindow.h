#pragma once
// The window beside the main window that shows the viewer over time: the
// trend plot above, the table of every tag heard below it, the alarms at the
// bottom. What each tag means and its alarms come from the provider's tag
// catalogue (ITelquinCatalogue, asked of the packet info the main window
// hands over); a tag's entry is edited from its row, and each alarm raised,
// cleared or acknowledged is appended to alarms.csv in the log folder. It is fed by the
// main window's packet handler, opened by a button and Ctrl+T, and keeps its
// geometry, open state, span and checked tags in config.ini under "Views".
// Its File menu opens a recording to scrub through and exports what the plot
// shows; while the driver replays a recording (ZEBDRV_REPLAY) the window says
// so, shows the recording's own times and tells when it ended.
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "packet/layout.h"
#include "viewer/views/Alarms.h"
#include "viewer/views/SampleRing.h"

class QComboBox;
class QLabel;
class QMenuBar;
class QPushButton;
class QTableView;
class QTimer;

namespace telquin {
struct ITelquinPacketInfo;
struct ITelquinCatalogue;
}

namespace orvian::views {

class CatalogueEditor;
class RecordingSource;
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

  // Counts by cause of what the driver did not deliver: packets dropped as
  // this client fell behind, missed in an outage and older than the station
  // keeps, missing by sequence number; messages refused as malformed or
  // forged; packets lost at a remote station.
  using LossCounts = std::array<std::uint64_t, 6>;

  // One packet, as the main window's handler receives it: its received
  // bytes where the provider gives them, else the event's cells. `info`,
  // the provider's packet info, also tells what was lost right before the
  // packet and in all, where the provider counts it.
  void PacketArrived(const packet::PacketBytes& bytes, long length, telquin::ITelquinPacketInfo* info = nullptr);
  void PacketArrived(qint32 tag, const QString& value, qint16 rssi, qint16 cv, bool battLow,
                     bool error);

  // Packets were lost right before the next packet: every line breaks, the
  // plot marks the moment, and the line of losses shows.
  void GapTold(const LossCounts& before);
  // What was lost in all, as the provider counts it.
  void setLosses(const LossCounts& totals);
  // The line of losses ("Lost 20 packets: ..."); empty and hidden while
  // nothing was lost.
  QString lossesText() const;
  QLabel* lossesLine() const { return losses_; }

  // Shows the window (restoring its stored geometry the first time), or
  // closes it when it is shown.
  void toggle();
  void open();

  // The periodic refresh: rates and ages, the viewed tag, each plotted tag's
  // zero offset and places, a new picture. Runs every half second while shown.
  void tick();
  // The clock (seconds since the epoch); the system clock by default.
  void setClock(std::function<double()> clock);

  // The provider's catalogue: each tag's meaning and the alarms. Asked of
  // the packet info with the first packet; held until the main window closes.
  void setCatalogue(telquin::ITelquinCatalogue* catalogue);
  // Reads the meanings again if the catalogue changed and takes the alarm
  // changes: after each packet and once a second.
  void checkCatalogue();
  // Opens the editor of the tag's catalogue entry (null if the tag was
  // never heard); its saving is seen by the views at the next check.
  CatalogueEditor* editMeaning(qint32 tag);
  // Acknowledges the selected alarms, or all of them.
  void acknowledgeAlarms(bool all);
  AlarmListModel* alarmList() const { return alarms_; }
  QTableView* alarmTable() const { return alarmTable_; }
  // The alarm log: alarms.csv in the folder logs are written to (the
  // documents folder until the user chose another), written while a tag
  // catalogue is in force: a user who set none finds no new file.
  AlarmLog& alarmLog() { return log_; }
  static QString DefaultAlarmLogPath();

  // Opens a recording to scrub through in the plot (every tag with numbers
  // drawn, its whole span shown), in place of the live history; false with
  // the reason in the status line when it is not a readable recording.
  bool openRecording(const QString& path);
  // Back to the live history.
  void closeRecording();
  const RecordingSource* recording() const { return recording_.get(); }
  // What the window says of a replay or a recording ("Replay of plant.tqrec
  // recorded 2026-12-01 14:02:05 CET", with ", ended" at the end); empty when live.
  QString replayText() const;

  // Writes what the plot shows to `path`: a PNG or SVG picture or the
  // samples as CSV, by its extension. The status line tells how it went.
  bool exportView(const QString& path);
  // Asks where, with the save dialog (0 PNG, 1 SVG, 2 CSV preselected).
  void exportWithDialog(int kind);
  // The time "now" as the window shows it: a replay's recording time.
  double now() const;
  // The Live button ("Live (2 min 5 s behind)"), shown away from live.
  QPushButton* liveButton() const { return liveButton_; }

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
  void clampToScreen();
  void showLive();
  void showReplay();
  void plotContextMenu(const QPoint& global);
  void saveState(bool open);
  void updateTraces();
  void viewTag(qint32 tag);
  void showLosses();
  void applyAlarm(const packet::AlarmChange& change);
  void logAlarm(const AlarmListModel::Entry& entry, const char* event, double time, double value);
  void showAlarmCounts();

  QWidget* main_;
  std::function<qint32()> viewedTag_;
  std::function<double()> clock_;
  std::unique_ptr<TagTableModel> model_;
  TagSortModel* sorted_ = nullptr;
  TrendPlot* plot_ = nullptr;
  QTableView* table_ = nullptr;
  QComboBox* spanBox_ = nullptr;
  QPushButton* pauseButton_ = nullptr;
  QPushButton* liveButton_ = nullptr;
  QLabel* replay_ = nullptr;
  QMenuBar* menu_ = nullptr;
  // An opened recording, drawn in place of the live history.
  std::unique_ptr<RecordingSource> recording_;
  // The driver replays a recording: its file, header and last time (from
  // an index made at the start), and the last packet's recorded time.
  struct Replaying {
    QString path;
    QString started;
    double lastTime = 0;       // the recording's last packet (0: not known)
    double stationTime = 0;    // of the last packet delivered (0: none yet)
    double arrivedAt = 0;      // when it was delivered, by this machine's clock
  };
  std::unique_ptr<Replaying> replaying_;
  QLabel* status_ = nullptr;
  QLabel* losses_ = nullptr;
  LossCounts totals_{};      // as the provider counts them
  LossCounts told_{};        // the gaps told, summed: what shows if the provider gives no totals
  double lastGap_ = 0;       // when the last gap was told (0: never)
  double totalsAsked_ = 0;   // when the provider's totals were last asked
  std::vector<double> lossMarks_;  // when gaps were told, within the longest span
  QTimer* timer_ = nullptr;
  CatalogueLink link_;
  telquin::ITelquinPacketInfo* askedOf_ = nullptr;  // the packet info the catalogue was asked of
  std::uint32_t catalogueVersion_ = 0;
  bool catalogueInForce_ = false;  // it names a tag: alarms are logged
  std::vector<packet::AlarmChange> changes_;
  AlarmListModel* alarms_ = nullptr;
  QTableView* alarmTable_ = nullptr;
  QLabel* alarmCounts_ = nullptr;
  QPushButton* editButton_ = nullptr;
  AlarmLog log_;
  QTimer* alarmTimer_ = nullptr;
  long long points_ = (long long)SampleRing::DefaultCapacity;  // samples kept per tag ("PointsPerTag")
  bool settingsRead_ = false;
  bool reopened_ = false;
  bool placed_ = false;
  bool closingWithMain_ = false;
};

}  // namespace orvian::views
