/*
 * Draws one line of text in a widget that shrinks or grows to fit it. Text and font changes resize
 * the label and repaint it, while colour and opacity changes only repaint.
 */
#include "viewer/lcd/eLCDLabel.h"

#include <QFontMetrics>
#include <QPainter>

#include "viewer/lcd/eLCDUnits.h"

eLCDLabel::eLCDLabel(QWidget* parent) : QWidget(parent) {
  // The control's surface, not its parts, reports the mouse.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  autoSize();
}

void eLCDLabel::setText(const QString& text) {
  text_ = text;
  autoSize();
  update();
}

void eLCDLabel::setForeColor(qint32 color) {
  foreColor_ = color;
  update();
}

void eLCDLabel::setBackColor(qint32 color) {
  backColor_ = color;
  update();
}

void eLCDLabel::setOpaque(bool opaque) {
  opaque_ = opaque;
  update();
}

void eLCDLabel::setLabelFont(const QFont& font) {
  setFont(font);
  autoSize();
  update();
}

// Empty text gives a width of 0 but keeps the font's line height.
void eLCDLabel::autoSize() {
  const QFontMetrics fm(font());
  resize(fm.horizontalAdvance(text_), fm.height());
}

void eLCDLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (opaque_) painter.fillRect(rect(), lcd::oleColor(backColor_, palette()));
  painter.setFont(font());
  painter.setPen(lcd::oleColor(foreColor_, palette()));
  // drawText takes the baseline at this point, so the ascent moves the text down into the widget.
  painter.drawText(QPointF(0, QFontMetrics(font()).ascent()), text_);
}
