#pragma once
// Every tag heard, at a glance: the last value and its data type as the
// monitor prints them, link quality, RSSI, low battery, error, packets per
// second and the age of the last packet; a tag silent for longer than three
// of its own intervals is stale. Each tag keeps its history for the plot, and
// a check box puts it on the plot.
#include <QAbstractTableModel>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QString>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/views/SampleRing.h"

namespace orvian::views {

// A packet's own value, where the provider tells it: its data type (0 to 6)
// and its value bytes exactly as sent.
struct ExactValue {
  int dataType = 0;
  std::string_view bytes;
};

// What the views know of one tag.
struct TagState {
  explicit TagState(qint32 t, std::size_t capacity) : tag(t), ring(capacity) {}
  qint32 tag;
  QString value;      // the value text the event gave, as it came
  int dataType = -1;  // the packet's data type, or -1 where only the text came
  std::string bytes;  // with a data type: the value bytes as sent
  qint16 rssi = 0, cv = 0;
  bool battLow = false, error = false;
  double lastArrival = 0;
  int counted = 0;        // packets since the rate was last worked out
  double perSecond = 0;   // packets per second over the last period
  bool plotted = false;   // its check box
  SampleRing ring;
};

// The value a tag's packet stands for on the plot, as the main window shows
// it: a 117-character payload's first four bytes as a signed 32-bit number,
// else the text read as a number in the user's locale. NaN for none. Read
// from the text even where the packet's own value is known, so that the
// viewed tag plots what the main window shows: its text rounds an int32
// beyond 1E+07 and a float to seven digits, and a payload shorter than four
// bytes is read with the signal bytes after it.
double PlotValue(const QString& value);

// The tag's last value as the monitor prints it: a number, a string's text,
// a binary payload's hex, nothing for no value; `type` gets the name the
// monitor gives it: the packet's data type ("none", "uint8", "uint16",
// "int32", "float", "string", "binary") where the provider told it, else the
// kind read from the value text ("integer", "float", "string", "binary",
// "none"). `number` gets a numeric value as a number, else NaN.
QString TypedValue(const TagState& state, QString* type = nullptr, double* number = nullptr);

// Link quality in per cent, as the main window's bar shows it.
int LinkQuality(qint16 rssi, qint16 cv);

class TagTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { Tag, Value, Type, Link, Rssi, Battery, Error, Rate, Age, ColumnCount };
  // Typed keys the sorting compares (numbers as numbers).
  static constexpr int SortRole = Qt::UserRole;
  // Whether the tag is stale.
  static constexpr int StaleRole = Qt::UserRole + 1;
  // The data tag of the row.
  static constexpr int TagRole = Qt::UserRole + 2;

  explicit TagTableModel(std::size_t ringCapacity = SampleRing::DefaultCapacity,
                         QObject* parent = nullptr);
  ~TagTableModel() override;

  // One packet, heard at `now` (seconds since the epoch), with its own value
  // where the provider told it (a data type beyond 6 counts as not told).
  // What it changed, a new tag's row included, shows at the next Tick.
  void PacketArrived(qint32 tag, const QString& value, qint16 rssi, qint16 cv, bool battLow,
                     bool error, double now, const ExactValue* exact = nullptr);
  // Adds the rows of tags heard since the last tick, works out packets per
  // second (over at least a second), ages and staleness at `now`, and shows
  // them.
  void Tick(double now);

  // Samples kept for each tag heard from now on.
  void setRingCapacity(std::size_t capacity) { capacity_ = capacity; }

  // The tag the main window views, shown in bold.
  void setViewedTag(qint32 tag);
  qint32 viewedTag() const { return viewed_; }

  // What is known of a tag, row or not yet (null: never heard).
  const TagState* state(qint32 tag) const;
  // Tags whose box is checked, in order of first arrival.
  std::vector<qint32> plottedTags() const;
  void setPlotted(qint32 tag, bool plotted);
  // Tags checked when they arrive (those checked at the last closing); with
  // the checked tags, what is remembered for the next time.
  void setPlottedOnArrival(const QSet<qint32>& tags);
  std::vector<qint32> rememberedTags() const;
  int rowOfTag(qint32 tag) const { return rowOf_[std::size_t(tag & 0xFFFF)]; }
  double now() const { return now_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

 signals:
  // The checked tags changed.
  void plottedChanged();

 private:
  std::size_t capacity_;
  std::vector<std::unique_ptr<TagState>> rows_;
  std::vector<int> rowOf_;
  int shown_ = 0;  // rows the views know of
  QSet<qint32> onArrival_;
  qint32 viewed_ = -1;
  double now_ = 0;
  double ratesAt_ = 0;
};

// Sorts by the typed keys: numbers as numbers, before any text.
class TagSortModel : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  explicit TagSortModel(QObject* parent = nullptr);

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

}  // namespace orvian::views
