// The table of every tag heard, and the sorting of its rows.
#include "viewer/views/TagTable.h"

#include <QColor>
#include <QFont>
#include <QLocale>
#include <cmath>
#include <string_view>

#include "viewer/views/Alarms.h"

namespace orvian::views {

namespace {

// "0.4 s", "12 s", "5 min", "2 h".
QString AgeText(double seconds) {
  const QLocale locale;
  // An arrival later than the given time counts as age zero. From 10 s on the age is rounded down,
  // so 119.9 reads 119 s and 120 reads 2 min.
  if (seconds < 0) seconds = 0;
  if (seconds < 10) return locale.toString(seconds, 'f', 1) + QStringLiteral(" s");
  if (seconds < 120) return locale.toString(std::floor(seconds), 'f', 0) + QStringLiteral(" s");
  if (seconds < 7200) return locale.toString(std::floor(seconds / 60), 'f', 0) + QStringLiteral(" min");
  return locale.toString(std::floor(seconds / 3600), 'f', 0) + QStringLiteral(" h");
}

std::u16string_view View(const QString& text) {
  // The view borrows the string's characters: it is good only while `text` lives unchanged.
  return {reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size())};
}

bool IsPayload(const packet::Value& value) {
  return value.kind == packet::Kind::kString || value.kind == packet::Kind::kBinary;
}

// A meaning that changes how a number reads.
bool Rescales(const packet::Meaning& m) { return m.scale || m.offset || m.places; }

// The value as shown: a number scaled by its meaning and printed with its
// places; anything else as the monitor prints it.
QString ShownValueText(const packet::Value& value, const packet::Meaning& meaning) {
  const double number = packet::NumberOf(value);
  // The second test is true only for NaN, which stands for a value that is not a number; scaling
  // does not apply to it.
  if (!Rescales(meaning) || number != number) return ValueText(value);
  return ShownText(meaning.Shown(number), meaning);
}

QString AlarmsText(unsigned alarms) {
  QStringList kinds;
  for (int k = 0; k < 5; ++k) {
    if (alarms & (1u << k)) kinds << AlarmKindText(packet::AlarmKind(k));
  }
  return kinds.join(QStringLiteral(", "));
}

// meaningOf() returns a reference, so a tag without a row needs an object that outlives the call.
const packet::Meaning kNoMeaning{};

}  // namespace

const packet::Record& TagState::record() const {
  // String and binary values are decoded here, on the first request after a packet, and the result
  // is kept until the next one. A burst of such packets between two requests thus costs one
  // decoding. The kText case replaces just the value, since the other fields were set on arrival.
  switch (pending_) {
    case Pending::kNone: break;
    case Pending::kBytes:
      packet::ReadRecord(packet::PacketBytes{bytes_.data(), 0, bytes_.size()}, length_,
                         packet::TextEncodingSetting(), record_);
      break;
    case Pending::kText: record_.value = packet::ReadValue(View(text_)); break;
  }
  pending_ = Pending::kNone;
  return record_;
}

void TagState::countArrival(double now) {
  if (recentCount == 0) firstArrival = now;
  // Writes over the oldest time once the array is full; recentCount keeps growing, and rateAt()
  // takes it modulo the size to find the newest and oldest entries.
  recent[std::size_t(recentCount % int(recent.size()))] = now;
  ++recentCount;
  const auto second = std::int64_t(std::floor(now));
  const auto buckets = std::int64_t(bucketCount.size());
  // The remainder is made non-negative, since C++ gives a negative one for a negative second,
  // which would index outside the array.
  const std::size_t bucket = std::size_t(((second % buckets) + buckets) % buckets);
  // A bucket is reused for a later second with the same remainder. The stored second tells whether
  // its count is still current or must restart at zero.
  if (bucketSecond[bucket] != second) {
    bucketSecond[bucket] = second;
    bucketCount[bucket] = 0;
  }
  ++bucketCount[bucket];
}

double TagState::rateAt(double now) const {
  // The ten whole seconds before this one, or as many as the tag was heard in.
  const auto second = std::int64_t(std::floor(now));
  // The running second is left out because it is not complete. A tag first heard in second 100 and
  // asked about in second 105 is averaged over five seconds, 100 to 104.
  const std::int64_t seconds = std::min<std::int64_t>(kRateSeconds, second - std::int64_t(std::floor(firstArrival)));
  std::uint64_t counted = 0;
  for (std::size_t b = 0; b < bucketCount.size(); ++b) {
    if (bucketSecond[b] < second && bucketSecond[b] >= second - seconds) counted += bucketCount[b];
  }
  // Whole seconds are used only when they hold enough packets to give a steady figure: with ten
  // seconds the limit is 20 packets, and 50 packets in ten seconds read as 5 per second. Below
  // that the intervals between single arrivals are used.
  if (seconds > 0 && counted >= 2 * std::uint64_t(kRateSeconds)) return double(counted) / double(seconds);
  // A slow tag: its last intervals, up to now once it is silent for longer
  // than three of them, so a tag that stopped reads less and less.
  const int kept = std::min(recentCount, int(recent.size()));
  if (kept < 2) return 0;
  const double newest = recent[std::size_t((recentCount - 1) % int(recent.size()))];
  const double oldest = recent[std::size_t((recentCount - kept) % int(recent.size()))];
  // Arrivals that all carry the same time would give a zero interval and a division by zero below.
  if (!(newest > oldest)) return 0;
  const double interval = (newest - oldest) / (kept - 1);
  const double end = now - newest > SampleRing::SilentIntervals * interval ? now : newest;
  // `kept` arrivals span kept - 1 intervals. Arrivals at 0, 60 and 120 s give 2 / 120, about 0.017
  // per second, up to 300 s; at 400 s the silence exceeds three intervals and the rate falls to 2
  // / 400, or 0.005.
  return (kept - 1) / (end - oldest);
}

QString TagName(qint32 tag) { return QString::fromStdString(packet::TagText(std::uint16_t(tag))); }

QString ValueText(const packet::Value& value) {
  std::string text;
  packet::AppendValueText(value, text);
  return QString::fromUtf8(text);
}

// ---- TagTableModel ----

TagTableModel::TagTableModel(std::size_t ringCapacity, QObject* parent)
    : QAbstractTableModel(parent), capacity_(ringCapacity), rowOf_(65536, -1), alarms_(65536, 0) {}

TagTableModel::~TagTableModel() = default;

// Finds or creates the tag's state and counts the packet. A new state joins rows_ at once but
// stays hidden from the views until Tick() raises shown_, so rows_ may be longer than the row
// count the model reports.
TagState& TagTableModel::arrive(qint32 tag, double now) {
  const std::size_t key = std::size_t(tag & 0xFFFF);
  int row = rowOf_[key];
  if (row < 0) {
    row = int(rows_.size());
    // Each state is held by pointer, so references to it survive the growth of rows_.
    rows_.push_back(std::make_unique<TagState>(qint32(key), capacity_));
    rowOf_[key] = row;
    rows_.back()->plotted = onArrival_.contains(qint32(key));
    if (meaningSource_) rows_.back()->meaning = meaningSource_(qint32(key));
    if (rows_.back()->plotted) emit plottedChanged();
  }
  TagState& s = *rows_[std::size_t(row)];
  s.lastArrival = now;
  s.countArrival(now);
  return s;
}

// A number that is no number (NaN, infinite) would be a gap in the ring and
// take the axis to infinity: it is not drawn.
void TagTableModel::sample(TagState& s, double now) {
  const double number = packet::NumberOf(s.record_.value);
  if (std::isfinite(number)) s.ring.append(now, number);
}

void TagTableModel::PacketArrived(const packet::PacketBytes& bytes, long length, double now) {
  const packet::PacketFields fields = packet::DecodePacketFields(bytes);
  TagState& s = arrive(fields.tag, now);
  s.payload = fields.data_type == packet::kString || fields.data_type == packet::kBinary;
  if (s.payload) {
    // Every index a record reads, as the bytes read it.
    for (std::size_t i = 0; i < s.bytes_.size(); ++i) s.bytes_[i] = bytes[static_cast<long long>(i)];
    s.length_ = length;
    s.pending_ = TagState::Pending::kBytes;
    return;
  }
  // Numbers are decoded at once, unlike strings and binaries, because each one must reach the ring
  // with its own arrival time.
  packet::ReadRecord(bytes, length, packet::TextEncodingSetting(), s.record_);
  s.pending_ = TagState::Pending::kNone;
  sample(s, now);
}

void TagTableModel::PacketArrived(qint32 tag, const QString& value, qint16 rssi, qint16 cv,
                                  bool battLow, bool error, double now) {
  TagState& s = arrive(tag, now);
  packet::Record& r = s.record_;
  // This overload gets no station or status, so both are cleared rather than left from an earlier
  // packet.
  r.station = 0;
  r.status = 0;
  r.tag = std::uint16_t(tag);
  r.battery_low = battLow;
  r.error = error;
  // The length alone marks a raw payload: text of exactly kPayloadLength characters is kept for
  // record() to decode, any other length is decoded now.
  if (value.size() == qsizetype(packet::kPayloadLength)) {
    // The reception buffer's characters of a string or binary payload.
    s.text_ = value;
    s.pending_ = TagState::Pending::kText;
    s.payload = true;
  } else {
    r.value = packet::ReadValue(View(value));
    s.pending_ = TagState::Pending::kNone;
    s.payload = IsPayload(r.value);
  }
  // Cleared first so that a payload packet, which returns before they are set, does not show the
  // signal figures of an earlier packet.
  r.rssi.reset();
  r.link_quality.reset();
  if (s.payload) return;
  r.rssi = rssi;
  r.link_quality = cv;
  sample(s, now);
}

void TagTableModel::LossesTold() {
  for (auto& s : rows_) {
    // A tag whose latest value is a payload has no line being drawn. For the others breakLine()
    // adds at most one gap until the next sample, so repeated loss reports do not pile up.
    if (!s->payload) s->ring.breakLine();
  }
}

void TagTableModel::Tick(double now) {
  // Ages and staleness in data() are measured against this stored time, so they hold still between
  // ticks and agree across all cells.
  now_ = now;
  // Tags heard since the last tick become rows together: a burst of new
  // tags costs the views one insertion.
  if (shown_ < int(rows_.size())) {
    // Qt requires the insertion to be announced before the row count changes, so shown_ is raised
    // between the two calls. With 3 rows shown and 5 held, rows 3 to 4 are announced.
    beginInsertRows({}, shown_, int(rows_.size()) - 1);
    shown_ = int(rows_.size());
    endInsertRows();
  }
  // The rates must be renewed before the views are told, because data() hands out the stored
  // perSecond.
  for (auto& s : rows_) s->perSecond = s->rateAt(now);
  if (shown_ > 0) emit dataChanged(index(0, 0), index(shown_ - 1, ColumnCount - 1));
}

void TagTableModel::setMeaningSource(std::function<packet::Meaning(qint32)> source) {
  meaningSource_ = std::move(source);
  meaningsChanged();
}

void TagTableModel::meaningsChanged() {
  // Meanings are stored per row, so a changed source has no effect until this runs. It includes
  // rows not shown yet, and an empty source resets them to plain meanings.
  for (auto& s : rows_) s->meaning = meaningSource_ ? meaningSource_(s->tag) : packet::Meaning{};
  if (shown_ > 0) emit dataChanged(index(0, 0), index(shown_ - 1, ColumnCount - 1));
}

const packet::Meaning& TagTableModel::meaningOf(qint32 tag) const {
  const TagState* s = state(tag);
  return s ? s->meaning : kNoMeaning;
}

void TagTableModel::setAlarm(qint32 tag, packet::AlarmKind kind, bool active) {
  // Alarm bits are kept per tag, not per row: an alarm set before the tag is first heard shows as
  // soon as its row appears.
  std::uint8_t& bits = alarms_[std::size_t(tag & 0xFFFF)];
  const std::uint8_t before = bits;
  const auto bit = std::uint8_t(1u << unsigned(kind));
  bits = active ? std::uint8_t(bits | bit) : std::uint8_t(bits & ~bit);
  const int row = rowOfTag(tag);
  // Setting an alarm that is already on, or clearing one that is off, causes no repaint.
  if (bits != before && row >= 0 && row < shown_) emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

QColor TagTableModel::alarmColor() { return QColor(0xF6, 0xC4, 0xC0); }
QColor TagTableModel::warningColor() { return QColor(0xFB, 0xE3, 0xA6); }

void TagTableModel::setViewedTag(qint32 tag) {
  tag &= 0xFFFF;
  if (tag == viewed_) return;
  const int before = viewed_ < 0 ? -1 : rowOfTag(viewed_);
  viewed_ = tag;
  // Both the row that loses the bold font and the one that gains it are repainted; the font role
  // alone suffices, as nothing else depends on the viewed tag.
  for (int row : {before, rowOfTag(tag)}) {
    if (row >= 0 && row < shown_) emit dataChanged(index(row, 0), index(row, ColumnCount - 1), {Qt::FontRole});
  }
}

const TagState* TagTableModel::state(qint32 tag) const {
  const int row = rowOfTag(tag);
  return row < 0 ? nullptr : rows_[std::size_t(row)].get();
}

std::vector<qint32> TagTableModel::plottedTags() const {
  std::vector<qint32> tags;
  for (const auto& s : rows_) {
    // A checked tag that turns to string or binary values drops out of the list but keeps its
    // mark, so it returns when numbers do.
    if (s->plotted && !s->payload) tags.push_back(s->tag);
  }
  return tags;
}

void TagTableModel::setPlottedOnArrival(const QSet<qint32>& tags) {
  onArrival_.clear();
  // Affects only tags heard for the first time later; arrive() consults this set when it creates a
  // row.
  for (qint32 tag : tags) onArrival_.insert(tag & 0xFFFF);
}

std::vector<qint32> TagTableModel::rememberedTags() const {
  std::vector<qint32> tags = plottedTags();
  for (qint32 tag : onArrival_) {
    // A tag with a row is judged by its present check mark, so unchecking it makes it forgotten.
    // One not heard yet is carried over, so its choice is not lost.
    if (rowOfTag(tag) < 0) tags.push_back(tag);
  }
  return tags;
}

void TagTableModel::setPlotted(qint32 tag, bool plotted) {
  const int row = rowOfTag(tag);
  // Plotting is refused for a string or binary tag, but clearing the mark is allowed.
  if (row < 0 || rows_[std::size_t(row)]->plotted == plotted || (plotted && rows_[std::size_t(row)]->payload)) return;
  rows_[std::size_t(row)]->plotted = plotted;
  if (row < shown_) emit dataChanged(index(row, Tag), index(row, Tag), {Qt::CheckStateRole});
  emit plottedChanged();
}

int TagTableModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: Qt asks for the children of a cell too, and they must be none.
  return parent.isValid() ? 0 : shown_;
}

int TagTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant TagTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= shown_) return {};
  const TagState& s = *rows_[std::size_t(index.row())];
  // This may decode a waiting string or binary value, so the cost falls on rows a view asks about.
  const packet::Record& r = s.record();
  const bool stale = s.ring.packets() > 1 ? s.ring.silentAt(now_) : false;
  // Link quality needs both the signal and the CV, which a packet whose
  // value covers their places does not carry.
  const bool link = r.rssi && r.link_quality;
  const QLocale locale;
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      switch (index.column()) {
        case Tag: return TagName(s.tag);
        case Name: return QString::fromStdString(s.meaning.name.value_or(std::string()));
        case Value: return ShownValueText(r.value, s.meaning);
        case Unit: return QString::fromStdString(s.meaning.unit.value_or(std::string()));
        case Alarm: return AlarmsText(alarms(s.tag));
        case Type: return QString::fromLatin1(packet::TypeName(r.value));
        case Link:
          return link ? QStringLiteral("%1 %").arg(packet::LinkQuality(int(*r.rssi), int(*r.link_quality))) : QString();
        case Rssi: return r.rssi ? locale.toString(qlonglong(*r.rssi)) : QString();
        case Battery: return r.battery_low ? QStringLiteral("low") : QStringLiteral("ok");
        case Error: return r.error ? QStringLiteral("error") : QStringLiteral("none");
        // A slow tag's rate keeps two figures: 0.017, not 0.0.
        case Rate:
          // A rate of 0.0167 shows as 0.017, 4.26 as 4.3 and 12.6 as 13.
          return s.perSecond > 0 && s.perSecond < 0.1 ? locale.toString(s.perSecond, 'g', 2)
                                                      : locale.toString(s.perSecond, 'f', s.perSecond < 10 ? 1 : 0);
        case Age: return AgeText(now_ - s.lastArrival) + (stale ? QStringLiteral(", stale") : QString());
        default: return {};
      }
      break;
    case SortRole:
      // An empty cell is text: it sorts after the numbers.
      switch (index.column()) {
        case Tag: return s.tag;
        case Value: {
          const double number = packet::NumberOf(r.value);
          // Sorts by the scaled number, as displayed, so tags with different scales compare in the
          // units the user sees.
          if (number == number) return s.meaning.Shown(number);
          return ValueText(r.value);
        }
        case Name:
        case Unit:
        case Alarm:
        case Type: return data(index, Qt::DisplayRole);
        // The missing figure is a null QString, not an empty QVariant, because lessThan() tells
        // text from numbers by the variant's type.
        case Link: return link ? QVariant(packet::LinkQuality(int(*r.rssi), int(*r.link_quality))) : QVariant(QString());
        case Rssi: return r.rssi ? QVariant(qlonglong(*r.rssi)) : QVariant(QString());
        case Battery: return int(r.battery_low);
        case Error: return int(r.error);
        case Rate: return s.perSecond;
        case Age: return now_ - s.lastArrival;
        default: return {};
      }
      break;
    case Qt::CheckStateRole:
      if (index.column() == Tag) return s.plotted && !s.payload ? Qt::Checked : Qt::Unchecked;
      return {};
    case Qt::FontRole:
      if (s.tag == viewed_ || stale) {
        QFont font;
        font.setBold(s.tag == viewed_);
        font.setItalic(stale);
        return font;
      }
      return {};
    case Qt::ForegroundRole:
      if (stale) return QColor(Qt::gray);
      if ((index.column() == Battery && r.battery_low) || (index.column() == Error && r.error)) {
        return QColor(Qt::darkRed);
      }
      return {};
    case Qt::TextAlignmentRole:
      // Relies on the column order: the numeric columns from Link onwards are aligned right, with
      // the two worded ones among them excepted.
      if (index.column() >= Link && index.column() != Battery && index.column() != Error) {
        return int(Qt::AlignRight | Qt::AlignVCenter);
      }
      return {};
    case Qt::ToolTipRole:
      if (index.column() == Tag) {
        return s.payload ? QStringLiteral("A string or binary value has no number to plot; double-click the row to view the tag in the main window")
                         : QStringLiteral("Check to show this tag on the plot; double-click to view it in the main window");
      }
      if (index.column() == Value && Rescales(s.meaning) && !s.payload) {
        return QStringLiteral("As sent: %1").arg(ValueText(r.value));
      }
      if (index.column() == Value && s.payload) return ValueText(r.value);
      if (stale) return QStringLiteral("Silent for longer than three of its own intervals");
      return {};
    case Qt::BackgroundRole: {
      const unsigned on = alarms(s.tag);
      const unsigned severe = (1u << unsigned(packet::AlarmKind::kHigh)) | (1u << unsigned(packet::AlarmKind::kLow)) |
                              (1u << unsigned(packet::AlarmKind::kError));
      // One severe alarm decides the colour even when milder ones are on too.
      if (on & severe) return alarmColor();
      if (on) return warningColor();
      return {};
    }
    case StaleRole: return stale;
    case TagRole: return s.tag;
    case AlarmRole: return alarms(s.tag);
    default: return {};
  }
  return {};
}

QVariant TagTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // The names are looked up by column number, so their order must follow the column enumeration.
  static const char* const names[ColumnCount] = {"Tag",  "Name",    "Value", "Unit",      "Alarm",      "Type",
                                                 "Link quality", "RSSI", "Battery", "Error", "Packets/s", "Last packet"};
  return section >= 0 && section < ColumnCount ? QString::fromLatin1(names[section]) : QVariant();
}

// A string or binary tag's box is shown disabled: such a value is never
// drawn as a number.
Qt::ItemFlags TagTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (!index.isValid() || index.column() != Tag || index.row() >= shown_) return f;
  // Only the cell with the check box is disabled; the other cells of the row keep their usual
  // flags.
  if (rows_[std::size_t(index.row())]->payload) return f & ~Qt::ItemIsEnabled;
  return f | Qt::ItemIsUserCheckable;
}

bool TagTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.row() >= shown_ || index.column() != Tag || role != Qt::CheckStateRole ||
      rows_[std::size_t(index.row())]->payload) {
    return false;
  }
  setPlotted(rows_[std::size_t(index.row())]->tag, value.toInt() == Qt::Checked);
  return true;
}

// ---- TagSortModel ----

TagSortModel::TagSortModel(QObject* parent) : QSortFilterProxyModel(parent) {
  setSortRole(TagTableModel::SortRole);
  setDynamicSortFilter(true);
}

bool TagSortModel::liveColumn(int column) {
  switch (column) {
    case TagTableModel::Tag:
    case TagTableModel::Name:
    case TagTableModel::Unit:
    case TagTableModel::Type: return false;
    default: return true;
  }
}

void TagSortModel::sort(int column, Qt::SortOrder order) {
  // Live columns change at each tick, and dynamic sorting would move rows under the user's pointer
  // each time. With it off, the order holds until sort() is called again; the steady columns keep
  // themselves sorted.
  setDynamicSortFilter(!liveColumn(column));
  QSortFilterProxyModel::sort(column, order);
}

bool TagSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const QVariant a = left.data(sortRole()), b = right.data(sortRole());
  // Anything that is not a QString counts as a number, which is why SortRole must return missing
  // figures as strings.
  const bool an = a.typeId() != QMetaType::QString, bn = b.typeId() != QMetaType::QString;
  if (an && bn) {
    const double x = a.toDouble(), y = b.toDouble();
    if (x != y) return x < y;
  } else if (an != bn) {
    return an;  // numbers before text
  } else {
    const int c = QString::localeAwareCompare(a.toString(), b.toString());
    if (c != 0) return c < 0;
  }
  // Equal keys keep the order of the tags.
  return left.data(TagTableModel::TagRole).toInt() < right.data(TagTableModel::TagRole).toInt();
}

}  // namespace orvian::views
