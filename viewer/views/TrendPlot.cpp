// The trend plot: a strip chart drawn from each tag's decimated samples.
#include "viewer/views/TrendPlot.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDateTime>
#include <QEvent>
#include <QLocale>
#include <QPainter>
#include <QPaintEvent>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include "viewer/lcd/eLCDUnits.h"
#include "viewer/views/TagTable.h"

namespace orvian::views {

namespace {

double SystemSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// One element to a screen reader: a chart whose value is its legend.
class PlotAccessible : public QAccessibleWidget {
 public:
  explicit PlotAccessible(TrendPlot* plot) : QAccessibleWidget(plot, QAccessible::Chart) {}
  QString text(QAccessible::Text t) const override {
    const auto* plot = static_cast<const TrendPlot*>(widget());
    if (t == QAccessible::Name) {
      return plot->accessibleName().isEmpty() ? QStringLiteral("Trend plot") : plot->accessibleName();
    }
    if (t == QAccessible::Value) return plot->summary();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* PlotFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("orvian::views::TrendPlot") && object && object->isWidgetType()) {
    return new PlotAccessible(static_cast<TrendPlot*>(object));
  }
  return nullptr;
}

// A tick step of 1, 2 or 5 times a power of ten, at least `raw`.
double NiceStep(double raw) {
  if (!(raw > 0) || !std::isfinite(raw)) return 1;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * magnitude >= raw * (1 - 1e-9)) return m * magnitude;
  }
  return 10 * magnitude;
}

// Steps of the time axis, in seconds, that land on round local times.
constexpr double kTimeSteps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600};

// Colours of the traces after the first, dark enough to read on the panel.
constexpr QRgb kTraceColors[] = {0x000080, 0x800000, 0x8B4500, 0x6A0DAD, 0x006B6B, 0x5C5C00, 0x000000};

}  // namespace

TrendPlot::TrendPlot(QWidget* parent) : QWidget(parent), clock_(SystemSeconds) {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(PlotFactory); });
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TrendPlot::setTraces(std::vector<Trace> traces) {
  // A trace keeps its decimation while its tag and ring stay the same.
  std::vector<Decimation> kept(traces.size());
  for (std::size_t i = 0; i < traces.size(); ++i) {
    for (std::size_t j = 0; j < traces_.size(); ++j) {
      if (traces_[j].ring == traces[i].ring && traces_[j].tag == traces[i].tag) {
        kept[i] = std::move(decimations_[j]);
        break;
      }
    }
  }
  traces_ = std::move(traces);
  decimations_ = std::move(kept);
  invalidate();
}

void TrendPlot::setSpan(double seconds) {
  seconds = std::clamp(seconds, MinSpan, MaxSpan);
  if (seconds == span_) return;
  span_ = seconds;
  invalidate();
}

void TrendPlot::setPaused(bool paused) {
  if (paused == paused_) return;
  if (paused) pausedAt_ = clock_();
  paused_ = paused;
  invalidate();
}

void TrendPlot::setClock(std::function<double()> clock) {
  clock_ = clock ? std::move(clock) : std::function<double()>(SystemSeconds);
  invalidate();
}

void TrendPlot::refresh() {
  if (!paused_) invalidate();
  if (QAccessible::isActive()) {
    const QString now = summary();
    if (now != announced_) {
      announced_ = now;
      QAccessibleValueChangeEvent event(this, now);
      QAccessible::updateAccessibility(&event);
    }
  }
}

void TrendPlot::setBackColor(qint32 color) {
  back_ = color;
  invalidate();
}

void TrendPlot::setOnColor(qint32 color) {
  on_ = color;
  invalidate();
}

void TrendPlot::setOffColor(qint32 color) {
  off_ = color;
  invalidate();
}

QColor TrendPlot::traceColor(int i) const {
  if (i <= 0) return lcd::oleColor(on_, palette());
  return QColor::fromRgb(kTraceColors[std::size_t(i - 1) % std::size(kTraceColors)]);
}

QSize TrendPlot::sizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(QLatin1Char('0')) * 80, fm.height() * 14};
}

QSize TrendPlot::minimumSizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(QLatin1Char('0')) * 30, fm.height() * 6};
}

void TrendPlot::setLossMarks(std::vector<double> times) {
  if (times == lossMarks_) return;
  lossMarks_ = std::move(times);
  invalidate();
}

double TrendPlot::now() const { return paused_ ? pausedAt_ : clock_(); }

QString TrendPlot::lastValueText(int trace) const {
  if (trace < 0 || trace >= int(traces_.size())) return {};
  const Trace& t = traces_[std::size_t(trace)];
  // A tag the catalogue does not rescale reads as the table prints it.
  const bool rescaled = t.scale != 1 || t.shift != 0 || t.ownPlaces;
  double number = NAN;
  if (t.value) {
    const bool numeric = t.value->kind == packet::Kind::kInteger || t.value->kind == packet::Kind::kFloat;
    if (!numeric || (t.offset == 0 && !rescaled)) {
      std::string text;
      packet::AppendValueText(*t.value, text);  // as the table and the monitor print it
      return QString::fromUtf8(text);
    }
    number = packet::NumberOf(*t.value);
  } else if (t.ring) {
    for (std::span<const Sample> run : t.ring->last(1)) {
      if (!run.empty() && !run.back().gap()) number = run.back().value;
    }
    if (number != number) return {};
  } else {
    return {};
  }
  const double shown = (number - t.offset) * t.scale + t.shift;
  if (t.ownPlaces) return QString::number(shown, 'f', std::clamp(t.places, 0, 9));
  // Scaled as the table prints it.
  if (rescaled) return QString::number(shown, 'g', 12);
  // After an offset the value is one no packet carried: the shortest text
  // that reads back as the same double.
  char digits[32];
  const char* end = std::to_chars(digits, digits + sizeof digits, shown).ptr;
  return QString::fromLatin1(digits, end - digits);
}

QString TrendPlot::legendText(int trace) const {
  if (trace < 0 || trace >= int(traces_.size())) return {};
  const Trace& t = traces_[std::size_t(trace)];
  const QString value = lastValueText(trace);
  QString line = TagName(t.tag);
  if (!t.name.isEmpty()) line += u' ' + t.name;
  line += QStringLiteral("  ") + (value.isEmpty() ? QStringLiteral("-") : value);
  if (!value.isEmpty() && !t.unit.isEmpty()) line += u' ' + t.unit;
  return line;
}

QString TrendPlot::summary() const {
  QStringList parts;
  for (int i = 0; i < int(traces_.size()); ++i) {
    const Trace& t = traces_[std::size_t(i)];
    const QString value = lastValueText(i);
    QString part = TagName(t.tag);
    if (!t.name.isEmpty()) part += u' ' + t.name;
    part += u' ' + (value.isEmpty() ? QStringLiteral("no value") : value);
    if (!value.isEmpty() && !t.unit.isEmpty()) part += u' ' + t.unit;
    parts << part;
  }
  const QString span = span_ >= 60 ? QStringLiteral("%1 min").arg(span_ / 60) : QStringLiteral("%1 s").arg(span_);
  return parts.join(QStringLiteral(", ")) + QStringLiteral("; last ") + span +
         (paused_ ? QStringLiteral(", paused") : QString());
}

double TrendPlot::yOf(int axis, double v) const {
  if (axis < 0 || axis >= int(axes_.size())) return NAN;
  const Axis& a = axes_[std::size_t(axis)];
  return plotArea_.top() + (a.max - v) / (a.max - a.min) * (plotArea_.height() - 1);
}

void TrendPlot::invalidate() {
  dirty_ = true;
  update();
}

void TrendPlot::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::EnabledChange:
    case QEvent::StyleChange:
      invalidate();
      break;
    default:
      break;
  }
}

// A new size or pixel ratio draws afresh too.
void TrendPlot::paintEvent(QPaintEvent* event) {
  const qreal ratio = devicePixelRatioF();
  if (dirty_ || image_.devicePixelRatio() != ratio ||
      image_.size() != (QSizeF(size()) * ratio).toSize()) {
    draw(size(), ratio);
    dirty_ = false;
  }
  QPainter p(this);
  p.drawImage(event->rect(), image_, QRectF(QPointF(event->rect().topLeft()) * ratio,
                                            QSizeF(event->rect().size()) * ratio));
}

void TrendPlot::draw(const QSize& logical, qreal ratio) {
  const QSize device = (QSizeF(logical) * ratio).toSize();
  if (image_.size() != device || image_.isNull()) image_ = QImage(device.expandedTo({1, 1}), QImage::Format_RGB32);
  image_.setDevicePixelRatio(ratio);
  const QColor back = lcd::oleColor(back_, palette());
  const QColor ink = lcd::oleColor(on_, palette());
  const QColor grid = lcd::oleColor(off_, palette());
  image_.fill(back);
  QPainter p(&image_);
  p.setFont(font());
  const QFontMetrics fm(font());
  const QLocale locale;

  // One axis per unit, in the order of the traces; a tag without a unit has
  // an axis of its own, labelled with its name or, without one, its hex.
  axes_.clear();
  std::vector<int> axisOf(traces_.size());
  {
    std::vector<bool> byUnit;
    for (std::size_t i = 0; i < traces_.size(); ++i) {
      const Trace& t = traces_[i];
      int found = -1;
      if (!t.unit.isEmpty()) {
        for (int a = 0; a < int(axes_.size()); ++a) {
          if (byUnit[std::size_t(a)] && axes_[std::size_t(a)].label == t.unit) found = a;
        }
      }
      if (found < 0) {
        found = int(axes_.size());
        Axis axis;
        axis.label = !t.unit.isEmpty() ? t.unit : !t.name.isEmpty() ? t.name : TagName(t.tag);
        axes_.push_back(axis);
        byUnit.push_back(!t.unit.isEmpty());
      }
      axisOf[i] = found;
      Axis& axis = axes_[std::size_t(found)];
      axis.traces.push_back(int(i));
      axis.places = std::max(axis.places, std::clamp(t.places, 0, 9));
    }
    if (axes_.empty()) axes_.emplace_back();  // a frame and a grid while nothing is drawn
  }

  // Margins: the axes alternate left and right, outwards; their labels on
  // top, times below. An axis is as wide as its widest label may be.
  const int numberWidth = fm.horizontalAdvance(QStringLiteral("-00000.00")) + 8;
  const int labelMost = fm.horizontalAdvance(QLatin1Char('0')) * 14;
  const int timeWidth = fm.horizontalAdvance(QStringLiteral("00:00:00"));
  int left = 0, right = 0;
  for (std::size_t a = 0; a < axes_.size(); ++a) {
    Axis& axis = axes_[a];
    axis.right = a % 2 == 1;
    axis.width = std::max(numberWidth, std::min(fm.horizontalAdvance(axis.label), labelMost) + 8);
    (axis.right ? right : left) += axis.width;
  }
  right = std::max(right, timeWidth / 2 + 4);
  const int top = fm.height() + 6;
  const int bottom = fm.height() + 8;
  plotArea_ = QRect(left, top, logical.width() - left - right, logical.height() - top - bottom);
  if (plotArea_.width() < 8 || plotArea_.height() < 8) return;
  {
    int leftAt = plotArea_.left(), rightAt = plotArea_.right() + 1;
    for (Axis& axis : axes_) {
      if (axis.right) {
        axis.x = rightAt;
        rightAt += axis.width;
      } else {
        axis.x = leftAt - 1;
        leftAt -= axis.width;
      }
    }
  }

  // Columns of one device pixel, on whole multiples of their step.
  const QRect dev(qRound(plotArea_.left() * ratio), qRound(plotArea_.top() * ratio),
                  qRound(plotArea_.width() * ratio), qRound(plotArea_.height() * ratio));
  const int columns = dev.width();
  const double step = span_ / columns;
  const double end = now();
  const auto origin = std::int64_t(std::floor((end - span_) / step)) + 1;
  decimations_.resize(traces_.size());
  for (std::size_t i = 0; i < traces_.size(); ++i) {
    if (!traces_[i].ring) continue;
    if (Advance(decimations_[i], *traces_[i].ring, origin, step, columns)) {
      ++incremental_;
    } else {
      ++fresh_;
    }
  }
  const double start = double(origin) * step;
  shownEnd_ = start + span_;
  const auto shownOf = [](const Trace& t, double v) { return (v - t.offset) * t.scale + t.shift; };

  // Each axis takes the range of the values shown on it and of their limits.
  const int wantTicks = std::max(2, plotArea_.height() / (fm.height() * 2));
  std::vector<double> ticks(axes_.size());
  for (std::size_t a = 0; a < axes_.size(); ++a) {
    Axis& axis = axes_[a];
    double lo = INFINITY, hi = -INFINITY;
    for (int i : axis.traces) {
      const Trace& t = traces_[std::size_t(i)];
      for (const Column& c : decimations_[std::size_t(i)].columns) {
        if (!c.filled) continue;
        const double x = shownOf(t, c.min), y = shownOf(t, c.max);
        lo = std::min({lo, x, y});
        hi = std::max({hi, x, y});
      }
      for (const std::optional<double>& limit : {t.low, t.high}) {
        if (limit && std::isfinite(*limit)) {
          lo = std::min(lo, *limit);
          hi = std::max(hi, *limit);
        }
      }
    }
    if (lo > hi) {
      lo = 0;
      hi = 1;
    } else if (hi - lo <= std::max(std::fabs(hi), std::fabs(lo)) * 1e-12) {
      const double pad = lo != 0 ? std::fabs(lo) * 0.05 : 1;
      lo -= pad;
      hi += pad;
    }
    // A little room above and below, so no value lies on the frame.
    const double room = (hi - lo) * 0.04;
    lo -= room;
    hi += room;
    const double tick = NiceStep((hi - lo) / wantTicks);
    axis.min = std::floor(lo / tick) * tick;
    axis.max = std::ceil(hi / tick) * tick;
    ticks[a] = tick;
  }
  shownMin_ = axes_.front().min;
  shownMax_ = axes_.front().max;

  // Grid (of the first axis), axes, their labels and ticks.
  p.setPen(grid);
  p.drawRect(plotArea_.adjusted(0, 0, -1, -1));
  const int tickLength = std::max(3, fm.height() / 4);
  for (int a = 0; a < int(axes_.size()); ++a) {
    const Axis& axis = axes_[std::size_t(a)];
    const double tick = ticks[std::size_t(a)];
    const int decimals = std::clamp(int(-std::floor(std::log10(tick))), 0, axis.places);
    const QColor color = axis.traces.size() == 1 ? traceColor(axis.traces.front()) : ink;
    if (a > 1) {
      p.setPen(color);
      p.drawLine(axis.x, plotArea_.top(), axis.x, plotArea_.bottom());
    }
    for (double v = axis.min; v <= axis.max + tick / 2; v += tick) {
      const int y = qRound(yOf(a, v));
      p.setPen(grid);
      if (a == 0) {
        p.drawLine(plotArea_.left(), y, plotArea_.right(), y);
      } else {
        p.setPen(color);
        p.drawLine(axis.x, y, axis.x + (axis.right ? tickLength : -tickLength), y);
      }
      p.setPen(a == 0 ? ink : color);
      const QString label = locale.toString(std::fabs(v) < tick / 2 ? 0.0 : v, 'f', decimals);
      const QRect box = axis.right ? QRect(axis.x + tickLength + 3, y - fm.height() / 2, axis.width - tickLength - 3, fm.height())
                                   : QRect(axis.x + 1 - axis.width, y - fm.height() / 2, axis.width - 6, fm.height());
      p.drawText(box, (axis.right ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter, label);
    }
    if (!axis.label.isEmpty()) {
      p.setPen(color);
      const QRect box = axis.right ? QRect(axis.x + 3, 2, axis.width - 3, fm.height())
                                   : QRect(axis.x + 1 - axis.width, 2, axis.width - 3, fm.height());
      p.drawText(box, (axis.right ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter,
                 fm.elidedText(axis.label, Qt::ElideRight, box.width()));
    }
  }
  double timeStep = kTimeSteps[std::size(kTimeSteps) - 1];
  for (double s : kTimeSteps) {
    if (s / span_ * plotArea_.width() >= timeWidth + 16) {
      timeStep = s;
      break;
    }
  }
  const double offset = QDateTime::fromMSecsSinceEpoch(qint64(end * 1000)).offsetFromUtc();
  for (double t = std::ceil((start + offset) / timeStep) * timeStep - offset; t <= start + span_; t += timeStep) {
    const int x = qRound(plotArea_.left() + (t - start) / span_ * plotArea_.width());
    p.setPen(grid);
    p.drawLine(x, plotArea_.top(), x, plotArea_.bottom());
    p.setPen(ink);
    const QString label = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(t * 1000))).toString(
        timeStep >= 60 ? QStringLiteral("HH:mm") : QStringLiteral("HH:mm:ss"));
    p.drawText(QRect(x - timeWidth, plotArea_.bottom() + 4, 2 * timeWidth, fm.height()), Qt::AlignHCenter | Qt::AlignTop, label);
  }

  // Each tag's limits: a dashed line in its colour across the plot.
  for (int i = 0; i < int(traces_.size()); ++i) {
    const Trace& t = traces_[std::size_t(i)];
    for (const std::optional<double>& limit : {t.low, t.high}) {
      if (!limit || !std::isfinite(*limit)) continue;
      const int y = qRound(yOf(axisOf[std::size_t(i)], *limit));
      p.setPen(QPen(traceColor(i), 1, Qt::DashLine, Qt::FlatCap));
      p.drawLine(plotArea_.left() + 1, y, plotArea_.right() - 1, y);
    }
  }

  // Where packets were lost: a tick down from the top edge, so that a long
  // run of losses shows as a strip there and hides no value.
  {
    const auto first = std::lower_bound(lossMarks_.begin(), lossMarks_.end(), start);
    const int markLength = std::max(4, fm.height() / 2);
    p.setPen(QPen(lossColor(), 2, Qt::SolidLine, Qt::FlatCap));
    for (auto t = first; t != lossMarks_.end() && *t <= start + span_; ++t) {
      const int x = qRound(plotArea_.left() + (*t - start) / span_ * plotArea_.width());
      p.drawLine(x, plotArea_.top() + 1, x, plotArea_.top() + markLength);
    }
  }

  // The traces, in device pixels: per column a bar from its minimum to its
  // maximum, and a line from the column before unless a gap lies between.
  p.save();
  p.scale(1 / ratio, 1 / ratio);
  p.setClipRect(dev);
  const int thick = std::max(1, qRound(ratio));
  std::vector<QRect> bars;
  std::vector<QLineF> joins;
  for (std::size_t i = traces_.size(); i-- > 0;) {
    const Trace& t = traces_[i];
    const Axis& axis = axes_[std::size_t(axisOf[i])];
    const double hi = axis.max;
    const double scale = (dev.height() - thick) / (axis.max - axis.min);
    const auto y = [&](double v) { return dev.top() + (hi - shownOf(t, v)) * scale; };
    bars.clear();
    joins.clear();
    bool previous = false;
    double lastY = 0;
    int lastX = 0;
    const std::vector<Column>& cols = decimations_[i].columns;
    for (int c = 0; c < int(cols.size()); ++c) {
      const Column& col = cols[std::size_t(c)];
      if (!col.filled) continue;
      const int x = dev.left() + c;
      // A negative scale turns the column upside down.
      const int a = int(std::floor(y(col.max))), b = int(std::floor(y(col.min)));
      const int top = std::min(a, b), bottom = std::max(a, b);
      bars.emplace_back(x, top, thick, bottom - top + thick);
      if (previous && !col.breakBefore) {
        joins.emplace_back(lastX + thick / 2.0, lastY + thick / 2.0, x + thick / 2.0, std::floor(y(col.first)) + thick / 2.0);
      }
      previous = true;
      lastX = x;
      lastY = std::floor(y(col.last));
    }
    const QColor color = traceColor(int(i));
    p.setPen(QPen(color, thick, Qt::SolidLine, Qt::FlatCap));
    p.drawLines(joins.data(), int(joins.size()));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRects(bars.data(), int(bars.size()));
  }
  p.restore();

  // The legend: each tag in its colour with its name, last value and unit.
  if (!traces_.empty()) {
    int width = 0;
    QStringList lines;
    for (int i = 0; i < int(traces_.size()); ++i) {
      lines << legendText(i);
      width = std::max(width, fm.horizontalAdvance(lines.back()));
    }
    const int swatch = fm.height();
    const QRect box(plotArea_.left() + 6, plotArea_.top() + 6, swatch + 12 + width, int(lines.size()) * fm.height() + 6);
    p.setPen(grid.darker(115));
    p.setBrush(back);
    p.drawRect(box);
    for (int i = 0; i < int(lines.size()); ++i) {
      const int y = box.top() + 3 + i * fm.height();
      p.fillRect(QRect(box.left() + 4, y + fm.height() / 2 - 1, swatch, 3), traceColor(i));
      p.setPen(ink);
      p.drawText(QRect(box.left() + 8 + swatch, y, width + 4, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, lines[i]);
    }
  }
  if (paused_) {
    p.setPen(ink);
    p.drawText(plotArea_.adjusted(0, 4, -6, 0), Qt::AlignRight | Qt::AlignTop, QStringLiteral("Paused"));
  }
}

}  // namespace orvian::views
