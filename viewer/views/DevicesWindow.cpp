// The Devices window: the base station, the devices known, pairing, typed
// parameters and power commands, on the main window's provider.
#include "viewer/views/DevicesWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "library/TelquinCatalogue.h"
#include "library/TelquinRemote.h"
#include "platform/com/object.h"
#include "platform/com/runtime.h"
#include "viewer/INIFileModule.h"
#include "viewer/views/Placement.h"
#include "viewer/SpecialFolders.h"
#include "viewer/lcd/eLCDBase.h"

namespace orvian::views {

using namespace telquin;

const QString DevicesWindow::Section = QStringLiteral("Devices");
const QString DevicesWindow::Title = QStringLiteral("Devices");

namespace {

constexpr BYTE kBaseStation = 1;
constexpr double kReplyWindowSeconds = 5;  // how long the provider answers packets with a command
constexpr int kPollMs = 100;               // pairing listens in slices this long apart
constexpr int kMostValueBytes = 116;       // the longest value a device takes
enum ParamColumn { PNumber, PType, PValue, PResult };
enum DeviceColumn { DId, DTag, DName, DHeard, DState };

double SystemSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

QString IdText(qint32 id) { return QStringLiteral("%1").arg(id & 0xFFFFFF, 6, 16, QLatin1Char('0')).toUpper(); }
QString TagText(qint32 tag) {
  return tag < 0 ? QString() : QStringLiteral("%1").arg(tag & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper();
}

QString FromBstr(BSTR text) { return text ? QString::fromUtf16(text, com::SysStringLen(text)) : QString(); }
BSTR ToBstr(const QString& text) {
  return com::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.utf16()), UINT(text.size()));
}

// A number typed in the user's locale or in the plain form.
bool ParseNumber(const QString& text, double* value) {
  bool ok = false;
  *value = QLocale().toDouble(text.trimmed(), &ok);
  if (!ok) *value = QLocale::c().toDouble(text.trimmed(), &ok);
  return ok && std::isfinite(*value);
}

bool ParseInteger(const QString& text, long long* value) {
  const QString t = text.trimmed();
  bool ok = false;
  *value = t.toLongLong(&ok, 10);
  if (!ok && (t.startsWith(u"0x") || t.startsWith(u"0X"))) *value = t.mid(2).toLongLong(&ok, 16);
  return ok;
}

// An ID as the user types it: hexadecimal, with or without 0x.
bool ParseId(const QString& text, qint32* id) {
  QString t = text.trimmed();
  if (t.startsWith(u"0x") || t.startsWith(u"0X")) t = t.mid(2);
  bool ok = false;
  const uint value = t.toUInt(&ok, 16);
  if (!ok || t.isEmpty() || value > 0xFFFFFF) return false;
  *id = qint32(value);
  return true;
}

}  // namespace

QString PowerStateName(PowerState state) {
  switch (state) {
    case PowerState::Awake: return QStringLiteral("awake");
    case PowerState::Asleep: return QStringLiteral("asleep");
    case PowerState::Paused: return QStringLiteral("paused");
    case PowerState::Configuring: return QStringLiteral("in configuration");
    case PowerState::Unknown: break;
  }
  return QStringLiteral("not known");
}

QString ResultName(long code) {
  switch (code) {
    case RT_ACK: return QStringLiteral("acknowledged");
    case RT_NOBASE: return QStringLiteral("no base station");
    case RT_NORESPONSE: return QStringLiteral("no response");
    case RT_NAK: return QStringLiteral("not known");
    case RT_INVALID_DATA: return QStringLiteral("invalid data");
    default: return QStringLiteral("result %1").arg(code);
  }
}

namespace {
const char* const kTypeNames[] = {"none", "uint8", "uint16", "int32", "float", "string", "binary"};
}

QString TypeName(int type) {
  return type >= 1 && type <= 6 ? QString::fromLatin1(kTypeNames[type]) : QStringLiteral("?");
}

int TypeOfName(const QString& name) {
  for (int type = 1; type <= 6; ++type) {
    if (name.trimmed().compare(QLatin1String(kTypeNames[type]), Qt::CaseInsensitive) == 0) return type;
  }
  return -1;
}

QString RefusalFor(int type, const QString& text, QString* sent) {
  QString plain = text;
  const auto integer = [&](long long low, long long high) -> QString {
    long long value = 0;
    if (!ParseInteger(text, &value)) {
      return QStringLiteral("%1 is not a whole number; %2 takes %3 to %4").arg(text, TypeName(type)).arg(low).arg(high);
    }
    if (value < low || value > high) {
      return QStringLiteral("%1 does not fit %2 (%3 to %4)").arg(text.trimmed(), TypeName(type)).arg(low).arg(high);
    }
    plain = QString::number(value);
    return QString();
  };
  QString why;
  switch (type) {
    case DT_UINT8: why = integer(0, 255); break;
    case DT_UINT16: why = integer(0, 65535); break;
    case DT_INT32: why = integer(std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()); break;
    case DT_FLOAT: {
      double value = 0;
      if (!ParseNumber(text, &value)) {
        why = QStringLiteral("%1 is not a number").arg(text);
      } else if (std::fabs(value) > double(std::numeric_limits<float>::max())) {
        why = QStringLiteral("%1 is beyond the range of a float").arg(text.trimmed());
      } else {
        plain = QString::number(value, 'g', 9);
      }
      break;
    }
    case DT_STRING: {
      if (text.size() > kMostValueBytes) {
        why = QStringLiteral("a string takes at most %1 characters, not %2").arg(kMostValueBytes).arg(text.size());
      }
      for (QChar c : text) {
        if (c.unicode() > 0xFF) {
          why = QStringLiteral("\"%1\" is not in the devices' character set").arg(c);
          break;
        }
      }
      break;
    }
    case DT_BINARY: {
      QString hex = text.trimmed();
      hex.remove(u' ');
      bool digits = std::all_of(hex.begin(), hex.end(), [](QChar c) { return std::isxdigit(c.toLatin1()) != 0; });
      if (!digits || hex.size() % 2) {
        why = QStringLiteral("binary is written as pairs of hexadecimal digits, as 0AFF");
      } else if (hex.size() / 2 > kMostValueBytes) {
        why = QStringLiteral("binary takes at most %1 bytes").arg(kMostValueBytes);
      }
      plain = hex.toUpper();
      break;
    }
    default:
      why = QStringLiteral("its type is not known: read it first");
  }
  if (why.isEmpty() && sent) *sent = plain;
  return why;
}

// ---- The window's own connection to the provider's event ----

class DevicesWindow::Sink final
    : public com::SingleInterfaceObject<IDispatch, IID_IDispatch, DIID___DataProvider_v4> {
 public:
  explicit Sink(DevicesWindow* window) : window_(window) {}
  void Detach() { window_ = nullptr; }

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Only the tag counts here: when a device was heard, and whether a
  // command waiting for its packet went out with the answer.
  HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (dispid != DISPID_PacketArrived) return DISP_E_MEMBERNOTFOUND;
    if (!params || params->cArgs != 8) return DISP_E_BADPARAMCOUNT;
    const VARIANT& tag = params->rgvarg[6];
    LONG value = 0;
    if (tag.vt == (VT_I4 | VT_BYREF) && tag.byref) {
      value = *static_cast<const LONG*>(tag.byref);
    } else if (tag.vt == VT_I4) {
      value = tag.lVal;
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    if (window_) window_->packetArrived(value & 0xFFFF);
    return S_OK;
  }

 private:
  DevicesWindow* window_;
};

// One action at a time: its controls are disabled while it runs and the
// progress shows what it waits for; the provider is held for its length.
class DevicesWindow::Action {
 public:
  Action(DevicesWindow* window, const QString& doing) : window_(window) {
    if (window_->busy_ || window_->closing_) {
      if (window_->busy_) window_->setStatus(QStringLiteral("Busy: wait for the current action to end"));
      return;
    }
    dp_ = window_->provider();
    if (!dp_) {
      window_->setStatus(QStringLiteral("No base station: the main window holds no provider"));
      return;
    }
    dp_->AddRef();
    window_->busy_ = true;
    window_->setActionsEnabled(false);
    window_->progress_->setRange(0, 0);
    window_->progress_->setFormat(doing);
    window_->progress_->show();
    window_->setStatus(doing + window_->remoteNote());
  }
  ~Action() {
    if (!dp_) return;
    dp_->Release();
    window_->busy_ = false;
    window_->progress_->hide();
    window_->setActionsEnabled(true);
  }
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  explicit operator bool() const { return dp_ != nullptr; }
  _DataProvider* operator->() const { return dp_; }
  // The main window closed while the call waited: its results mean nothing.
  bool gone() const { return window_->closing_; }

 private:
  DevicesWindow* window_;
  _DataProvider* dp_ = nullptr;
};

// ---- Creation ----

DevicesWindow::DevicesWindow(QWidget* mainWindow, std::function<_DataProvider*()> provider)
    : QWidget(nullptr, Qt::Window), main_(mainWindow), provider_(std::move(provider)), clock_(SystemSeconds) {
  setObjectName(QStringLiteral("DevicesWindow"));
  setWindowTitle(Title);
  setAccessibleName(Title);

  // Base station.
  auto* station = new QGroupBox(QStringLiteral("Base station"), this);
  stationIdLabel_ = new QLabel(QStringLiteral("not read"), station);
  channelBox_ = new QComboBox(station);
  channelBox_->setObjectName(QStringLiteral("channelBox"));
  for (int c = 1; c <= 16; ++c) channelBox_->addItem(QString::number(c));
  channelButton_ = new QPushButton(QStringLiteral("Change"), station);
  channelButton_->setObjectName(QStringLiteral("channelButton"));
  versionsLabel_ = new QLabel(station);
  linkLabel_ = new QLabel(station);
  linkLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  refreshButton_ = new QPushButton(QStringLiteral("Refresh"), station);
  auto* channelRow = new QHBoxLayout;
  channelRow->addWidget(channelBox_);
  channelRow->addWidget(channelButton_);
  channelRow->addStretch(1);
  channelRow->addWidget(refreshButton_);
  auto* stationForm = new QFormLayout(station);
  stationForm->addRow(QStringLiteral("ID:"), stationIdLabel_);
  stationForm->addRow(QStringLiteral("Radio channel:"), channelRow);
  stationForm->addRow(QStringLiteral("Versions:"), versionsLabel_);
  stationForm->addRow(QStringLiteral("Link:"), linkLabel_);

  // Devices.
  auto* devices = new QGroupBox(QStringLiteral("Devices"), this);
  deviceTable_ = new QTableWidget(0, 5, devices);
  deviceTable_->setObjectName(QStringLiteral("deviceTable"));
  deviceTable_->setHorizontalHeaderLabels({QStringLiteral("ID"), QStringLiteral("Tag"), QStringLiteral("Name"),
                                           QStringLiteral("Last heard"), QStringLiteral("State")});
  deviceTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
  deviceTable_->setSelectionMode(QAbstractItemView::SingleSelection);
  deviceTable_->verticalHeader()->hide();
  deviceTable_->setWordWrap(false);
  // The name takes the room the others leave.
  deviceTable_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  deviceTable_->horizontalHeader()->setSectionResizeMode(DName, QHeaderView::Stretch);
  addIdEdit_ = new QLineEdit(devices);
  addIdEdit_->setPlaceholderText(QStringLiteral("ID and tag in hex, as 100F01 00F1"));
  addButton_ = new QPushButton(QStringLiteral("Add"), devices);
  pairSeconds_ = new QSpinBox(devices);
  pairSeconds_->setRange(1, 255);
  pairSeconds_->setValue(DefaultPairSeconds);
  pairSeconds_->setSuffix(QStringLiteral(" s"));
  pairConfigure_ = new QCheckBox(QStringLiteral("into configuration"), devices);
  pairConfigure_->setObjectName(QStringLiteral("pairConfigure"));
  pairButton_ = new QPushButton(QStringLiteral("Pair a device"), devices);
  pairButton_->setObjectName(QStringLiteral("pairButton"));
  cancelButton_ = new QPushButton(QStringLiteral("Cancel"), devices);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  cancelButton_->setEnabled(false);
  countdown_ = new QLabel(devices);
  auto* addRow = new QHBoxLayout;
  addRow->addWidget(addIdEdit_, 1);
  addRow->addWidget(addButton_);
  auto* pairRow = new QHBoxLayout;
  pairRow->addWidget(pairButton_);
  pairRow->addWidget(new QLabel(QStringLiteral("for"), devices));
  pairRow->addWidget(pairSeconds_);
  pairRow->addWidget(pairConfigure_);
  pairRow->addStretch(1);
  auto* waitRow = new QHBoxLayout;
  waitRow->addWidget(countdown_, 1);
  waitRow->addWidget(cancelButton_);
  auto* deviceLayout = new QVBoxLayout(devices);
  deviceLayout->addWidget(deviceTable_, 1);
  deviceLayout->addLayout(addRow);
  deviceLayout->addLayout(pairRow);
  deviceLayout->addLayout(waitRow);

  // Commands.
  auto* commands = new QGroupBox(QStringLiteral("Commands"), this);
  wakeButton_ = new QPushButton(QStringLiteral("Wake"), commands);
  pauseButton_ = new QPushButton(QStringLiteral("Pause"), commands);
  sleepButton_ = new QPushButton(QStringLiteral("Sleep"), commands);
  stayAwakeButton_ = new QPushButton(QStringLiteral("Stay awake"), commands);
  outcome_ = new QLabel(commands);
  outcome_->setWordWrap(true);
  auto* commandRow = new QHBoxLayout;
  for (QPushButton* b : {wakeButton_, pauseButton_, sleepButton_, stayAwakeButton_}) commandRow->addWidget(b);
  commandRow->addStretch(1);
  auto* commandLayout = new QVBoxLayout(commands);
  commandLayout->addLayout(commandRow);
  commandLayout->addWidget(outcome_);

  // Parameters.
  auto* params = new QGroupBox(QStringLiteral("Parameters of the selected device"), this);
  paramTable_ = new QTableWidget(0, 4, params);
  paramTable_->setObjectName(QStringLiteral("parameterTable"));
  paramTable_->setHorizontalHeaderLabels(
      {QStringLiteral("Number"), QStringLiteral("Type"), QStringLiteral("Value"), QStringLiteral("Result")});
  paramTable_->verticalHeader()->hide();
  paramTable_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  paramTable_->horizontalHeader()->setSectionResizeMode(PResult, QHeaderView::Stretch);
  paramTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
  paramTable_->setSelectionMode(QAbstractItemView::SingleSelection);
  readCount_ = new QSpinBox(params);
  readCount_->setRange(1, 255);
  readCount_->setValue(10);
  readCount_->setPrefix(QStringLiteral("1 to "));
  readAllButton_ = new QPushButton(QStringLiteral("Read all"), params);
  readAllButton_->setObjectName(QStringLiteral("readAllButton"));
  readButton_ = new QPushButton(QStringLiteral("Read selected"), params);
  exportButton_ = new QPushButton(QStringLiteral("Export…"), params);
  importButton_ = new QPushButton(QStringLiteral("Import…"), params);
  auto* paramRow = new QHBoxLayout;
  paramRow->addWidget(readAllButton_);
  paramRow->addWidget(readCount_);
  paramRow->addWidget(readButton_);
  paramRow->addStretch(1);
  auto* fileRow = new QHBoxLayout;
  auto* editHint = new QLabel(QStringLiteral("Edit a value to write it; it is read back."), params);
  editHint->setWordWrap(true);
  fileRow->addWidget(editHint, 1);
  fileRow->addWidget(exportButton_);
  fileRow->addWidget(importButton_);
  pauseOffer_ = new QWidget(params);
  pauseOffer_->setObjectName(QStringLiteral("pauseOffer"));
  offerText_ = new QLabel(pauseOffer_);
  offerText_->setWordWrap(true);
  pauseItButton_ = new QPushButton(QStringLiteral("Pause it"), pauseOffer_);
  pauseItButton_->setObjectName(QStringLiteral("pauseItButton"));
  wakeItButton_ = new QPushButton(QStringLiteral("Wake it"), pauseOffer_);
  wakeItButton_->setObjectName(QStringLiteral("wakeItButton"));
  auto* offerRow = new QHBoxLayout(pauseOffer_);
  offerRow->setContentsMargins(0, 0, 0, 0);
  offerRow->addWidget(offerText_, 1);
  offerRow->addWidget(pauseItButton_);
  offerRow->addWidget(wakeItButton_);
  pauseOffer_->hide();
  auto* paramLayout = new QVBoxLayout(params);
  paramLayout->addWidget(paramTable_, 1);
  paramLayout->addWidget(pauseOffer_);
  paramLayout->addLayout(paramRow);
  paramLayout->addLayout(fileRow);

  progress_ = new QProgressBar(this);
  progress_->setTextVisible(true);
  progress_->hide();
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("status"));
  status_->setWordWrap(true);

  auto* left = new QVBoxLayout;
  left->addWidget(station);
  left->addWidget(devices, 1);
  left->addWidget(commands);
  auto* columns = new QHBoxLayout;
  columns->addLayout(left, 5);
  columns->addWidget(params, 4);
  auto* all = new QVBoxLayout(this);
  all->addLayout(columns, 1);
  all->addWidget(progress_);
  all->addWidget(status_);
  resize(860, 560);

  connect(refreshButton_, &QPushButton::clicked, this, &DevicesWindow::refreshStation);
  connect(channelButton_, &QPushButton::clicked, this, [this] { changeChannel(channelBox_->currentIndex() + 1); });
  connect(addButton_, &QPushButton::clicked, this, [this] {
    // "100F01", or with the tag it sends: "100F01 00F1".
    const QStringList words = addIdEdit_->text().split(QRegularExpression(QStringLiteral("[\\s,:/]+")), Qt::SkipEmptyParts);
    qint32 id = 0, tag = -1;
    bool tagOk = true;
    if (words.size() == 2) {
      const uint value = words[1].toUInt(&tagOk, 16);
      tagOk = tagOk && value <= 0xFFFF;
      tag = qint32(value);
    }
    if (words.isEmpty() || words.size() > 2 || !ParseId(words[0], &id) || !tagOk) {
      setStatus(QStringLiteral("\"%1\" is not a device ID (up to six hexadecimal digits), optionally followed by its tag")
                    .arg(addIdEdit_->text()));
      return;
    }
    addDevice(id, tag);
    selectDevice(id);
    addIdEdit_->clear();
    saveStore();
  });
  connect(addIdEdit_, &QLineEdit::returnPressed, addButton_, &QPushButton::click);
  connect(pairButton_, &QPushButton::clicked, this,
          [this] { startPairing(pairSeconds_->value(), pairConfigure_->isChecked()); });
  connect(cancelButton_, &QPushButton::clicked, this, &DevicesWindow::cancelPairing);
  connect(deviceTable_, &QTableWidget::itemSelectionChanged, this, [this] {
    if (filling_) return;
    const auto rows = deviceTable_->selectionModel()->selectedRows();
    selectedId_ = rows.isEmpty() ? -1 : devices_[std::size_t(rows.first().row())].id;
    pauseOffer_->hide();
    showParameters();
  });
  connect(deviceTable_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    if (filling_ || item->column() != DName || std::size_t(item->row()) >= devices_.size()) return;
    devices_[std::size_t(item->row())].name = item->text().trimmed();
    saveStore();
  });
  connect(paramTable_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    if (!filling_ && item->column() == PValue) valueEdited(item->row());
  });
  connect(readAllButton_, &QPushButton::clicked, this, [this] { readAll(readCount_->value()); });
  connect(readButton_, &QPushButton::clicked, this, [this] {
    const auto rows = paramTable_->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
      setStatus(QStringLiteral("Select a parameter to read, or read them all"));
      return;
    }
    readParameter(paramTable_->item(rows.first().row(), PNumber)->text().toInt());
  });
  connect(exportButton_, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export parameters"), AppDataFolder,
                                                      QStringLiteral("Parameters (*.ini)"));
    if (!path.isEmpty()) exportParameters(path);
  });
  connect(importButton_, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Import parameters"), AppDataFolder,
                                                      QStringLiteral("Parameters (*.ini)"));
    if (!path.isEmpty()) importParameters(path);
  });
  connect(pauseItButton_, &QPushButton::clicked, this, [this] { command(Command::Pause); });
  connect(wakeItButton_, &QPushButton::clicked, this, [this] { command(Command::Wake); });
  connect(wakeButton_, &QPushButton::clicked, this, [this] { command(Command::Wake); });
  connect(pauseButton_, &QPushButton::clicked, this, [this] { command(Command::Pause); });
  connect(sleepButton_, &QPushButton::clicked, this, [this] { command(Command::Sleep); });
  connect(stayAwakeButton_, &QPushButton::clicked, this, [this] { command(Command::StayAwake); });

  pairTimer_ = new QTimer(this);
  pairTimer_->setInterval(kPollMs);
  connect(pairTimer_, &QTimer::timeout, this, &DevicesWindow::pairPoll);
  ticker_ = new QTimer(this);
  ticker_->setInterval(250);
  connect(ticker_, &QTimer::timeout, this, &DevicesWindow::tick);
  ticker_->start();

  new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_D), this, this, &QWidget::close);
  if (main_) {
    main_->installEventFilter(this);
    // A channel changed in the main window shows here too.
    if (auto* dd = main_->findChild<QComboBox*>(QStringLiteral("ddChannel"))) {
      connect(dd, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0) return;
        channel_ = index + 1;
        channelBox_->setCurrentIndex(index);
      });
    }
  }
  setActionsEnabled(true);
  linkLabel_->setText(linkText());
}

DevicesWindow::~DevicesWindow() { detach(); }

_DataProvider* DevicesWindow::provider() const { return closing_ || !provider_ ? nullptr : provider_(); }

void DevicesWindow::attach() {
  if (connection_ || closing_) return;
  _DataProvider* dp = provider();
  if (!dp) return;
  IConnectionPointContainer* container = nullptr;
  if (FAILED(dp->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)))) return;
  IConnectionPoint* point = nullptr;
  if (SUCCEEDED(container->FindConnectionPoint(DIID___DataProvider_v4, &point))) {
    sink_ = new Sink(this);
    DWORD cookie = 0;
    if (SUCCEEDED(point->Advise(sink_, &cookie))) {
      connection_ = point;
      cookie_ = cookie;
    } else {
      point->Release();
      std::exchange(sink_, nullptr)->Release();
    }
  }
  container->Release();
  // What the tag catalogue names as devices is known from the start.
  ITelquinCatalogue* catalogue = nullptr;
  if (SUCCEEDED(dp->QueryInterface(IID_ITelquinCatalogue, reinterpret_cast<void**>(&catalogue)))) {
    for (LONG tag = 0; tag <= 0xFFFF; ++tag) {
      TelquinMeaning meaning{};
      if (catalogue->TagMeaning(tag, &meaning) != S_OK || !(meaning.present & TELQUIN_MEANING_DEVICE)) continue;
      const QString name = meaning.present & TELQUIN_MEANING_NAME ? QString::fromUtf8(meaning.name) : QString();
      if (!find(meaning.device)) addDevice(meaning.device, tag, name);
    }
    catalogue->Release();
  }
}

void DevicesWindow::detach() {
  if (connection_) {
    connection_->Unadvise(cookie_);
    std::exchange(connection_, nullptr)->Release();
  }
  if (sink_) {
    sink_->Detach();
    std::exchange(sink_, nullptr)->Release();
  }
}

void DevicesWindow::setClock(std::function<double()> clock) {
  clock_ = clock ? std::move(clock) : std::function<double()>(SystemSeconds);
}

void DevicesWindow::setStatus(const QString& text) { status_->setText(text); }
QString DevicesWindow::status() const { return status_->text(); }
QString DevicesWindow::commandOutcome() const { return outcome_->text(); }

void DevicesWindow::setActionsEnabled(bool enabled) {
  const bool free = enabled && !pairing_;
  for (QWidget* w : std::initializer_list<QWidget*>{
           channelBox_, channelButton_, refreshButton_, addButton_, pairButton_, pairSeconds_, pairConfigure_,
           readAllButton_, readButton_, exportButton_, importButton_, pauseItButton_, wakeItButton_, wakeButton_,
           pauseButton_, sleepButton_, stayAwakeButton_}) {
    w->setEnabled(free);
  }
  paramTable_->setEditTriggers(free ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                          QAbstractItemView::AnyKeyPressed
                                    : QAbstractItemView::NoEditTriggers);
  cancelButton_->setEnabled(pairing_);
}

QString DevicesWindow::linkText() const {
  const QString station = qEnvironmentVariable("ZEBDRV_STATION");
  if (!station.isEmpty()) {
    return QStringLiteral("remote station %1, %2").arg(station, online_ ? QStringLiteral("online")
                                                                        : QStringLiteral("not answering"));
  }
  return QStringLiteral("USB");
}

// Said with every action on a remote station, so its user knows where it went.
QString DevicesWindow::remoteNote() const {
  const QString station = qEnvironmentVariable("ZEBDRV_STATION");
  return station.isEmpty() ? QString() : QStringLiteral(" (through the station at %1)").arg(station);
}

// ---- Showing and keeping the window ----

void DevicesWindow::toggle() {
  if (isVisible()) {
    close();
  } else {
    open();
  }
}

void DevicesWindow::open() {
  attach();
  if (!placed_) {
    placed_ = true;
    bool ok[4] = {};
    const auto number = [&](const char* key, int i) {
      return ReadINIValue(ConfigFile, Section, QString::fromLatin1(key), QString()).trimmed().toLongLong(&ok[i]);
    };
    const long long x = number("Left", 0), y = number("Top", 1), w = number("Width", 2), h = number("Height", 3);
    if (ok[2] && ok[3] && w > 0 && h > 0) resize(lcd::twipsToPixels(double(w)), lcd::twipsToPixels(double(h)));
    if (ok[0] && ok[1]) {
      move(lcd::twipsToPixels(double(x)), lcd::twipsToPixels(double(y)));
    } else if (main_) {
      move(main_->frameGeometry().bottomLeft() + QPoint(0, 8));
    }
    placeOnScreen();
  }
  show();
  raise();
  activateWindow();
  if (!stationKnown_ && !busy_) refreshStation();
}

// Never partly off the screen: moved and shrunk into the free area of the
// screen it is on (or the main window's, or the primary).
void DevicesWindow::placeOnScreen() { KeepOnScreen(*this, main_); }

void DevicesWindow::saveState(bool open) {
  if (ConfigFile.isEmpty()) return;
  SaveGeometry(ConfigFile, Section, *this);
  WriteINIValue(ConfigFile, Section, QStringLiteral("Open"), open ? QStringLiteral("1") : QStringLiteral("0"));
}

void DevicesWindow::closeEvent(QCloseEvent* event) {
  if (!closingWithMain_) saveState(false);
  event->accept();
}

bool DevicesWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == main_) {
    if (event->type() == QEvent::Show && !reopened_) {
      reopened_ = true;
      if (ReadINIValue(ConfigFile, Section, QStringLiteral("Open"), QString()).trimmed() == u"1") open();
    } else if (event->type() == QEvent::Close) {
      if (isVisible()) {
        saveState(true);
        closingWithMain_ = true;
        close();
        closingWithMain_ = false;
      }
      // The provider goes with the main window; an action waiting inside
      // it finds it gone when its call returns.
      cancelPairing();
      detach();
      closing_ = true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- Base station ----

void DevicesWindow::refreshStation() {
  Action dp(this, QStringLiteral("Reading the base station"));
  if (!dp) return;
  LONG id = 0;
  BYTE channel = 0;
  FLOAT library = 0, driver = 0;
  const bool read = SUCCEEDED(dp->BaseStationID(kBaseStation, &id)) &&
                    SUCCEEDED(dp->get_BaseStationChannel(kBaseStation, &channel)) &&
                    SUCCEEDED(dp->get_Version(&library)) && SUCCEEDED(dp->get_DLLVersion(&driver));
  com::TakeErrorInfo();
  if (dp.gone()) return;
  online_ = read && channel >= 1 && channel <= 16;
  linkLabel_->setText(linkText());
  const QLocale locale;
  versionsLabel_->setText(QStringLiteral("library %1, driver %2")
                              .arg(locale.toString(double(library), 'f', 1), locale.toString(double(driver), 'f', 1)));
  if (!online_) {
    stationIdLabel_->setText(QStringLiteral("no answer"));
    setStatus(QStringLiteral("The base station does not answer%1").arg(remoteNote()));
    return;
  }
  const qint32 before = stationId_;
  stationId_ = id;
  stationIdLabel_->setText(IdText(id));
  channel_ = channel;
  channelBox_->setCurrentIndex(channel - 1);
  if (!stationKnown_ || before != stationId_) {
    stationKnown_ = true;
    loadStore();
  }
  setStatus(QStringLiteral("Base station %1 on channel %2%3").arg(IdText(id)).arg(channel).arg(remoteNote()));
}

void DevicesWindow::changeChannel(int channel) {
  if (channel < 1 || channel > 16) return;
  Action dp(this, QStringLiteral("Changing to channel %1: the base station restarts its radio").arg(channel));
  if (!dp) return;
  // Painted before the provider's half-second pause, which handles no events.
  progress_->repaint();
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  auto* dd = main_ ? main_->findChild<QComboBox*>(QStringLiteral("ddChannel")) : nullptr;
  if (dd && dd->currentIndex() != channel - 1) {
    // The main window's own change: its flags hold its packets back and its
    // tag list starts afresh on the new channel.
    dd->setCurrentIndex(channel - 1);
  } else if (!dd) {
    dp->put_BaseStationChannel(kBaseStation, BYTE(channel));
    com::TakeErrorInfo();
  }
  if (dp.gone()) return;
  BYTE now = 0;
  const HRESULT hr = dp->get_BaseStationChannel(kBaseStation, &now);
  com::TakeErrorInfo();
  if (dp.gone()) return;
  online_ = SUCCEEDED(hr) && now >= 1 && now <= 16;
  linkLabel_->setText(linkText());
  if (!online_) {
    setStatus(QStringLiteral("The base station did not answer after the change%1").arg(remoteNote()));
    return;
  }
  channel_ = now;
  channelBox_->setCurrentIndex(now - 1);
  setStatus(now == channel ? QStringLiteral("On channel %1%2").arg(now).arg(remoteNote())
                           : QStringLiteral("The base station stayed on channel %1").arg(now));
}

// ---- Devices ----

DevicesWindow::Device* DevicesWindow::find(qint32 id) {
  for (Device& d : devices_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

const DevicesWindow::Device* DevicesWindow::device(qint32 id) const {
  for (const Device& d : devices_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

const DevicesWindow::Device* DevicesWindow::selected() const { return device(selectedId_); }

int DevicesWindow::addDevice(qint32 id, qint32 tag, const QString& name) {
  id &= 0xFFFFFF;
  Device* d = find(id);
  if (!d) {
    devices_.push_back(Device{});
    d = &devices_.back();
    d->id = id;
  }
  if (tag >= 0) d->tag = tag & 0xFFFF;
  if (!name.isEmpty()) d->name = name;
  // A device without a name of its own takes the one its tag has in the catalogue.
  if (d->name.isEmpty() && d->tag >= 0 && !closing_) {
    ITelquinCatalogue* catalogue = nullptr;
    _DataProvider* dp = provider();
    if (dp && SUCCEEDED(dp->QueryInterface(IID_ITelquinCatalogue, reinterpret_cast<void**>(&catalogue)))) {
      TelquinMeaning meaning{};
      if (catalogue->TagMeaning(d->tag, &meaning) == S_OK && (meaning.present & TELQUIN_MEANING_NAME)) {
        d->name = QString::fromUtf8(meaning.name);
      }
      catalogue->Release();
    }
  }
  showDevices();
  return int(d - devices_.data());
}

void DevicesWindow::selectDevice(qint32 id) {
  for (std::size_t row = 0; row < devices_.size(); ++row) {
    if (devices_[row].id == id) deviceTable_->selectRow(int(row));
  }
}

void DevicesWindow::showDevices() {
  filling_ = true;
  deviceTable_->setRowCount(int(devices_.size()));
  for (int row = 0; row < int(devices_.size()); ++row) showDeviceRow(row);
  filling_ = false;
  for (std::size_t row = 0; row < devices_.size(); ++row) {
    if (devices_[row].id == selectedId_) deviceTable_->selectRow(int(row));
  }
}

void DevicesWindow::showDeviceRow(int row) {
  const Device& d = devices_[std::size_t(row)];
  const bool was = filling_;
  filling_ = true;
  const auto cell = [&](int column, const QString& text, bool editable = false) {
    QTableWidgetItem* item = deviceTable_->item(row, column);
    if (!item) {
      item = new QTableWidgetItem;
      if (!editable) item->setFlags(item->flags() & ~Qt::ItemIsEditable);
      deviceTable_->setItem(row, column, item);
    }
    if (item->text() != text) item->setText(text);
  };
  cell(DId, IdText(d.id));
  cell(DTag, TagText(d.tag));
  cell(DName, d.name, true);
  cell(DHeard, d.lastHeard > 0 ? QDateTime::fromMSecsSinceEpoch(qint64(d.lastHeard * 1000)).toString(u"HH:mm:ss")
                               : QString());
  cell(DState, PowerStateName(d.state));
  filling_ = was;
}

void DevicesWindow::setState(qint32 id, PowerState state) {
  if (Device* d = find(id)) {
    d->state = state;
    showDeviceRow(int(d - devices_.data()));
  }
}

void DevicesWindow::packetArrived(qint32 tag) {
  const double now = clock_();
  for (Device& d : devices_) {
    if (d.tag != tag) continue;
    d.lastHeard = now;
    bool answered = false;
    for (Pending& p : pending_) {
      if (p.id == d.id && p.until > 0) {
        resolve(p, true);
        answered = true;
      }
    }
    // A device that transmits is awake, whatever it was told before.
    if (!answered && d.state != PowerState::Awake) setState(d.id, PowerState::Awake);
  }
  std::erase_if(pending_, [](const Pending& p) { return p.until <= 0; });
}

// A command that goes out with the device's next packet: told when the
// packet came within the provider's reply window, or not at all.
void DevicesWindow::resolve(Pending& p, bool heard) {
  _DataProvider* dp = provider();
  const QString who = IdText(p.id);
  const QString at = QDateTime::fromMSecsSinceEpoch(qint64(clock_() * 1000)).toString(u"HH:mm:ss");
  switch (p.which) {
    case Command::Pause:
      // The pause window answers every device heard: closed as soon as
      // this one had its answer.
      if (dp) dp->PauseByDataTag(0), com::TakeErrorInfo();
      if (heard) {
        setState(p.id, PowerState::Paused);
        outcome_->setText(QStringLiteral("Pause: %1 paused at %2; it answers reads and writes now").arg(who, at));
        // Done with it, the user wakes it here rather than wait for its pause to run out.
        if (p.id == selectedId_) {
          offerText_->setText(QStringLiteral("%1 is paused: wake it when its parameters are set.").arg(who));
          pauseItButton_->hide();
          wakeItButton_->show();
          pauseOffer_->show();
        }
      }
      break;
    case Command::Sleep:
      if (heard) {
        setState(p.id, PowerState::Asleep);
        outcome_->setText(QStringLiteral("Sleep: %1 told to sleep at %2").arg(who, at));
      }
      break;
    case Command::StayAwake:
      if (heard) {
        setState(p.id, PowerState::Awake);
        outcome_->setText(QStringLiteral("Stay awake: %1 heard at %2 and kept awake").arg(who, at));
      }
      break;
    case Command::Wake:
      if (heard) {
        setState(p.id, PowerState::Awake);
        outcome_->setText(QStringLiteral("Wake: %1 awake, heard at %2").arg(who, at));
        if (p.id == selectedId_) pauseOffer_->hide();
      }
      break;
  }
  if (!heard) {
    outcome_->setText(QStringLiteral("%1: no packet from %2 within %3 s; the command did not reach it")
                          .arg(outcome_->text().section(u':', 0, 0), who)
                          .arg(kReplyWindowSeconds));
  }
  p.until = 0;
}

void DevicesWindow::tick() {
  const double now = clock_();
  for (Pending& p : pending_) {
    if (p.until > 0 && now >= p.until) resolve(p, false);
  }
  std::erase_if(pending_, [](const Pending& p) { return p.until <= 0; });
  if (isVisible()) {
    for (int row = 0; row < int(devices_.size()); ++row) showDeviceRow(row);
  }
}

// ---- Pairing ----

// The wait is the window's, in slices: each slice asks the base station
// once whether a device offers itself, and returns at once. Between slices
// the event loop runs, so packets keep arriving and Cancel ends the wait
// before the next slice.
void DevicesWindow::startPairing(int seconds, bool configure) {
  if (pairing_ || busy_ || closing_) return;
  if (!provider()) {
    setStatus(QStringLiteral("No base station: the main window holds no provider"));
    return;
  }
  pairing_ = true;
  pairConfig_ = configure;
  pairUntil_ = clock_() + std::clamp(seconds, 1, 255);
  setActionsEnabled(false);
  progress_->setRange(0, std::clamp(seconds, 1, 255) * 10);
  progress_->setValue(0);
  progress_->setFormat(QStringLiteral("Waiting for a device to offer itself"));
  progress_->show();
  setStatus(QStringLiteral("Waiting up to %1 s for a device that offers itself%2").arg(seconds).arg(remoteNote()));
  pairPoll();
  if (pairing_) pairTimer_->start();
}

int DevicesWindow::secondsLeft() const {
  return pairing_ ? std::max(0, int(std::ceil(pairUntil_ - clock_()))) : 0;
}

void DevicesWindow::cancelPairing() {
  if (!pairing_) return;
  pairTimer_->stop();
  pairing_ = false;
  progress_->hide();
  countdown_->clear();
  setActionsEnabled(!busy_);
  setStatus(QStringLiteral("Pairing cancelled"));
}

void DevicesWindow::pairPoll() {
  if (!pairing_ || busy_) return;
  _DataProvider* dp = provider();
  if (!dp) {
    cancelPairing();
    return;
  }
  dp->AddRef();
  busy_ = true;
  LONG id = 0, tag = 0;
  SHORT result = -1;
  const HRESULT hr = pairConfig_ ? dp->PairConfig(kBaseStation, 0, 0, &id, &tag, &result)
                                 : dp->Pair(kBaseStation, 0, 0, &id, &tag, &result);
  com::TakeErrorInfo();
  busy_ = false;
  dp->Release();
  if (!pairing_ || closing_) return;  // cancelled meanwhile
  if (SUCCEEDED(hr) && result == 0) {
    pairTimer_->stop();
    pairing_ = false;
    progress_->hide();
    countdown_->clear();
    setActionsEnabled(true);
    addDevice(id, tag);
    Device* d = find(id & 0xFFFFFF);
    d->state = pairConfig_ ? PowerState::Configuring : PowerState::Awake;
    selectDevice(d->id);
    showDevices();
    saveStore();
    setStatus(QStringLiteral("Paired %1 sending tag %2%3")
                  .arg(IdText(id), TagText(tag), pairConfig_ ? QStringLiteral(", in configuration") : QString()));
    return;
  }
  if (SUCCEEDED(hr) && result == RT_NOBASE && !qEnvironmentVariable("ZEBDRV_STATION").isEmpty()) {
    cancelPairing();
    online_ = false;
    linkLabel_->setText(linkText());
    setStatus(QStringLiteral("Pairing stopped: the station at %1 is offline or cannot be reached")
                  .arg(qEnvironmentVariable("ZEBDRV_STATION")));
    return;
  }
  const double left = pairUntil_ - clock_();
  if (left <= 0) {
    pairTimer_->stop();
    pairing_ = false;
    progress_->hide();
    countdown_->clear();
    setActionsEnabled(true);
    setStatus(QStringLiteral("No device offered itself"));
    return;
  }
  countdown_->setText(QStringLiteral("%1 s left").arg(int(std::ceil(left))));
  progress_->setValue(progress_->maximum() - int(left * 10));
}

// ---- Parameters ----

void DevicesWindow::showParameters() {
  filling_ = true;
  const Device* d = selected();
  paramTable_->setRowCount(0);
  if (d) {
    for (const auto& [number, p] : d->parameters) {
      (void)p;
      showParameterRow(number);
    }
  }
  filling_ = false;
}

// A parameter kept from an earlier session shows greyed until read again.
void DevicesWindow::showParameterRow(int number) {
  const Device* d = selected();
  if (!d) return;
  const auto found = d->parameters.find(number);
  if (found == d->parameters.end()) return;
  const Parameter& p = found->second;
  const bool was = filling_;
  filling_ = true;
  int row = 0;
  for (; row < paramTable_->rowCount(); ++row) {
    const int at = paramTable_->item(row, PNumber)->text().toInt();
    if (at == number) break;
    if (at > number) {
      paramTable_->insertRow(row);
      break;
    }
  }
  if (row == paramTable_->rowCount()) paramTable_->insertRow(row);
  const QColor ink = p.fresh ? palette().color(QPalette::Text) : palette().color(QPalette::Disabled, QPalette::Text);
  const auto cell = [&](int column, const QString& text, bool editable) {
    QTableWidgetItem* item = paramTable_->item(row, column);
    if (!item) {
      item = new QTableWidgetItem;
      paramTable_->setItem(row, column, item);
    }
    item->setFlags(editable ? item->flags() | Qt::ItemIsEditable : item->flags() & ~Qt::ItemIsEditable);
    item->setText(text);
    item->setForeground(ink);
  };
  cell(PNumber, QString::number(number), false);
  cell(PType, TypeName(p.type), false);
  cell(PValue, p.value, p.type >= 1 && p.type <= 6);
  cell(PResult, p.result, false);
  paramTable_->item(row, PResult)->setToolTip(p.fresh ? QString() : QStringLiteral("kept from an earlier reading"));
  filling_ = was;
}

long DevicesWindow::readParameter(int number) {
  Device* d = find(selectedId_);
  if (!d) {
    setStatus(QStringLiteral("Select a device first"));
    return -1;
  }
  const qint32 id = d->id;
  Action dp(this, QStringLiteral("Reading parameter %1 of %2").arg(number).arg(IdText(id)));
  if (!dp) return -1;
  BSTR text = nullptr;
  BYTE type = DT_NONE;
  Response_Type result = RT_NOBASE;
  HRESULT hr = E_NOINTERFACE;
  ITelquinRemote* remote = nullptr;
  if (SUCCEEDED(dp->QueryInterface(IID_ITelquinRemote, reinterpret_cast<void**>(&remote)))) {
    hr = remote->RemoteReadTyped(kBaseStation, id, BYTE(number), &type, &text, &result);
    remote->Release();
  } else {
    BYTE base = kBaseStation, command = BYTE(number);
    LONG target = id;
    hr = dp->RemoteRead(&base, &target, &command, &text, &result);
  }
  com::TakeErrorInfo();
  const QString value = FromBstr(text);
  com::SysFreeString(text);
  if (dp.gone()) return -1;
  if (FAILED(hr)) {
    setStatus(QStringLiteral("Reading failed: the driver cannot be called"));
    return -1;
  }
  d = find(id);  // the list may have changed while the exchange waited
  if (!d) return result;
  QString said = ResultName(result);
  if (result == RT_ACK) {
    Parameter& p = d->parameters[number];
    p.type = type >= 1 && type <= 6 ? type : p.type;
    p.value = value;
    p.fresh = true;
    p.result = QStringLiteral("read: %1").arg(said);
  } else if (result == RT_NAK) {
    d->parameters.erase(number);  // the device has no such parameter
  } else if (auto p = d->parameters.find(number); p != d->parameters.end()) {
    p->second.result = QStringLiteral("read: %1").arg(said);
  }
  said += explainResult(result);
  if (id == selectedId_) {
    if (d->parameters.count(number)) {
      showParameterRow(number);
    } else {
      for (int row = 0; row < paramTable_->rowCount(); ++row) {
        if (paramTable_->item(row, PNumber)->text().toInt() == number) paramTable_->removeRow(row);
      }
    }
  }
  setStatus(QStringLiteral("Parameter %1 of %2: %3%4").arg(number).arg(IdText(id), said, remoteNote()));
  saveStore();
  return result;
}

void DevicesWindow::readAll(int count) {
  if (!selected()) {
    setStatus(QStringLiteral("Select a device first"));
    return;
  }
  const qint32 id = selectedId_;
  int known = 0;
  QStringList unknown;
  for (int number = 1; number <= count; ++number) {
    if (busy_ || closing_ || selectedId_ != id) return;
    const long result = readParameter(number);
    if (result == RT_ACK) ++known;
    if (result == RT_NAK) unknown << QString::number(number);
    // No answer at all: the rest would only say the same.
    if (result != RT_ACK && result != RT_NAK) return;
  }
  setStatus(QStringLiteral("%1 parameters of %2 read%3%4")
                .arg(known)
                .arg(IdText(id),
                     unknown.isEmpty() ? QString() : QStringLiteral("; not known: %1").arg(unknown.join(u", ")),
                     remoteNote()));
}

void DevicesWindow::valueEdited(int row) {
  const int number = paramTable_->item(row, PNumber)->text().toInt();
  const QString text = paramTable_->item(row, PValue)->text();
  // The cell shows the device's value until the device took the new one.
  QTimer::singleShot(0, this, [this, number, text] { writeParameter(number, text); });
}

long DevicesWindow::writeParameter(int number, const QString& value) {
  Device* d = find(selectedId_);
  if (!d) {
    setStatus(QStringLiteral("Select a device first"));
    return -1;
  }
  const qint32 id = d->id;
  const auto found = d->parameters.find(number);
  const int type = found == d->parameters.end() ? -1 : found->second.type;
  QString sent;
  const QString refusal = RefusalFor(type, value, &sent);
  if (!refusal.isEmpty()) {
    if (found != d->parameters.end()) found->second.result = QStringLiteral("refused: %1").arg(refusal);
    showParameterRow(number);
    setStatus(QStringLiteral("Not sent to %1: %2").arg(IdText(id), refusal));
    return -1;
  }
  long result = RT_NOBASE;
  {
    Action dp(this, QStringLiteral("Writing parameter %1 of %2").arg(number).arg(IdText(id)));
    if (!dp) return -1;
    BYTE base = kBaseStation, command = BYTE(number);
    LONG target = id;
    BSTR text = ToBstr(sent);
    Response_Type answer = RT_NOBASE;
    const HRESULT hr = dp->RemoteWrite(&base, &target, &command, &text, &answer);
    com::SysFreeString(text);
    com::TakeErrorInfo();
    if (dp.gone()) return -1;
    if (FAILED(hr)) {
      setStatus(QStringLiteral("Writing failed: the driver cannot be called"));
      return -1;
    }
    result = answer;
  }
  d = find(id);
  QString said = ResultName(result);
  if (d) {
    if (auto p = d->parameters.find(number); p != d->parameters.end()) {
      p->second.result = QStringLiteral("write: %1").arg(said);
      if (id == selectedId_) showParameterRow(number);
    }
  }
  said += explainResult(result);
  // What the device keeps is what it says it keeps: read back at once.
  if (result == RT_ACK && d && id == selectedId_) {
    readParameter(number);
    if (Device* now = find(id); now && now->parameters.count(number)) {
      Parameter& p = now->parameters[number];
      p.result = QStringLiteral("write: acknowledged, reads back %1").arg(p.value);
      showParameterRow(number);
    }
  }
  setStatus(QStringLiteral("Parameter %1 of %2 := %3: %4%5").arg(number).arg(IdText(id), sent, said, remoteNote()));
  saveStore();
  return result;
}

// What a read's or write's result asks of the user, after its name: a
// device to pause, or a station that went offline (then shown so).
QString DevicesWindow::explainResult(SHORT result) {
  if (result == RT_NORESPONSE) {
    offerPause();
    return QStringLiteral(": the device answers only while paused or in configuration");
  }
  if (result == RT_NOBASE && !qEnvironmentVariable("ZEBDRV_STATION").isEmpty()) {
    online_ = false;
    linkLabel_->setText(linkText());
    return QStringLiteral(": the station at %1 is offline or cannot be reached").arg(qEnvironmentVariable("ZEBDRV_STATION"));
  }
  return {};
}

void DevicesWindow::offerPause() {
  offerText_->setText(QStringLiteral("A device answers only while paused or in configuration."));
  pauseItButton_->show();
  wakeItButton_->hide();
  pauseOffer_->show();
}

// ---- Commands ----

void DevicesWindow::command(Command which) {
  const Device* d = selected();
  if (!d) {
    setStatus(QStringLiteral("Select a device first"));
    return;
  }
  const qint32 id = d->id, tag = d->tag;
  const QString who = IdText(id);
  if (which != Command::Wake && tag < 0) {
    outcome_->setText(QStringLiteral("%1's tag is not known: this command goes out with its packets").arg(who));
    return;
  }
  const char* names[] = {"Wake", "Pause", "Sleep", "Stay awake"};
  const QString name = QString::fromLatin1(names[int(which)]);
  Action dp(this, QStringLiteral("%1: %2").arg(name, who));
  if (!dp) return;
  HRESULT hr = S_OK;
  switch (which) {
    case Command::Wake: hr = dp->WakeByID(kBaseStation, id); break;
    case Command::Pause: hr = dp->PauseByDataTag(tag); break;
    case Command::Sleep: hr = dp->SleepByDataTag(tag); break;
    case Command::StayAwake: hr = dp->BroadcastStayAwake(); break;
  }
  com::TakeErrorInfo();
  if (dp.gone()) return;
  if (FAILED(hr)) {
    outcome_->setText(QStringLiteral("%1: the driver cannot be called").arg(name));
    return;
  }
  std::erase_if(pending_, [&](const Pending& p) { return p.id == id; });
  pending_.push_back(Pending{which, id, tag, clock_() + kReplyWindowSeconds});
  outcome_->setText(which == Command::Wake
                        ? QStringLiteral("Wake: sent to %1%2; waiting for its packets").arg(who, remoteNote())
                        : QStringLiteral("%1: goes out with the next packet of %2 (tag %3)%4")
                              .arg(name, who, TagText(tag), remoteNote()));
}

// ---- Kept per base station ----

QString DevicesWindow::storeFile() const {
  if (AppDataFolder.isEmpty() || !stationKnown_) return QString();
  return AppDataFolder + QStringLiteral("/devices-%1.ini").arg(IdText(stationId_));
}

namespace {
QString ParameterText(const DevicesWindow::Parameter& p) { return TypeName(p.type) + u':' + p.value; }
bool ParameterOf(const QString& text, DevicesWindow::Parameter* p) {
  const int colon = text.indexOf(u':');
  if (colon < 0) return false;
  p->type = TypeOfName(text.left(colon));
  p->value = text.mid(colon + 1);
  return p->type > 0;
}
}  // namespace

// One section per device, its parameters as "type:value" under their
// numbers; the list of devices says which sections count. Written whole
// after each change, key by key through the settings file's own writer.
void DevicesWindow::saveStore() const {
  const QString file = storeFile();
  if (file.isEmpty()) return;
  QStringList ids;
  for (const Device& d : devices_) {
    const QString section = IdText(d.id);
    ids << section;
    WriteINIValue(file, section, QStringLiteral("Tag"), TagText(d.tag));
    WriteINIValue(file, section, QStringLiteral("Name"), d.name);
    QStringList numbers;
    for (const auto& [number, p] : d.parameters) {
      if (p.type < 1) continue;
      numbers << QString::number(number);
      WriteINIValue(file, section, QString::number(number), ParameterText(p));
    }
    WriteINIValue(file, section, QStringLiteral("Parameters"), numbers.join(u','));
  }
  WriteINIValue(file, QStringLiteral("Station"), QStringLiteral("Devices"), ids.join(u','));
}

void DevicesWindow::loadStore() {
  const QString file = storeFile();
  if (file.isEmpty() || !QFile::exists(file)) return;
  for (const QString& section :
       ReadINIValue(file, QStringLiteral("Station"), QStringLiteral("Devices"), QString()).split(u',', Qt::SkipEmptyParts)) {
    qint32 id = 0;
    if (!ParseId(section, &id)) continue;
    bool ok = false;
    const int tag = ReadINIValue(file, section, QStringLiteral("Tag"), QString()).trimmed().toInt(&ok, 16);
    const int row = addDevice(id, ok ? tag : -1, ReadINIValue(file, section, QStringLiteral("Name"), QString()));
    Device& d = devices_[std::size_t(row)];
    for (const QString& n : ReadINIValue(file, section, QStringLiteral("Parameters"), QString()).split(u',', Qt::SkipEmptyParts)) {
      const int number = n.toInt(&ok);
      Parameter p;
      if (!ok || d.parameters.count(number) ||
          !ParameterOf(ReadINIValue(file, section, QString::number(number), QString()), &p)) {
        continue;
      }
      p.result = QStringLiteral("kept");
      d.parameters[number] = p;
    }
  }
  showDevices();
  showParameters();
}

bool DevicesWindow::exportParameters(const QString& path) {
  const Device* d = selected();
  if (!d) {
    setStatus(QStringLiteral("Select a device first"));
    return false;
  }
  QFile::remove(path);
  QStringList numbers;
  bool ok = WriteINIValue(path, QStringLiteral("Device"), QStringLiteral("ID"), IdText(d->id));
  for (const auto& [number, p] : d->parameters) {
    if (p.type < 1) continue;
    numbers << QString::number(number);
    ok = ok && WriteINIValue(path, QStringLiteral("Parameters"), QString::number(number), ParameterText(p));
  }
  ok = ok && WriteINIValue(path, QStringLiteral("Device"), QStringLiteral("Parameters"), numbers.join(u','));
  setStatus(ok ? QStringLiteral("%1 parameters of %2 exported to %3").arg(numbers.size()).arg(IdText(d->id), path)
               : QStringLiteral("Could not write %1").arg(path));
  return ok;
}

// Each parameter is written in the type the file names, checked against the
// type the target device answered with where it is known, and read back.
bool DevicesWindow::importParameters(const QString& path) {
  Device* d = find(selectedId_);
  if (!d) {
    setStatus(QStringLiteral("Select a device first"));
    return false;
  }
  const qint32 id = d->id;
  const QStringList numbers = ReadINIValue(path, QStringLiteral("Device"), QStringLiteral("Parameters"), QString())
                                  .split(u',', Qt::SkipEmptyParts);
  if (numbers.isEmpty()) {
    setStatus(QStringLiteral("%1 holds no parameters").arg(path));
    return false;
  }
  int written = 0;
  QStringList failed;
  for (const QString& n : numbers) {
    bool ok = false;
    const int number = n.toInt(&ok);
    Parameter p;
    if (!ok || !ParameterOf(ReadINIValue(path, QStringLiteral("Parameters"), n, QString()), &p)) continue;
    d = find(id);
    if (!d || closing_) return false;
    Parameter& target = d->parameters[number];
    if (target.type < 1) target.type = p.type;
    if (target.type != p.type) {
      failed << QStringLiteral("%1 (the device's is %2, the file's %3)").arg(number).arg(TypeName(target.type), TypeName(p.type));
      continue;
    }
    const long result = writeParameter(number, p.value);
    if (result == RT_ACK) {
      ++written;
    } else {
      failed << QStringLiteral("%1 (%2)").arg(number).arg(result < 0 ? QStringLiteral("refused") : ResultName(result));
      if (result != RT_NAK && result != RT_INVALID_DATA && result >= 0) break;  // the device is not listening
    }
  }
  setStatus(QStringLiteral("Imported into %1: %2 written%3")
                .arg(IdText(id))
                .arg(written)
                .arg(failed.isEmpty() ? QString() : QStringLiteral("; not written: %1").arg(failed.join(u", "))));
  return failed.isEmpty();
}

}  // namespace orvian::views
