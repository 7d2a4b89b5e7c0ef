#pragma once
// Seven-segment LCD display: one character per digit position, lit segments
// in OnColor, unlit ones faintly in OffColor, a decimal point between any two
// digits or at either end.
#include <QImage>
#include <vector>

#include "viewer/lcd/eLCDBase.h"

class eLCD : public eLCDBase {
  Q_OBJECT
  Q_PROPERTY(QVariant Caption READ caption WRITE setCaption)
  Q_PROPERTY(int Digits READ digits WRITE setDigits)

 public:
  // A stroke from (X1, Y1) to (X2, Y2) in twips from the surface's top-left.
  struct LineRecord {
    float X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  };

  static constexpr short DefaultSize = 100;
  static constexpr short DefaultDigits = 8;
  static constexpr qint32 InitialBackColor = static_cast<qint32>(0x80000016);  // 3-D light
  static const QString DefaultCaption;  // "12345678"

  explicit eLCD(QWidget* parent = nullptr);

  QString progId() const override { return QStringLiteral("Orvian.eLCD"); }
  void ReadProperties(const PropertyBag& bag) override;
  void WriteProperties(PropertyBag& bag) const override;
  QString memberForDispId(qint32 dispId) const override;

  QVariant caption() const { return caption_; }
  // Any value is taken as text; "," becomes ".". Marks "Caption" changed on
  // every write, redraws only when the text differs.
  void setCaption(const QVariant& value);
  int digits() const { return digits_; }
  void setDigits(int count);  // clamped to 1..99

  // Pattern of seven "0"/"1" for one character, segment s at position s.
  static QString SegmentMap(QChar c);
  // The same pattern as a mask: bit s set when segment s is lit.
  static quint8 segmentMask(QChar c);

  // Asks for the caption to be drawn again; the drawing itself happens when
  // the surface is painted, so several changes in a row cost one drawing.
  void DrawCaption();
  void LayoutDigits();

  // The height follows the width, the border and Digits.
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

  // Segment length in twips, worked out on every resize; saved as "Size".
  short segmentSize() const { return size_; }
  // Pen width in pixels that the segments are drawn with at this size.
  int penWidth() const { return penWidth_; }
  // Geometry: 7 x Digits segment records (7*d + s) and Digits + 1 points.
  const std::vector<LineRecord>& segments() const { return seg_; }
  const std::vector<LineRecord>& dots() const { return dot_; }
  // Number of times the image was drawn (in whole or in part) so far.
  int drawPasses() const { return drawPasses_; }
  // The image the surface shows, in device pixels, brought up to date.
  const QImage& image() const;
  // Scale the drawing is shown at: 1 unless the laid-out digits would reach
  // past the surface, in which case they are shrunk to fit inside it.
  double fitScale() const { return fitScale_; }

 protected:
  bool loadsColorsDirectly() const override { return true; }
  void afterBackColorWrite() override { redrawAll(); }
  void afterOnColorWrite() override { redrawAll(); }
  void afterOffColorWrite() override { redrawAll(); }
  void surfaceBackColorChanged() override { redrawAll(); }
  void paletteChanged() override { redrawAll(); }
  void resizeNotification() override { ResizeComputation(); }
  QSize fittedSize(const QSize& current) const override;
  void paintSurface(QPainter& painter, const QRect& dirty) override;

 private:
  // A record placed on the image: end points and the box it may touch, in
  // device pixels.
  struct Stroke {
    QPointF a, b;
    QRect box;
  };

  void ResizeComputation();
  int shownDigits() const;
  // Segment length for a width in twips; false when it does not fit 16 bits.
  bool sizeForWidth(int widthTwips, short& size) const;
  void redrawAll();
  void placeStrokes(const QSize& devicePixels, qreal ratio) const;
  void render() const;
  void drawStroke(QPainter& painter, const Stroke& s, bool lit) const;
  const QImage& stamp(const Stroke& s, bool lit) const;

  QString caption_;
  short digits_ = DefaultDigits;
  short size_ = DefaultSize;
  bool inResize_ = false;
  bool laidOut_ = false;
  std::vector<LineRecord> seg_;
  std::vector<LineRecord> dot_;
  int penWidth_ = 1;

  // The image and what it shows, rebuilt lazily when painted.
  mutable QImage image_;
  mutable std::vector<Stroke> segPx_, dotPx_;
  mutable std::vector<quint8> shownMasks_;  // per digit, as drawn
  mutable int shownLit_ = -1;
  mutable bool placed_ = false;      // segPx_/dotPx_ match the layout and surface
  mutable bool imageValid_ = false;  // false: draw everything again
  mutable double fitScale_ = 1.0;
  mutable qreal placedRatio_ = 0;
  mutable double penDevice_ = 1;
  // Every stroke of one shape and colour looks the same wherever it lies
  // (end points are on the same pixel grid): each shape is drawn once and
  // stamped onto the image, instead of rasterising every stroke each time.
  struct Stamp {
    QPoint delta;  // b - a, in device pixels
    bool lit;
    QImage image;
  };
  mutable std::vector<Stamp> stamps_;
  mutable bool stampsValid_ = false;
  mutable int drawPasses_ = 0;
};
