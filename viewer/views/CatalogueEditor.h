#pragma once
// The editor of one tag's entry in the viewer's own tag catalogue, the file
// TELQUIN_CATALOGUE names: its name, unit, scaling, places, limits,
// hysteresis and stale time. It opens with what is in force for the tag (the
// station's catalogue under the own file) and writes only the fields the
// user changed, so that what the station publishes stays the station's: a
// field emptied removes the own file's key, and the station's value, if it
// has one, comes back. The file is written in one step under its lock, as
// the settings are; the provider reads it again when it changes, and every
// view follows. Each changed field is checked by the catalogue's own reader
// before anything is written.
#include <QDialog>
#include <QString>
#include <array>

#include "packet/catalogue.h"

class QLabel;
class QLineEdit;

namespace orvian::views {

class CatalogueEditor : public QDialog {
  Q_OBJECT

 public:
  enum Field { Name, Unit, Scale, Offset, Places, Low, High, Hysteresis, StaleSeconds, FieldCount };
  // The catalogue's key for a field: "Name", "Unit", "Scale", ...
  static const char* KeyOf(Field field);

  // `file`: the own catalogue file (TELQUIN_CATALOGUE), empty when none is
  // set; `fallback`: the file offered then, in the viewer's data folder.
  CatalogueEditor(qint32 tag, const packet::Meaning& inForce, const QString& file, const QString& fallback,
                  QWidget* parent = nullptr);

  QLineEdit* field(Field field) const { return fields_[std::size_t(field)]; }
  // The file written: the own file, or the one offered when none is set.
  QString file() const;
  bool creatingFile() const { return creating_; }
  // What the editor says above its fields: which file, or that none is set.
  QString note() const;
  // Writes the changed fields; false, writing nothing, when a field is not
  // what the catalogue accepts or the file cannot be written: error() says
  // which and why, and shows in the editor.
  bool save();
  QString error() const;

 public slots:
  void accept() override;

 private:
  qint32 tag_;
  QString file_;
  bool creating_ = false;
  std::array<QLineEdit*, FieldCount> fields_{};
  std::array<QString, FieldCount> initial_{};
  QLabel* note_ = nullptr;
  QLabel* error_ = nullptr;
};

}  // namespace orvian::views
