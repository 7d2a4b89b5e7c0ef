#include "viewer/lcd/eLCD.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

using lcd::roundHalfEven;
using lcd::variantText;

const QString eLCD::DefaultCaption = QStringLiteral("12345678");

namespace {
bool fitsInt16(double v) { return v >= -32768.0 && v <= 32767.0; }
}  // namespace

eLCD::eLCD(QWidget* parent) : eLCDBase(parent, InitialBackColor), caption_(DefaultCaption), seg_(7), dot_(1) {}

QString eLCD::memberForDispId(qint32 dispId) const {
  return dispId == lcd::DispIdCaption ? QStringLiteral("Caption") : QString();
}

QString eLCD::SegmentMap(QChar c) {
  switch (c.unicode()) {
    case '0': return QStringLiteral("1110111");
    case '1': return QStringLiteral("0010001");
    case '2': return QStringLiteral("0111110");
    case '3': return QStringLiteral("0111011");
    case '4': return QStringLiteral("1011001");
    case '5': return QStringLiteral("1101011");
    case '6': return QStringLiteral("1101111");
    case '7': return QStringLiteral("0110001");
    case '8': return QStringLiteral("1111111");
    case '9': return QStringLiteral("1111001");
    case '-': return QStringLiteral("0001000");
    case '?': return QStringLiteral("0111100");
    case 'A': return QStringLiteral("1111101");
    case 'B': return QStringLiteral("1001111");
    case 'C': return QStringLiteral("0001110");
    case 'D': return QStringLiteral("0011111");
    case 'E': return QStringLiteral("1101110");
    case 'F': return QStringLiteral("1101100");
    case 'G': return QStringLiteral("1111011");
    case 'H': return QStringLiteral("1011101");
    case 'I': return QStringLiteral("0000001");
    case 'J': return QStringLiteral("0010011");
    case 'K': return QStringLiteral("1001110");
    case 'L': return QStringLiteral("1000110");
    case 'N': return QStringLiteral("0001101");
    case 'O': return QStringLiteral("0001111");
    case 'P': return QStringLiteral("1111100");
    case 'Q': return QStringLiteral("1111001");
    case 'R': return QStringLiteral("0001100");
    case 'S': return QStringLiteral("1101011");
    case 'T': return QStringLiteral("1001110");
    case 'U': return QStringLiteral("0000111");
    case 'V': return QStringLiteral("0000111");
    case 'X': return QStringLiteral("1011101");
    case 'Y': return QStringLiteral("1011011");
    case 'Z': return QStringLiteral("0111110");
    case '=': return QStringLiteral("0001010");
    case '^': return QStringLiteral("1110101");
    case '>': return QStringLiteral("0000011");
    case '<': return QStringLiteral("0000110");
    case '{':
    case '[': return QStringLiteral("1100110");
    case '}':
    case ']': return QStringLiteral("0110011");
    default: return QStringLiteral("0000000");
  }
}

void eLCD::setCaption(const QVariant& value) {
  QString text = variantText(value);
  text.replace(QLatin1Char(','), QLatin1Char('.'));
  markChanged(QStringLiteral("Caption"));
  if (text == caption_) return;
  caption_ = text;
  DrawCaption();
}

void eLCD::setDigits(int count) {
  digits_ = static_cast<short>(std::clamp(count, 1, 99));
  markChanged(QStringLiteral("Digits"));
  seg_.resize(7);
  dot_.resize(1);
  ResizeComputation();
}

int eLCD::shownDigits() const {
  // A stored count outside 1..99 is kept as loaded, but never laid out as such.
  return std::clamp<int>(digits_, 1, 99);
}

void eLCD::ResizeComputation() {
  if (inResize_) return;
  inResize_ = true;
  const int b = borderStyle();
  const int minH = 60 * b + 195;
  if (minH > twipsHeight()) {
    inResize_ = false;
    setTwipsHeight(minH);  // the resize notification this raises does the work
    return;
  }

  // Intermediate values are kept wide so that a very wide control does not
  // overflow before the division; only the result must fit.
  double s = roundHalfEven(static_cast<double>(twipsWidth()) - 60.0 * b - 400.0);
  s = roundHalfEven(s / shownDigits());
  s = roundHalfEven(s / 2.8);
  if (fitsInt16(s)) size_ = static_cast<short>(s);

  LayoutDigits();
  setTwipsHeight(4.0 * size_ + 80.0 + 60.0 * b);
  DrawCaption();
  inResize_ = false;
}

void eLCD::LayoutDigits() {
  const double S = size_;
  double W = S / 3.0;
  W = (std::floor(W / 15.0) + 1.0) * 15.0;  // next whole pixel strictly above S / 3
  const double P = 5.0 * W + S;             // digit pitch, taken before the minimum below
  if (W < 15.0) W = 15.0;
  const double M = 200.0;

  auto rec = [](double x1, double y1, double x2, double y2) {
    return LineRecord{static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2), static_cast<float>(y2)};
  };
  if (seg_.size() < 7) seg_.resize(7);
  if (dot_.empty()) dot_.resize(1);
  dot_[0] = rec(M - W / 2, 5 * W + 2 * S, M - W / 2, 5 * W + 2 * S);
  seg_[0] = rec(M + W, 2 * W, M + W, 2 * W + S);
  seg_[1] = rec(M + 2 * W, W, M + 2 * W + S, W);
  seg_[2] = rec(M + 3 * W + S, 2 * W, M + 3 * W + S, 2 * W + S);
  seg_[3] = rec(M + 2 * W, 3 * W + S, M + 2 * W + S, 3 * W + S);
  seg_[4] = rec(M + W, 4 * W + S, M + W, 4 * W + 2 * S);
  seg_[5] = rec(M + 2 * W, 5 * W + 2 * S, M + 2 * W + S, 5 * W + 2 * S);
  seg_[6] = rec(M + 3 * W + S, 4 * W + S, M + 3 * W + S, 4 * W + 2 * S);

  const int n = shownDigits();
  for (int d = 1; d <= n; ++d) {
    const auto shift = static_cast<float>(d * P);
    if (d < n) {
      if (seg_.size() < static_cast<size_t>(7 * d + 7)) seg_.resize(static_cast<size_t>(7 * d + 7));
      for (int s = 0; s < 7; ++s) {
        LineRecord r = seg_[static_cast<size_t>(s)];
        r.X1 += shift;
        r.X2 += shift;
        seg_[static_cast<size_t>(7 * d + s)] = r;
      }
    }
    if (dot_.size() < static_cast<size_t>(d + 1)) dot_.resize(static_cast<size_t>(d + 1));
    LineRecord r = dot_[static_cast<size_t>(d - 1)];
    r.X1 = r.X2 = r.X1 + static_cast<float>(P);
    dot_[static_cast<size_t>(d)] = r;
  }
  laidOut_ = true;
  clearImage();
}

void eLCD::clearImage() {
  const QSize sz = contentsRect().size();
  const qreal dpr = devicePixelRatioF();
  const QSize px(static_cast<int>(std::ceil(sz.width() * dpr)), static_cast<int>(std::ceil(sz.height() * dpr)));
  if (image_.size() != px) {
    image_ = sz.isEmpty() ? QImage() : QImage(px, QImage::Format_RGB32);
    image_.setDevicePixelRatio(dpr);
  }
  if (!image_.isNull()) image_.fill(resolve(backColor()));
  surface()->update();
}

void eLCD::surfaceBackColorChanged() {
  // A new background wipes what was drawn, until the next drawing pass.
  if (!image_.isNull()) clearImage();
}

void eLCD::stroke(QPainter& painter, const LineRecord& r, qint32 color, int width) const {
  // Whole-pixel end points; an odd pen is centred on a pixel so that both
  // edges of a segment fall on pixel boundaries and stay crisp.
  const double off = (width % 2) ? 0.5 : 0.0;
  const QPointF a(roundHalfEven(r.X1 / lcd::TwipsPerPixel) + off, roundHalfEven(r.Y1 / lcd::TwipsPerPixel) + off);
  const QPointF b(roundHalfEven(r.X2 / lcd::TwipsPerPixel) + off, roundHalfEven(r.Y2 / lcd::TwipsPerPixel) + off);
  const QColor c = resolve(color);
  if (a == b) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(c);
    painter.drawEllipse(a, width / 2.0, width / 2.0);
    return;
  }
  painter.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawLine(a, b);
}

void eLCD::DrawCaption() {
  // Nothing is drawn before the first layout: the records have no places yet.
  if (!laidOut_) return;
  ++drawPasses_;
  QString t = caption_;
  for (QChar& c : t) c = c.toUpper();  // one character per position
  const int p = static_cast<int>(t.indexOf(QLatin1Char('.'))) + 1;
  if (p > 0) t.remove(p - 1, 1);
  const int lit = p - 1;

  const double q = size_ / 32.0;
  penWidth_ = q >= 1.0 ? static_cast<int>(roundHalfEven(q)) : 1;

  // Every segment and point is redrawn in one colour or the other; starting
  // from a clean background keeps the smoothed edges of a segment that went
  // dark from leaving a lit fringe behind.
  clearImage();
  if (image_.isNull()) return;
  QPainter painter(&image_);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const int n = shownDigits();
  for (int j = 0; j <= n; ++j) {
    if (static_cast<size_t>(j) < dot_.size())
      stroke(painter, dot_[static_cast<size_t>(j)], j == lit ? onColor() : offColor(), penWidth_);
    if (j < n) {
      const QString pattern = SegmentMap(j < t.size() ? t.at(j) : QChar());
      for (int s = 0; s < 7; ++s) {
        const auto i = static_cast<size_t>(7 * j + s);
        if (i >= seg_.size()) break;  // not laid out yet
        stroke(painter, seg_[i], pattern.at(s) == QLatin1Char('0') ? offColor() : onColor(), penWidth_);
      }
    }
  }
  painter.end();
  surface()->update();
}

void eLCD::paintSurface(QPainter& painter, const QRect& dirty) {
  // The surface shows the last drawn image again; no drawing pass here.
  painter.fillRect(dirty, resolve(backColor()));
  if (!image_.isNull()) painter.drawImage(QPointF(0, 0), image_);
}

void eLCD::ReadProperties(const PropertyBag& bag) {
  readSharedKey(bag, QStringLiteral("BackColor"));
  readSharedKey(bag, QStringLiteral("OnColor"));
  readSharedKey(bag, QStringLiteral("OffColor"));
  size_ = toInt16(bag.ReadProperty(QStringLiteral("Size"), DefaultSize), size_);
  caption_ = variantText(bag.ReadProperty(QStringLiteral("Caption"), DefaultCaption));
  digits_ = toInt16(bag.ReadProperty(QStringLiteral("Digits"), DefaultDigits), digits_);
  readSharedKey(bag, QStringLiteral("MouseIcon"));
  readSharedKey(bag, QStringLiteral("MousePointer"));
  readSharedKey(bag, QStringLiteral("BorderStyle"));
  // The resize that follows showing the control draws it; a control that is
  // already on screen gets that resize now.
  if (isVisible()) ResizeComputation();
}

void eLCD::WriteProperties(PropertyBag& bag) const {
  writeSharedKey(bag, QStringLiteral("BackColor"));
  writeSharedKey(bag, QStringLiteral("OnColor"));
  writeSharedKey(bag, QStringLiteral("OffColor"));
  bag.WriteProperty(QStringLiteral("Size"), size_, DefaultSize);
  bag.WriteProperty(QStringLiteral("Caption"), caption_, DefaultCaption);
  bag.WriteProperty(QStringLiteral("Digits"), digits_, DefaultDigits);
  writeSharedKey(bag, QStringLiteral("MouseIcon"));
  writeSharedKey(bag, QStringLiteral("MousePointer"));
  writeSharedKey(bag, QStringLiteral("BorderStyle"));
}
