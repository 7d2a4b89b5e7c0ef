/*
 * Gives the LCD controls their common base: a child surface filling the area inside the border,
 * shared properties, geometry in twips, loading and saving, and mouse events. The public setters
 * store a value and emit propertyChanged, and the colour setters then call a virtual follow-up;
 * the setSurface variants used in loading emit nothing. Paint and mouse events reach the surface
 * first and are handed to the owning control. A resize moves the surface, notifies the subclass
 * and, outside a layout, may queue a correction to the size that fittedSize gives.
 */
#include "viewer/lcd/eLCDBase.h"

#include <QCursor>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>
#include <limits>

#include "viewer/lcd/eLCDAccessible.h"

// ---------------------------------------------------------------- surface

eLCDSurface::eLCDSurface(eLCDBase* owner) : QWidget(owner), owner_(owner) {
  // Qt does not clear the background of an opaque widget before painting, so a paintSurface
  // override must cover the whole dirty area or old pixels stay.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);  // MouseMove is raised without a button held, too
}

void eLCDSurface::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  owner_->paintSurface(painter, event->rect());
}

namespace {
enum MouseKind { Press, Release, DoubleClick, Move };
}

void eLCDSurface::mousePressEvent(QMouseEvent* event) { owner_->surfaceMouse(event, Press); }
void eLCDSurface::mouseReleaseEvent(QMouseEvent* event) { owner_->surfaceMouse(event, Release); }
void eLCDSurface::mouseDoubleClickEvent(QMouseEvent* event) { owner_->surfaceMouse(event, DoubleClick); }
void eLCDSurface::mouseMoveEvent(QMouseEvent* event) { owner_->surfaceMouse(event, Move); }

// ------------------------------------------------------------------- base

eLCDBase::eLCDBase(QWidget* parent, qint32 initialBackColor)
    : QFrame(parent), surface_(new eLCDSurface(this)), backColor_(initialBackColor) {
  eLCDAccessible::install();
  setFrameStyle(QFrame::NoFrame);
  syncSurface();
}

// surfaceBackColorChanged runs inside the first call and afterBackColorWrite comes last, with the
// change mark between them; a handler of propertyChanged already reads the new colour.
void eLCDBase::setBackColor(qint32 color) {
  setSurfaceBackColor(color);
  markChanged(QStringLiteral("BackColor"));
  afterBackColorWrite();
}

void eLCDBase::setOnColor(qint32 color) {
  onColor_ = color;
  markChanged(QStringLiteral("OnColor"));
  afterOnColorWrite();
}

void eLCDBase::setOffColor(qint32 color) {
  offColor_ = color;
  markChanged(QStringLiteral("OffColor"));
  afterOffColorWrite();
}

void eLCDBase::setMouseIcon(const QPixmap& icon) {
  mouseIcon_ = icon;
  applyCursor();
  markChanged(QStringLiteral("MouseIcon"));
}

void eLCDBase::setMousePointer(short pointer) {
  // Tested here as well as in the surface setter, since an ignored value must not raise a change
  // mark either.
  if ((pointer < 0 || pointer > 15) && pointer != CustomMousePointer) return;
  setSurfaceMousePointer(pointer);
  markChanged(QStringLiteral("MousePointer"));
}

void eLCDBase::setBorderStyle(short style) {
  if (style != 0 && style != 1) return;
  setSurfaceBorderStyle(style);
  markChanged(QStringLiteral("BorderStyle"));
}

void eLCDBase::setSurfaceBackColor(qint32 color) {
  backColor_ = color;
  surfaceBackColorChanged();
  surface_->update();
}

void eLCDBase::setSurfaceMousePointer(short pointer) {
  // The surface knows the standard shapes 0 to 15 and the custom one.
  if ((pointer < 0 || pointer > 15) && pointer != CustomMousePointer) return;
  mousePointer_ = pointer;
  applyCursor();
}

void eLCDBase::setSurfaceBorderStyle(short style) {
  if (style != 0 && style != 1) return;
  borderStyle_ = style;
  if (style == 1) {
    // A sunken edge two pixels wide (30 twips) on each side.
    setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    setLineWidth(2);
  } else {
    setFrameStyle(QFrame::NoFrame);
  }
  // The border changes the inner area while the control keeps its size, so the surface is placed
  // again here and not left to resizeEvent.
  syncSurface();
  // The border takes room from the surface, and a display's height depends on it.
  updateGeometry();
  fitSize();
}

void eLCDBase::applyCursor() {
  static const Qt::CursorShape shapes[16] = {
      Qt::ArrowCursor,    Qt::ArrowCursor,     Qt::CrossCursor,     Qt::IBeamCursor,
      Qt::ArrowCursor,    Qt::SizeAllCursor,   Qt::SizeBDiagCursor, Qt::SizeVerCursor,
      Qt::SizeFDiagCursor, Qt::SizeHorCursor,  Qt::UpArrowCursor,   Qt::WaitCursor,
      Qt::ForbiddenCursor, Qt::BusyCursor,     Qt::WhatsThisCursor, Qt::SizeAllCursor,
  };
  if (mousePointer_ == CustomMousePointer) {
    if (mouseIcon_.isNull())
      surface_->unsetCursor();
    else
      surface_->setCursor(QCursor(mouseIcon_));
  } else if (mousePointer_ == 0) {
    // Without a cursor of its own the surface shows that of the widget around it; pointer 1, by
    // contrast, forces the arrow.
    surface_->unsetCursor();
  } else {
    // The setters let through 0 to 15 and 99 alone, and 0 and 99 are handled above, so the index
    // stays inside the table.
    surface_->setCursor(shapes[mousePointer_]);
  }
}

QString eLCDBase::memberForDispId(qint32) const { return {}; }

bool eLCDBase::setByDispId(qint32 dispId, const QVariant& value) {
  const QString name = memberForDispId(dispId);
  if (name.isEmpty()) return false;
  // Going through the Qt property runs the normal setter with its checks and change mark. The
  // result is also false when the value cannot be converted to the property's type.
  return setProperty(name.toLatin1().constData(), value);
}

QVariant eLCDBase::valueByDispId(qint32 dispId) const {
  const QString name = memberForDispId(dispId);
  if (name.isEmpty()) return {};
  return property(name.toLatin1().constData());
}

// contentsRect leaves out the border: a bordered control 97 pixels wide has 93 inside, which is
// 1395 twips.
int eLCDBase::scaleWidth() const { return contentsRect().width() * lcd::TwipsPerPixel; }
int eLCDBase::scaleHeight() const { return contentsRect().height() * lcd::TwipsPerPixel; }

void eLCDBase::setTwipsGeometry(double left, double top, double width, double height) {
  setGeometry(lcd::twipsToPixels(left), lcd::twipsToPixels(top), std::max(0, lcd::twipsToPixels(width)),
              std::max(0, lcd::twipsToPixels(height)));
  fitSize();
}

void eLCDBase::setTwipsWidth(double w) {
  resize(std::max(0, lcd::twipsToPixels(w)), height());
  fitSize();
}

void eLCDBase::setTwipsHeight(double h) {
  resize(width(), std::max(0, lcd::twipsToPixels(h)));
  fitSize();
}

QSize eLCDBase::sizeHint() const { return fittedSize(QSize(100, 30)); }

namespace {
// Searches nested layouts too, as a control in an inner row is not itself an item of the parent's
// outer layout.
bool layoutHolds(const QLayout* layout, const QWidget* widget) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->widget() == widget) return true;
    if (item->layout() && layoutHolds(item->layout(), widget)) return true;
  }
  return false;
}
}  // namespace

bool eLCDBase::placedByLayout() const {
  const QWidget* parent = parentWidget();
  return parent && parent->layout() && layoutHolds(parent->layout(), this);
}

void eLCDBase::fitSize() {
  // Cleared before the resize, so that a resize event raised below can queue another correction.
  fitPending_ = false;
  if (placedByLayout()) return;
  const QSize fitted = fittedSize(size());
  if (fitted != size()) resize(fitted);
}

qint32 eLCDBase::toInt32(const QVariant& value, qint32 fallback) {
  bool ok = false;
  if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
    const double d = lcd::roundHalfEven(value.toDouble());
    // The negated range test also turns NaN away. The casts through qint64 and quint32 wrap the
    // upper half of the range: 2147483663.0 becomes -2147483633, the signed form of 0x8000000F.
    if (!(d >= -2147483648.0 && d <= 4294967295.0)) return fallback;
    return static_cast<qint32>(static_cast<quint32>(static_cast<qint64>(d)));
  }
  const qlonglong n = value.toLongLong(&ok);
  if (!ok) return fallback;
  // Colours arrive signed or unsigned; 0x8000000F and -2147483633 are one value.
  if (n < std::numeric_limits<qint32>::min() || n > static_cast<qlonglong>(std::numeric_limits<quint32>::max()))
    return fallback;
  return static_cast<qint32>(static_cast<quint32>(n));
}

short eLCDBase::toInt16(const QVariant& value, short fallback) {
  bool ok = false;
  // Numeric text and fractions are accepted by way of double. An empty variant does not convert
  // and yields the fallback, as does 40000, which is above 32767.
  const double d = lcd::roundHalfEven(value.toDouble(&ok));
  if (!ok || !(d >= -32768.0 && d <= 32767.0)) return fallback;
  return static_cast<short>(d);
}

// A value that cannot be converted leaves the current setting in place, and an unknown key does
// nothing. BackColor, MousePointer and BorderStyle load without a change mark; MouseIcon goes
// through its public setter and raises one, as do OnColor and OffColor unless loadsColorsDirectly
// returns true.
void eLCDBase::readSharedKey(const PropertyBag& bag, const QString& key) {
  if (key == QLatin1String("BackColor")) {
    setSurfaceBackColor(toInt32(bag.ReadProperty(key, DefaultBackColor), backColor_));
  } else if (key == QLatin1String("OnColor")) {
    const qint32 v = toInt32(bag.ReadProperty(key, DefaultOnColor), onColor_);
    if (loadsColorsDirectly())
      storeOnColor(v);
    else
      setOnColor(v);
  } else if (key == QLatin1String("OffColor")) {
    const qint32 v = toInt32(bag.ReadProperty(key, DefaultOffColor), offColor_);
    if (loadsColorsDirectly())
      storeOffColor(v);
    else
      setOffColor(v);
  } else if (key == QLatin1String("MouseIcon")) {
    setMouseIcon(bag.ReadProperty(key, QPixmap()).value<QPixmap>());
  } else if (key == QLatin1String("MousePointer")) {
    setSurfaceMousePointer(toInt16(bag.ReadProperty(key, DefaultMousePointer), mousePointer_));
  } else if (key == QLatin1String("BorderStyle")) {
    setSurfaceBorderStyle(toInt16(bag.ReadProperty(key, DefaultBorderStyle), borderStyle_));
  }
}

// The defaults passed here must stay the same as those in readSharedKey, or a value left out for
// equalling its default would load as another. Colours are written unresolved, so a system colour
// stays one.
void eLCDBase::writeSharedKey(PropertyBag& bag, const QString& key) const {
  if (key == QLatin1String("BackColor"))
    bag.WriteProperty(key, backColor_, DefaultBackColor);
  else if (key == QLatin1String("OnColor"))
    bag.WriteProperty(key, onColor_, DefaultOnColor);
  else if (key == QLatin1String("OffColor"))
    bag.WriteProperty(key, offColor_, DefaultOffColor);
  else if (key == QLatin1String("MouseIcon"))
    bag.WriteProperty(key, mouseIcon_, QPixmap());
  else if (key == QLatin1String("MousePointer"))
    bag.WriteProperty(key, mousePointer_, DefaultMousePointer);
  else if (key == QLatin1String("BorderStyle"))
    bag.WriteProperty(key, borderStyle_, DefaultBorderStyle);
}

void eLCDBase::paintSurface(QPainter& painter, const QRect& dirty) { painter.fillRect(dirty, resolve(backColor_)); }

void eLCDBase::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  syncSurface();
  resizeNotification();
  // A size a host imposed directly is corrected once this event is over:
  // resizing from inside it would leave the surface at the old size when the
  // control is hidden (the resize event is then only pending).
  if (!fitPending_ && !placedByLayout() && fittedSize(size()) != size()) {
    // One queued correction stands for several resizes in a row.
    fitPending_ = true;
    QMetaObject::invokeMethod(this, &eLCDBase::fitSize, Qt::QueuedConnection);
  }
}

void eLCDBase::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) {
    paletteChanged();
    surface_->update();
  }
}

void eLCDBase::syncSurface() { surface_->setGeometry(contentsRect()); }

void eLCDBase::surfaceMouse(QMouseEvent* event, int kind) {
  short shift = 0;
  const Qt::KeyboardModifiers mods = event->modifiers();
  if (mods & Qt::ShiftModifier) shift |= 1;
  if (mods & Qt::ControlModifier) shift |= 2;
  if (mods & Qt::AltModifier) shift |= 4;
  auto mask = [](Qt::MouseButtons b) {
    short m = 0;
    if (b & Qt::LeftButton) m |= 1;
    if (b & Qt::RightButton) m |= 2;
    if (b & Qt::MiddleButton) m |= 4;
    return m;
  };
  const QPointF p = event->position();
  const float x = static_cast<float>(p.x() * lcd::TwipsPerPixel);
  const float y = static_cast<float>(p.y() * lcd::TwipsPerPixel);

  // For a left double click Qt delivers press, release, double click, release, which comes out as
  // MouseDown, MouseUp, Click, DblClick, MouseUp.
  switch (kind) {
    case Press:
      if (event->button() == Qt::LeftButton) pressedLeft_ = true;
      emit MouseDown(mask(event->button()), shift, x, y);
      break;
    case DoubleClick:
      // The second press of a double click raises DblClick instead of MouseDown.
      if (event->button() == Qt::LeftButton) {
        afterDoubleClick_ = true;
        pressedLeft_ = false;
        emit DblClick();
      } else {
        emit MouseDown(mask(event->button()), shift, x, y);
      }
      break;
    case Release: {
      emit MouseUp(mask(event->button()), shift, x, y);
      if (event->button() == Qt::LeftButton) {
        // The second release of a double click and a release outside the surface give no Click.
        // Both flags are reset before the signal, so a handler that runs its own event loop does
        // not meet old ones.
        const bool click = pressedLeft_ && !afterDoubleClick_ && surface_->rect().contains(p.toPoint());
        pressedLeft_ = false;
        afterDoubleClick_ = false;
        if (click) emit Click();
      }
      break;
    }
    case Move:
      // A move has no button of its own, so the mask holds the buttons being held down, for
      // instance 3 for left and right together.
      emit MouseMove(mask(event->buttons()), shift, x, y);
      break;
    default:
      break;
  }
}
