#pragma once
// Named design-time values of a control, as a host keeps them for a stored form.
#include <QString>
#include <QStringList>
#include <QVariant>
#include <utility>
#include <vector>

class PropertyBag {
 public:
  // The stored value under name, or defaultValue when the key is missing.
  // Names compare without regard to case.
  QVariant ReadProperty(const QString& name, const QVariant& defaultValue = {}) const;

  // Stores value under name; a value equal to defaultValue is not written (an
  // earlier entry under the name is dropped, so reading gives the default).
  void WriteProperty(const QString& name, const QVariant& value, const QVariant& defaultValue = {});

  // Direct access, for a host that builds or inspects a stored design.
  void set(const QString& name, const QVariant& value);
  bool contains(const QString& name) const;
  QVariant value(const QString& name) const;
  void remove(const QString& name);
  void clear();
  QStringList keys() const;  // in the order they were first written
  bool isEmpty() const { return entries_.empty(); }

  // Names passed to ReadProperty, in call order; lets a host check what a
  // control asked for while loading.
  QStringList readLog() const { return readLog_; }
  void clearReadLog() { readLog_.clear(); }

  // Equality used for the default check: numbers (and booleans) by value
  // across their types, pictures by content, everything else by QVariant.
  static bool sameValue(const QVariant& a, const QVariant& b);

 private:
  std::vector<std::pair<QString, QVariant>>::const_iterator find(const QString& name) const;
  std::vector<std::pair<QString, QVariant>> entries_;
  mutable QStringList readLog_;
};
