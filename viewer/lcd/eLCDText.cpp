/*
 * Shows one word through two stacked labels with the same text and font. The rear label carries
 * the off colour and stays visible; the front one carries the on colour and covers it while the
 * state is on. Caption and font changes go to both labels and then through ResizeComputation,
 * which refits the control, while on, off and Inverse changes go through ApplyColors. The labels
 * must exist before ApplyColors or ApplyFont runs, since both write to them.
 */
#include "viewer/lcd/eLCDText.h"

#include <QApplication>
#include <QFontMetrics>
#include <cmath>
#include <functional>

#include "viewer/lcd/eLCDAccessible.h"
#include "viewer/lcd/eLCDLabel.h"

const QString eLCDText::DefaultCaption = QStringLiteral("Caption");

QFont eLCDText::initialFont() {
  QFont f(QStringLiteral("MS Sans Serif"));
  f.setPointSizeF(12);
  f.setBold(true);
  return f;
}

eLCDText::eLCDText(QWidget* parent) : eLCDBase(parent, InitialBackColor), caption_(DefaultCaption) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  labelBack_ = new eLCDLabel(surface());
  labelFore_ = new eLCDLabel(surface());  // above LabelBack
  labelBack_->setText(captionText());
  labelFore_->setText(captionText());
  labelFore_->setVisible(state_);
  // The font is set first because ApplyFont copies font() to the labels and measures the word with
  // it.
  setFont(initialFont());
  ApplyColors();
  ApplyFont();
}

QString eLCDText::memberForDispId(qint32 dispId) const {
  if (dispId == lcd::DispIdCaption) return QStringLiteral("Caption");
  if (dispId == lcd::DispIdState) return QStringLiteral("State");
  return {};
}

QString eLCDText::captionText() const { return lcd::variantText(caption_); }

void eLCDText::setCaption(const QVariant& value) {
  caption_ = value;
  markChanged(QStringLiteral("Caption"));
  labelBack_->setText(captionText());
  labelFore_->setText(captionText());
  ResizeComputation();
  eLCDAccessible::textChanged(this);
}

void eLCDText::setState(bool on) {
  state_ = on;
  markChanged(QStringLiteral("State"));
  // Only the front label is switched; the rear one needs no change, as it is covered when the
  // state is on.
  labelFore_->setVisible(on);
  eLCDAccessible::stateChanged(this);
}

void eLCDText::setInverse(bool on) {
  inverse_ = on;
  markChanged(QStringLiteral("Inverse"));
  ApplyColors();
}

void eLCDText::ApplyColors() {
  // In inverse mode the on and off colours fill the blocks and the word takes the container colour
  // BackColor, so it looks cut out. Otherwise both labels are transparent and the colours go to
  // the letters, which coincide because text and font are the same.
  if (inverse_) {
    labelBack_->setOpaque(true);
    labelFore_->setOpaque(true);
    labelBack_->setBackColor(offColor());
    labelBack_->setForeColor(backColor());
    labelFore_->setBackColor(onColor());
    labelFore_->setForeColor(backColor());
  } else {
    labelBack_->setOpaque(false);
    labelFore_->setOpaque(false);
    labelFore_->setForeColor(onColor());
    labelBack_->setForeColor(offColor());
  }
}

void eLCDText::ApplyFont() {
  labelFore_->setLabelFont(font());
  labelBack_->setLabelFont(font());
  ResizeComputation();
}

// The proposed size is ignored: the caption and font alone decide the result, so an empty caption
// gives a width of 0.
QSize eLCDText::fittedSize(const QSize&) const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(captionText()), fm.height()};
}

void eLCDText::ResizeComputation() {
  // Takes the extent of the word, or tells the layout that places it.
  if (inResize_) return;
  // Set while the control refits itself, so that a nested call returns at once instead of
  // recursing.
  inResize_ = true;
  updateGeometry();
  fitSize();
  inResize_ = false;
}

// Edits a copy of the current font, then stores it and passes it to both labels. The change is
// reported under the name of the single attribute, not as Font.
void eLCDText::changeFont(const QString& name, const std::function<void(QFont&)>& change) {
  QFont f = font();
  change(f);
  setFont(f);
  markChanged(name);
  ApplyFont();
}

void eLCDText::setSurfaceFont(const QFont& f) {
  setFont(f);
  markChanged(QStringLiteral("Font"));
  ApplyFont();
}

void eLCDText::setFontBold(bool on) {
  changeFont(QStringLiteral("FontBold"), [on](QFont& f) { f.setBold(on); });
}
void eLCDText::setFontItalic(bool on) {
  changeFont(QStringLiteral("FontItalic"), [on](QFont& f) { f.setItalic(on); });
}
void eLCDText::setFontName(const QString& name) {
  // Capturing by reference works because changeFont runs the lambda before it returns.
  changeFont(QStringLiteral("FontName"), [&name](QFont& f) { f.setFamily(name); });
}
void eLCDText::setFontSize(float points) {
  changeFont(QStringLiteral("FontSize"), [points](QFont& f) {
    // Zero, negative, infinite or NaN sizes leave the font as it is, though the change is still
    // reported.
    if (points > 0 && std::isfinite(points)) f.setPointSizeF(points);
  });
}
void eLCDText::setFontStrikethru(bool on) {
  changeFont(QStringLiteral("FontStrikethru"), [on](QFont& f) { f.setStrikeOut(on); });
}
// The underline reaches the word at once, like every other font attribute.
void eLCDText::setFontUnderline(bool on) {
  changeFont(QStringLiteral("FontUnderline"), [on](QFont& f) { f.setUnderline(on); });
}

QFont eLCDText::ambientFont() const { return parentWidget() ? parentWidget()->font() : QApplication::font(); }

void eLCDText::ReadProperties(const PropertyBag& bag) {
  const QVariant f = bag.ReadProperty(QStringLiteral("Font"), ambientFont());
  if (f.canConvert<QFont>()) setSurfaceFont(f.value<QFont>());
  setCaption(bag.ReadProperty(QStringLiteral("Caption"), DefaultCaption));
  for (const char* key : {"BackColor", "OnColor", "OffColor", "MouseIcon", "MousePointer", "BorderStyle"})
    readSharedKey(bag, QLatin1String(key));
  setState(bag.ReadProperty(QStringLiteral("State"), false).toBool());
  // This comes last because setInverse calls ApplyColors, which gives the labels the BackColor,
  // OnColor and OffColor read above.
  setInverse(bag.ReadProperty(QStringLiteral("Inverse"), false).toBool());
}

void eLCDText::WriteProperties(PropertyBag& bag) const {
  bag.WriteProperty(QStringLiteral("Caption"), caption_, DefaultCaption);
  for (const char* key : {"BackColor", "OnColor", "OffColor", "MouseIcon", "MousePointer", "BorderStyle"})
    writeSharedKey(bag, QLatin1String(key));
  // The default here is the same ambient font that ReadProperties falls back on, so it depends on
  // the parent at the time of the call.
  bag.WriteProperty(QStringLiteral("Font"), font(), ambientFont());
  bag.WriteProperty(QStringLiteral("State"), state_, false);
  bag.WriteProperty(QStringLiteral("Inverse"), inverse_, false);
}
