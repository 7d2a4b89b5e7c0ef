// The window of the trend plot and the table of all tags.
#include "viewer/views/ViewsWindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QLocale>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QShortcut>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "library/TelquinCatalogue.h"
#include "library/TelquinPacketInfo.h"
#include "viewer/INIFileModule.h"
#include "viewer/views/Placement.h"
#include "viewer/SpecialFolders.h"
#include "viewer/Seams.h"
#include "viewer/views/CatalogueEditor.h"
#include "viewer/views/RecordingSource.h"
#include "viewer/lcd/eLCDUnits.h"
#include "viewer/views/TagTable.h"
#include "viewer/views/TrendPlot.h"

namespace orvian::views {

// Runs the window that plots tag values over time and lists tags and alarms. Packets come in
// through PacketArrived, which reads losses, feeds the tag model and applies catalogue alarms,
// while a timer running only when the window is shown calls tick to rebuild the plot's traces. The
// plot draws straight from value rings owned by the tag model or by an opened recording, so traces
// are dropped before their rings go. now() is the one source of time, be it the live clock, a
// replay's recorded time or a recording's end. Settings are read once, before the first packet or
// first opening, and saved when the window closes.
const QString ViewsWindow::Section = QStringLiteral("Views");
const QString ViewsWindow::Title = QStringLiteral("Trend and tags");

namespace {

// What the catalogue says of a trace's tag: its shown value, places, name,
// unit and limits.
void ApplyMeaning(const packet::Meaning& m, TrendPlot::Trace& t) {
  // Without a scale or offset in the catalogue the value passes unchanged: times 1, plus 0.
  t.scale = m.scale.value_or(1.0);
  t.shift = m.offset.value_or(0.0);
  // When the catalogue gives no places, t keeps those its caller set, so callers fill in their own
  // places before calling this.
  if (m.places) {
    t.places = *m.places;
    t.ownPlaces = true;
  }
  t.name = QString::fromStdString(m.name.value_or(std::string()));
  t.unit = QString::fromStdString(m.unit.value_or(std::string()));
  t.low = m.low;
  t.high = m.high;
}

// Used twice: as the interval of the redraw timer, and divided by 1000 as the half second between
// questions for the loss totals.
constexpr int kTickMs = 500;
// Looked up in the span box by value, so it has to equal one of Spans; otherwise the box would
// start with nothing chosen.
constexpr double kDefaultSpan = 60;

// This is wall-clock time, which can be set back while the program runs, so users of it can't
// assume that it only grows.
double SystemSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

QString SpanText(double seconds) {
  // The division is on doubles, so 5400 gives "1.5 h" and 90 gives "1.5 min".
  if (seconds >= 3600) return QStringLiteral("%1 h").arg(seconds / 3600);
  if (seconds >= 60) return QStringLiteral("%1 min").arg(seconds / 60);
  return QStringLiteral("%1 s").arg(seconds);
}

// "3 min 20 s", "2 h 5 min", "12 s", "1.5 s".
QString DurationText(double seconds) {
  if (seconds < 10) return QStringLiteral("%1 s").arg(QLocale().toString(seconds, 'f', 1));
  // Rounded before the unit is chosen, so 59.6 becomes 60 and reads "1 min 0 s", not "60 s".
  const auto s = std::llround(seconds);
  if (s < 60) return QStringLiteral("%1 s").arg(s);
  if (s < 3600) return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
  if (s < 86400) return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
  // The remainder is cut to whole hours: 90000 s is 1 day with 3600 s left, so "1 d 1 h".
  return QStringLiteral("%1 d %2 h").arg(s / 86400).arg(s % 86400 / 3600);
}

QString Setting(const QString& key, const QString& fallback = QString()) {
  return ReadINIValue(ConfigFile, ViewsWindow::Section, key, fallback);
}

// A whole number stored under the section, or `fallback`.
long long Number(const QString& key, long long fallback) {
  bool ok = false;
  // An empty or unparsable text leaves ok false, so a missing key and a malformed one both end in
  // the fallback.
  const long long n = Setting(key).trimmed().toLongLong(&ok);
  return ok ? n : fallback;
}

}  // namespace

// The window has no parent widget, so it is a top-level window of its own and the main window does
// not delete it. Both main_ and viewedTag_ may be empty, and the code that uses them checks first.
ViewsWindow::ViewsWindow(QWidget* mainWindow, std::function<qint32()> viewedTag)
    : QWidget(nullptr, Qt::Window),
      main_(mainWindow),
      viewedTag_(std::move(viewedTag)),
      clock_(SystemSeconds),
      model_(std::make_unique<TagTableModel>()) {
  setObjectName(QStringLiteral("ViewsWindow"));
  setWindowTitle(Title);
  setAccessibleName(Title);

  spanBox_ = new QComboBox(this);
  spanBox_->setObjectName(QStringLiteral("spanBox"));
  spanBox_->setAccessibleName(QStringLiteral("Span of time shown"));
  spanBox_->setToolTip(QStringLiteral("How much time the plot shows"));
  // The seconds travel as the item's data, so finding a stored span and setting the plot never
  // depend on the text shown.
  for (double s : Spans) spanBox_->addItem(SpanText(s), s);
  auto* spanLabel = new QLabel(QStringLiteral("&Span:"), this);
  spanLabel->setBuddy(spanBox_);
  pauseButton_ = new QPushButton(QStringLiteral("&Pause"), this);
  pauseButton_->setObjectName(QStringLiteral("pauseButton"));
  pauseButton_->setCheckable(true);
  pauseButton_->setToolTip(QStringLiteral("Stop the plot moving; packets are still recorded"));
  liveButton_ = new QPushButton(QStringLiteral("&Live"), this);
  liveButton_->setObjectName(QStringLiteral("liveButton"));
  liveButton_->setToolTip(QStringLiteral("Back to the newest data, at the chosen span (Home)"));
  liveButton_->hide();
  replay_ = new QLabel(this);
  replay_->setObjectName(QStringLiteral("replay"));
  replay_->setAccessibleName(QStringLiteral("Replay"));
  replay_->setWordWrap(true);
  {
    QFont bold = replay_->font();
    bold.setBold(true);
    replay_->setFont(bold);
  }
  replay_->hide();
  status_ = new QLabel(QStringLiteral("Check tags to plot them beside the viewed tag; double-click a tag to view it. "
                                      "On the plot: wheel zooms, drag pans, Home returns to live"),
                       this);
  status_->setObjectName(QStringLiteral("status"));
  // Long texts wrap: they never widen the window.
  status_->setWordWrap(true);

  losses_ = new QLabel(this);
  losses_->setObjectName(QStringLiteral("losses"));
  losses_->setAccessibleName(QStringLiteral("Packets lost"));
  losses_->setToolTip(QStringLiteral("Packets the driver could not deliver; the plot's lines break where they were lost"));
  losses_->setWordWrap(true);
  {
    QPalette red = losses_->palette();
    red.setColor(QPalette::WindowText, TrendPlot::lossColor());
    losses_->setPalette(red);
  }
  losses_->hide();

  plot_ = new TrendPlot(this);
  plot_->setObjectName(QStringLiteral("trendPlot"));
  // The plot asks for the time through now(), so opening a recording, a replay or setClock changes
  // its time axis without the plot being told.
  plot_->setClock([this] { return now(); });

  sorted_ = new TagSortModel(this);
  table_ = new QTableView(this);
  table_->setObjectName(QStringLiteral("tagTable"));
  table_->setAccessibleName(QStringLiteral("Tags heard"));
  table_->setModel(sorted_);
  sorted_->setSourceModel(model_.get());
  table_->setSortingEnabled(true);
  table_->sortByColumn(TagTableModel::Tag, Qt::AscendingOrder);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
  table_->setWordWrap(false);
  table_->setTextElideMode(Qt::ElideRight);
  table_->setAlternatingRowColors(true);

  editButton_ = new QPushButton(QStringLiteral("&Edit meaning..."), this);
  editButton_->setObjectName(QStringLiteral("editMeaning"));
  editButton_->setToolTip(QStringLiteral("Name, unit, scaling, places and limits of the selected tag (F2)"));
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  // Bound to the table with widget context: F2 works only while the table itself has the focus.
  auto* edit = new QShortcut(QKeySequence(Qt::Key_F2), table_, nullptr, nullptr, Qt::WidgetShortcut);

  alarms_ = new AlarmListModel(this);
  alarmTable_ = new QTableView(this);
  alarmTable_->setObjectName(QStringLiteral("alarmTable"));
  alarmTable_->setAccessibleName(QStringLiteral("Alarms"));
  alarmTable_->setModel(alarms_);
  alarmTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Several alarms can be selected here, unlike in the tag table, because acknowledgeAlarms works
  // on all selected rows.
  alarmTable_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  alarmTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  alarmTable_->verticalHeader()->hide();
  alarmTable_->verticalHeader()->setDefaultSectionSize(alarmTable_->fontMetrics().height() + 6);
  alarmTable_->horizontalHeader()->setStretchLastSection(true);
  alarmTable_->setWordWrap(false);
  alarmCounts_ = new QLabel(QStringLiteral("Alarms: none"), this);
  alarmCounts_->setObjectName(QStringLiteral("alarmCounts"));
  alarmCounts_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  alarmCounts_->setWordWrap(true);
  auto* ack = new QPushButton(QStringLiteral("&Acknowledge"), this);
  ack->setObjectName(QStringLiteral("acknowledge"));
  ack->setToolTip(QStringLiteral("Acknowledge the selected alarms"));
  auto* ackAll = new QPushButton(QStringLiteral("Acknowledge a&ll"), this);
  ackAll->setObjectName(QStringLiteral("acknowledgeAll"));
  auto* alarmPane = new QWidget(this);
  auto* alarmBar = new QHBoxLayout;
  alarmBar->addWidget(alarmCounts_, 1);
  alarmBar->addWidget(ack);
  alarmBar->addWidget(ackAll);
  auto* alarmLayout = new QVBoxLayout(alarmPane);
  alarmLayout->setContentsMargins(0, 0, 0, 0);
  alarmLayout->addLayout(alarmBar);
  alarmLayout->addWidget(alarmTable_, 1);

  auto* controls = new QHBoxLayout;
  controls->addWidget(spanLabel);
  controls->addWidget(spanBox_);
  controls->addWidget(pauseButton_);
  controls->addWidget(liveButton_);
  controls->addWidget(editButton_);
  controls->addSpacing(12);
  controls->addWidget(status_, 1);
  auto* split = new QSplitter(Qt::Vertical, this);
  split->addWidget(plot_);
  split->addWidget(table_);
  split->addWidget(alarmPane);
  // QSplitter multiplies these factors by the panes' initial sizes, so they are weights, not a
  // fixed 3:2:1 split.
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  split->setStretchFactor(2, 1);
  auto* all = new QVBoxLayout(this);
  menu_ = new QMenuBar(this);
  all->setMenuBar(menu_);
  all->addWidget(replay_);
  all->addLayout(controls);
  all->addWidget(losses_);
  all->addWidget(split, 1);

  // The box is set before its signal is connected, so the plot has to be given the same span by
  // hand.
  spanBox_->setCurrentIndex(spanBox_->findData(kDefaultSpan));
  plot_->setSpan(kDefaultSpan);
  connect(spanBox_, &QComboBox::currentIndexChanged, this, [this](int) {
    plot_->setSpan(spanBox_->currentData().toDouble());
  });
  connect(liveButton_, &QPushButton::clicked, plot_, &TrendPlot::goLive);
  connect(plot_, &TrendPlot::viewChanged, this, &ViewsWindow::showLive);
  connect(plot_, &TrendPlot::contextMenuWanted, this, &ViewsWindow::plotContextMenu);
  {
    QMenu* file = menu_->addMenu(QStringLiteral("&File"));
    QAction* open = file->addAction(QStringLiteral("&Open recording..."), this, [this] {
      const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open recording"), QString(),
                                                        QStringLiteral("Recordings (*.tqrec *.rec);;All files (*)"));
      if (!path.isEmpty()) openRecording(path);
    });
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    QAction* closing = file->addAction(QStringLiteral("&Close recording"), this, &ViewsWindow::closeRecording);
    closing->setObjectName(QStringLiteral("closeRecording"));
    file->addSeparator();
    // The number given to exportWithDialog selects the format: 0 is PNG, 1 is SVG and 2 is CSV.
    QAction* picture = file->addAction(QStringLiteral("&Export picture..."), this, [this] { exportWithDialog(0); });
    picture->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    QAction* data = file->addAction(QStringLiteral("Export &data (CSV)..."), this, [this] { exportWithDialog(2); });
    data->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
    for (QAction* a : {open, picture, data}) a->setShortcutContext(Qt::WindowShortcut);
  }
  connect(pauseButton_, &QPushButton::toggled, this, [this](bool paused) {
    plot_->setPaused(paused);
    pauseButton_->setText(paused ? QStringLiteral("&Resume") : QStringLiteral("&Pause"));
  });
  connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
    // The tag is read through its role from the index clicked, so it is right however the rows are
    // sorted.
    viewTag(index.data(TagTableModel::TagRole).toInt());
  });
  connect(model_.get(), &TagTableModel::plottedChanged, this, &ViewsWindow::updateTraces);
  // Shared by the button and F2, so both act on the table's current row and both explain
  // themselves when there is none.
  const auto editSelected = [this] {
    const QModelIndex current = table_->currentIndex();
    if (!current.isValid()) {
      status_->setText(QStringLiteral("Select a tag's row to edit what it means"));
      return;
    }
    editMeaning(current.data(TagTableModel::TagRole).toInt());
  };
  connect(editButton_, &QPushButton::clicked, this, editSelected);
  connect(edit, &QShortcut::activated, this, editSelected);
  connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex index = table_->indexAt(at);
    if (!index.isValid()) return;
    const qint32 tag = index.data(TagTableModel::TagRole).toInt();
    QMenu menu(this);
    // The menu captures the tag, not the row: packets arriving while the menu is open may move
    // rows.
    menu.addAction(QStringLiteral("Edit meaning of %1...").arg(TagName(tag)), this, [this, tag] { editMeaning(tag); });
    menu.exec(table_->viewport()->mapToGlobal(at));
  });
  connect(ack, &QPushButton::clicked, this, [this] { acknowledgeAlarms(false); });
  connect(ackAll, &QPushButton::clicked, this, [this] { acknowledgeAlarms(true); });
  // Separate from timer_ because it has to run while the window is hidden: alarms are collected
  // and logged then too. setCatalogue starts and stops it.
  alarmTimer_ = new QTimer(this);
  alarmTimer_->setInterval(1000);
  connect(alarmTimer_, &QTimer::timeout, this, &ViewsWindow::checkCatalogue);
  auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), this);
  connect(close, &QShortcut::activated, this, &QWidget::close);

  // Started by showEvent and stopped by hideEvent, so a hidden window does no redrawing.
  timer_ = new QTimer(this);
  timer_->setInterval(kTickMs);
  connect(timer_, &QTimer::timeout, this, &ViewsWindow::tick);

  // A driver that replays a recording: the window says which, and indexes
  // it once to know where it ends.
  if (const QString path = qEnvironmentVariable("ZEBDRV_REPLAY"); !path.isEmpty()) {
    // From here on replaying_ being set is what makes PacketArrived take the recorded times and
    // now() follow them.
    replaying_ = std::make_unique<Replaying>();
    replaying_->path = path;
    zebreplay::Reader reader = zebreplay::Reader::Open(path.toStdString());
    // When the recording can't be read, its path is still kept, so the window can name the file
    // without a start time.
    if (reader.State() == zebreplay::Reader::Status::kOk) {
      const zebreplay::Header header = reader.Head();
      replaying_->started = RecordingSource::StartText(header);
      zebreplay::Index index;
      zebreplay::BuildIndex(reader, index);
      // An empty index has no last packet to take a time from, so the end is set only when there
      // are packets.
      if (index.Packets() > 0) replaying_->lastTime = RecordingSource::Seconds(header, index.LastTime());
    }
    showReplay();
  }

  // The layout's own wish, but at least 900 by 600; open may replace it with a stored size.
  resize(sizeHint().expandedTo({900, 600}));
  sorted_->setSourceModel(nullptr);  // until the window is shown
  // The filter lets eventFilter see the main window's first showing, which may reopen this window,
  // and its closing.
  if (main_) main_->installEventFilter(this);
}

// Child widgets are otherwise deleted by the base class destructor, which runs after the members,
// and so the model with its rings, are gone.
ViewsWindow::~ViewsWindow() {
  // The plot reads the model's rings: it goes first.
  delete plot_;
  plot_ = nullptr;
}

// Attaches a catalogue, or lets go of the current one when given null. Letting go also stops the
// alarm timer and takes away the model's source of meanings, which reads link_.
void ViewsWindow::setCatalogue(telquin::ITelquinCatalogue* catalogue) {
  link_.attach(catalogue);
  // Taken at once, so the checkCatalogue call below does not mistake the version just attached for
  // a change.
  catalogueVersion_ = link_.version();
  // A catalogue without text counts as not in force: its alarms are still listed, but logAlarm
  // writes nothing.
  catalogueInForce_ = !link_.text().empty();
  if (!catalogue) {
    model_->setMeaningSource(nullptr);
    alarmTimer_->stop();
    return;
  }
  model_->setMeaningSource([this](qint32 tag) { return link_.meaning(tag); });
  // Alarms raised before the views asked.
  for (const packet::AlarmChange& change : link_.active()) applyAlarm(change);
  alarmTimer_->start();
  // Picks up changes already waiting, rather than leaving them until the timer's first second has
  // passed.
  checkCatalogue();
}

// Polls for a changed catalogue and for alarm changes. It runs on the alarm timer, because without
// packets nothing else would ask.
void ViewsWindow::checkCatalogue() {
  if (!link_.attached()) return;
  const std::uint32_t version = link_.version();
  // Compared for difference, not order, so a version number that goes down also reloads the
  // meanings.
  if (version != catalogueVersion_) {
    catalogueVersion_ = version;
    catalogueInForce_ = !link_.text().empty();
    model_->meaningsChanged();
    // A hidden window needs no new traces: showEvent calls tick, which builds them from the
    // current meanings.
    if (isVisible()) updateTraces();
  }
  // A buffer kept between calls to save allocations. It is emptied first so that the last round's
  // changes are not applied again.
  changes_.clear();
  link_.takeChanges(changes_);
  for (const packet::AlarmChange& change : changes_) applyAlarm(change);
}

void ViewsWindow::applyAlarm(const packet::AlarmChange& change) {
  // The tag's own row is told first, even if the alarm list below finds nothing new in the change.
  model_->setAlarm(change.tag, change.kind, change.raised);
  const TagState* state = model_->state(change.tag);
  // A tag not heard yet has no state, so its meaning comes from the catalogue directly. When the
  // list refuses the change, nothing is logged and the counts stay as they are.
  if (!alarms_->apply(change, state ? state->meaning : link_.meaning(change.tag))) return;
  // The entry as listed now: the raised one, or the one just cleared.
  for (int row = 0; row < alarms_->rowCount(); ++row) {
    const AlarmListModel::Entry& e = alarms_->entry(row);
    // A cleared time of 0 marks an alarm still raised. A raise therefore matches only an entry
    // with cleared == 0, and a clearing only one with a time there; the first match ends the
    // search.
    if (e.tag == change.tag && e.kind == change.kind && (e.cleared == 0) == change.raised) {
      logAlarm(e, change.raised ? "raised" : "cleared", change.raised ? e.since : e.cleared, change.value);
      break;
    }
  }
  showAlarmCounts();
}

// Writes one event to the alarm log and reports trouble in the status line. Failure is not passed
// back, so an alarm stays listed even when it could not be logged.
void ViewsWindow::logAlarm(const AlarmListModel::Entry& entry, const char* event, double time, double value) {
  if (!catalogueInForce_) return;
  // The path is settled at the first entry to be written and kept, so later changes of the setting
  // have no effect on it.
  if (log_.path().isEmpty()) log_.setPath(DefaultAlarmLogPath());
  // Read before the write, which may clear the error: this is how the recovery message below knows
  // there was one.
  const bool hadError = !log_.error().isEmpty();
  // An error already on show is not set again, so a row of failing writes leaves the text alone.
  if (!log_.write(entry, event, time, value) && log_.error() != status_->text()) {
    status_->setText(log_.error());
  } else if (hadError && log_.error().isEmpty()) {
    status_->setText(QStringLiteral("The alarm log %1 is written again").arg(log_.path()));
  }
}

QString ViewsWindow::DefaultAlarmLogPath() {
  // The folder comes from the setting shared under Files, and the documents folder stands in when
  // it is not set.
  return ReadINIValue(ConfigFile, QStringLiteral("Files"), QStringLiteral("LogInitDir"), DocumentsFolder()) +
         QStringLiteral("/alarms.csv");
}

void ViewsWindow::showAlarmCounts() {
  // The two counts are independent, as a cleared alarm may still wait: 0 active and 2 waiting
  // reads "Alarms: none active, 2 not acknowledged".
  const int active = alarms_->activeCount(), waiting = alarms_->unacknowledgedCount();
  QString text = active == 0 ? QStringLiteral("Alarms: none active")
                             : QStringLiteral("Alarms: %1 active").arg(active);
  if (waiting) text += QStringLiteral(", %1 not acknowledged").arg(waiting);
  // The path stays empty until logAlarm first has something to write, so no log is named before
  // then.
  if (catalogueInForce_ && !log_.path().isEmpty()) {
    text += QStringLiteral(" (logged to %1)").arg(QDir::toNativeSeparators(log_.path()));
  } else if (!catalogueInForce_ && alarms_->rowCount() > 0) {
    text += QStringLiteral(" (not logged: no tag catalogue is in force)");
  }
  alarmCounts_->setText(text);
  // Columns as wide as what they show, at most two hundred rows.
  alarmTable_->resizeColumnsToContents();
}

void ViewsWindow::acknowledgeAlarms(bool all) {
  // Row numbers are gathered before any alarm is acknowledged, so the selection is not read while
  // the list changes. This needs acknowledge to leave the rows in place, as the entries are read
  // by number afterwards.
  std::vector<int> rows;
  if (all) {
    for (int row = 0; row < alarms_->rowCount(); ++row) rows.push_back(row);
  } else {
    for (const QModelIndex& index : alarmTable_->selectionModel()->selectedRows()) rows.push_back(index.row());
  }
  // Taken once, so alarms acknowledged together carry the same time in the log.
  const double now = this->now();
  for (int row : rows) {
    // Only an acknowledgement that took effect is logged, so pressing the button again adds no
    // second entry for rows that acknowledge refuses.
    if (alarms_->acknowledge(row)) logAlarm(alarms_->entry(row), "acknowledged", now, alarms_->entry(row).value);
  }
  showAlarmCounts();
}

// Opens the editor and returns at once, without waiting for the user. The result is null for a tag
// the model does not hold; otherwise the dialog deletes itself once closed, so callers must not
// keep the pointer beyond that.
CatalogueEditor* ViewsWindow::editMeaning(qint32 tag) {
  const TagState* state = model_->state(tag);
  if (!state) return nullptr;
  const QString own = qEnvironmentVariable("TELQUIN_CATALOGUE");
  auto* editor = new CatalogueEditor(tag, state->meaning, own, AppDataFolder + QStringLiteral("/catalogue.ini"), this);
  editor->setAttribute(Qt::WA_DeleteOnClose);
  // Delete-on-close goes through the event loop, so the editor is still there to be asked when
  // this handler runs.
  connect(editor, &QDialog::accepted, this, [this, editor, tag] {
    if (editor->creatingFile()) {
      status_->setText(QStringLiteral("Saved to %1: set TELQUIN_CATALOGUE to it and start the viewer again to use it")
                           .arg(QDir::toNativeSeparators(editor->file())));
    } else {
      status_->setText(QStringLiteral("%1 saved to %2").arg(TagName(tag), QDir::toNativeSeparators(editor->file())));
    }
  });
  editor->setWindowModality(Qt::WindowModal);
  editor->show();
  return editor;
}

// The order matters: the replay time is set first so that now() fits this packet, losses come
// before the sample so that the break lies ahead of it, and alarms come last, once the tag has its
// state.
void ViewsWindow::PacketArrived(const packet::PacketBytes& bytes, long length, telquin::ITelquinPacketInfo* info) {
  // Ring capacity and the tags to plot have to be known before the first tag is added. Without a
  // configuration file yet, this is tried again with the next packet.
  if (!settingsRead_) readSettings();
  // A replay shows the recording's times: each packet's, as recorded.
  if (replaying_ && info) {
    telquin::ITelquinPacketInfo2* timed = nullptr;
    if (com::SUCCEEDED(info->QueryInterface(telquin::IID_ITelquinPacketInfo2, reinterpret_cast<void**>(&timed)))) {
      telquin::LONGLONG ns = 0;
      if (timed->CurrentStationTime(&ns) == telquin::S_OK && ns > 0) {
        // Nanoseconds to seconds: 1500000000 becomes 1.5.
        replaying_->stationTime = double(ns) / 1e9;
        // Uses clock_ and not now(): now() measures the time passed since this moment, so it has
        // to be on the driver's real clock.
        replaying_->arrivedAt = clock_();
      }
      // A successful QueryInterface hands over a reference, which has to be given back here, as
      // for the other interfaces below.
      timed->Release();
    }
  }
  telquin::ITelquinPacketInfo3* losses = nullptr;
  if (info && com::SUCCEEDED(info->QueryInterface(telquin::IID_ITelquinPacketInfo3, reinterpret_cast<void**>(&losses)))) {
    LossCounts counts{};
    telquin::LONG causes = 0;
    const bool gap = losses->CurrentLosses(counts.data(), telquin::LONG(counts.size()), &causes) == telquin::S_OK;
    if (gap) GapTold(counts);
    // The totals hold what no packet tells (refused messages, losses after
    // the last packet): asked with each gap and twice a second.
    const double now = this->now();
    // Asked at 1000.0, it waits at 1000.3 and asks again at 1000.5. A clock that went back asks at
    // once, instead of staying silent until it catches up.
    if (gap || now - totalsAsked_ >= kTickMs / 1000.0 || now < totalsAsked_) {
      totalsAsked_ = now;
      if (losses->Losses(counts.data(), telquin::LONG(counts.size()), &causes) == telquin::S_OK && causes > 0) {
        setLosses(counts);
      }
    }
    losses->Release();
  }
  model_->PacketArrived(bytes, length, now());
  // The catalogue is looked for only when the provider changes. A provider without one is
  // remembered too, so it is not asked again with each packet.
  if (info != askedOf_) {
    // The packet info is the provider: its catalogue gives the meanings.
    askedOf_ = info;
    telquin::ITelquinCatalogue* catalogue = nullptr;
    if (info && com::SUCCEEDED(info->QueryInterface(telquin::IID_ITelquinCatalogue, reinterpret_cast<void**>(&catalogue)))) {
      setCatalogue(catalogue);
      catalogue->Release();
    }
  }
  // Applies the alarms this packet caused straight away; the alarm timer would bring them up to a
  // second later.
  if (link_.attached()) {
    changes_.clear();
    link_.takeChanges(changes_);
    for (const packet::AlarmChange& change : changes_) applyAlarm(change);
  }
}

// Takes in the losses reported ahead of the packet being handled: breaks the lines, adds to the
// running sums and marks the time on the plot.
void ViewsWindow::GapTold(const LossCounts& before) {
  const double now = this->now();
  model_->LossesTold();
  // These sums are kept apart from the provider's totals, and showLosses takes the larger of the
  // two for each cause.
  for (std::size_t i = 0; i < before.size(); ++i) told_[i] += before[i];
  lastGap_ = now;
  // Marks older than the longest span are never shown again.
  const double oldest = now - Spans[std::size(Spans) - 1];
  // Takes the last of Spans as the longest, so that list has to stay in ascending order.
  if (!lossMarks_.empty() && lossMarks_.front() < oldest) {
    // The binary search needs the marks sorted, which the check before adding one ensures.
    lossMarks_.erase(lossMarks_.begin(), std::lower_bound(lossMarks_.begin(), lossMarks_.end(), oldest));
  }
  // Only a later time is added: two gaps at the same moment share one mark, and a clock that went
  // back adds none.
  if (lossMarks_.empty() || now > lossMarks_.back()) lossMarks_.push_back(now);
  showLosses();
}

void ViewsWindow::setLosses(const LossCounts& totals) {
  // Totals are asked for about twice a second and are often unchanged; this saves building and
  // laying out the same text again.
  if (totals == totals_) return;
  totals_ = totals;
  showLosses();
}

QString ViewsWindow::lossesText() const { return losses_->text(); }

// "Lost 20 packets: 3 as this viewer fell behind, 17 missing by sequence
// number; 2 forged messages ignored. Last gap at 14:05:09."
void ViewsWindow::showLosses() {
  // Both tables are indexed by cause, and each position has a text in exactly one of them. A null
  // here sends the cause to kMessages, so a new cause needs a text in one of the two.
  static const char* const kPackets[] = {"as this viewer fell behind", "missed in an outage, older than the station keeps",
                                         "missing by sequence number", nullptr, nullptr, "lost at the remote station"};
  static const char* const kMessages[] = {nullptr, nullptr, nullptr, "malformed messages dropped",
                                          "forged messages ignored", nullptr};
  QStringList packets, messages;
  std::uint64_t lost = 0;
  for (std::size_t i = 0; i < totals_.size(); ++i) {
    // The provider's totals, or the gaps told where it counts less.
    const std::uint64_t count = std::max(totals_[i], told_[i]);
    if (!count) continue;
    if (kPackets[i]) {
      // Only lost packets enter the sum; dropped or ignored messages are listed after it without
      // being counted as packets.
      lost += count;
      packets << QStringLiteral("%1 %2").arg(count).arg(QLatin1String(kPackets[i]));
    } else {
      messages << QStringLiteral("%1 %2").arg(count).arg(QLatin1String(kMessages[i]));
    }
  }
  QString text;
  if (lost) {
    text = QStringLiteral("Lost %1 %2: %3")
               .arg(lost)
               .arg(lost == 1 ? QStringLiteral("packet") : QStringLiteral("packets"), packets.join(QStringLiteral(", ")));
  }
  if (!messages.isEmpty()) text += (text.isEmpty() ? QString() : QStringLiteral("; ")) + messages.join(QStringLiteral(", "));
  if (!text.isEmpty()) {
    text += u'.';
    // A time is known only from gaps told with a packet. Losses seen in the totals alone are shown
    // without it.
    if (lastGap_ > 0) {
      text += QStringLiteral(" Last gap at %1.")
                  .arg(QDateTime::fromMSecsSinceEpoch(qint64(std::llround(lastGap_ * 1000))).toString(QStringLiteral("HH:mm:ss")));
    }
  }
  losses_->setText(text);
  losses_->setVisible(!text.isEmpty());
}

void ViewsWindow::PacketArrived(qint32 tag, const QString& value, qint16 rssi, qint16 cv,
                                bool battLow, bool error) {
  // This overload gets no packet info, so it brings no recorded time, losses or catalogue; only
  // the settings have to be ready before the model gets the value.
  if (!settingsRead_) readSettings();
  model_->PacketArrived(tag, value, rssi, cv, battLow, error, now());
}

void ViewsWindow::setClock(std::function<double()> clock) {
  // An empty function puts the system clock back, so clock_ can always be called.
  clock_ = clock ? std::move(clock) : std::function<double()>(SystemSeconds);
}

QString ViewsWindow::status() const { return status_->text(); }

double ViewsWindow::now() const {
  // An opened recording comes before all else and time stands at its end, so the plot's live
  // position is the recording's last moment.
  if (recording_) return recording_->lastTime();
  // A replay's clock runs from its last packet's recorded time, and stands
  // at the end once the recording ended.
  if (replaying_ && replaying_->stationTime > 0) {
    // Between packets the time moves on by at most one second, and never back. With a packet
    // recorded at 100 that arrived at clock 50, clock 50.4 gives 100.4 and clock 53 gives 101.
    const double since = std::clamp(clock_() - replaying_->arrivedAt, 0.0, 1.0);
    const double at = replaying_->stationTime + since;
    return replaying_->lastTime > 0 && replaying_->stationTime >= replaying_->lastTime ? replaying_->stationTime : at;
  }
  return clock_();
}

QString ViewsWindow::replayText() const {
  if (recording_) {
    return RecordingSource::Description(recording_->path(), recording_->header(), QStringLiteral("Recording")) +
           QStringLiteral(": %1 packets from %2 to %3")
               .arg(recording_->index().Packets())
               .arg(QDateTime::fromMSecsSinceEpoch(qint64(recording_->firstTime() * 1000)).toString(QStringLiteral("HH:mm:ss")),
                    QDateTime::fromMSecsSinceEpoch(qint64(recording_->lastTime() * 1000)).toString(QStringLiteral("HH:mm:ss"))) +
           (recording_->note().isEmpty() ? QString() : QStringLiteral(" (%1)").arg(recording_->note()));
  }
  // Neither a recording nor a replay: the empty text makes showReplay hide the label.
  if (!replaying_) return {};
  QString text = replaying_->started.isEmpty()
                     ? QStringLiteral("Replay of %1").arg(QFileInfo(replaying_->path).fileName())
                     : QStringLiteral("Replay of %1 recorded %2").arg(QFileInfo(replaying_->path).fileName(), replaying_->started);
  // The same test as in now(), so the word "ended" appears just when the time stands still. It
  // needs a known end, which an unreadable recording does not give.
  if (replaying_->lastTime > 0 && replaying_->stationTime >= replaying_->lastTime) text += QStringLiteral(", ended");
  return text;
}

void ViewsWindow::showReplay() {
  const QString text = replayText();
  replay_->setText(text);
  replay_->setVisible(!text.isEmpty());
}

// Shows the button only while the plot is away from the newest data. tick calls this as well,
// because the distance behind grows without any change of view.
void ViewsWindow::showLive() {
  const bool live = plot_->live();
  if (!live) liveButton_->setText(QStringLiteral("&Live (%1 behind)").arg(DurationText(plot_->behind())));
  liveButton_->setVisible(!live);
}

// Everything that can fail happens on a separate source first, so a failed opening changes only
// the status line and a recording already open stays.
bool ViewsWindow::openRecording(const QString& path) {
  auto source = std::make_unique<RecordingSource>();
  if (!source->open(path)) {
    status_->setText(QStringLiteral("Not opened: %1").arg(source->error()));
    return false;
  }
  if (source->index().Packets() == 0) {
    status_->setText(QStringLiteral("%1 holds no packets").arg(QDir::toNativeSeparators(path)));
    return false;
  }
  // The plot lets go of the rings it drew before they go.
  plot_->setTraces({});
  // Replacing the pointer destroys an earlier recording with its rings.
  recording_ = std::move(source);
  std::vector<TrendPlot::Trace> traces;
  for (const RecordingSource::Tag& tag : recording_->tags()) {
    // A tag without a ring has nothing to draw and gets no trace.
    if (!tag.ring) continue;
    // Starts with no zero offset and 7 places; the meaning applied next may replace the places.
    // The main window's stored offsets are not used for a recording.
    TrendPlot::Trace t(tag.tag, tag.ring.get(), 0, 7);
    t.value = tag.last;
    ApplyMeaning(model_->meaningOf(tag.tag), t);
    traces.push_back(t);
  }
  plot_->setTraces(std::move(traces));
  // The marks collected so far belong to live data and its times. tick puts them back after
  // closing.
  plot_->setLossMarks({});
  // The whole recording at once; Home comes back to it.
  plot_->setSpan(std::max(recording_->lastTime() - recording_->firstTime(), TrendPlot::MinSpan) * 1.02);
  // Moves to now(), which is the recording's last time by now, so recording_ has to be set before.
  // The 2 percent of extra span leaves a margin: 100 s are shown in 102 s.
  plot_->goLive();
  pauseButton_->setEnabled(false);
  // The box is disabled but keeps its choice, which closeRecording needs to restore the span and
  // saveState to store it.
  spanBox_->setEnabled(false);
  showReplay();
  status_->setText(QStringLiteral("Wheel zooms, drag pans, Home shows the whole recording; File, Close recording returns to live data"));
  return true;
}

void ViewsWindow::closeRecording() {
  if (!recording_) return;
  plot_->setTraces({});
  // The traces point into the recording's rings, so the plot was emptied first.
  recording_.reset();
  pauseButton_->setEnabled(true);
  spanBox_->setEnabled(true);
  plot_->setSpan(spanBox_->currentData().toDouble());
  plot_->goLive();
  showReplay();
  // With recording_ null, tick no longer stops early and fills the plot with the live traces and
  // loss marks at once.
  tick();
}

// The path's ending alone chooses the format: .csv in upper or lower case writes the samples, and
// any other name goes to the picture export.
bool ViewsWindow::exportView(const QString& path) {
  QString error;
  const bool csv = path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive);
  const bool done = csv ? plot_->exportCsv(path, &error) : plot_->exportPicture(path, &error);
  status_->setText(done ? QStringLiteral("%1 written").arg(QDir::toNativeSeparators(path)) : error);
  return done;
}

void ViewsWindow::exportWithDialog(int kind) {
  SaveDialogRequest request;
  request.owner = nullptr;
  // Descriptions and patterns alternate, parted by null characters. They are written with bars and
  // then replaced, since a literal with embedded nulls is awkward to build.
  request.filter = QStringLiteral("PNG picture (*.png)|*.png|SVG picture (*.svg)|*.svg|CSV samples (*.csv)|*.csv|")
                       .replace(u'|', QChar(0));
  // The number of the kind doubles as the filter's index, so the filters above have to stay in the
  // order PNG, SVG, CSV.
  request.filter_index = kind;
  request.file_name = QStringLiteral("trend") + (kind == 2 ? QStringLiteral(".csv") : kind == 1 ? QStringLiteral(".svg") : QStringLiteral(".png"));
  request.title = QStringLiteral("Export what the plot shows");
  request.default_extension = kind == 2 ? QStringLiteral("csv") : kind == 1 ? QStringLiteral("svg") : QStringLiteral("png");
  request.overwrite_prompt = true;
  const QString path = RunSaveDialog(request);
  // An empty path means that nothing was chosen. exportView goes by the ending of the path, not by
  // kind, so a name changed in the dialog changes the format.
  if (!path.isEmpty()) exportView(path);
}

void ViewsWindow::plotContextMenu(const QPoint& global) {
  QMenu menu(this);
  menu.addAction(QStringLiteral("Export picture as &PNG..."), this, [this] { exportWithDialog(0); });
  menu.addAction(QStringLiteral("Export picture as &SVG..."), this, [this] { exportWithDialog(1); });
  menu.addAction(QStringLiteral("Export &samples as CSV..."), this, [this] { exportWithDialog(2); });
  menu.addSeparator();
  // The text after the tab is drawn where a menu shows shortcuts; it binds no key.
  QAction* live = menu.addAction(recording_ ? QStringLiteral("Whole recording\tHome") : QStringLiteral("Back to live\tHome"),
                                 plot_, &TrendPlot::goLive);
  // A plot at the newest data may still be zoomed, so the span is compared as well before the
  // entry is disabled.
  live->setEnabled(!plot_->live() || plot_->span() != plot_->homeSpan());
  menu.exec(global);
}

void ViewsWindow::toggle() {
  if (isVisible()) {
    // Closed rather than hidden, so that closeEvent stores the settings.
    close();
  } else {
    open();
  }
}

// Beside the main window where the screen has room, else as far right as
// the screen allows (over the main window if it must), shrunk to the
// screen's free area when larger: never partly off the screen.
void ViewsWindow::placeBeside() {
  // Needs main_, which open checks before calling.
  const QScreen* screen = main_->screen();
  const QRect area = screen ? screen->availableGeometry() : QRect();
  QPoint at = main_->frameGeometry().topRight() + QPoint(8, 0);
  if (area.isValid()) {
    // Its frame is not known before it shows: the main window's stands in.
    const QSize frame = main_->frameGeometry().size() - main_->size();
    // As large as it will be once its layout has shown it.
    resize(size().expandedTo(minimumSizeHint()).boundedTo(area.size() - frame));
    const QSize outer = size() + frame;
    // QRect's right edge is its last pixel, hence the + 1. On an area from 0 to 1919 with an outer
    // width of 920, a wish for 1500 becomes 1000. The left edge is applied last, so it wins if the
    // window is too wide.
    at.setX(std::max(area.left(), std::min(at.x(), area.right() + 1 - outer.width())));
    at.setY(std::max(area.top(), std::min(at.y(), area.bottom() + 1 - outer.height())));
  }
  move(at);
}

void ViewsWindow::clampToScreen() { KeepOnScreen(*this, main_); }

void ViewsWindow::open() {
  // Needed here as well, since the window can be opened before any packet has arrived.
  readSettings();
  if (!placed_) {
    // Placed only at the first opening; later ones leave the window where the user put it.
    placed_ = true;
    const long long w = Number(QStringLiteral("Width"), -1), h = Number(QStringLiteral("Height"), -1);
    if (w > 0 && h > 0) resize(lcd::twipsToPixels(double(w)), lcd::twipsToPixels(double(h)));
    // LLONG_MIN stands for "not stored", because negative positions are valid on a screen left of
    // or above the main one.
    const long long x = Number(QStringLiteral("Left"), LLONG_MIN), y = Number(QStringLiteral("Top"), LLONG_MIN);
    const QPoint at(x == LLONG_MIN ? 0 : lcd::twipsToPixels(double(x)),
                    y == LLONG_MIN ? 0 : lcd::twipsToPixels(double(y)));
    // The stored corner counts only if a point 20 pixels inside it lies on a screen. After a
    // screen has been removed, the window goes beside the main one instead.
    if (x != LLONG_MIN && y != LLONG_MIN && QGuiApplication::screenAt(at + QPoint(20, 20))) {
      move(at);
    } else if (main_) {
      placeBeside();
    }
    // A geometry stored on a bigger screen, or a first size wider than this
    // one, is brought inside the screen's free area.
    clampToScreen();
  }
  show();
  // Now that its frame is known.
  if (!frameGeometry().isEmpty()) clampToScreen();
  // The window may already be open behind others, and then show alone would not bring it forward.
  raise();
  activateWindow();
}

void ViewsWindow::readSettings() {
  // Without a configuration file the flag stays false, so a later call can still read the
  // settings.
  if (settingsRead_ || ConfigFile.isEmpty()) return;
  settingsRead_ = true;
  // The present value is the fallback, and the result is forced into the range: 50 becomes 1000.
  points_ = std::clamp(Number(QStringLiteral("PointsPerTag"), points_), 1000LL, 100000000LL);
  model_->setRingCapacity(std::size_t(points_));
  QSet<qint32> plotted;
  for (const QString& tag : Setting(QStringLiteral("Plotted")).split(u',', Qt::SkipEmptyParts)) {
    bool hex = false;
    // Tags are stored in hexadecimal, so "10" means 16. Entries that don't parse or exceed FFFF
    // are skipped, and the rest still count.
    const int value = tag.trimmed().toInt(&hex, 16);
    if (hex && value >= 0 && value <= 0xFFFF) plotted.insert(value);
  }
  model_->setPlottedOnArrival(plotted);
  bool ok = false;
  // Read with the C locale because saveState writes a decimal point whatever the user's language.
  const double span = QLocale::c().toDouble(Setting(QStringLiteral("Span")).trimmed(), &ok);
  if (ok) {
    const int index = spanBox_->findData(span);
    // Choosing the item triggers the box's signal, which sets the plot's span. A span the box does
    // not offer changes nothing.
    if (index >= 0) spanBox_->setCurrentIndex(index);
  }
}

// The argument is stored as "Open", which decides whether the window reopens at the main window's
// next start.
void ViewsWindow::saveState(bool open) {
  if (ConfigFile.isEmpty()) return;
  const auto write = [](const char* key, const QString& value) {
    WriteINIValue(ConfigFile, Section, QString::fromLatin1(key), value);
  };
  SaveGeometry(ConfigFile, Section, *this);
  // The span chosen in the box, not where a zoom or a recording left the plot.
  write("Span", QString::number(spanBox_->currentData().toDouble()));
  // Writes the value in use, so a setting that was out of range is stored as its limit.
  write("PointsPerTag", QString::number(points_));
  QStringList plotted;
  // The text has to stay hexadecimal, as readSettings parses it in base 16.
  for (qint32 tag : model_->rememberedTags()) plotted << TagName(tag);
  write("Plotted", plotted.join(u','));
  write("Open", open ? QStringLiteral("1") : QStringLiteral("0"));
}

// Brings the display up to date. The viewed tag and the model come first, since the traces are
// built from them, and the plot is refreshed last, when traces and marks are both new.
void ViewsWindow::tick() {
  const double now = this->now();
  if (viewedTag_) model_->setViewedTag(viewedTag_());
  model_->Tick(now);
  // The value column fits the values seen, but a long payload's text does
  // not push the unit and the alarms out of sight: it is cut, whole in its
  // tooltip.
  if (isVisible()) {
    // The limit is the width of twenty zeros in the table's font, so it follows the font size.
    const int most = table_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 20;
    table_->resizeColumnToContents(TagTableModel::Value);
    if (table_->columnWidth(TagTableModel::Value) > most) table_->setColumnWidth(TagTableModel::Value, most);
  }
  showLive();
  showReplay();
  if (recording_) return;  // the plot scrubs through a recording, not the live history
  updateTraces();
  plot_->setLossMarks(lossMarks_);
  plot_->refresh();
}

// The viewed tag first, then each checked tag, with the offset and places
// the main window applies to it: the live places for the viewed tag, the
// stored ones for the others, unless the catalogue gives the tag places of
// its own. The main window's zero offset applies to the value as sent, and
// the catalogue's scaling after it. A string or binary tag, viewed or not, has no
// number to draw.
void ViewsWindow::updateTraces() {
  // The signal for checked tags can arrive while a recording is open; live traces must not replace
  // the recording's then.
  if (recording_) return;
  auto* places = main_ ? main_->findChild<QComboBox*>(QStringLiteral("dddPlaces")) : nullptr;
  // The index in the main window's box is itself the number of places. Without the box or a choice
  // in it, 7 is used.
  const int livePlaces = places && places->currentIndex() >= 0 ? places->currentIndex() : 7;
  // Without a source for the viewed tag, -1 matches no tag, since tags lie between 0 and FFFF.
  const qint32 viewed = viewedTag_ ? (viewedTag_() & 0xFFFF) : -1;
  std::vector<qint32> tags;
  if (const TagState* state = model_->state(viewed); state && !state->payload) tags.push_back(viewed);
  for (qint32 tag : model_->plottedTags()) {
    // The viewed tag already heads the list if it can be drawn; adding it here would draw it
    // twice.
    if (tag != viewed) tags.push_back(tag);
  }
  std::vector<TrendPlot::Trace> traces;
  for (qint32 tag : tags) {
    const TagState* state = model_->state(tag);
    TrendPlot::Trace t;
    t.tag = tag;
    // Points into the model instead of copying, so the trace sees new samples, and the state has
    // to outlive it.
    t.ring = &state->ring;
    t.value = state->record().value;
    const QString key = TagName(tag);
    bool ok = false;
    // Read in the user's locale, so a decimal comma is understood where that is the custom.
    // Missing, malformed or infinite values count as no offset.
    const double offset = QLocale().toDouble(ReadINIValue(ConfigFile, QStringLiteral("Zero"), key, QStringLiteral("0")).trimmed(), &ok);
    t.offset = ok && std::isfinite(offset) ? offset : 0;
    const int stored = ReadINIValue(ConfigFile, QStringLiteral("DecimalPlaces"), key, QString()).trimmed().toInt(&ok);
    // ok now tells whether the places were read, not the offset. A checked tag stored with 2 gets
    // 2, one stored with 9 or not at all gets livePlaces.
    t.places = tag == viewed || !ok || stored < 0 || stored > 7 ? livePlaces : stored;
    // Comes after the places were set, so that the catalogue's own places win.
    ApplyMeaning(state->meaning, t);
    traces.push_back(t);
  }
  plot_->setTraces(std::move(traces));
}

// Selects the tag in the main window's list, which views it there as a
// click on the list does.
void ViewsWindow::viewTag(qint32 tag) {
  auto* list = main_ ? main_->findChild<QListWidget*>(QStringLiteral("cbTagList")) : nullptr;
  if (!list) return;
  // The list is searched by text, so TagName has to give the same spelling as the list's items.
  const QList<QListWidgetItem*> found = list->findItems(TagName(tag), Qt::MatchExactly);
  if (found.isEmpty()) {
    status_->setText(QStringLiteral("%1 is not in the main window's list since its refresh; it returns with its next packet")
                         .arg(TagName(tag)));
    return;
  }
  // Cleared first, so that only the new tag is left selected.
  list->clearSelection();
  list->setCurrentItem(found.first());
  status_->setText(QStringLiteral("Viewing %1 in the main window").arg(TagName(tag)));
  // Updates plot and table at once instead of at the next timer interval.
  tick();
}

// The table is sorted only while it is seen: a closed window costs a new tag
// no more than its row.
void ViewsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The model has to be back before the columns are sized by their contents.
  if (sorted_->sourceModel() != model_.get()) sorted_->setSourceModel(model_.get());
  // Columns as wide as what they show; the last takes the room left.
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // Has to follow the call for all columns, which would override it. Only an interactive column
  // accepts the width that tick sets.
  table_->horizontalHeader()->setSectionResizeMode(TagTableModel::Value, QHeaderView::Interactive);
  table_->horizontalHeader()->setStretchLastSection(true);
  // Called before the timer starts, so the window does not show old content for its first half
  // second.
  tick();
  timer_->start();
}

void ViewsWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_->stop();
  // Only the sorted view lets go of the model; packets still go into model_ while the window is
  // hidden.
  sorted_->setSourceModel(nullptr);
}

void ViewsWindow::closeEvent(QCloseEvent* event) {
  // When the main window closes, eventFilter has already saved the state as open; saving here
  // would overwrite it with closed.
  if (!closingWithMain_) saveState(false);
  event->accept();
}

bool ViewsWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == main_) {
    // The flag limits this to the first showing, so minimising or hiding the main window later
    // does not bring back a window the user closed.
    if (event->type() == QEvent::Show && !reopened_) {
      // Packets may have come in during the main window's load; its first
      // showing is the moment to reopen.
      reopened_ = true;
      readSettings();
      if (Setting(QStringLiteral("Open")).trimmed() == u"1") open();
    } else if (event->type() == QEvent::Close) {
      // Closing the main window ends the program: this window goes with it,
      // remembered as open when it was.
      if (isVisible()) {
        // Saved while the window is still visible and before it closes; the flag then keeps
        // closeEvent from saving again.
        saveState(true);
        closingWithMain_ = true;
        close();
        closingWithMain_ = false;
      }
      // The provider goes with the main window: it is held no longer.
      setCatalogue(nullptr);
      // Forgotten too, so that a packet arriving later asks its provider for the catalogue again.
      askedOf_ = nullptr;
    }
  }
  // The main window's events are only watched, so they go on to it as usual.
  return QWidget::eventFilter(watched, event);
}

}  // namespace orvian::views
