#pragma once
// A panel of LCD glass carrying other controls; it can hand its colours down
// to them, and offers the five colour schemes.
#include "viewer/lcd/eLCDBase.h"

class eLCDContainer : public eLCDBase {
  Q_OBJECT
  Q_PROPERTY(bool ColorChildren READ colorChildren WRITE setColorChildren)
  Q_PROPERTY(int Scheme READ scheme WRITE setScheme)
  Q_PROPERTY(qint32 hwnd READ hwnd)

 public:
  static constexpr qint32 InitialBackColor = static_cast<qint32>(0x80000016);  // 3-D light
  static constexpr qint32 DefaultScheme = 0;

  explicit eLCDContainer(QWidget* parent = nullptr);

  QString progId() const override { return QStringLiteral("Orvian.eLCDContainer"); }
  void ReadProperties(const PropertyBag& bag) override;
  void WriteProperties(PropertyBag& bag) const override;

  // A command in the form of a property: any write recolours the children.
  bool colorChildren() const { return false; }
  void setColorChildren(bool);
  qint32 scheme() const { return scheme_; }
  void setScheme(qint32 scheme);
  // Native handle of the container's surface.
  qint32 hwnd() const;

  void RecolorChildren();

  // Room for the controls placed inside, and the border.
  QSize sizeHint() const override;

  // The controls placed directly inside, in the order they were placed.
  QList<QWidget*> childControls() const;
  // Places a control inside, at a position and size in twips from the inner
  // top-left corner.
  void placeChild(QWidget* child, double left, double top, double width, double height);

 private:
  qint32 scheme_ = DefaultScheme;
};
