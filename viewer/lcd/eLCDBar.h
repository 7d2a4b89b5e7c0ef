#pragma once
// LCD bar graph: a row of thin vertical bars, the leftmost Percent per cent lit,
// the rest faintly visible. The bars are "|" characters in a large font, cut
// top and bottom so that only their middle part shows.
#include "viewer/lcd/eLCDBase.h"

class eLCDLabel;

class eLCDBar : public eLCDBase {
  Q_OBJECT
  Q_PROPERTY(float Percent READ percent WRITE setPercent)
  Q_PROPERTY(float Size READ size WRITE setSize)

 public:
  static constexpr qint32 InitialBackColor = 0x9CB492;
  // Bars kept in the lit row at most; far more than any surface shows.
  static constexpr int MaxLitBars = 10000;

  explicit eLCDBar(QWidget* parent = nullptr);

  QString progId() const override { return QStringLiteral("Orvian.eLCDBar"); }
  void ReadProperties(const PropertyBag& bag) override;
  void WriteProperties(PropertyBag& bag) const override;
  QString memberForDispId(qint32 dispId) const override;

  float percent() const { return percent_; }
  void setPercent(float percent);
  float size() const;  // bar font size in points
  void setSize(float points);

  // The viewer's link-quality bar: 1455 by 195 twips.
  QSize sizeHint() const override { return {97, 13}; }

  // Bars of the full row, from the last resize.
  int FullScale() const { return fullScale_; }
  // Number of bars in the lit and in the unlit row.
  int litBars() const;
  int unlitBars() const;
  // Top of both rows relative to the surface, in pixels.
  int rowTop() const;

 protected:
  void afterOnColorWrite() override;
  void afterOffColorWrite() override;
  void resizeNotification() override { ResizeComputation(); }

 private:
  void ResizeComputation();

  float percent_ = 0;
  int fullScale_ = 0;
  bool inResize_ = false;
  eLCDLabel* labelBack_;
  eLCDLabel* labelFore_;
};
