#pragma once
// Stand-in for the skinning control a window hosts invisibly: member 2 loads
// a skin file (here a Qt style sheet), member 3 applies the loaded skin to a
// window. A skin file that cannot be read changes nothing.
#include <QObject>
#include <QString>
#include <QVariant>

#include "viewer/WindowHandles.h"

class SkinFramework : public QObject {
  Q_OBJECT
 public:
  static constexpr int DispIdLoadSkin = 2;
  static constexpr int DispIdApplyWindow = 3;

  explicit SkinFramework(QObject* parent = nullptr) : QObject(parent) {}

  // Late-bound call by dispatch identifier, as the host makes it. Member 2
  // takes the skin file and an ini name (unused), member 3 a window handle
  // (a QWidget*). Returns whether the member did its work.
  bool Invoke(int dispId, const QVariantList& args);

  bool LoadSkin(const QString& path, const QString& ini);
  bool ApplyWindow(orvian::HWND window);

  // The loaded style sheet, empty until a skin was loaded.
  QString skin() const { return skin_; }

 private:
  QString skin_;
};
