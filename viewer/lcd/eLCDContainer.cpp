/*
 * Holds other controls on its surface, places them by twips and hands its three colours down to
 * them. A scheme number first changes the container's own colours through eLCDModule::ApplyScheme,
 * then RecolorChildren copies them to the direct children by property name. placeChild does no
 * recolouring, so a control added later keeps its own colours until the next recolour.
 */
#include "viewer/lcd/eLCDContainer.h"

#include "viewer/lcd/eLCDModule.h"

eLCDContainer::eLCDContainer(QWidget* parent) : eLCDBase(parent, InitialBackColor) { eLCDModule::InitSchemes(); }

void eLCDContainer::setColorChildren(bool) { RecolorChildren(); }

void eLCDContainer::setScheme(qint32 scheme) {
  scheme_ = scheme;
  markChanged(QStringLiteral("Scheme"));
  // Schemes count from 1 and table rows from 0, so scheme 3 applies row 2. With 0 or a negative
  // number the container's colours stay, yet the children are still recoloured below.
  if (scheme > 0) {
    // Numbers past the table select no row: the current colours stay.
    if (scheme <= eLCDModule::SchemeCount) eLCDModule::ApplyScheme(static_cast<short>(scheme - 1), this);
  }
  RecolorChildren();
}

qint32 eLCDContainer::hwnd() const { return static_cast<qint32>(surface()->winId()); }

QList<QWidget*> eLCDContainer::childControls() const {
  return surface()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
}

void eLCDContainer::placeChild(QWidget* child, double left, double top, double width, double height) {
  if (!child) return;
  child->setParent(surface());
  // An LCD control takes the size that follows from the one given at once.
  if (auto* control = qobject_cast<eLCDBase*>(child))
    control->setTwipsGeometry(left, top, width, height);
  else
    child->setGeometry(lcd::twipsToPixels(left), lcd::twipsToPixels(top), std::max(0, lcd::twipsToPixels(width)),
                       std::max(0, lcd::twipsToPixels(height)));
  // setParent hides the widget, so a child added to a panel already on screen has to be shown
  // explicitly.
  if (isVisible()) child->show();
  updateGeometry();
}

QSize eLCDContainer::sizeHint() const {
  const QRect placed = surface()->childrenRect();
  if (placed.isEmpty()) return eLCDBase::sizeHint();
  const QRect inner = contentsRect();
  // QRect::right() is left + width - 1, hence the extra 1: with a width of 100 and a 2 pixel
  // border, inner.right() is 97 and 100 - 1 - 97 gives 2.
  const QMargins frame(inner.left(), inner.top(), width() - 1 - inner.right(), height() - 1 - inner.bottom());
  return QSize(placed.right() + 1, placed.bottom() + 1).grownBy(frame);
}

void eLCDContainer::RecolorChildren() {
  const QList<QWidget*> children = childControls();
  for (QWidget* child : children) {
    eLCDModule::WriteMember(child, "BackColor", backColor());
    eLCDModule::WriteMember(child, "OnColor", onColor());
    eLCDModule::WriteMember(child, "OffColor", offColor());
  }
}

void eLCDContainer::ReadProperties(const PropertyBag& bag) {
  for (const char* key : {"BackColor", "OnColor", "OffColor", "MouseIcon", "MousePointer", "BorderStyle"})
    readSharedKey(bag, QLatin1String(key));
  // The stored scheme number only: its colours are not applied again.
  scheme_ = toInt32(bag.ReadProperty(QStringLiteral("Scheme"), DefaultScheme), scheme_);
}

void eLCDContainer::WriteProperties(PropertyBag& bag) const {
  for (const char* key : {"BackColor", "OnColor", "OffColor", "MouseIcon", "MousePointer", "BorderStyle"})
    writeSharedKey(bag, QLatin1String(key));
  bag.WriteProperty(QStringLiteral("Scheme"), scheme_, DefaultScheme);
}
