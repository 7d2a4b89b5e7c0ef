#pragma once
// Members shared by the LCD controls: colours, mouse cursor, border, the five
// mouse events, the change notification and the shared saved keys.
#include <QFrame>
#include <QPixmap>
#include <QString>
#include <QVariant>

#include "viewer/lcd/PropertyBag.h"
#include "viewer/lcd/eLCDUnits.h"

class eLCDBase;
class QPainter;

// The client area of a control. It paints the control's background and image,
// carries the control's parts and any controls placed inside it, and reports
// the mouse in its own coordinates.
class eLCDSurface : public QWidget {
  Q_OBJECT
 public:
  explicit eLCDSurface(eLCDBase* owner);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  eLCDBase* owner_;
};

class eLCDBase : public QFrame {
  Q_OBJECT
  Q_PROPERTY(int BackColor READ backColor WRITE setBackColor)
  Q_PROPERTY(int OnColor READ onColor WRITE setOnColor)
  Q_PROPERTY(int OffColor READ offColor WRITE setOffColor)
  Q_PROPERTY(QPixmap MouseIcon READ mouseIcon WRITE setMouseIcon)
  Q_PROPERTY(short MousePointer READ mousePointer WRITE setMousePointer)
  Q_PROPERTY(short BorderStyle READ borderStyle WRITE setBorderStyle)

 public:
  // Defaults of the shared saved keys.
  static constexpr qint32 DefaultBackColor = static_cast<qint32>(0x8000000F);  // button face
  static constexpr qint32 DefaultOnColor = 0;
  static constexpr qint32 DefaultOffColor = 0x79996A;
  static constexpr short DefaultMousePointer = 0;
  static constexpr short DefaultBorderStyle = 0;
  static constexpr short CustomMousePointer = 99;  // the cursor is MouseIcon

  // Registered class name, e.g. "Orvian.eLCD".
  virtual QString progId() const = 0;

  // Loads and saves the design-time properties with the host's property set.
  virtual void ReadProperties(const PropertyBag& bag) = 0;
  virtual void WriteProperties(PropertyBag& bag) const = 0;

  qint32 backColor() const { return backColor_; }
  void setBackColor(qint32 color);
  qint32 onColor() const { return onColor_; }
  void setOnColor(qint32 color);
  qint32 offColor() const { return offColor_; }
  void setOffColor(qint32 color);
  QPixmap mouseIcon() const { return mouseIcon_; }
  void setMouseIcon(const QPixmap& icon);
  short mousePointer() const { return mousePointer_; }
  void setMousePointer(short pointer);  // 0 to 15 or 99; others are ignored
  short borderStyle() const { return borderStyle_; }
  void setBorderStyle(short style);  // 0 none, 1 fixed single; others are ignored

  // Member access by dispatch identifier, for hosts that address the caption
  // or state that way. Returns false for an identifier the control lacks.
  bool setByDispId(qint32 dispId, const QVariant& value);
  QVariant valueByDispId(qint32 dispId) const;
  // Name of the member behind a dispatch identifier, or empty.
  virtual QString memberForDispId(qint32 dispId) const;

  // The client area: drawing surface and parent of parts and placed controls.
  eLCDSurface* surface() const { return surface_; }

  // Geometry in twips (15 per pixel), as hosts and stored designs give it.
  int twipsLeft() const { return x() * lcd::TwipsPerPixel; }
  int twipsTop() const { return y() * lcd::TwipsPerPixel; }
  int twipsWidth() const { return width() * lcd::TwipsPerPixel; }
  int twipsHeight() const { return height() * lcd::TwipsPerPixel; }
  int scaleWidth() const;   // inner width in twips
  int scaleHeight() const;  // inner height in twips
  void setTwipsGeometry(double left, double top, double width, double height);
  void setTwipsWidth(double width);
  void setTwipsHeight(double height);

  // The size the control gives itself, for hosts and layouts.
  QSize sizeHint() const override;

  // The colour a value stands for here (system colours from this palette).
  QColor resolve(qint32 color) const { return lcd::oleColor(color, palette()); }

  // Converts a stored value to a 32-bit colour or 16-bit number.
  static qint32 toInt32(const QVariant& value, qint32 fallback);
  static short toInt16(const QVariant& value, short fallback);

 signals:
  // A saved property has a new value; the host should save it again.
  void propertyChanged(const QString& name);

  void Click();
  void DblClick();
  // Button: 1 left, 2 right, 4 middle; Shift: 1 Shift, 2 Ctrl, 4 Alt;
  // X, Y: position on the surface in twips.
  void MouseDown(short Button, short Shift, float X, float Y);
  void MouseMove(short Button, short Shift, float X, float Y);
  void MouseUp(short Button, short Shift, float X, float Y);

 protected:
  eLCDBase(QWidget* parent, qint32 initialBackColor);

  void markChanged(const QString& name) { emit propertyChanged(name); }

  // Surface settings without change mark or follow-up, as loading applies them.
  void setSurfaceBackColor(qint32 color);
  void setSurfaceMousePointer(short pointer);
  void setSurfaceBorderStyle(short style);
  void storeOnColor(qint32 color) { onColor_ = color; }
  void storeOffColor(qint32 color) { offColor_ = color; }

  // Follow-ups of the shared writes.
  virtual void afterBackColorWrite() {}
  virtual void afterOnColorWrite() {}
  virtual void afterOffColorWrite() {}
  // The surface's background changed (by a write or by loading).
  virtual void surfaceBackColorChanged() {}
  // The surface was resized. Works out what follows from the new size; the
  // control's own size is not changed here (see fittedSize).
  virtual void resizeNotification() {}
  // The size the control takes when it has the given size: the height of a
  // display follows its width, a legend is the size of its word. The default
  // keeps any size.
  virtual QSize fittedSize(const QSize& current) const { return current; }
  // Takes the fitted size now, unless a layout places the control (a layout
  // asks sizeHint and heightForWidth instead).
  void fitSize();
  // Whether a layout of the parent places this control.
  bool placedByLayout() const;
  // The palette changed: colours given as system colours read differently.
  virtual void paletteChanged() {}
  // Paints the client area; the default fills it with the background.
  virtual void paintSurface(QPainter& painter, const QRect& dirty);

  // Loads or saves one shared key with its default. Loaded colours go through
  // the member writes unless loadsColorsDirectly().
  void readSharedKey(const PropertyBag& bag, const QString& key);
  void writeSharedKey(PropertyBag& bag, const QString& key) const;
  virtual bool loadsColorsDirectly() const { return false; }

  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  friend class eLCDSurface;
  void syncSurface();
  void applyCursor();
  void surfaceMouse(QMouseEvent* event, int kind);

  eLCDSurface* surface_;
  qint32 backColor_;
  qint32 onColor_ = DefaultOnColor;
  qint32 offColor_ = DefaultOffColor;
  QPixmap mouseIcon_;
  short mousePointer_ = DefaultMousePointer;
  short borderStyle_ = DefaultBorderStyle;
  bool pressedLeft_ = false;
  bool afterDoubleClick_ = false;
  bool fitPending_ = false;
};
