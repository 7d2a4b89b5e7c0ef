#pragma once
// Every tag heard, at a glance: what the catalogue says it is (name, unit),
// its last value as shown (scaled, with the tag's places) and its data type,
// the alarms active on it (the row coloured), link quality, RSSI, low battery, error, packets per
// second and the age of the last packet; a tag silent for longer than three
// of its own intervals is stale. Each tag keeps its history for the plot, and
// a check box puts it on the plot; a string or binary tag has no number to
// plot, and its box is disabled.
#include <QAbstractTableModel>
#include <QColor>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "packet/alarms.h"
#include "packet/catalogue.h"
#include "packet/layout.h"
#include "packet/record.h"
#include "viewer/views/SampleRing.h"

namespace orvian::views {

// What the views know of one tag.
struct TagState {
  explicit TagState(qint32 t, std::size_t capacity) : tag(t), ring(capacity) {}
  qint32 tag;
  // The record of the tag's last packet.
  const packet::Record& record() const;
  // Its last value is a string or binary payload: nothing to plot.
  bool payload = false;
  double lastArrival = 0;
  double perSecond = 0;   // packets per second, as last worked out
  // Packets per second over the last ten whole seconds, or over the tag's
  // last ten intervals when fewer than twenty packets came in them: a tag
  // sending every few seconds reads steadily, not 0 and 1 in turn.
  static constexpr int kRateSeconds = 10;
  static constexpr int kRateIntervals = 10;
  double firstArrival = 0;
  std::array<double, kRateIntervals + 1> recent{};  // the last arrivals, a ring
  int recentCount = 0;
  // A count per whole second: the ten counted and the one going on.
  std::array<std::int64_t, kRateSeconds + 1> bucketSecond{};
  std::array<std::uint32_t, kRateSeconds + 1> bucketCount{};
  void countArrival(double now);
  double rateAt(double now) const;
  bool plotted = false;   // its check box
  packet::Meaning meaning;  // what the catalogue says of it
  SampleRing ring;

 private:
  friend class TagTableModel;
  // A payload's text is all a packet's record would allocate, and the table
  // is read twice a second: a string or binary packet is kept as it came and
  // read into the record when first asked for.
  enum class Pending { kNone, kBytes, kText };
  mutable packet::Record record_;
  mutable Pending pending_ = Pending::kNone;
  std::array<std::uint8_t, packet::kReceptionBufferSize> bytes_{};
  long length_ = 0;
  QString text_;
};

// A data tag as the table, the settings and the main window's list name it:
// four upper-case hex digits.
QString TagName(qint32 tag);

// A value as the monitor prints it: a number, a string's text, a binary
// payload's hex, nothing for no value.
QString ValueText(const packet::Value& value);

class TagTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { Tag, Name, Value, Unit, Alarm, Type, Link, Rssi, Battery, Error, Rate, Age, ColumnCount };
  // Typed keys the sorting compares (numbers as numbers).
  static constexpr int SortRole = Qt::UserRole;
  // Whether the tag is stale.
  static constexpr int StaleRole = Qt::UserRole + 1;
  // The data tag of the row.
  static constexpr int TagRole = Qt::UserRole + 2;
  // The alarms active on the row's tag, a bit per packet::AlarmKind.
  static constexpr int AlarmRole = Qt::UserRole + 3;

  explicit TagTableModel(std::size_t ringCapacity = SampleRing::DefaultCapacity,
                         QObject* parent = nullptr);
  ~TagTableModel() override;

  // One packet, heard at `now` (seconds since the epoch), from its received
  // bytes, `length` as the driver reported it. What it changed, a new tag's
  // row included, shows at the next Tick.
  void PacketArrived(const packet::PacketBytes& bytes, long length, double now);
  // The same from the event's cells alone, for a provider that cannot give
  // the bytes: the value read from its text, the signal and CV left out for
  // a string or binary payload, whose text may have taken them in.
  void PacketArrived(qint32 tag, const QString& value, qint16 rssi, qint16 cv, bool battLow,
                     bool error, double now);
  // Packets were lost before the next one: every tag's line breaks
  // there, since any tag's packets may be among them.
  void LossesTold();
  // Adds the rows of tags heard since the last tick, works out packets per
  // second (over the last ten seconds, or a slow tag's last ten intervals),
  // ages and staleness at `now`, and shows them.
  void Tick(double now);

  // Where each tag's meaning comes from (the provider's catalogue); asked
  // when a tag is first heard and for every tag at meaningsChanged.
  void setMeaningSource(std::function<packet::Meaning(qint32)> source);
  // The catalogue changed: every tag's meaning is asked again.
  void meaningsChanged();
  const packet::Meaning& meaningOf(qint32 tag) const;
  // An alarm raised or cleared on a tag, heard or not yet.
  void setAlarm(qint32 tag, packet::AlarmKind kind, bool active);
  // The alarms active on `tag`, a bit per packet::AlarmKind.
  unsigned alarms(qint32 tag) const { return alarms_[std::size_t(tag & 0xFFFF)]; }
  // The row colours of a tag in alarm: limits and errors, and the others
  // (a silent device, a low battery).
  static QColor alarmColor();
  static QColor warningColor();

  // Samples kept for each tag heard from now on.
  void setRingCapacity(std::size_t capacity) { capacity_ = capacity; }

  // The tag the main window views, shown in bold.
  void setViewedTag(qint32 tag);
  qint32 viewedTag() const { return viewed_; }

  // What is known of a tag, row or not yet (null: never heard).
  const TagState* state(qint32 tag) const;
  // Tags whose box is checked, in order of first arrival (string and binary
  // tags never).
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
  TagState& arrive(qint32 tag, double now);
  static void sample(TagState& s, double now);

  std::size_t capacity_;
  std::vector<std::unique_ptr<TagState>> rows_;
  std::vector<int> rowOf_;
  std::vector<std::uint8_t> alarms_;
  std::function<packet::Meaning(qint32)> meaningSource_;
  int shown_ = 0;  // rows the views know of
  QSet<qint32> onArrival_;
  qint32 viewed_ = -1;
  double now_ = 0;
};

// Sorts by the typed keys: numbers as numbers, before any text (an empty
// cell included). Sorted by a column that stays put (tag, name, unit, type)
// the rows keep their order as rows come and go; by a live column (value,
// alarms, link, rates, ages) they are sorted when the user asks (a click on
// the header) and otherwise stand still, so a row does not move away under
// the mouse between two clicks.
class TagSortModel : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  explicit TagSortModel(QObject* parent = nullptr);
  static bool liveColumn(int column);
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

}  // namespace orvian::views
