#include "viewer/lcd/eLCD.h"

#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>

#include "viewer/lcd/eLCDAccessible.h"

using lcd::roundHalfEven;
using lcd::variantText;

const QString eLCD::DefaultCaption = QStringLiteral("12345678");

namespace {

bool fitsInt16(double v) { return v >= -32768.0 && v <= 32767.0; }

// Bit s of a mask is segment s: 0 upper-left, 1 top, 2 upper-right, 3 middle,
// 4 lower-left, 5 bottom, 6 lower-right. Patterns read segment 0 first.
constexpr quint8 mask(const char (&pattern)[8]) {
  quint8 m = 0;
  for (int s = 0; s < 7; ++s)
    if (pattern[s] == '1') m = static_cast<quint8>(m | (1u << s));
  return m;
}

struct Glyph {
  char c;
  quint8 mask;
};

constexpr Glyph glyphs[] = {
    {'0', mask("1110111")}, {'1', mask("0010001")}, {'2', mask("0111110")}, {'3', mask("0111011")},
    {'4', mask("1011001")}, {'5', mask("1101011")}, {'6', mask("1101111")}, {'7', mask("0110001")},
    {'8', mask("1111111")}, {'9', mask("1111001")}, {'-', mask("0001000")}, {'?', mask("0111100")},
    {'A', mask("1111101")}, {'B', mask("1001111")}, {'C', mask("0001110")}, {'D', mask("0011111")},
    {'E', mask("1101110")}, {'F', mask("1101100")}, {'G', mask("1111011")}, {'H', mask("1011101")},
    {'I', mask("0000001")}, {'J', mask("0010011")}, {'K', mask("1001110")}, {'L', mask("1000110")},
    {'N', mask("0001101")}, {'O', mask("0001111")}, {'P', mask("1111100")}, {'Q', mask("1111001")},
    {'R', mask("0001100")}, {'S', mask("1101011")}, {'T', mask("1001110")}, {'U', mask("0000111")},
    {'V', mask("0000111")}, {'X', mask("1011101")}, {'Y', mask("1011011")}, {'Z', mask("0111110")},
    {'=', mask("0001010")}, {'^', mask("1110101")}, {'>', mask("0000011")}, {'<', mask("0000110")},
    {'{', mask("1100110")}, {'[', mask("1100110")}, {'}', mask("0110011")}, {']', mask("0110011")},
};

// Every other character, the space and a missing character light nothing.
constexpr std::array<quint8, 128> glyphTable = [] {
  std::array<quint8, 128> table{};
  for (const Glyph& g : glyphs) table[static_cast<unsigned char>(g.c)] = g.mask;
  return table;
}();

}  // namespace

eLCD::eLCD(QWidget* parent) : eLCDBase(parent, InitialBackColor), caption_(DefaultCaption), seg_(7), dot_(1) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QString eLCD::memberForDispId(qint32 dispId) const {
  return dispId == lcd::DispIdCaption ? QStringLiteral("Caption") : QString();
}

quint8 eLCD::segmentMask(QChar c) { return c.unicode() < glyphTable.size() ? glyphTable[c.unicode()] : 0; }

QString eLCD::SegmentMap(QChar c) {
  const quint8 m = segmentMask(c);
  QString pattern(7, QLatin1Char('0'));
  for (int s = 0; s < 7; ++s)
    if (m & (1u << s)) pattern[s] = QLatin1Char('1');
  return pattern;
}

void eLCD::setCaption(const QVariant& value) {
  QString text = variantText(value);
  text.replace(QLatin1Char(','), QLatin1Char('.'));
  markChanged(QStringLiteral("Caption"));
  if (text == caption_) return;
  caption_ = text;
  DrawCaption();
  eLCDAccessible::textChanged(this);
}

void eLCD::setDigits(int count) {
  digits_ = static_cast<short>(std::clamp(count, 1, 99));
  markChanged(QStringLiteral("Digits"));
  seg_.resize(7);
  dot_.resize(1);
  ResizeComputation();
  updateGeometry();
  fitSize();
}

int eLCD::shownDigits() const {
  // A stored count outside 1..99 is kept as loaded, but never laid out as such.
  return std::clamp<int>(digits_, 1, 99);
}

bool eLCD::sizeForWidth(int widthTwips, short& size) const {
  // Intermediate values are kept wide so that a very wide control does not
  // overflow before the division; only the result must fit.
  const int b = borderStyle();
  double s = roundHalfEven(static_cast<double>(widthTwips) - 60.0 * b - 400.0);
  s = roundHalfEven(s / shownDigits());
  s = roundHalfEven(s / 2.8);
  if (!fitsInt16(s)) return false;
  size = static_cast<short>(s);
  return true;
}

int eLCD::heightForWidth(int width) const {
  short s = size_;
  sizeForWidth(width * lcd::TwipsPerPixel, s);
  // 4·Size + 80 twips of digits and margins, and the border. Below the
  // minimum of 195 twips (and the border) only a degenerate width gets here.
  const double twips = 4.0 * s + 80.0 + 60.0 * borderStyle();
  return std::max(0, lcd::twipsToPixels(twips));
}

QSize eLCD::sizeHint() const {
  // Wide enough for the viewer's segment length of 347 twips per digit.
  const double twips = 400.0 + 60.0 * borderStyle() + roundHalfEven(shownDigits() * 2.8 * 347.0);
  const int w = lcd::twipsToPixels(twips);
  return {w, heightForWidth(w)};
}

QSize eLCD::fittedSize(const QSize& current) const { return {current.width(), heightForWidth(current.width())}; }

void eLCD::ResizeComputation() {
  // The height follows from the width through heightForWidth, taken by
  // fitSize or a layout; here only the segment length and the layout follow.
  if (inResize_) return;
  inResize_ = true;
  short s = size_;
  if (sizeForWidth(twipsWidth(), s)) size_ = s;
  LayoutDigits();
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

  const double q = S / 32.0;
  penWidth_ = q >= 1.0 ? static_cast<int>(roundHalfEven(q)) : 1;
  laidOut_ = true;
  placed_ = false;
  redrawAll();
}

void eLCD::DrawCaption() { surface()->update(); }

void eLCD::redrawAll() {
  imageValid_ = false;
  stampsValid_ = false;
  surface()->update();
}

const QImage& eLCD::image() const {
  render();
  return image_;
}

void eLCD::placeStrokes(const QSize& px, qreal ratio) const {
  const size_t n = static_cast<size_t>(shownDigits());
  segPx_.resize(std::min(seg_.size(), 7 * n));
  dotPx_.resize(std::min(dot_.size(), n + 1));

  // Places every record with scale k and offset (tx, ty) in logical pixels.
  // End points land on whole device pixels (the middle of one for an odd
  // pen), so that both edges of a segment fall on pixel boundaries.
  double pen = 1;
  auto place = [&](double k, double tx, double ty) {
    pen = std::max(1.0, roundHalfEven(penWidth_ * k * ratio));
    const double off = std::fmod(pen, 2.0) != 0 ? 0.5 : 0.0;
    auto snap = [&](float x, float y) {
      return QPointF(roundHalfEven((x / lcd::TwipsPerPixel * k + tx) * ratio) + off,
                     roundHalfEven((y / lcd::TwipsPerPixel * k + ty) * ratio) + off);
    };
    auto one = [&](const LineRecord& r, Stroke& out) {
      out.a = snap(r.X1, r.Y1);
      out.b = snap(r.X2, r.Y2);
    };
    for (size_t i = 0; i < segPx_.size(); ++i) one(seg_[i], segPx_[i]);
    for (size_t i = 0; i < dotPx_.size(); ++i) one(dot_[i], dotPx_[i]);
  };
  // What the strokes cover, in device pixels.
  auto extent = [&] {
    double l = 1e300, t = 1e300, r = -1e300, b = -1e300;
    for (const auto* list : {&segPx_, &dotPx_})
      for (const Stroke& s : *list) {
        l = std::min({l, s.a.x(), s.b.x()});
        r = std::max({r, s.a.x(), s.b.x()});
        t = std::min({t, s.a.y(), s.b.y()});
        b = std::max({b, s.a.y(), s.b.y()});
      }
    return QRectF(QPointF(l - pen / 2, t - pen / 2), QPointF(r + pen / 2, b + pen / 2));
  };

  // As laid out when that fits. The layout can reach past the right edge
  // (the pixel-rounded digit pitch) or the left one (the first point at very
  // large sizes); then the drawing moves, and shrinks if it must, to stay
  // inside the surface instead of losing strokes at the edge.
  double k = 1, tx = 0, ty = 0;
  place(k, tx, ty);
  const QRectF area(0, 0, px.width(), px.height());
  QRectF e = extent();
  if (!segPx_.empty() && !area.contains(e)) {
    const QRectF logical(e.left() / ratio, e.top() / ratio, e.width() / ratio, e.height() / ratio);
    const double sw = area.width() / ratio, sh = area.height() / ratio;
    // Too large: shrink to the surface less a pixel on each side for the
    // rounding of the end points. Then move in as far as needed; an axis the
    // drawing fills is centred.
    if (logical.width() > sw || logical.height() > sh)
      k = std::clamp(std::min((sw - 2) / logical.width(), (sh - 2) / logical.height()), 0.01, 1.0);
    auto into = [](double lo, double hi, double size) {
      if (hi - lo > size - 2) return (size - (hi - lo)) / 2 - lo;
      if (lo < 0) return -lo;
      if (hi > size) return size - hi;
      return 0.0;
    };
    tx = into(logical.left() * k, logical.right() * k, sw);
    ty = into(logical.top() * k, logical.bottom() * k, sh);
    place(k, tx, ty);
    // A last whole-pixel nudge for what the rounding pushed out.
    e = extent();
    auto nudge = [](double lo, double hi, double size) {
      if (lo < 0) return std::ceil(-lo);
      if (hi > size) return -std::ceil(hi - size);
      return 0.0;
    };
    const double dx = nudge(e.left(), e.right(), area.width());
    const double dy = nudge(e.top(), e.bottom(), area.height());
    if (dx != 0 || dy != 0)
      for (auto* list : {&segPx_, &dotPx_})
        for (Stroke& s : *list) {
          s.a += QPointF(dx, dy);
          s.b += QPointF(dx, dy);
        }
  }
  fitScale_ = k;

  // The box a stroke may touch, smoothed edge included.
  for (auto* list : {&segPx_, &dotPx_})
    for (Stroke& s : *list) {
      const double h = pen / 2 + 1;
      s.box = QRectF(QPointF(std::min(s.a.x(), s.b.x()) - h, std::min(s.a.y(), s.b.y()) - h),
                     QPointF(std::max(s.a.x(), s.b.x()) + h, std::max(s.a.y(), s.b.y()) + h))
                  .toAlignedRect();
    }
  penDevice_ = pen;
  placed_ = true;
  placedRatio_ = ratio;
}

const QImage& eLCD::stamp(const Stroke& s, bool lit) const {
  const QPoint delta = (s.b - s.a).toPoint();
  for (const Stamp& st : stamps_)
    if (st.delta == delta && st.lit == lit) return st.image;
  // The stroke drawn at the same place within its box as on the image.
  QImage image(s.box.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QColor colour = resolve(lit ? onColor() : offColor());
  const QPointF a = s.a - QPointF(s.box.topLeft()), b = s.b - QPointF(s.box.topLeft());
  if (a == b) {
    // A point: a round dot as wide as the pen.
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(a, penDevice_ / 2, penDevice_ / 2);
  } else {
    p.setPen(QPen(colour, penDevice_, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(a, b);
  }
  p.end();
  stamps_.push_back({delta, lit, std::move(image)});
  return stamps_.back().image;
}

void eLCD::drawStroke(QPainter& painter, const Stroke& s, bool lit) const {
  painter.drawImage(s.box.topLeft(), stamp(s, lit));
}

void eLCD::render() const {
  // Nothing is drawn before the first layout: the records have no places yet.
  if (!laidOut_) return;
  const qreal ratio = surface()->devicePixelRatioF();
  const QSize px(static_cast<int>(std::ceil(surface()->width() * ratio)),
                 static_cast<int>(std::ceil(surface()->height() * ratio)));
  if (px.isEmpty()) {
    image_ = QImage();
    return;
  }
  if (image_.size() != px) {
    image_ = QImage(px, QImage::Format_RGB32);
    placed_ = false;
  }
  if (!placed_ || placedRatio_ != ratio) {
    placeStrokes(px, ratio);
    imageValid_ = false;
    stampsValid_ = false;
  }

  // What the caption asks for: the first point lights the point before the
  // character that follows it and is not itself a character.
  const int n = shownDigits();
  QString t = caption_;
  const int p = static_cast<int>(t.indexOf(QLatin1Char('.')));
  if (p >= 0) t.remove(p, 1);
  const int lit = p;  // -1 when there is no point
  std::array<quint8, 99> masks{};
  for (int j = 0; j < n && j < t.size(); ++j) masks[static_cast<size_t>(j)] = segmentMask(t.at(j).toUpper());

  QPainter painter;
  const QColor back = resolve(backColor());
  auto drawAll = [&](const QRegion* clip) {
    for (int j = 0; j <= n; ++j) {
      const auto dj = static_cast<size_t>(j);
      if (dj < dotPx_.size() && (!clip || clip->intersects(dotPx_[dj].box)))
        drawStroke(painter, dotPx_[dj], j == lit);
      if (j == n) break;
      for (size_t s = 0; s < 7; ++s) {
        const size_t i = 7 * dj + s;
        if (i >= segPx_.size()) break;
        if (!clip || clip->intersects(segPx_[i].box)) drawStroke(painter, segPx_[i], (masks[dj] >> s) & 1u);
      }
    }
  };

  if (!stampsValid_) {
    // Colours or geometry changed: the stamps follow them.
    stamps_.clear();
    stampsValid_ = true;
  }
  // Only what changed, when that is little: the boxes of the strokes that
  // switched colour are cleared and every stroke reaching into them is
  // drawn again, in order. When much changed, everything is drawn.
  QRegion dirty;
  int changedStrokes = 0;
  if (imageValid_) {
    for (int j = 0; j < n; ++j) {
      const auto dj = static_cast<size_t>(j);
      const quint8 changed = masks[dj] ^ (dj < shownMasks_.size() ? shownMasks_[dj] : quint8(0x7F));
      if (!changed) continue;
      for (size_t s = 0; s < 7; ++s)
        if ((changed >> s) & 1u && 7 * dj + s < segPx_.size()) {
          dirty += segPx_[7 * dj + s].box;
          ++changedStrokes;
        }
    }
    if (lit != shownLit_)
      for (int j : {lit, shownLit_})
        if (j >= 0 && static_cast<size_t>(j) < dotPx_.size()) {
          dirty += dotPx_[static_cast<size_t>(j)].box;
          ++changedStrokes;
        }
    if (dirty.isEmpty()) return;
  }
  painter.begin(&image_);
  if (!imageValid_ || changedStrokes > static_cast<int>(segPx_.size() + dotPx_.size()) / 4) {
    painter.fillRect(image_.rect(), back);
    drawAll(nullptr);
  } else {
    painter.setClipRegion(dirty);
    for (const QRect& r : dirty) painter.fillRect(r, back);
    drawAll(&dirty);
  }
  painter.end();
  shownMasks_.assign(masks.begin(), masks.begin() + n);
  shownLit_ = lit;
  imageValid_ = true;
  ++drawPasses_;
}

void eLCD::paintSurface(QPainter& painter, const QRect& dirty) {
  // The image is brought up to date here, and only here, when shown.
  render();
  if (image_.isNull()) {
    painter.fillRect(dirty, resolve(backColor()));
    return;
  }
  const qreal ratio = surface()->devicePixelRatioF();
  painter.drawImage(QRectF(0, 0, image_.width() / ratio, image_.height() / ratio), image_);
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
  // The resize that follows showing the control lays it out; one that was
  // laid out already is laid out again now.
  if (laidOut_ || isVisible()) ResizeComputation();
  redrawAll();
  updateGeometry();
  fitSize();
  eLCDAccessible::textChanged(this);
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
