// Reads a window's stored design (format in FormDesign.h).
#include "viewer/FormDesign.h"

#include <QFile>
#include <QFont>
#include <QRegularExpression>

namespace orvian {
namespace {

// One value of a property line, from position `at`; advances past it.
bool ReadValue(const QString& text, qsizetype& at, QVariant& value) {
  while (at < text.size() && text[at].isSpace()) ++at;
  // Nothing left to read is a failure, which rejects both "Key =" and a list that ends in a comma.
  if (at >= text.size()) return false;
  if (text[at] == u'"') {
    QString s;
    for (++at; at < text.size(); ++at) {
      if (text[at] == u'"') {
        // A doubled quote stands for one quote and does not end the text: "a""b" reads as a"b.
        // Commas inside the quotes are plain text too.
        if (at + 1 < text.size() && text[at + 1] == u'"') {
          s += u'"';
          ++at;
          continue;
        }
        ++at;
        value = s;
        return true;
      }
      s += text[at];
    }
    return false;  // unterminated
  }
  qsizetype end = at;
  while (end < text.size() && text[end] != u',') ++end;
  const QString word = text.mid(at, end - at).trimmed();
  at = end;
  bool ok = false;
  if (word.compare(u"True", Qt::CaseInsensitive) == 0) {
    value = true;
  } else if (word.compare(u"False", Qt::CaseInsensitive) == 0) {
    value = false;
  } else if (word.startsWith(u"0x", Qt::CaseInsensitive)) {
    // Read as unsigned so that all 32 bits fit, then kept as the same bits signed: 0xFFFFFFFF
    // becomes -1. More than 32 bits fails.
    const quint32 n = word.mid(2).toUInt(&ok, 16);
    if (!ok) return false;
    // The whole-number test comes before the decimal one, so 12 stays an int, while 12.5 and
    // 3000000000, too large for an int, become doubles.
    value = static_cast<qint32>(n);
  } else if (const int n = word.toInt(&ok); ok) {
    value = n;
  } else if (const double d = word.toDouble(&ok); ok) {
    value = d;
  } else if (!word.isEmpty() && word[0].isLetter()) {
    value = word;  // a bare word, such as a font attribute
  } else {
    return false;
  }
  return true;
}

// Needs at least one value and a comma between values; text after a closing quote, as in "a" b,
// fails. On failure `values` may already hold the first ones, so the caller must drop it.
bool ReadValues(const QString& text, QVariantList& values) {
  qsizetype at = 0;
  for (;;) {
    QVariant v;
    if (!ReadValue(text, at, v)) return false;
    values.append(v);
    while (at < text.size() && text[at].isSpace()) ++at;
    if (at >= text.size()) return true;
    if (text[at] != u',') return false;
    ++at;
  }
}

// "family", points[, Bold][, Italic][, Underline][, Strikethru]
bool ToFont(const QVariantList& values, QFont& font) {
  if (values.size() < 2 || values[0].typeId() != QMetaType::QString) return false;
  bool ok = false;
  const double points = values[1].toDouble(&ok);
  if (!ok || points <= 0) return false;
  font = QFont(values[0].toString());
  font.setPointSizeF(points);
  for (qsizetype i = 2; i < values.size(); ++i) {
    const QString word = values[i].toString();
    if (word.compare(u"Bold", Qt::CaseInsensitive) == 0) {
      font.setBold(true);
    } else if (word.compare(u"Italic", Qt::CaseInsensitive) == 0) {
      font.setItalic(true);
    } else if (word.compare(u"Underline", Qt::CaseInsensitive) == 0) {
      font.setUnderline(true);
    } else if (word.compare(u"Strikethru", Qt::CaseInsensitive) == 0) {
      font.setStrikeOut(true);
    } else {
      // One unknown attribute rejects the whole font, though `font` has been changed by then; use
      // it only when the result is true.
      return false;
    }
  }
  return true;
}

}  // namespace

// Names are compared with case, unlike the property keys Class, Container and Font. The pointer
// goes into `controls` and is good only while that list is unchanged.
const DesignedControl* FormDesign::find(const QString& name, int index) const {
  for (const DesignedControl& c : controls) {
    if (c.name == name && c.index == index) return &c;
  }
  return nullptr;
}

FormDesign ParseFormDesign(const QString& text) {
  // "[Label(3)]" gives the name Label and index 3; "[Label]" leaves the second group uncaptured,
  // so the index stays -1.
  static const QRegularExpression section(QStringLiteral(R"(^\[(\w+)(?:\((\d+)\))?\]$)"));
  FormDesign design;
  const QStringList lines = text.split(u'\n');
  for (qsizetype n = 0; n < lines.size(); ++n) {
    const QString line = lines[n].trimmed();
    // Records the line, counted from 1, and lets parsing go on, so one bad line costs only itself
    // and a single pass collects every error.
    const auto fail = [&] {
      design.errors.append(QStringLiteral("line %1: %2").arg(n + 1).arg(line));
    };
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    if (line.startsWith(u'[')) {
      const QRegularExpressionMatch m = section.match(line);
      if (!m.hasMatch()) {
        fail();
        continue;
      }
      DesignedControl control;
      control.name = m.captured(1);
      if (m.hasCaptured(2)) control.index = m.captured(2).toInt();
      design.controls.append(control);
      continue;
    }
    const qsizetype eq = line.indexOf(u'=');
    // Rejects a line without "=", one with nothing before it, and a property ahead of the first
    // section, which has no control to belong to. Later "=" signs belong to the value.
    if (eq <= 0 || design.controls.isEmpty()) {
      fail();
      continue;
    }
    const QString key = line.left(eq).trimmed();
    QVariantList values;
    if (!ReadValues(line.mid(eq + 1), values)) {
      fail();
      continue;
    }
    DesignedControl& control = design.controls.last();
    if (key.compare(u"Class", Qt::CaseInsensitive) == 0) {
      control.className = values.value(0).toString();
    } else if (key.compare(u"Container", Qt::CaseInsensitive) == 0) {
      control.container = values.value(0).toString();
    } else if (key.compare(u"Font", Qt::CaseInsensitive) == 0) {
      QFont font;
      if (!ToFont(values, font)) {
        fail();
        continue;
      }
      // Stored as a QFont, so a reader of the property gets a ready font and not the list it was
      // written as.
      control.properties.set(key, font);
    } else if (values.size() == 1) {
      // A single value is stored bare and several as a list: "1" gives an int, "1, 2" a
      // QVariantList. Readers of a property must expect either form.
      control.properties.set(key, values[0]);
    } else {
      control.properties.set(key, values);
    }
  }
  return design;
}

FormDesign LoadFormDesign(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    FormDesign design;
    design.errors.append(QStringLiteral("cannot read %1").arg(path));
    return design;
  }
  return ParseFormDesign(QString::fromUtf8(file.readAll()));
}

}  // namespace orvian
