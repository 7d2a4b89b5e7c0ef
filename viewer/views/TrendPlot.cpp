// The trend plot: a strip chart drawn from each tag's decimated samples.
#include "viewer/views/TrendPlot.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QSaveFile>
#include <QSvgGenerator>
#include <QWheelEvent>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include "packet/record.h"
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
    if (t == QAccessible::Value) return plot->accessibleValue();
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
constexpr double kTimeSteps[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1,   0.2,   0.5,   1,     2,     5,
                                 10,    15,    30,    60,   120,  300,  600,   900,   1800,  3600,  7200,  10800,
                                 21600, 43200, 86400, 172800, 604800};

// The labels of a time step: milliseconds below a second, the day past one.
QString TimeFormat(double step) {
  if (step < 1) return QStringLiteral("HH:mm:ss.zzz");
  if (step < 60) return QStringLiteral("HH:mm:ss");
  if (step < 86400) return QStringLiteral("HH:mm");
  return QStringLiteral("d MMM");
}

// A label of that format at its widest.
QString TimeTemplate(double step) {
  if (step < 1) return QStringLiteral("00:00:00.000");
  if (step < 60) return QStringLiteral("00:00:00");
  if (step < 86400) return QStringLiteral("00:00");
  return QStringLiteral("00 MMM");
}

QDateTime LocalTime(double seconds) { return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000))); }

// The shortest text that reads back as the same double.
std::string Shortest(double v) {
  char digits[32];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// Colours of the traces after the first, dark enough to read on the panel.
constexpr QRgb kTraceColors[] = {0x000080, 0x800000, 0x8B4500, 0x6A0DAD, 0x006B6B, 0x5C5C00, 0x000000};

}  // namespace

TrendPlot::TrendPlot(QWidget* parent) : QWidget(parent), clock_(SystemSeconds) {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(PlotFactory); });
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  // Told to a screen reader, not in a tooltip: a tooltip would cover the
  // values the mouse is there to read.
  setAccessibleDescription(QStringLiteral("Wheel: zoom; drag: pan; Shift+drag: zoom into a range; arrows: the cursor "
                                          "sample by sample; double-click or Home: back to live; right-click: export"));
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
  homeSpan_ = seconds;
  if (seconds == span_) return;
  span_ = seconds;
  invalidate();
  emit viewChanged();
}

void TrendPlot::setView(double end, double span) {
  span = std::clamp(span, MinSpan, MaxSpan);
  const bool live = !(end < now());
  if (live == live_ && span == span_ && (live || end == viewEnd_)) return;
  live_ = live;
  if (!live) viewEnd_ = end;
  span_ = span;
  invalidate();
  emit viewChanged();
}

void TrendPlot::goLive() {
  if (live_ && span_ == homeSpan_) return;
  live_ = true;
  span_ = homeSpan_;
  invalidate();
  emit viewChanged();
}

double TrendPlot::behind() const { return live_ ? 0 : std::max(0.0, clock_() - viewEnd_); }

void TrendPlot::zoom(double factor, double at) {
  const double span = std::clamp(span_ * factor, MinSpan, MaxSpan);
  const double end = viewEnd();
  setView(at + (end - at) * (span / span_), span);
}

void TrendPlot::pan(double seconds) { setView(viewEnd() + seconds, span_); }

void TrendPlot::setPaused(bool paused) {
  if (paused == paused_) return;
  // The legend stands still with the picture: each tag's value as it was.
  frozen_.clear();
  if (paused) {
    for (int i = 0; i < int(traces_.size()); ++i) frozen_.emplace_back(traces_[std::size_t(i)].tag, lastValueText(i));
    pausedAt_ = clock_();
  }
  paused_ = paused;
  invalidate();
}

void TrendPlot::setClock(std::function<double()> clock) {
  clock_ = clock ? std::move(clock) : std::function<double()>(SystemSeconds);
  invalidate();
}

// Away from live the view shows the past, which new samples do not change.
void TrendPlot::refresh() {
  if (!paused_ && live_) invalidate();
  announce();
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
  return shownText(t, number);
}

QString TrendPlot::shownText(const Trace& t, double number) {
  const bool rescaled = t.scale != 1 || t.shift != 0 || t.ownPlaces;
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


TrendPlot::Reading TrendPlot::readingAt(int trace, double time) const {
  Reading r;
  r.text = QStringLiteral("-");
  if (trace < 0 || trace >= int(traces_.size())) return r;
  const Trace& t = traces_[std::size_t(trace)];
  if (!t.ring || t.ring->size() == 0) return r;
  const SampleRing& ring = *t.ring;
  // The last sample at or before the time; a gap there is a silence, unless
  // the gap is at the time itself, just after the value it follows.
  std::size_t at = ring.lowerBound(time);
  while (at < ring.size() && ring.at(at).time == time) ++at;
  if (at == 0) return r;
  --at;
  if (ring.at(at).gap()) {
    if (ring.at(at).time < time || at == 0 || ring.at(at - 1).gap()) return r;
    --at;
  }
  const Sample& s = ring.at(at);
  r.found = true;
  r.time = s.time;
  r.raw = s.value;
  r.value = (s.value - t.offset) * t.scale + t.shift;
  r.number = QLocale().toString(r.value, 'f', std::clamp(t.places, 0, 9));
  r.text = t.unit.isEmpty() ? r.number : r.number + u' ' + t.unit;
  return r;
}

QString TrendPlot::cursorTimeText(double time) const {
  const QString format = span_ < 60 ? QStringLiteral("HH:mm:ss.zzz")
                         : span_ >= 2 * 86400 ? QStringLiteral("yyyy-MM-dd HH:mm:ss")
                                              : QStringLiteral("HH:mm:ss");
  return LocalTime(time).toString(format);
}

QString TrendPlot::readoutText() const {
  if (!cursor_) return {};
  QStringList parts;
  for (int i = 0; i < int(traces_.size()); ++i) {
    const Trace& t = traces_[std::size_t(i)];
    QString part = TagName(t.tag);
    if (!t.name.isEmpty()) part += u' ' + t.name;
    parts << part + u' ' + readingAt(i, *cursor_).text;
  }
  return cursorTimeText(*cursor_) + QStringLiteral("; ") + parts.join(QStringLiteral(", "));
}

QString TrendPlot::accessibleValue() const { return cursor_ ? readoutText() : summary(); }

void TrendPlot::announce() {
  if (!QAccessible::isActive()) return;
  const QString now = accessibleValue();
  if (now == announced_) return;
  announced_ = now;
  QAccessibleValueChangeEvent event(this, now);
  QAccessible::updateAccessibility(&event);
}

void TrendPlot::setCursorTime(std::optional<double> time) {
  if (time == cursor_) return;
  cursor_ = time;
  update();
  announce();
}

void TrendPlot::stepCursor(int direction) {
  if (traces_.empty() || !traces_.front().ring || traces_.front().ring->size() == 0) return;
  const SampleRing& ring = *traces_.front().ring;
  const double end = viewEnd(), start = end - span_;
  std::size_t at;
  if (!cursor_) {
    at = ring.lowerBound(end);  // the last sample in the view
    if (at == 0) return;
    --at;
  } else if (direction > 0) {
    at = ring.lowerBound(*cursor_);
    while (at < ring.size() && (ring.at(at).time <= *cursor_ || ring.at(at).gap())) ++at;
    if (at == ring.size()) return;
  } else {
    at = ring.lowerBound(*cursor_);
    do {
      if (at == 0) return;
      --at;
    } while (ring.at(at).gap());
  }
  while (ring.at(at).gap()) {
    if (at == 0) return;
    --at;
  }
  const double t = ring.at(at).time;
  // A sample outside the view brings the view to it.
  if (t >= end) {
    setView(t + span_ * 0.1, span_);
  } else if (t < start) {
    setView(t + span_ * 0.9, span_);
  }
  setCursorTime(t);
}

double TrendPlot::timeAtX(double x) const {
  const double width = std::max(1, plotArea_.width());
  return viewEnd() - span_ + (x - plotArea_.left()) / width * span_;
}

double TrendPlot::xOfTime(double t) const {
  return plotArea_.left() + (t - (viewEnd() - span_)) / span_ * plotArea_.width();
}

QString TrendPlot::legendValue(int trace) const {
  if (trace < 0 || trace >= int(traces_.size())) return {};
  const Trace& t = traces_[std::size_t(trace)];
  // Printed as the table prints a value, live or not.
  if (!live_) {
    // Away from live, the value at the right edge.
    const Reading r = readingAt(trace, viewEnd_);
    return r.found ? shownText(t, r.raw) : QString();
  }
  if (paused_) {
    for (const auto& [tag, text] : frozen_) {
      if (tag == t.tag) return text;
    }
    const Reading r = readingAt(trace, pausedAt_);
    return r.found ? shownText(t, r.raw) : QString();
  }
  return lastValueText(trace);
}

QString TrendPlot::legendText(int trace) const {
  if (trace < 0 || trace >= int(traces_.size())) return {};
  const Trace& t = traces_[std::size_t(trace)];
  const QString value = legendValue(trace);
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
    const QString value = legendValue(i);
    QString part = TagName(t.tag);
    if (!t.name.isEmpty()) part += u' ' + t.name;
    part += u' ' + (value.isEmpty() ? QStringLiteral("no value") : value);
    if (!value.isEmpty() && !t.unit.isEmpty()) part += u' ' + t.unit;
    parts << part;
  }
  const QString span = span_ >= 60 ? QStringLiteral("%1 min").arg(span_ / 60) : QStringLiteral("%1 s").arg(span_);
  // Away from live, where the view ends.
  const QString when = live_ ? QStringLiteral("; last ") + span
                             : QStringLiteral("; %1 up to %2").arg(span, cursorTimeText(viewEnd_));
  return parts.join(QStringLiteral(", ")) + when + (paused_ ? QStringLiteral(", paused") : QString());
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

// A new size or pixel ratio draws afresh too. The cursor and the rubber
// band go over the picture: moving them draws nothing again.
void TrendPlot::paintEvent(QPaintEvent* event) {
  const qreal ratio = devicePixelRatioF();
  const QSize device = (QSizeF(size()) * ratio).toSize().expandedTo({1, 1});
  if (dirty_ || image_.devicePixelRatio() != ratio || image_.size() != device) {
    if (image_.size() != device) image_ = QImage(device, QImage::Format_RGB32);
    image_.setDevicePixelRatio(ratio);
    QPainter painter(&image_);
    draw(painter, size(), ratio);
    dirty_ = false;
  }
  QPainter p(this);
  p.drawImage(event->rect(), image_, QRectF(QPointF(event->rect().topLeft()) * ratio,
                                            QSizeF(event->rect().size()) * ratio));
  drawOverlay(p);
}

void TrendPlot::drawOverlay(QPainter& p) {
  if (plotArea_.width() < 8 || plotArea_.height() < 8) return;
  const QColor ink = lcd::oleColor(on_, palette());
  const QFontMetrics fm(font());
  if (banding_ && pressAt_) {
    const int a = std::clamp(std::min(pressAt_->x(), bandTo_.x()), plotArea_.left(), plotArea_.right());
    const int b = std::clamp(std::max(pressAt_->x(), bandTo_.x()), plotArea_.left(), plotArea_.right());
    QColor fill = ink;
    fill.setAlpha(40);
    p.fillRect(QRect(a, plotArea_.top(), b - a + 1, plotArea_.height()), fill);
    p.setPen(QPen(ink, 1, Qt::DotLine));
    p.drawRect(QRect(a, plotArea_.top(), b - a, plotArea_.height() - 1));
  }
  if (!cursor_) return;
  const double fx = xOfTime(*cursor_);
  if (!(fx >= plotArea_.left() && fx <= plotArea_.right())) return;
  const int x = int(std::lround(fx));
  p.setPen(QPen(ink, 1, Qt::SolidLine));
  p.drawLine(x, plotArea_.top(), x, plotArea_.bottom());
  // The readout: the time, then each trace's value in its colour.
  QStringList lines{cursorTimeText(*cursor_)};
  int width = fm.horizontalAdvance(lines.front());
  for (int i = 0; i < int(traces_.size()); ++i) {
    const Trace& t = traces_[std::size_t(i)];
    QString line = TagName(t.tag);
    if (!t.name.isEmpty()) line += u' ' + t.name;
    line += QStringLiteral("  ") + readingAt(i, *cursor_).text;
    lines << line;
    width = std::max(width, fm.horizontalAdvance(line));
  }
  const QSize box(width + 12, int(lines.size()) * fm.height() + 6);
  int left = x + 8;
  if (left + box.width() > plotArea_.right()) left = x - 8 - box.width();
  left = std::max(left, plotArea_.left() + 1);
  // At the top, where it hides no legend; else at the bottom.
  QRect frame(QPoint(left, plotArea_.top() + 4), box);
  if (frame.intersects(legendBox_)) frame.moveBottom(plotArea_.bottom() - 4);
  p.setPen(ink);
  p.setBrush(lcd::oleColor(back_, palette()));
  p.drawRect(frame);
  for (int i = 0; i < int(lines.size()); ++i) {
    p.setPen(i == 0 ? ink : traceColor(i - 1));
    p.drawText(QRect(frame.left() + 6, frame.top() + 3 + i * fm.height(), width + 4, fm.height()),
               Qt::AlignLeft | Qt::AlignVCenter, lines[i]);
  }
}

QString TrendPlot::axisLabel(double v, double tick, int places, double largest) {
  const QLocale locale;
  if (std::fabs(v) < tick / 2) v = 0;
  if (largest >= 1e6) {
    // Engineering notation: an exponent that is a multiple of three.
    const int exponent = int(std::floor(std::log10(largest) / 3)) * 3;
    const double unit = std::pow(10.0, exponent);
    const int decimals = std::clamp(int(-std::floor(std::log10(tick / unit) + 1e-9)), 0, 9);
    return locale.toString(v / unit, 'f', decimals) + u'e' + QString::number(exponent);
  }
  const int decimals = std::clamp(int(-std::floor(std::log10(tick) + 1e-9)), 0, std::max(places, 0));
  return locale.toString(v, 'f', decimals);
}

void TrendPlot::draw(QPainter& p, const QSize& logical, qreal ratio) {
  const QColor back = lcd::oleColor(back_, palette());
  const QColor ink = lcd::oleColor(on_, palette());
  const QColor grid = lcd::oleColor(off_, palette());
  p.fillRect(QRect(QPoint(0, 0), logical), back);
  p.setFont(font());
  const QFontMetrics fm(font());

  // One axis per unit, in the order of the traces; a tag without a unit has
  // an axis of its own, labelled with its name or, without one, its hex.
  axes_.clear();
  legendBox_ = QRect();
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

  const double end = live_ ? now() : viewEnd_;
  const auto shownOf = [](const Trace& t, double v) { return (v - t.offset) * t.scale + t.shift; };
  const int top = fm.height() + 6;
  const int bottom = fm.height() + 8;
  const int height = logical.height() - top - bottom;

  // Each axis takes the range of the values in the view and of their
  // limits, read from the rings' blocks, before the columns are known: the
  // labels it then needs size the margins.
  const int wantTicks = std::max(2, height / (fm.height() * 2));
  std::vector<double> ticks(axes_.size());
  std::vector<QStringList> labels(axes_.size());
  const int tickLength = std::max(3, fm.height() / 4);
  for (std::size_t a = 0; a < axes_.size(); ++a) {
    Axis& axis = axes_[a];
    double lo = INFINITY, hi = -INFINITY;
    for (int i : axis.traces) {
      const Trace& t = traces_[std::size_t(i)];
      if (t.ring) {
        const SampleRing::Extremes e = t.ring->extremes(t.ring->lowerBound(end - span_), t.ring->lowerBound(end));
        if (e.min <= e.max) {
          const double x = shownOf(t, e.min), y = shownOf(t, e.max);
          lo = std::min({lo, x, y});
          hi = std::max({hi, x, y});
        }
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
    const double largest = std::max(std::fabs(axis.min), std::fabs(axis.max));
    int widest = 0;
    for (double v = axis.min; v <= axis.max + tick / 2; v += tick) {
      labels[a] << axisLabel(v, tick, axis.places, largest);
      widest = std::max(widest, fm.horizontalAdvance(labels[a].back()));
    }
    axis.width = widest + tickLength + 8;
  }
  shownMin_ = axes_.front().min;
  shownMax_ = axes_.front().max;

  // Margins: the axes alternate left and right, outwards; their names on
  // top, times below. An axis is as wide as its widest label, and its name
  // as wide as the plot allows.
  const int labelMost = fm.horizontalAdvance(QLatin1Char('0')) * 14;
  int left = 0, right = 0;
  for (std::size_t a = 0; a < axes_.size(); ++a) {
    Axis& axis = axes_[a];
    axis.right = a % 2 == 1;
    axis.width = std::max(axis.width, std::min(fm.horizontalAdvance(axis.label), labelMost) + 8);
    (axis.right ? right : left) += axis.width;
  }
  right = std::max(right, fm.horizontalAdvance(QStringLiteral("00:00:00.000")) / 2 + 4);
  plotArea_ = QRect(left, top, logical.width() - left - right, height);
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
  const auto origin = std::int64_t(std::floor((end - span_) / step)) + 1;
  decimations_.resize(traces_.size());
  for (std::size_t i = 0; i < traces_.size(); ++i) {
    if (!traces_[i].ring) continue;
    if (!live_ || paused_) {
      // Nothing after the pause, or after the edge the user panned to, is
      // drawn, though the last column reaches past it.
      decimations_[i] = Decimate(*traces_[i].ring, origin, step, columns, end);
      ++fresh_;
    } else if (Advance(decimations_[i], *traces_[i].ring, origin, step, columns)) {
      ++incremental_;
    } else {
      ++fresh_;
    }
  }
  const double start = double(origin) * step;
  shownEnd_ = start + span_;

  // Grid (of the first axis), axes, their labels and ticks.
  p.setPen(grid);
  p.setBrush(Qt::NoBrush);
  p.drawRect(plotArea_.adjusted(0, 0, -1, -1));
  for (int a = 0; a < int(axes_.size()); ++a) {
    const Axis& axis = axes_[std::size_t(a)];
    const double tick = ticks[std::size_t(a)];
    int n = 0;
    const QColor color = axis.traces.size() == 1 ? traceColor(axis.traces.front()) : ink;
    // Every axis but the first has a line of its colour: its ticks stand on
    // it, and read as ticks, not as minus signs before the labels.
    if (a > 0) {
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
      const QString& label = labels[std::size_t(a)][n++];
      const QRect box = axis.right ? QRect(axis.x + tickLength + 4, y - fm.height() / 2, axis.width - tickLength - 4, fm.height())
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
  // Time labels as far apart as their text needs.
  double timeStep = kTimeSteps[std::size(kTimeSteps) - 1];
  int timeWidth = 0;
  // The widest label of each format, with no time to convert, measured once.
  int templateWidths[4] = {-1, -1, -1, -1};
  for (double s : kTimeSteps) {
    const int kind = s < 1 ? 0 : s < 60 ? 1 : s < 86400 ? 2 : 3;
    if (templateWidths[kind] < 0) templateWidths[kind] = fm.horizontalAdvance(TimeTemplate(s)) + 4;
    timeWidth = templateWidths[kind];
    if (s / span_ * plotArea_.width() >= timeWidth + 16) {
      timeStep = s;
      break;
    }
  }
  const QString timeFormat = TimeFormat(timeStep);
  const double offset = QDateTime::fromMSecsSinceEpoch(qint64(end * 1000)).offsetFromUtc();
  for (double t = std::ceil((start + offset) / timeStep) * timeStep - offset; t <= start + span_; t += timeStep) {
    const int x = qRound(plotArea_.left() + (t - start) / span_ * plotArea_.width());
    p.setPen(grid);
    p.drawLine(x, plotArea_.top(), x, plotArea_.bottom());
    p.setPen(ink);
    const QString label = LocalTime(t).toString(timeFormat);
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
    legendBox_ = box;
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

// ---- The user's hands on the plot ----

void TrendPlot::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressAt_ = event->position().toPoint();
  bandTo_ = *pressAt_;
  pressEnd_ = viewEnd();
  banding_ = event->modifiers() & Qt::ShiftModifier;
  setFocus(Qt::MouseFocusReason);
}

void TrendPlot::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (pressAt_ && (event->buttons() & Qt::LeftButton)) {
    if (banding_) {
      bandTo_ = at;
      update();
    } else if (plotArea_.width() > 0) {
      // The time under the mouse stays under it.
      setView(pressEnd_ - double(at.x() - pressAt_->x()) / plotArea_.width() * span_, span_);
    }
  }
  setCursorTime(plotArea_.contains(at) ? std::optional<double>(timeAtX(at.x())) : std::nullopt);
}

void TrendPlot::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressAt_) return QWidget::mouseReleaseEvent(event);
  const QPoint at = event->position().toPoint();
  if (banding_ && std::abs(at.x() - pressAt_->x()) >= 4) {
    const int a = std::clamp(std::min(at.x(), pressAt_->x()), plotArea_.left(), plotArea_.right() + 1);
    const int b = std::clamp(std::max(at.x(), pressAt_->x()), plotArea_.left(), plotArea_.right() + 1);
    const double from = timeAtX(a), to = timeAtX(b);
    setView(to, to - from);
  }
  pressAt_.reset();
  banding_ = false;
  update();
}

void TrendPlot::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
  pressAt_.reset();
  banding_ = false;
  goLive();
}

// A notch of the wheel zooms time by a fifth, around the time under the mouse.
void TrendPlot::wheelEvent(QWheelEvent* event) {
  const double notches = event->angleDelta().y() / 120.0;
  if (notches == 0) return QWidget::wheelEvent(event);
  const QPointF at = event->position();
  const double around = plotArea_.contains(at.toPoint()) ? timeAtX(at.x()) : viewEnd() - span_ / 2;
  zoom(std::pow(0.8, notches), around);
  event->accept();
}

void TrendPlot::keyPressEvent(QKeyEvent* event) {
  const double middle = cursor_ ? *cursor_ : viewEnd() - span_ / 2;
  switch (event->key()) {
    case Qt::Key_Left: stepCursor(-1); break;
    case Qt::Key_Right: stepCursor(+1); break;
    case Qt::Key_Home: goLive(); break;
    case Qt::Key_PageUp: pan(-span_ / 2); break;
    case Qt::Key_PageDown: pan(span_ / 2); break;
    case Qt::Key_Plus:
    case Qt::Key_Equal: zoom(0.5, middle); break;
    case Qt::Key_Minus: zoom(2, middle); break;
    case Qt::Key_Escape:
      pressAt_.reset();
      banding_ = false;
      setCursorTime(std::nullopt);
      break;
    default: return QWidget::keyPressEvent(event);
  }
  event->accept();
}

void TrendPlot::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (!pressAt_) setCursorTime(std::nullopt);
}

void TrendPlot::contextMenuEvent(QContextMenuEvent* event) { emit contextMenuWanted(event->globalPos()); }

// ---- Export ----

std::vector<TrendPlot::Row> TrendPlot::visibleSamples() const {
  const double end = viewEnd(), start = end - span_;
  std::vector<Row> rows;
  for (int i = 0; i < int(traces_.size()); ++i) {
    const SampleRing* ring = traces_[std::size_t(i)].ring;
    if (!ring) continue;
    for (std::size_t at = ring->lowerBound(start); at < ring->size() && ring->at(at).time < end; ++at) {
      if (!ring->at(at).gap()) rows.push_back({i, ring->at(at)});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.sample.time < b.sample.time; });
  return rows;
}

bool TrendPlot::exportPicture(const QString& path, QString* error) {
  const auto failed = [&](const QString& why) {
    if (error) *error = why;
    return false;
  };
  if (path.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
    QSvgGenerator svg;
    svg.setFileName(path);
    svg.setSize(size());
    svg.setViewBox(QRect(QPoint(0, 0), size()));
    svg.setTitle(windowTitle().isEmpty() ? QStringLiteral("Trend") : windowTitle());
    svg.setDescription(summary());
    QPainter p;
    if (!p.begin(&svg)) return failed(QStringLiteral("%1 cannot be written").arg(path));
    draw(p, size(), 1);
    p.end();
    invalidate();  // the screen's columns are drawn again at its own ratio
    return QFile::exists(path) ? true : failed(QStringLiteral("%1 cannot be written").arg(path));
  }
  const qreal ratio = devicePixelRatioF();
  QImage image((QSizeF(size()) * ratio).toSize().expandedTo({1, 1}), QImage::Format_RGB32);
  image.setDevicePixelRatio(ratio);
  {
    QPainter p(&image);
    draw(p, size(), ratio);
  }
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
    return failed(QStringLiteral("%1 cannot be written: %2").arg(path, file.errorString()));
  }
  return true;
}

// The monitor's columns, so one reader takes both files. The plot keeps a
// time and a value per sample: the station, status, signal, link and flags
// are not known here and their cells are empty, as the monitor leaves a
// figure a packet does not carry.
bool TrendPlot::exportCsv(const QString& path, QString* error) const {
  std::string out =
      "time,station,tag,tag_number,data_type,value,status,rssi,link_quality,battery_low,error,arrival,"
      "name,unit,scaled\r\n";
  packet::TimeStamps stamps;
  for (const Row& row : visibleSamples()) {
    const Trace& t = traces_[std::size_t(row.trace)];
    const auto time = packet::Time(std::chrono::duration_cast<packet::Time::duration>(
        std::chrono::duration<double>(row.sample.time)));
    stamps.Append(time, out);
    out += ",,0x";
    out += packet::TagText(std::uint16_t(t.tag));
    out += ',';
    packet::AppendInteger(t.tag, out);
    out += ',';
    if (t.value) out += packet::TypeName(*t.value);
    out += ',';
    out += Shortest(row.sample.value);
    out += ",,,,,,,";
    const bool meaning = !t.name.isEmpty() || !t.unit.isEmpty() || t.scale != 1 || t.shift != 0 || t.ownPlaces;
    if (meaning) {
      packet::AppendCsvField(t.name.toStdString(), out);
      out += ',';
      packet::AppendCsvField(t.unit.toStdString(), out);
      out += ',';
      const double scaled = row.sample.value * t.scale + t.shift;
      out += t.ownPlaces ? QString::number(scaled, 'f', std::clamp(t.places, 0, 9)).toStdString() : Shortest(scaled);
    } else {
      out += ",,";
    }
    out += "\r\n";
  }
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(out.data(), qint64(out.size())) != qint64(out.size()) || !file.commit()) {
    if (error) *error = QStringLiteral("%1 cannot be written: %2").arg(path, file.errorString());
    return false;
  }
  return true;
}

}  // namespace orvian::views
