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

  void DrawCaption();
  void LayoutDigits();

  // Segment length in twips, worked out on every resize; saved as "Size".
  short segmentSize() const { return size_; }
  // Pen width in pixels of the last drawing pass.
  int penWidth() const { return penWidth_; }
  // Geometry: 7 x Digits segment records (7*d + s) and Digits + 1 points.
  const std::vector<LineRecord>& segments() const { return seg_; }
  const std::vector<LineRecord>& dots() const { return dot_; }
  // Number of drawing passes run so far.
  int drawPasses() const { return drawPasses_; }
  // The image the surface shows (client-area pixels).
  const QImage& image() const { return image_; }

 protected:
  bool loadsColorsDirectly() const override { return true; }
  void afterBackColorWrite() override { DrawCaption(); }
  void afterOnColorWrite() override { DrawCaption(); }
  void afterOffColorWrite() override { DrawCaption(); }
  void surfaceBackColorChanged() override;
  void resizeNotification() override { ResizeComputation(); }
  void paintSurface(QPainter& painter, const QRect& dirty) override;

 private:
  void ResizeComputation();
  int shownDigits() const;
  void clearImage();
  void stroke(QPainter& painter, const LineRecord& r, qint32 color, int width) const;

  QString caption_;
  short digits_ = DefaultDigits;
  short size_ = DefaultSize;
  bool inResize_ = false;
  bool laidOut_ = false;
  std::vector<LineRecord> seg_;
  std::vector<LineRecord> dot_;
  QImage image_;
  int penWidth_ = 1;
  int drawPasses_ = 0;
};
