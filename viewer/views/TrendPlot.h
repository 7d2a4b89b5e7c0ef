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
//
// It is an instrument as well as a picture: the mouse over it shows a cursor
// line with the time and each trace's value there (arrow keys move it sample
// by sample); the wheel zooms time around the cursor, a drag pans, a drag
// with Shift zooms into the range it spans, a double-click or Home returns
// to live. Away from live the plot stays where the user put it, over all the
// history the rings hold.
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
  // Span of time shown, in seconds: from a tenth of a second zoomed in to
  // the longest recording a user may open.
  static constexpr double MinSpan = 0.1, MaxSpan = 400.0 * 86400;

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
  // The span Home returns to, and shown now; clamped to MinSpan..MaxSpan.
  // Away from live, the right edge stays where it is.
  void setSpan(double seconds);
  double span() const { return span_; }
  double homeSpan() const { return homeSpan_; }

  // Live: the right edge is now. Away from live it stands at viewEnd().
  bool live() const { return live_; }
  double viewEnd() const { return live_ ? now() : viewEnd_; }
  // Shows [end - span, end), away from live unless `end` is now or later.
  void setView(double end, double span);
  // Back to live, at the span Home returns to.
  void goLive();
  // How far the right edge is behind now, in seconds (0 live).
  double behind() const;
  // Zooms time by `factor` (below 1 in) around time `at`, which stays where it is.
  void zoom(double factor, double at);
  // Moves the view by `seconds` (negative: back in time).
  void pan(double seconds);

  // The cursor: a time, or none. What it reads, trace by trace.
  void setCursorTime(std::optional<double> time);
  std::optional<double> cursorTime() const { return cursor_; }
  struct Reading {
    bool found = false;  // a value at or before the time, not a silence
    double time = 0;     // the sample's own time
    double raw = 0;      // as it came
    double value = 0;    // as shown: (v - offset) * scale + shift
    QString number;      // with the tag's places ("17.3")
    QString text;        // and its unit ("17.3 °C"); "-" when none
  };
  Reading readingAt(int trace, double time) const;
  // The time as the readout prints it: seconds and milliseconds at short spans.
  QString cursorTimeText(double time) const;
  // The readout as one text: the time, then each trace ("14:02:05.250; 00A1 Supply 17.3 °C, ...").
  QString readoutText() const;
  // Moves the cursor to the next (+1) or previous (-1) sample of the first
  // trace, panning when it leaves the view.
  void stepCursor(int direction);

  // What is on the plot, for export: the picture (PNG by the file's
  // extension, or SVG), and the samples in the view as CSV with the
  // monitor's columns. False with `error` set when the file cannot be written.
  bool exportPicture(const QString& path, QString* error = nullptr);
  bool exportCsv(const QString& path, QString* error = nullptr) const;
  // The samples the CSV writes: each trace's inside the view, gaps left out,
  // merged in order of time.
  struct Row {
    int trace;
    Sample sample;
  };
  std::vector<Row> visibleSamples() const;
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

  // A value axis's label for `v` with ticks of `tick`: plain up to six
  // digits before the point, in engineering notation past them ("12.5e6").
  static QString axisLabel(double v, double tick, int places, double largest);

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
  // Paused, the value as it was at the pause; away from live, the value at
  // the right edge: the legend tells what the picture shows.
  QString legendText(int trace) const;
  // What a screen reader reads as the plot's value: the readout while there
  // is a cursor, else the summary.
  QString accessibleValue() const;

 signals:
  // The view moved: zoom, pan, live or not.
  void viewChanged();
  // The user asked for the context menu's actions at `global`.
  void contextMenuWanted(const QPoint& global);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void invalidate();
  void draw(QPainter& p, const QSize& logical, qreal ratio);
  void drawOverlay(QPainter& p);
  double now() const;
  double timeAtX(double x) const;
  double xOfTime(double t) const;
  void announce();
  QString legendValue(int trace) const;
  // A trace's number as the table of tags prints it.
  static QString shownText(const Trace& t, double number);

  std::vector<Trace> traces_;
  std::vector<Decimation> decimations_;
  std::vector<double> lossMarks_;
  double span_ = 60;
  double homeSpan_ = 60;
  bool live_ = true;
  double viewEnd_ = 0;
  bool paused_ = false;
  double pausedAt_ = 0;
  std::vector<std::pair<qint32, QString>> frozen_;  // each tag's value at the pause
  std::optional<double> cursor_;
  // A drag: where it started, the right edge then; with Shift a rubber band.
  std::optional<QPoint> pressAt_;
  double pressEnd_ = 0;
  bool banding_ = false;
  QPoint bandTo_;
  std::function<double()> clock_;
  qint32 back_ = DefaultBackColor, on_ = DefaultOnColor, off_ = DefaultOffColor;

  // The picture, rebuilt lazily in paintEvent when something changed.
  QImage image_;
  bool dirty_ = true;
  QRect plotArea_;
  QRect legendBox_;
  std::vector<Axis> axes_;
  double shownMin_ = 0, shownMax_ = 1, shownEnd_ = 0;
  int fresh_ = 0, incremental_ = 0;
  QString announced_;
};

}  // namespace orvian::views
