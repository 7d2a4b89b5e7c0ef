/*
 * Keeps named values in a vector of pairs, so keys come out in the order of first writing and a
 * lookup is a linear, case-blind search through find. WriteProperty stores only what differs from
 * the default, as judged by sameValue, and ReadProperty puts the default back when the name is
 * missing. Reads through ReadProperty are also logged.
 */
#include "viewer/lcd/PropertyBag.h"

#include <QImage>
#include <QPixmap>
#include <algorithm>

std::vector<std::pair<QString, QVariant>>::const_iterator PropertyBag::find(const QString& name) const {
  return std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) {
    return e.first.compare(name, Qt::CaseInsensitive) == 0;
  });
}

QVariant PropertyBag::ReadProperty(const QString& name, const QVariant& defaultValue) const {
  // Logged before the lookup, so names that are missing appear too; value and contains leave no
  // trace.
  readLog_ << name;
  const auto it = find(name);
  return it == entries_.end() ? defaultValue : it->second;
}

void PropertyBag::WriteProperty(const QString& name, const QVariant& value, const QVariant& defaultValue) {
  if (sameValue(value, defaultValue)) {
    remove(name);
    return;
  }
  set(name, value);
}

void PropertyBag::set(const QString& name, const QVariant& value) {
  const auto it = find(name);
  if (it == entries_.end()) {
    entries_.emplace_back(name, value);
  } else {
    // find returns a const iterator, so the entry is reached by index. Its place and the spelling
    // of its first writing stay.
    entries_[static_cast<size_t>(it - entries_.begin())].second = value;
  }
}

bool PropertyBag::contains(const QString& name) const { return find(name) != entries_.end(); }

QVariant PropertyBag::value(const QString& name) const {
  const auto it = find(name);
  return it == entries_.end() ? QVariant() : it->second;
}

void PropertyBag::remove(const QString& name) {
  const auto it = find(name);
  if (it != entries_.end()) entries_.erase(it);
}

void PropertyBag::clear() {
  entries_.clear();
  readLog_.clear();
}

QStringList PropertyBag::keys() const {
  QStringList out;
  for (const auto& e : entries_) out << e.first;
  return out;
}

namespace {
bool isNumber(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
    case QMetaType::Double:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool PropertyBag::sameValue(const QVariant& a, const QVariant& b) {
  if (!a.isValid() || !b.isValid()) {
    // A missing picture is "none", as is an empty variant.
    auto none = [](const QVariant& v) {
      return !v.isValid() || (v.typeId() == QMetaType::QPixmap && v.value<QPixmap>().isNull());
    };
    // An invalid variant equals only another invalid one or a null pixmap; against 0 or an empty
    // string it differs.
    return none(a) && none(b);
  }
  if (isNumber(a) && isNumber(b)) {
    // One floating-point side makes both compare as double, so 2 and 2.5 differ, while true equals
    // 1.
    if (a.typeId() == QMetaType::Double || a.typeId() == QMetaType::Float || b.typeId() == QMetaType::Double ||
        b.typeId() == QMetaType::Float)
      return a.toDouble() == b.toDouble();
    return a.toLongLong() == b.toLongLong();
  }
  if (a.typeId() == QMetaType::QPixmap && b.typeId() == QMetaType::QPixmap) {
    const QPixmap pa = a.value<QPixmap>(), pb = b.value<QPixmap>();
    if (pa.isNull() || pb.isNull()) return pa.isNull() == pb.isNull();
    // Equal cache keys mean the same pixmap data and spare the costly conversion to images.
    return pa.cacheKey() == pb.cacheKey() || pa.toImage() == pb.toImage();
  }
  return a == b;
}
