/*
 * Draws the bar graph as two overlapping labels of "|" characters, the unlit row behind and the
 * lit row in front. ResizeComputation derives the font, the row position and the number of bars
 * that fill the width; setPercent turns the percentage into a share of that number. A resize
 * therefore ends by applying the stored percentage again.
 */
#include "viewer/lcd/eLCDBar.h"

#include <QFontMetrics>
#include <cmath>

#include "viewer/lcd/eLCDAccessible.h"
#include "viewer/lcd/eLCDLabel.h"

eLCDBar::eLCDBar(QWidget* parent) : eLCDBase(parent, InitialBackColor) {
  QFont f(QStringLiteral("MS Sans Serif"));
  f.setBold(true);
  setFont(f);
  // Created in this order, LabelFore lies above LabelBack.
  labelBack_ = new eLCDLabel(surface());
  labelFore_ = new eLCDLabel(surface());
  labelBack_->setLabelFont(f);
  labelFore_->setLabelFont(f);
  labelFore_->setForeColor(onColor());
  labelBack_->setForeColor(offColor());
}

QString eLCDBar::memberForDispId(qint32 dispId) const {
  return dispId == lcd::DispIdCaption ? QStringLiteral("Percent") : QString();
}

void eLCDBar::afterOnColorWrite() { labelFore_->setForeColor(onColor()); }
void eLCDBar::afterOffColorWrite() { labelBack_->setForeColor(offColor()); }

void eLCDBar::setPercent(float percent) {
  const bool changed = !(percent_ == percent);
  percent_ = percent;
  if (changed) eLCDAccessible::valueChanged(this);
  // With a full row of 40 bars, 25 per cent lights 10. More than 100 per cent is not cut to the
  // full row; the cap below bounds the count before the cast to int, which is undefined for a
  // double out of range.
  const double n = lcd::roundHalfEven(static_cast<double>(fullScale_) / 100.0 * static_cast<double>(percent));
  // A count below zero (or not a number) is no row at all: the lit row stays.
  if (!(n >= 0.0)) return;
  labelFore_->setText(QString(static_cast<int>(std::min<double>(n, MaxLitBars)), QLatin1Char('|')));
}

float eLCDBar::size() const { return static_cast<float>(font().pointSizeF()); }

void eLCDBar::setSize(float points) {
  if (points > 0 && std::isfinite(points)) {
    QFont f = font();
    f.setPointSizeF(points);
    setFont(f);
  }
  ResizeComputation();
}

int eLCDBar::litBars() const { return static_cast<int>(labelFore_->text().size()); }
int eLCDBar::unlitBars() const { return static_cast<int>(labelBack_->text().size()); }
int eLCDBar::rowTop() const { return labelBack_->y(); }

void eLCDBar::ResizeComputation() {
  if (inResize_) return;
  inResize_ = true;

  const double h = twipsHeight();
  if (h > 0) {
    QFont f = font();
    f.setPointSizeF(h / 10.0);
    setFont(f);
  }
  // A height of 195 twips gives a 19.5 point font and a top of -128.75 twips, about 8.6 pixels
  // above the surface, which cuts off the upper part of the rows.
  const int top = lcd::twipsToPixels(-(h / 4.0 + 80.0));
  labelBack_->move(0, top);
  labelFore_->move(0, top);
  labelBack_->setLabelFont(font());
  labelFore_->setLabelFont(font());

  const QFontMetrics fm(font());
  const int inner = contentsRect().width();
  for (int i = 1; i <= 1000; ++i) {
    // The first count too wide for the surface decides: if 33 bars overflow, a bordered control
    // takes 33, the last one cut, and a borderless one 32.
    if (fm.horizontalAdvance(QString(i, QLatin1Char('|'))) > inner) {
      fullScale_ = borderStyle() == 1 ? i : i - 1;
      labelBack_->setText(QString(fullScale_, QLatin1Char('|')));
      break;
    }
    if (i == 1000) labelBack_->setText(QString(1000, QLatin1Char('|')));
  }
  setPercent(percent_);
  inResize_ = false;
}

// Percent is not among the loaded keys. OnColor and OffColor arrive through their setters, which
// recolours the labels.
void eLCDBar::ReadProperties(const PropertyBag& bag) {
  for (const char* key : {"BackColor", "OnColor", "OffColor", "MouseIcon", "MousePointer", "BorderStyle"})
    readSharedKey(bag, QLatin1String(key));
}

void eLCDBar::WriteProperties(PropertyBag& bag) const {
  for (const char* key : {"BackColor", "OnColor", "OffColor", "MouseIcon", "MousePointer", "BorderStyle"})
    writeSharedKey(bag, QLatin1String(key));
}
