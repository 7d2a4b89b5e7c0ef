#pragma once
// What the provider's tag catalogue tells the views, and the alarms it
// raises. The views keep no catalogue and run no alarm engine of their own:
// every client reads the same meanings and sees the same alarms through the
// provider, which re-reads the catalogue file when it changes.
//   CatalogueLink  the provider's ITelquinCatalogue, held while in use
//   AlarmListModel the active alarms and the recent ones, acknowledged or not
//   AlarmLog       each raise, clear and acknowledgement appended to a CSV file
#include <QAbstractTableModel>
#include <QFile>
#include <QString>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "packet/alarms.h"
#include "packet/catalogue.h"

namespace telquin {
struct ITelquinCatalogue;
}

namespace orvian::views {

class CatalogueLink {
 public:
  CatalogueLink() = default;
  CatalogueLink(const CatalogueLink&) = delete;
  CatalogueLink& operator=(const CatalogueLink&) = delete;
  ~CatalogueLink() { release(); }

  // Holds `catalogue` (a reference of its own), letting go of the one before.
  void attach(telquin::ITelquinCatalogue* catalogue);
  void release();
  bool attached() const { return catalogue_ != nullptr; }
  telquin::ITelquinCatalogue* get() const { return catalogue_; }

  // Changes whenever the catalogue in force does; 0 while none is held.
  std::uint32_t version() const;
  // What the catalogue says of `tag`: nothing for a tag it does not name.
  packet::Meaning meaning(qint32 tag) const;
  // The catalogue in force, in the file's form.
  std::string text() const;
  // The alarm changes not taken yet, oldest first, appended to `changes`.
  void takeChanges(std::vector<packet::AlarmChange>& changes);
  // The alarms active now.
  std::vector<packet::AlarmChange> active() const;

 private:
  telquin::ITelquinCatalogue* catalogue_ = nullptr;
};

// A shown value as the views print it: with the tag's places when the
// catalogue gives them, else to twelve significant digits; "." in any
// locale, as every client prints it; empty for NaN.
QString ShownText(double shown, const packet::Meaning& meaning);

// "high", "low", "stale", "battery low", "error".
QString AlarmKindText(packet::AlarmKind kind);

// Every alarm raised since the views started: the active ones first, newest
// first, then those cleared, the most recent kRecent of them. An alarm is
// acknowledged once a user has seen it; an active alarm stays listed,
// acknowledged or not, until it clears.
class AlarmListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { Tag, Name, Kind, Since, Value, State, ColumnCount };
  static constexpr int kRecent = 200;
  // The data tag of the row.
  static constexpr int TagRole = Qt::UserRole + 2;

  struct Entry {
    qint32 tag = 0;
    packet::AlarmKind kind = packet::AlarmKind::kHigh;
    double since = 0;    // seconds since the epoch, the raising packet's time
    double value = NAN;  // the shown value that passed a limit
    double cleared = 0;  // when it cleared; 0 while active
    bool acknowledged = false;
    packet::Meaning meaning;  // the tag's when raised: name, unit, places
  };

  explicit AlarmListModel(QObject* parent = nullptr);

  // Applies a change from the provider; false when it changed nothing (a
  // raise of an alarm listed as active, a clear of one not listed).
  bool apply(const packet::AlarmChange& change, const packet::Meaning& meaning);
  // Acknowledges the entry in `row`; false if it was already.
  bool acknowledge(int row);
  // Acknowledges every entry; how many were not yet.
  int acknowledgeAll();
  const Entry& entry(int row) const { return entries_[std::size_t(row)]; }
  int activeCount() const;
  int unacknowledgedCount() const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  void place(Entry entry);
  std::vector<Entry> entries_;
};

// The alarm log: one line per raise, clear and acknowledgement, appended to
// a CSV file ("time,tag,name,kind,event,value,unit"), flushed at once so a
// crash loses no line. The file is opened at the first line; a file that
// cannot be written is told once in `error()` and tried again at the next.
class AlarmLog {
 public:
  explicit AlarmLog(QString path = {}) : path_(std::move(path)) {}
  void setPath(const QString& path);
  const QString& path() const { return path_; }
  // `event` is "raised", "cleared" or "acknowledged"; `time` seconds since
  // the epoch; `value` the shown value that passed or came back inside a
  // limit (NaN: none).
  bool write(const AlarmListModel::Entry& entry, const char* event, double time, double value);
  // Why the last line could not be written; empty when it was.
  const QString& error() const { return error_; }

 private:
  QString path_;
  QFile file_;
  QString error_;
};

}  // namespace orvian::views
