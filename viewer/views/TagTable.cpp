// The table of every tag heard, and the sorting of its rows.
#include "viewer/views/TagTable.h"

#include <QColor>
#include <QFont>
#include <QLocale>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "packet/record.h"
#include "platform/codepage.h"

namespace orvian::views {

namespace {

constexpr int kPayloadLength = 117;  // the value text of a string or binary packet

int AnsiByte(QChar c) {
  const int byte = platform::CodePointToAnsiByte(c.unicode());
  return byte < 0 ? '?' : byte;
}

// A number written as text in the user's locale (blanks around it allowed).
// The library writes digits, a sign, the locale's decimal separator and an
// exponent: such a text is read directly, anything else by the locale.
bool ReadNumber(const QString& text, double& value) {
  const qsizetype n = text.size();
  if (n > 0 && n < 40) {
    char plain[40];
    const QChar point = QLocale().decimalPoint().front();
    qsizetype i = 0;
    for (; i < n; ++i) {
      const char16_t c = text[i].unicode();
      if ((c >= u'0' && c <= u'9') || c == u'-' || c == u'E' || c == u'e') {
        plain[i] = char(c);
      } else if (c == point.unicode()) {
        plain[i] = '.';
      } else {
        break;
      }
    }
    if (i == n) {
      const auto [end, error] = std::from_chars(plain, plain + n, value);
      if (error == std::errc() && end == plain + n) return std::isfinite(value);
    }
  }
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return false;
  bool ok = false;
  value = QLocale().toDouble(trimmed, &ok);
  return ok && std::isfinite(value);
}

QString TagText(qint32 tag) {
  return QStringLiteral("%1").arg(tag & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper();
}

// "0.4 s", "12 s", "5 min", "2 h".
QString AgeText(double seconds) {
  const QLocale locale;
  if (seconds < 0) seconds = 0;
  if (seconds < 10) return locale.toString(seconds, 'f', 1) + QStringLiteral(" s");
  if (seconds < 120) return locale.toString(std::floor(seconds), 'f', 0) + QStringLiteral(" s");
  if (seconds < 7200) return locale.toString(std::floor(seconds / 60), 'f', 0) + QStringLiteral(" min");
  return locale.toString(std::floor(seconds / 3600), 'f', 0) + QStringLiteral(" h");
}

}  // namespace

double PlotValue(const QString& value) {
  if (value.size() == kPayloadLength) {
    const quint32 bits = quint32(AnsiByte(value[0])) << 24 | quint32(AnsiByte(value[1])) << 16 |
                         quint32(AnsiByte(value[2])) << 8 | quint32(AnsiByte(value[3]));
    return double(qint32(bits));
  }
  double number = 0;
  return ReadNumber(value, number) ? number : std::nan("");
}

QString TypedValue(const TagState& state, QString* type, double* number) {
  const packet::Value value =
      state.dataType >= 0
          ? packet::DecodeValue(state.dataType, state.bytes)
          : packet::ReadValue(std::u16string_view(reinterpret_cast<const char16_t*>(state.value.utf16()),
                                                   std::size_t(state.value.size())));
  if (type) *type = QString::fromLatin1(packet::TypeName(value));
  if (number) {
    *number = value.kind == packet::Kind::kInteger ? double(value.integer)
              : value.kind == packet::Kind::kFloat ? value.number
                                                    : std::nan("");
  }
  std::string text;
  packet::AppendValueText(value, text);
  return QString::fromUtf8(text);
}

int LinkQuality(qint16 rssi, qint16 cv) {
  const double percent = (int(rssi) + int(cv) + 39) / 2.0 * 3.9;
  return int(std::lround(std::clamp(percent, 0.0, 100.0)));
}

// ---- TagTableModel ----

TagTableModel::TagTableModel(std::size_t ringCapacity, QObject* parent)
    : QAbstractTableModel(parent), capacity_(ringCapacity), rowOf_(65536, -1) {}

TagTableModel::~TagTableModel() = default;

void TagTableModel::PacketArrived(qint32 tag, const QString& value, qint16 rssi, qint16 cv,
                                  bool battLow, bool error, double now, const ExactValue* exact) {
  const std::size_t key = std::size_t(tag & 0xFFFF);
  int row = rowOf_[key];
  if (row < 0) {
    row = int(rows_.size());
    rows_.push_back(std::make_unique<TagState>(qint32(key), capacity_));
    rowOf_[key] = row;
    rows_.back()->plotted = onArrival_.contains(qint32(key));
    if (ratesAt_ == 0) ratesAt_ = now;
    if (rows_.back()->plotted) emit plottedChanged();
  }
  TagState& s = *rows_[std::size_t(row)];
  s.value = value;
  if (exact && exact->dataType >= 0 && exact->dataType <= 6) {
    s.dataType = exact->dataType;
    s.bytes.assign(exact->bytes);  // keeps its capacity: no allocation a packet
  } else {
    s.dataType = -1;
    s.bytes.clear();
  }
  s.rssi = rssi;
  s.cv = cv;
  s.battLow = battLow;
  s.error = error;
  s.lastArrival = now;
  ++s.counted;
  const double v = PlotValue(value);
  if (v == v) s.ring.append(now, v);
}

void TagTableModel::Tick(double now) {
  now_ = now;
  // Tags heard since the last tick become rows together: a burst of new
  // tags costs the views one insertion.
  if (shown_ < int(rows_.size())) {
    beginInsertRows({}, shown_, int(rows_.size()) - 1);
    shown_ = int(rows_.size());
    endInsertRows();
  }
  const double elapsed = now - ratesAt_;
  if (ratesAt_ > 0 && elapsed >= 1) {
    for (auto& s : rows_) {
      s->perSecond = s->counted / elapsed;
      s->counted = 0;
    }
    ratesAt_ = now;
  }
  if (shown_ > 0) emit dataChanged(index(0, 0), index(shown_ - 1, ColumnCount - 1));
}

void TagTableModel::setViewedTag(qint32 tag) {
  tag &= 0xFFFF;
  if (tag == viewed_) return;
  const int before = viewed_ < 0 ? -1 : rowOfTag(viewed_);
  viewed_ = tag;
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
    if (s->plotted) tags.push_back(s->tag);
  }
  return tags;
}

void TagTableModel::setPlottedOnArrival(const QSet<qint32>& tags) {
  onArrival_.clear();
  for (qint32 tag : tags) onArrival_.insert(tag & 0xFFFF);
}

std::vector<qint32> TagTableModel::rememberedTags() const {
  std::vector<qint32> tags = plottedTags();
  for (qint32 tag : onArrival_) {
    if (rowOfTag(tag) < 0) tags.push_back(tag);
  }
  return tags;
}

void TagTableModel::setPlotted(qint32 tag, bool plotted) {
  const int row = rowOfTag(tag);
  if (row < 0 || rows_[std::size_t(row)]->plotted == plotted) return;
  rows_[std::size_t(row)]->plotted = plotted;
  if (row < shown_) emit dataChanged(index(row, Tag), index(row, Tag), {Qt::CheckStateRole});
  emit plottedChanged();
}

int TagTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : shown_;
}

int TagTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant TagTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= shown_) return {};
  const TagState& s = *rows_[std::size_t(index.row())];
  const bool stale = s.ring.packets() > 1 ? s.ring.silentAt(now_) : false;
  const QLocale locale;
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      switch (index.column()) {
        case Tag: return TagText(s.tag);
        case Value: return TypedValue(s);
        case Type: {
          QString type;
          TypedValue(s, &type);
          return type;
        }
        case Link: return QStringLiteral("%1 %").arg(LinkQuality(s.rssi, s.cv));
        case Rssi: return locale.toString(s.rssi);
        case Battery: return s.battLow ? QStringLiteral("low") : QStringLiteral("ok");
        case Error: return s.error ? QStringLiteral("error") : QStringLiteral("none");
        case Rate: return locale.toString(s.perSecond, 'f', s.perSecond < 10 ? 1 : 0);
        case Age: return AgeText(now_ - s.lastArrival) + (stale ? QStringLiteral(", stale") : QString());
        default: return {};
      }
      break;
    case SortRole:
      switch (index.column()) {
        case Tag: return s.tag;
        case Value: {
          double number = 0;
          const QString text = TypedValue(s, nullptr, &number);
          if (number == number) return number;
          return text;
        }
        case Type: return data(index, Qt::DisplayRole);
        case Link: return LinkQuality(s.rssi, s.cv);
        case Rssi: return int(s.rssi);
        case Battery: return int(s.battLow);
        case Error: return int(s.error);
        case Rate: return s.perSecond;
        case Age: return now_ - s.lastArrival;
        default: return {};
      }
      break;
    case Qt::CheckStateRole:
      if (index.column() == Tag) return s.plotted ? Qt::Checked : Qt::Unchecked;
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
      if ((index.column() == Battery && s.battLow) || (index.column() == Error && s.error)) {
        return QColor(Qt::darkRed);
      }
      return {};
    case Qt::TextAlignmentRole:
      if (index.column() >= Link && index.column() != Battery && index.column() != Error) {
        return int(Qt::AlignRight | Qt::AlignVCenter);
      }
      return {};
    case Qt::ToolTipRole:
      if (index.column() == Tag) return QStringLiteral("Check to show this tag on the plot; double-click to view it in the main window");
      if (stale) return QStringLiteral("Silent for longer than three of its own intervals");
      return {};
    case StaleRole: return stale;
    case TagRole: return s.tag;
    default: return {};
  }
  return {};
}

QVariant TagTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const names[ColumnCount] = {"Tag",   "Value", "Type",      "Link quality",
                                                 "RSSI",  "Battery", "Error",   "Packets/s",
                                                 "Last packet"};
  return section >= 0 && section < ColumnCount ? QString::fromLatin1(names[section]) : QVariant();
}

Qt::ItemFlags TagTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.isValid() && index.column() == Tag) f |= Qt::ItemIsUserCheckable;
  return f;
}

bool TagTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.row() >= shown_ || index.column() != Tag || role != Qt::CheckStateRole) {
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

bool TagSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const QVariant a = left.data(sortRole()), b = right.data(sortRole());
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
