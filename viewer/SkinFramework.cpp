// The skinning control's stand-in: a Qt style sheet read from the skin file.
#include "viewer/SkinFramework.h"

#include <QFile>
#include <QWidget>

bool SkinFramework::Invoke(int dispId, const QVariantList& args) {
  switch (dispId) {
    case DispIdLoadSkin:
      // The ini name may be left out: value(1) then gives an empty variant, where args[1] would be
      // out of range.
      return args.size() >= 1 && LoadSkin(args[0].toString(), args.value(1).toString());
    case DispIdApplyWindow:
      return args.size() == 1 && ApplyWindow(args[0].value<QWidget*>());
    default:
      return false;
  }
}

bool SkinFramework::LoadSkin(const QString& path, const QString&) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  skin_ = QString::fromUtf8(file.readAll());
  return true;
}

bool SkinFramework::ApplyWindow(orvian::HWND window) {
  // An empty sheet counts as no skin, so LoadSkin must have read a non-empty file first.
  if (!window || skin_.isEmpty()) return false;
  window->setStyleSheet(skin_);
  return true;
}
