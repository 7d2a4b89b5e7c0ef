#pragma once
// A strip chart of tags' values over time, in the colours of the LCD panel:
// local times along the bottom; the values as the catalogue shows them, on
// one autoscaled axis per unit (labelled with it; a tag without a unit has an
// axis of its own, labelled with its name), the first on the left, the next
// on the right, then outwards; dashed lines at each tag's Low and High; a
// legend with each tag's name, last value, places and unit; gaps where a device was silent or packets were lost (the
// losses marked along the top). Samples come from each
// tag's ring; a paint draws only what their decimation to pixel columns
// returns, and a moving window decimates only the samples that are new.
#include <QImage>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "packet/record.h"
#include "viewer/views/Decimate.h"
#include "viewer/views/SampleRing.h"

namespace orvian::views {

class TrendPlot : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int BackColor READ backColor WRITE setBackColor)
  Q_PROPERTY(int OnColor READ onColor WRITE setOnColor)
  Q_PROPERTY(int OffColor READ offColor WRITE setOffColor)

 public:
  // The LCD panel's colours (0x00BBGGRR): background, lit, unlit.
  static constexpr qint32 DefaultBackColor = 0xC6F1E1;
  static constexpr qint32 DefaultOnColor = 0x008000;
  static constexpr qint32 DefaultOffColor = 0xB2ECD6;
  // Span of time shown, in seconds.
  static constexpr double MinSpan = 10, MaxSpan = 3600;

  struct Trace {
    Trace() = default;
    Trace(qint32 t, const SampleRing* r, double zero = 0, int decimals = 7)
        : tag(t), ring(r), offset(zero), places(decimals) {}
    qint32 tag = 0;
    const SampleRing* ring = nullptr;
    double offset = 0;  // the tag's zero offset, subtracted from its values
    int places = 7;     // the tag's decimal places, for its axis and legend
    // What the catalogue says of the tag: a value v is drawn as
    // (v - offset) * scale + shift, on the axis of its unit.
    double scale = 1;
    double shift = 0;
    bool ownPlaces = false;  // `places` is the catalogue's: the legend prints the value with them
    QString name;
    QString unit;
    std::optional<double> low, high;  // limits, drawn as dashed lines
    // The tag's last value, for the legend; without one the legend shows the
    // ring's last sample.
    std::optional<packet::Value> value;
  };

  explicit TrendPlot(QWidget* parent = nullptr);

  // The tags drawn, the first in OnColor. The rings must outlive the plot's
  // use of them (until the next setTraces).
  void setTraces(std::vector<Trace> traces);
  const std::vector<Trace>& traces() const { return traces_; }
  void setSpan(double seconds);  // clamped to MinSpan..MaxSpan
  double span() const { return span_; }
  // Paused, the plot stands at the moment it was paused; samples still come in.
  void setPaused(bool paused);
  bool paused() const { return paused_; }
  // The clock that gives "now" (seconds since the epoch); the system clock by default.
  void setClock(std::function<double()> clock);
  // Times (seconds since the epoch, in order) where packets were lost: a
  // tick down from the plot's top edge at each one shown.
  void setLossMarks(std::vector<double> times);
  const std::vector<double>& lossMarks() const { return lossMarks_; }
  // The colour of those marks.
  static QColor lossColor() { return QColor(0xC0, 0x20, 0x20); }
  // Draw again with the samples that arrived (nothing while paused).
  void refresh();

  qint32 backColor() const { return back_; }
  void setBackColor(qint32 color);
  qint32 onColor() const { return on_; }
  void setOnColor(qint32 color);
  qint32 offColor() const { return off_; }
  void setOffColor(qint32 color);
  // Colour of trace i.
  QColor traceColor(int i) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // One value axis as last painted: its label (the unit, or the tag's name
  // or hex), the traces drawn against it, its range, on which side and at
  // which x its line is.
  struct Axis {
    QString label;
    std::vector<int> traces;
    double min = 0, max = 1;
    int places = 0;
    bool right = false;
    int x = 0;
    int width = 0;  // of its labels
  };
  const std::vector<Axis>& axes() const { return axes_; }
  // The y (widget coordinates) of value `v` on axis `axis`, as last painted.
  double yOf(int axis, double v) const;

  // Where the values are drawn, in the widget's coordinates, and the range
  // of values and times they stand for, as last painted (the first axis's).
  QRect plotArea() const { return plotArea_; }
  double shownMin() const { return shownMin_; }
  double shownMax() const { return shownMax_; }
  double shownEnd() const { return shownEnd_; }
  // Decimations run afresh and incrementally so far, per trace and paint.
  int freshDecimations() const { return fresh_; }
  int incrementalDecimations() const { return incremental_; }

  // Each trace's tag and last value as the legend shows it ("00A1 17.730047"),
  // with the span: what a screen reader reads as the plot's value.
  QString summary() const;
  // A trace's last value as the table of all tags prints it; with a zero
  // offset, the number after it ("" when none).
  QString lastValueText(int trace) const;
  // The trace's legend line: tag, name, last value, unit ("00A1 Tank level  1.77 m").
  QString legendText(int trace) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void invalidate();
  void draw(const QSize& logical, qreal ratio);
  double now() const;

  std::vector<Trace> traces_;
  std::vector<Decimation> decimations_;
  std::vector<double> lossMarks_;
  double span_ = 60;
  bool paused_ = false;
  double pausedAt_ = 0;
  std::function<double()> clock_;
  qint32 back_ = DefaultBackColor, on_ = DefaultOnColor, off_ = DefaultOffColor;

  // The picture, rebuilt lazily in paintEvent when something changed.
  QImage image_;
  bool dirty_ = true;
  QRect plotArea_;
  std::vector<Axis> axes_;
  double shownMin_ = 0, shownMax_ = 1, shownEnd_ = 0;
  int fresh_ = 0, incremental_ = 0;
  QString announced_;
};

}  // namespace orvian::views
