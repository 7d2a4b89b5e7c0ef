// The editor of a tag's catalogue entry.
#include "viewer/views/CatalogueEditor.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>
#include <charconv>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "viewer/views/TagTable.h"

namespace orvian::views {

namespace {

QString Exact(double value) {
  char digits[32];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return QString::fromLatin1(digits, end - digits);
}

// A missing value becomes an empty field, not "0", so the two stay distinct on screen and in the
// comparison made by save.
QString TextOf(const std::optional<double>& value) { return value ? Exact(*value) : QString(); }

// A number typed as the user's locale writes it ("0,01") reads as the file
// writes it ("0.01").
QString FileNumber(const QString& typed) {
  bool ok = false;
  // The file's own form is tried first and kept as typed, so "1.50" is not rewritten as "1.5".
  // Text that neither locale can read is returned unchanged, for the catalogue's reader to report.
  QLocale::c().toDouble(typed, &ok);
  if (ok) return typed;
  const double value = QLocale().toDouble(typed, &ok);
  return ok ? Exact(value) : typed;
}

}  // namespace

const char* CatalogueEditor::KeyOf(Field field) {
  // Indexed by Field, as are initial_, kLabels, kHints and fields_. A new field must go into the
  // same position in each of them, on the right side of Scale, where save starts treating fields
  // as numbers.
  static const char* const kKeys[] = {"Name", "Unit", "Scale", "Offset", "Places", "Low", "High", "Hysteresis", "StaleSeconds"};
  return kKeys[field];
}

// An empty file means that no catalogue is set: the dialog then works on fallback, and creating_
// remembers this for the note, the button text and save.
CatalogueEditor::CatalogueEditor(qint32 tag, const packet::Meaning& m, const QString& file, const QString& fallback,
                                 QWidget* parent)
    : QDialog(parent), tag_(tag & 0xFFFF), file_(file), creating_(file.isEmpty()) {
  setObjectName(QStringLiteral("catalogueEditor"));
  setWindowTitle(QStringLiteral("Meaning of tag %1").arg(TagName(tag_)));
  if (creating_) file_ = fallback;

  initial_ = {QString::fromStdString(m.name.value_or(std::string())),
              QString::fromStdString(m.unit.value_or(std::string())),
              TextOf(m.scale),
              TextOf(m.offset),
              m.places ? QString::number(*m.places) : QString(),
              TextOf(m.low),
              TextOf(m.high),
              TextOf(m.hysteresis),
              TextOf(m.stale_seconds)};
  // The shortcut letters differ among the nine labels, which is why Hysteresis uses y and Stale
  // uses t.
  static const char* const kLabels[] = {"&Name:", "&Unit:", "&Scale:", "&Offset:", "&Places:",
                                        "&Low limit:", "&High limit:", "H&ysteresis:", "S&tale after (s):"};
  static const char* const kHints[] = {
      "What the tag is, as every client shows it",
      "The unit of the shown value",
      "Shown value = value sent x scale + offset (not 0; empty: 1)",
      "Added after scaling (empty: 0)",
      "Decimal places shown, 0 to 9 (empty: as the value is)",
      "An alarm when the shown value falls below this",
      "An alarm when the shown value rises above this",
      "How far back inside a limit the value must come for its alarm to clear",
      "An alarm when the tag is silent for longer than this"};
  auto* form = new QFormLayout;
  for (int f = 0; f < FieldCount; ++f) {
    auto* edit = new QLineEdit(initial_[std::size_t(f)], this);
    // The widget carries its catalogue key as object name, so it can be looked up by that key.
    edit->setObjectName(QString::fromLatin1(KeyOf(Field(f))));
    edit->setToolTip(QString::fromLatin1(kHints[f]));
    edit->setAccessibleDescription(edit->toolTip());
    fields_[std::size_t(f)] = edit;
    form->addRow(QString::fromLatin1(kLabels[f]), edit);
  }

  note_ = new QLabel(this);
  note_->setObjectName(QStringLiteral("note"));
  note_->setWordWrap(true);
  note_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The text depends on file_ and creating_, so both must be settled by now.
  note_->setText(note());
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("error"));
  error_->setWordWrap(true);
  {
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, QColor(0xA0, 0x10, 0x10));
    error_->setPalette(red);
  }
  // Hidden until save has something to report, so it takes no room in the layout.
  error_->hide();

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
  if (creating_) buttons->button(QDialogButtonBox::Save)->setText(QStringLiteral("&Create file and save"));
  connect(buttons, &QDialogButtonBox::accepted, this, &CatalogueEditor::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CatalogueEditor::reject);

  // Measured in digit widths, so the minimum grows with the user's font.
  setMinimumWidth(fontMetrics().horizontalAdvance(QLatin1Char('0')) * 50);
  auto* all = new QVBoxLayout(this);
  all->addWidget(note_);
  all->addLayout(form);
  all->addWidget(error_);
  all->addWidget(buttons);
}

QString CatalogueEditor::file() const { return file_; }

QString CatalogueEditor::note() const {
  if (creating_) {
    return QStringLiteral("No tag catalogue is set: TELQUIN_CATALOGUE names the file every client reads. "
                          "Saving creates %1; set TELQUIN_CATALOGUE to that file and start the viewer again "
                          "for it to be read.")
        .arg(QDir::toNativeSeparators(file_));
  }
  return QStringLiteral("Saved to %1 (TELQUIN_CATALOGUE) and seen at once by every view. "
                        "A field emptied falls back to the station's catalogue, if it names one.")
      .arg(QDir::toNativeSeparators(file_));
}

QString CatalogueEditor::error() const { return error_->text(); }

bool CatalogueEditor::save() {
  const std::string section = TagName(tag_).toStdString();
  // The changed fields, each checked by the catalogue's reader.
  std::vector<std::pair<std::string, std::string>> changed;  // key, value ("" deletes)
  QStringList problems;
  for (int f = 0; f < FieldCount; ++f) {
    QString text = fields_[std::size_t(f)]->text().trimmed();
    // Unchanged fields are skipped, so whatever the file holds or lacks for them stays as it is.
    if (text == initial_[std::size_t(f)]) continue;
    // From Scale on the fields are numbers. An emptied one stays empty, since that is the sign to
    // delete its key.
    if (f >= Scale && !text.isEmpty()) text = FileNumber(text);
    const std::string key = KeyOf(Field(f)), value = text.toStdString();
    if (!value.empty()) {
      std::vector<std::string> found;
      // Parses a tiny catalogue holding just this section and key. The parsed result is dropped;
      // what counts is the list of problems.
      packet::Catalogue::Parse("[" + section + "]\n" + key + "=" + value + "\n", "Tag " + section, found);
      // "Scale=0: expected a number other than 0": the key and why, without
      // the file's place and the reader's "ignored" (nothing is written).
      for (const std::string& problem : found) {
        QString text = QString::fromStdString(problem);
        if (const qsizetype at = text.indexOf(QStringLiteral("] ")); at >= 0) text = text.mid(at + 2);
        // The 9 is the length of "; ignored".
        if (text.endsWith(QStringLiteral("; ignored"))) text.chop(9);
        problems << text;
      }
    }
    changed.emplace_back(key, value);
  }
  const auto fail = [&](const QString& why) {
    error_->setText(why);
    error_->show();
    return false;
  };
  // Comes after the loop, so the problems of several fields are shown together, and one bad value
  // keeps the good ones from being written too.
  if (!problems.isEmpty()) return fail(problems.join(u'\n'));
  if (changed.empty()) {
    // Removes a message left by an earlier attempt, for example when a rejected value has been
    // typed back to what it was.
    error_->clear();
    error_->hide();
    return true;
  }
  // The fallback path may lie in folders that do not exist yet.
  if (creating_) QDir().mkpath(QFileInfo(file_).absolutePath());
  std::string why;
  const bool written = platform::EditProfile(
      file_.toStdString(),
      [&](platform::ProfileEditor& editor) {
        for (const auto& [key, value] : changed) {
          // Emptying Low gives the pair "Low" and "", which removes the key instead of storing a
          // blank value.
          if (value.empty()) {
            editor.DeleteKey(section, key);
          } else if (!editor.Set(section, key, value)) {
            // A refused value ends the loop at once and tells EditProfile that the edit failed.
            return false;
          }
        }
        return true;
      },
      &why);
  if (!written) {
    return fail(QStringLiteral("%1 could not be written%2")
                    .arg(QDir::toNativeSeparators(file_), why.empty() ? QString() : QStringLiteral(": ") + QString::fromStdString(why)));
  }
  // The saved texts become the new baseline, so a second save without further typing writes
  // nothing. They are kept as typed: "0,01" stays "0,01" here although the file received "0.01".
  for (int f = 0; f < FieldCount; ++f) initial_[std::size_t(f)] = fields_[std::size_t(f)]->text().trimmed();
  error_->clear();
  error_->hide();
  return true;
}

void CatalogueEditor::accept() {
  // With nothing changed, save returns true and the dialog closes as after a write.
  if (save()) QDialog::accept();
}

}  // namespace orvian::views
