// The provider's catalogue as the views read it, the alarm list and its log.
#include "viewer/views/Alarms.h"

#include <QColor>
#include <QDateTime>
#include <QFileInfo>
#include <QFont>
#include <QLocale>
#include <algorithm>
#include <chrono>

#include "library/TelquinCatalogue.h"
#include "viewer/views/TagTable.h"

namespace orvian::views {

namespace {

// Carries tag meanings and alarms from the provider's COM catalogue to the views, as a Qt table
// and as lines of a CSV log. Raw provider structs pass through ChangeOf, which narrows them to
// packet::AlarmChange; a change and its tag's meaning then go to AlarmListModel::apply, and place
// puts the resulting entry where the sort order wants it. Times become seconds since the epoch on
// their way into an entry, and TimeText turns them back into text for both table and log. While no
// catalogue is attached, CatalogueLink answers with empty results.
double Seconds(packet::Time time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The explicit cast is needed because the clock behind packet::Time may count in coarser steps
// than nanoseconds; any remainder is cut off.
packet::Time TimeOf(telquin::LONGLONG ns) {
  return packet::Time(std::chrono::duration_cast<packet::Time::duration>(std::chrono::nanoseconds(ns)));
}

packet::AlarmChange ChangeOf(const telquin::TelquinAlarm& alarm) {
  packet::AlarmChange change;
  change.tag = std::uint16_t(alarm.tag);
  // A kind outside 0 to 4 is pulled to the nearer end, so 7 becomes 4, and the enum holds no
  // number beyond that range.
  change.kind = packet::AlarmKind(std::clamp<telquin::LONG>(alarm.kind, 0, 4));
  change.raised = alarm.raised != 0;
  change.time = TimeOf(alarm.time_ns);
  change.value = alarm.value;
  return change;
}

QString TimeText(double seconds) {
  // Rounds to the nearest millisecond and prints local time. The text has a fixed layout that
  // AlarmListModel::data cuts by position.
  return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000))).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A field of the log: quoted when it holds a separator, a quote or a line
// break, its quotes doubled.
QString CsvField(const QString& text) {
  if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n') && !text.contains(u'\r')) return text;
  QString quoted = text;
  quoted.replace(u'"', QStringLiteral("\"\""));
  return u'"' + quoted + u'"';
}

}  // namespace

// ---- CatalogueLink ----

void CatalogueLink::attach(telquin::ITelquinCatalogue* catalogue) {
  if (catalogue == catalogue_) return;
  // The new reference is taken before the old one is dropped, in case the old object was what kept
  // the new one alive. A null catalogue just releases.
  if (catalogue) catalogue->AddRef();
  release();
  catalogue_ = catalogue;
}

void CatalogueLink::release() {
  // The member is cleared before Release runs, so a second call, or the destructor after an
  // explicit release, finds nothing left to give back.
  if (catalogue_) std::exchange(catalogue_, nullptr)->Release();
}

std::uint32_t CatalogueLink::version() const {
  telquin::ULONG version = 0;
  if (!catalogue_ || catalogue_->CatalogueVersion(&version) != telquin::S_OK) return 0;
  return version;
}

packet::Meaning CatalogueLink::meaning(qint32 tag) const {
  packet::Meaning m;
  telquin::TelquinMeaning t{};
  // Masking keeps the low 16 bits, so -1 asks for tag 65535. If the call does not return S_OK, the
  // meaning stays blank.
  if (!catalogue_ || catalogue_->TagMeaning(tag & 0xFFFF, &t) != telquin::S_OK) return m;
  // The texts are zero-terminated within their fields, whatever a provider sent.
  const auto text = [](const char* field, std::size_t size) {
    return std::string(field, std::find(field, field + size, '\0'));
  };
  // A field is copied when its bit in present is set. That keeps an offset of 0 that was given
  // apart from one that is missing, which stays an empty optional.
  if (t.present & telquin::TELQUIN_MEANING_NAME) m.name = text(t.name, sizeof t.name);
  if (t.present & telquin::TELQUIN_MEANING_UNIT) m.unit = text(t.unit, sizeof t.unit);
  if (t.present & telquin::TELQUIN_MEANING_SCALE) m.scale = t.scale;
  if (t.present & telquin::TELQUIN_MEANING_OFFSET) m.offset = t.offset;
  if (t.present & telquin::TELQUIN_MEANING_PLACES) m.places = std::clamp<int>(t.places, 0, 9);
  if (t.present & telquin::TELQUIN_MEANING_DEVICE_CLASS) m.device_class = text(t.device_class, sizeof t.device_class);
  if (t.present & telquin::TELQUIN_MEANING_LOW) m.low = t.low;
  if (t.present & telquin::TELQUIN_MEANING_HIGH) m.high = t.high;
  if (t.present & telquin::TELQUIN_MEANING_HYSTERESIS) m.hysteresis = t.hysteresis;
  if (t.present & telquin::TELQUIN_MEANING_STALE_SECONDS) m.stale_seconds = t.stale_seconds;
  if (t.present & telquin::TELQUIN_MEANING_DEVICE) m.device = std::uint32_t(t.device);
  return m;
}

std::string CatalogueLink::text() const {
  telquin::LONG length = 0;
  if (!catalogue_) return {};
  // Asks for the length alone, with no buffer. The result is not looked at: length starts at 0,
  // and if it is still 0 the text comes back empty.
  catalogue_->CatalogueText(nullptr, 0, &length);
  std::string text(std::size_t(std::max<telquin::LONG>(length, 0)), '\0');
  if (length > 0 && catalogue_->CatalogueText(reinterpret_cast<telquin::BYTE*>(text.data()), length, &length) != telquin::S_OK) {
    return {};
  }
  // The second call reports the length again, and that later figure decides how long the text is.
  text.resize(std::size_t(std::max<telquin::LONG>(length, 0)));
  return text;
}

void CatalogueLink::takeChanges(std::vector<packet::AlarmChange>& changes) {
  if (!catalogue_) return;
  telquin::TelquinAlarm taken[64];
  telquin::LONG count = 0;
  // Until fewer come than asked for: the rest wait for this call.
  do {
    count = 0;
    if (catalogue_->TakeAlarmChanges(taken, telquin::LONG(std::size(taken)), &count) != telquin::S_OK) return;
    // Keeps the loop below inside the array whatever count comes back. With 130 changes waiting,
    // the rounds bring 64, 64 and 2, and the 2 ends the loop; with exactly 128, a third round
    // brings 0.
    count = std::clamp<telquin::LONG>(count, 0, telquin::LONG(std::size(taken)));
    for (telquin::LONG i = 0; i < count; ++i) changes.push_back(ChangeOf(taken[i]));
  } while (count == telquin::LONG(std::size(taken)));
}

std::vector<packet::AlarmChange> CatalogueLink::active() const {
  std::vector<packet::AlarmChange> alarms;
  if (!catalogue_) return alarms;
  telquin::LONG count = 0;
  telquin::TelquinAlarm none{};
  // Asks for the count first: the capacity is 0, and none merely gives the call a valid address.
  if (com::FAILED(catalogue_->ActiveAlarms(&none, 0, &count)) || count <= 0) return alarms;
  std::vector<telquin::TelquinAlarm> all(static_cast<std::size_t>(count));
  if (com::FAILED(catalogue_->ActiveAlarms(all.data(), count, &count))) return alarms;
  // Alarms may come or go between the two calls. With room for 5, a second count of 3 keeps 3
  // entries, while 7 keeps the 5 that fit.
  all.resize(std::size_t(std::clamp<telquin::LONG>(count, 0, telquin::LONG(all.size()))));
  for (const telquin::TelquinAlarm& alarm : all) alarms.push_back(ChangeOf(alarm));
  return alarms;
}

QString ShownText(double shown, const packet::Meaning& meaning) {
  // Infinities give empty text too, not just NaN.
  if (!std::isfinite(shown)) return {};
  if (meaning.places) return QString::number(shown, 'f', *meaning.places);
  // Twelve digits: a scale such as 0.1 leaves no binary noise in the last ones.
  return QString::number(shown, 'g', 12);
}

QString AlarmKindText(packet::AlarmKind kind) {
  // The wording for people; AlarmLog::write uses AlarmKindName directly, so the log's kind column
  // does not follow a change made here.
  if (kind == packet::AlarmKind::kBattery) return QStringLiteral("battery low");
  return QString::fromLatin1(packet::AlarmKindName(kind));
}

// ---- AlarmListModel ----

AlarmListModel::AlarmListModel(QObject* parent) : QAbstractTableModel(parent) {}

bool AlarmListModel::apply(const packet::AlarmChange& change, const packet::Meaning& meaning) {
  // Matches active entries only. A tag can therefore have several cleared entries of one kind in
  // the list, but apply adds no second active one.
  const auto same = [&](const Entry& e) { return e.cleared == 0 && e.tag == change.tag && e.kind == change.kind; };
  const auto found = std::find_if(entries_.begin(), entries_.end(), same);
  if (change.raised) {
    // A repeated raise leaves the first one's time, value, meaning and acknowledgement as they
    // were.
    if (found != entries_.end()) return false;
    Entry e;
    e.tag = change.tag;
    e.kind = change.kind;
    e.since = Seconds(change.time);
    e.value = change.value;
    e.meaning = meaning;
    place(std::move(e));
    return true;
  }
  if (found == entries_.end()) return false;
  Entry e = *found;
  // Keeps the clearing from preceding the raise: raised at 100 and cleared at 95 is stored as 100.
  // The entry's value remains the one that raised the alarm.
  e.cleared = std::max(Seconds(change.time), e.since);
  const int row = int(found - entries_.begin());
  // The entry moves by removal and reinsertion, since clearing changes its sort position. It was
  // copied first because erase invalidates found, and views lose a selection or persistent index
  // on the old row.
  beginRemoveRows({}, row, row);
  entries_.erase(found);
  endRemoveRows();
  place(std::move(e));
  return true;
}

// Active ones newest first, then cleared ones newest first; the oldest
// cleared beyond kRecent go.
void AlarmListModel::place(Entry entry) {
  // The list must already be in this order for the binary search below. With active entries since
  // 30 and 10 and cleared ones at 20 and 5, a new alarm at 20 goes to row 1, and one cleared at 25
  // goes to row 2.
  const auto before = [](const Entry& a, const Entry& b) {
    if ((a.cleared == 0) != (b.cleared == 0)) return a.cleared == 0;
    return a.cleared == 0 ? a.since > b.since : a.cleared > b.cleared;
  };
  const int row = int(std::upper_bound(entries_.begin(), entries_.end(), entry, before) - entries_.begin());
  beginInsertRows({}, row, row);
  entries_.insert(entries_.begin() + row, std::move(entry));
  endInsertRows();
  const int cleared = int(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.cleared != 0; }));
  if (cleared > kRecent) {
    // Cleared entries sit at the end, oldest last, so the surplus is the tail. With 205 entries,
    // 201 of them cleared, first is 204 and that one row goes, acknowledged or not.
    const int first = int(entries_.size()) - (cleared - kRecent);
    beginRemoveRows({}, first, int(entries_.size()) - 1);
    entries_.resize(std::size_t(first));
    endRemoveRows();
  }
}

bool AlarmListModel::acknowledge(int row) {
  if (row < 0 || row >= int(entries_.size()) || entries_[std::size_t(row)].acknowledged) return false;
  entries_[std::size_t(row)].acknowledged = true;
  // The whole row is announced because the bold font applies to each of its columns, not just to
  // State. The row stays put, as the order ignores acknowledgement.
  emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
  return true;
}

int AlarmListModel::acknowledgeAll() {
  int count = 0;
  for (int row = 0; row < int(entries_.size()); ++row) count += acknowledge(row) ? 1 : 0;
  return count;
}

int AlarmListModel::activeCount() const {
  return int(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.cleared == 0; }));
}

int AlarmListModel::unacknowledgedCount() const {
  // Counts cleared entries as well: an alarm that came and went unseen still waits for
  // acknowledgement.
  return int(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.acknowledged; }));
}

int AlarmListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(entries_.size()); }

int AlarmListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant AlarmListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(entries_.size())) return {};
  const Entry& e = entries_[std::size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      switch (index.column()) {
        case Tag: return TagName(e.tag);
        case Name: return QString::fromStdString(e.meaning.name.value_or(std::string()));
        case Kind: return AlarmKindText(e.kind);
        case Since: return TimeText(e.since);
        case Value: {
          const QString value = ShownText(e.value, e.meaning);
          // Without a printable value the unit is left out too, so the cell is empty rather than
          // showing a lone unit.
          if (value.isEmpty() || !e.meaning.unit) return value;
          return value + u' ' + QString::fromStdString(*e.meaning.unit);
        }
        case State: {
          // mid(11) skips the date and the space after it: "2024-05-01 08:30:00" leaves
          // "08:30:00".
          QString state = e.cleared == 0 ? QStringLiteral("active") : QStringLiteral("cleared %1").arg(TimeText(e.cleared).mid(11));
          if (!e.acknowledged) state += QStringLiteral(", not acknowledged");
          return state;
        }
        default: return {};
      }
    case TagRole: return e.tag;
    case Qt::FontRole:
      if (!e.acknowledged) {
        QFont bold;
        bold.setBold(true);
        return bold;
      }
      return {};
    case Qt::ForegroundRole:
      if (e.cleared != 0) return QColor(Qt::gray);
      return QColor(0xA0, 0x10, 0x10);
    default: return {};
  }
}

QVariant AlarmListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // The titles follow the order of Column; a new column needs its title at the same position.
  static const char* const kTitles[] = {"Tag", "Name", "Alarm", "Since", "Value", "State"};
  return section >= 0 && section < ColumnCount ? QString::fromLatin1(kTitles[section]) : QVariant();
}

// ---- AlarmLog ----

void AlarmLog::setPath(const QString& path) {
  if (path == path_) return;
  // Closing makes the next write open the new path; the same path returns earlier and keeps the
  // file open.
  file_.close();
  path_ = path;
}

bool AlarmLog::write(const AlarmListModel::Entry& e, const char* event, double time, double value) {
  // An empty path turns logging off: the result is false, but no error text is set.
  if (path_.isEmpty()) return false;
  if (!file_.isOpen()) {
    file_.setFileName(path_);
    if (!file_.open(QIODevice::Append | QIODevice::Text)) {
      error_ = QStringLiteral("The alarm log %1 cannot be written: %2").arg(path_, file_.errorString());
      return false;
    }
    // The file is opened for appending, so an existing log continues and the heading goes in only
    // when the file is empty.
    if (file_.size() == 0) file_.write("time,tag,name,kind,event,value,unit\n");
  }
  const QString line = QStringList{TimeText(time),
                                   TagName(e.tag),
                                   CsvField(QString::fromStdString(e.meaning.name.value_or(std::string()))),
                                   QString::fromLatin1(packet::AlarmKindName(e.kind)),
                                   QString::fromLatin1(event),
                                   ShownText(value, e.meaning),
                                   CsvField(QString::fromStdString(e.meaning.unit.value_or(std::string())))}
                           .join(u',') +
                       u'\n';
  // The count compared below is in bytes, not characters: "°C" is two characters but three bytes
  // in UTF-8.
  const QByteArray bytes = line.toUtf8();
  if (file_.write(bytes) != bytes.size() || !file_.flush()) {
    // The reason is fetched before close, which resets the file's error string. Closing also makes
    // the next write open the file afresh.
    error_ = QStringLiteral("The alarm log %1 cannot be written: %2").arg(path_, file_.errorString());
    file_.close();
    return false;
  }
  error_.clear();
  return true;
}

}  // namespace orvian::views
