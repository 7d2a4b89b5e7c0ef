// The viewer's main window: start-up and closing, packet intake and the tag
// list, value decoding and display, device control and the logging buttons.
#include "viewer/MainFrm.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDate>
#include <QFileInfo>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "library/TelquinPacketInfo.h"
#include "packet/layout.h"
#include "packet/record.h"
#include "platform/codepage.h"
#include "platform/com/object.h"
#include "platform/com/runtime.h"
#include "viewer/AppIcon.h"
#include "viewer/FileModule.h"
#include "viewer/FormDesign.h"
#include "viewer/INIFileModule.h"
#include "viewer/Seams.h"
#include "viewer/ShadowModule.h"
#include "viewer/SkinFramework.h"
#include "viewer/SpecialFolders.h"
#include "viewer/lcd/eLCD.h"
#include "viewer/lcd/eLCDBar.h"
#include "viewer/lcd/eLCDContainer.h"
#include "viewer/lcd/eLCDFactory.h"
#include "viewer/lcd/eLCDText.h"
#include "viewer/lcd/eLCDUnits.h"
#include "viewer/views/ViewsWindow.h"
#include "viewer/views/DevicesWindow.h"

using namespace telquin;
using namespace orvian;

namespace {

constexpr char kDesign[] = ":/MainFrm/MainFrm.frm";
constexpr BYTE kBaseStation = 1;
constexpr HRESULT kObjectNotSet = static_cast<HRESULT>(0x800A005B);  // automation error 91
constexpr int kPlacesCount = 8;

// Numbers as the user's locale writes them, without group separators, so that
// what is written reads back.
QLocale NumberLocale() {
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  return locale;
}

// A number written as text in the user's locale (blanks around it allowed).
bool ReadNumber(const QString& text, double& value) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return false;
  bool ok = false;
  value = QLocale().toDouble(trimmed, &ok);
  return ok && std::isfinite(value);  // "nan" and "inf" are words, not readings
}

// Text of a single-precision number, with the digits a single carries.
QString SingleText(float value) { return NumberLocale().toString(double(value), 'g', 7); }

double SteadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Byte of a character in the system's code page ('?' when it has none).
int AnsiCode(QChar c) {
  const int byte = platform::CodePointToAnsiByte(c.unicode());
  return byte < 0 ? '?' : byte;
}

QString FromBstr(BSTR text) {
  return text ? QString::fromUtf16(text, com::SysStringLen(text)) : QString();
}

// Where a window with this frame can be seen: where it is while any part of
// it is on a screen; else clamped into the primary screen's free area (a
// stored position from a screen since removed, or edited by hand).
QPoint VisiblePosition(const QRect& frame) {
  for (const QScreen* screen : QGuiApplication::screens()) {
    if (screen->availableGeometry().intersects(frame)) return frame.topLeft();
  }
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return frame.topLeft();
  const QRect room = primary->availableGeometry();
  return {std::clamp(frame.x(), room.left(), std::max(room.left(), room.right() + 1 - frame.width())),
          std::clamp(frame.y(), room.top(), std::max(room.top(), room.bottom() + 1 - frame.height()))};
}

// A path as a shell reads it back: quoted when it holds anything but plain characters.
QString ShellWord(const QString& text) {
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+:@%=,-]+$"));
  if (plain.match(text).hasMatch()) return text;
  const QLatin1Char quote('\'');
  return quote + QString(text).replace(quote, QStringLiteral("'\\''")) + quote;
}

// The command that registers the server for this user, as this build or
// installation lays it out: the server beside the program; regsvr beside it
// too (a build tree) or on the path (an installation).
QString RegistrationCommand() {
  const QString folder = ProgramFolder();
  QString regsvr = QStandardPaths::findExecutable(QStringLiteral("regsvr"), {folder});
  if (regsvr.isEmpty()) regsvr = QStandardPaths::findExecutable(QStringLiteral("regsvr"));
  if (regsvr.isEmpty()) regsvr = QStringLiteral("regsvr");
  const QString server = folder + QStringLiteral("/libTelquin.so");
  return ShellWord(regsvr) + u' ' +
         (QFileInfo::exists(server) ? ShellWord(server) : QStringLiteral("libTelquin.so"));
}

RuntimeError ErrorOf(HRESULT hr) {
  QString description = QStringLiteral("Automation error");
  if (auto info = com::TakeErrorInfo(); info && !info->description.empty()) {
    description = QString::fromStdString(info->description);
  }
  return RuntimeError(hr, description);
}

}  // namespace

// ---- RuntimeError ----

RuntimeError::RuntimeError(HRESULT number, const QString& description)
    : std::runtime_error(description.toStdString()), number_(number), description_(description) {}

QString RuntimeError::message() const {
  return QStringLiteral("Run-time error '%1 (%2)':\n\n%3")
      .arg(number_)
      .arg(static_cast<quint32>(number_), 8, 16, QLatin1Char('0'))
      .arg(description_);
}

// ---- The event sink ----

// Receives PacketArrived through the provider's connection point: dispatch
// only, dispid 1, eight arguments by reference in reverse order.
class MainFrm::EventSink final : public com::SingleInterfaceObject<IDispatch, IID_IDispatch, DIID___DataProvider_v4> {
 public:
  explicit EventSink(MainFrm* frm) : frm_(frm) {}
  void Detach() { frm_ = nullptr; }

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

  HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                 UINT*) override {
    if (dispid != DISPID_PacketArrived) return DISP_E_MEMBERNOTFOUND;
    if (!params || params->cArgs != 8) return DISP_E_BADPARAMCOUNT;
    if (!frm_) return S_OK;
    VARIANT* a = params->rgvarg;  // a[7] is the first argument
    BYTE base_station = 0, status = 0;
    LONG tag = 0;
    SHORT rssi = 0, cv = 0;
    VARIANT_BOOL batt = VARIANT_FALSE, error = VARIANT_FALSE;
    BSTR value = nullptr;
    if (!Read(a[7], VT_UI1, &base_station) || !Read(a[6], VT_I4, &tag) ||
        !Read(a[5], VT_BSTR, &value) || !Read(a[4], VT_UI1, &status) ||
        !Read(a[3], VT_I2, &rssi) || !Read(a[2], VT_I2, &cv) || !Read(a[1], VT_BOOL, &batt) ||
        !Read(a[0], VT_BOOL, &error)) {
      return DISP_E_TYPEMISMATCH;
    }
    QString text = FromBstr(value);
    bool batt_low = batt != VARIANT_FALSE, is_error = error != VARIANT_FALSE;
    frm_->Guarded([&] {
      frm_->DP_PacketArrived(base_station, tag, text, status, rssi, cv, batt_low, is_error);
    });
    return S_OK;
  }

 private:
  // An argument of the expected type, by reference or by value.
  template <typename T>
  static bool Read(const VARIANT& v, VARTYPE type, T* out) {
    if (v.vt == (type | VT_BYREF)) {
      if (!v.byref) return false;
      *out = *static_cast<const T*>(v.byref);
      return true;
    }
    if (v.vt != type) return false;
    std::memcpy(out, &v.llVal, sizeof(T));
    return true;
  }

  MainFrm* frm_;
};

// ---- Hooks ----

const QString MainFrm::Title = QStringLiteral("Zeb Data Provider Viewer");

MainFrm::Hooks& MainFrm::hooks() {
  static Hooks h;
  return h;
}

void MainFrm::ResetHooks() {
  Hooks& h = hooks();
  h.createProvider = [](_DataProvider** out) {
    return com::CoCreateInstance(CLSID_DataProvider, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_DataProvider___v4, reinterpret_cast<void**>(out));
  };
  h.endProgram = [](int code) { std::exit(code); };
  h.seconds = SteadySeconds;
  h.closingWait = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
}

// ---- Creation ----

MainFrm::MainFrm(QWidget* parent) : QWidget(parent) {
  Q_INIT_RESOURCE(mainfrm);
  if (!hooks().createProvider) ResetHooks();
  // The design's faces, by the metrics-compatible fonts the system has.
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                              QStringLiteral("DejaVu Sans")});
  QFont::insertSubstitutions(QStringLiteral("Arial"),
                             {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  setObjectName(QStringLiteral("MainFrm"));
  CreateControls();
  // Beside the main window as it was designed, by a button of its own and
  // Ctrl+T: the trend plot and the table of every tag heard.
  views_ = std::make_unique<views::ViewsWindow>(this, [this] { return CurrentTag; });
  cbViews = new QPushButton(QStringLiteral("Trend && Tags"), this);
  cbViews->setObjectName(QStringLiteral("cbViews"));
  cbViews->setToolTip(QStringLiteral("Show the values over time and every tag heard (Ctrl+T)"));
  connect(cbViews, &QPushButton::clicked, views_.get(), &views::ViewsWindow::toggle);
  connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), this), &QShortcut::activated,
          views_.get(), &views::ViewsWindow::toggle);
  // And by Ctrl+D the Devices window: pairing, parameters, commands.
  devices_ = std::make_unique<views::DevicesWindow>(this, [this] { return DP; });
  cbDevices = new QPushButton(QStringLiteral("Devices"), this);
  cbDevices->setObjectName(QStringLiteral("cbDevices"));
  cbDevices->setToolTip(QStringLiteral("Pair, configure and command devices (Ctrl+D)"));
  connect(cbDevices, &QPushButton::clicked, devices_.get(), &views::DevicesWindow::toggle);
  connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_D), this), &QShortcut::activated,
          devices_.get(), &views::DevicesWindow::toggle);
  LayOut();
  ConnectHandlers();
  logControls_ = std::make_unique<ButtonLogControls>(cbLog, cbView, this);
  SetLogControls(logControls_.get());
  sectimer->start();
  KeepAwakeTimer->start();
}

MainFrm::~MainFrm() {
  SetLogControls(nullptr);
  ReleaseProvider();
}

void MainFrm::CreateControls() {
  const FormDesign design = LoadFormDesign(QString::fromLatin1(kDesign));
  if (!design.errors.isEmpty() || design.controls.isEmpty()) {
    qFatal("MainFrm: stored design unreadable: %s", qPrintable(design.errors.join(u"; ")));
  }
  QHash<QString, QObject*> made;
  for (const DesignedControl& d : design.controls) {
    const PropertyBag& p = d.properties;
    const auto text = [&](const char* key) { return p.value(QString::fromLatin1(key)).toString(); };
    QObject* object = nullptr;
    if (d.className == u"Form") {
      setWindowTitle(text("Caption"));
      if (p.contains(QStringLiteral("Font"))) setFont(p.value(QStringLiteral("Font")).value<QFont>());
      resize(lcd::twipsToPixels(p.value(QStringLiteral("ClientWidth")).toDouble()),
             lcd::twipsToPixels(p.value(QStringLiteral("ClientHeight")).toDouble()));
      continue;
    }
    QWidget* parentWidget = this;
    if (!d.container.isEmpty()) {
      auto* box = qobject_cast<eLCDContainer*>(made.value(d.container));
      if (!box) qFatal("MainFrm: container %s missing", qPrintable(d.container));
      parentWidget = box->surface();
    }
    if (d.className == u"Label") {
      auto* label = new QLabel(text("Caption"), parentWidget);
      object = label;
    } else if (d.className == u"CommandButton") {
      object = new QPushButton(text("Caption"), parentWidget);
    } else if (d.className == u"ListBox") {
      auto* list = new QListWidget(parentWidget);
      list->setSelectionMode(QAbstractItemView::SingleSelection);
      list->setUniformItemSizes(true);  // keeps long lists cheap to lay out
      object = list;
    } else if (d.className == u"ComboBox") {
      auto* combo = new QComboBox(parentWidget);
      combo->addItems(p.value(QStringLiteral("List")).toStringList());
      combo->setCurrentIndex(-1);  // a drop-down list starts without a selection
      object = combo;
    } else if (d.className == u"Timer") {
      auto* timer = new QTimer(this);
      timer->setInterval(p.value(QStringLiteral("Interval")).toInt());
      object = timer;
    } else if (d.className == u"SkinFramework") {
      object = new SkinFramework(this);
    } else if (eLCDBase* control = eLCDFactory::load(d.className, p, parentWidget)) {
      if (auto* box = qobject_cast<eLCDContainer*>(parentWidget->parentWidget());
          box && !d.container.isEmpty()) {
        box->placeChild(control, p.value(QStringLiteral("Left")).toDouble(),
                        p.value(QStringLiteral("Top")).toDouble(),
                        p.value(QStringLiteral("Width")).toDouble(),
                        p.value(QStringLiteral("Height")).toDouble());
      }
      object = control;
    } else {
      qFatal("MainFrm: unknown control class %s", qPrintable(d.className));
    }
    object->setObjectName(d.name);
    if (d.index >= 0) object->setProperty("Index", d.index);
    if (auto* widget = qobject_cast<QWidget*>(object)) {
      if (p.contains(QStringLiteral("ToolTipText"))) widget->setToolTip(text("ToolTipText"));
      if (p.contains(QStringLiteral("Enabled"))) {
        widget->setEnabled(p.value(QStringLiteral("Enabled")).toBool());
      }
      if (p.contains(QStringLiteral("Font")) && !qobject_cast<eLCDBase*>(widget)) {
        widget->setFont(p.value(QStringLiteral("Font")).value<QFont>());
      }
      if (d.container.isEmpty() && !qobject_cast<eLCDBase*>(widget)) {
        const int w = lcd::twipsToPixels(p.value(QStringLiteral("Width")).toDouble());
        const int h = lcd::twipsToPixels(p.value(QStringLiteral("Height")).toDouble());
        widget->setMinimumSize(std::max(w, widget->minimumWidth()), std::max(h, widget->minimumHeight()));
      }
    }
    made.insert(d.index >= 0 ? QStringLiteral("%1(%2)").arg(d.name).arg(d.index) : d.name, object);
  }

  const auto take = [&]<typename T>(T*& member, const QString& key) {
    member = qobject_cast<T*>(made.value(key));
    if (!member) qFatal("MainFrm: the stored design lacks %s", qPrintable(key));
  };
  for (int i = 0; i < 3; ++i) take(Label1[i], QStringLiteral("Label1(%1)").arg(i));
  take(cbTagList, QStringLiteral("cbTagList"));
  take(cbRefresh, QStringLiteral("cbRefresh"));
  take(chlabel, QStringLiteral("chlabel"));
  take(ddChannel, QStringLiteral("ddChannel"));
  take(cbSleepAll, QStringLiteral("cbSleepAll"));
  take(BroadcastWake, QStringLiteral("BroadcastWake"));
  take(Taglabel, QStringLiteral("Taglabel"));
  take(eLCDContainer1, QStringLiteral("eLCDContainer1"));
  take(eLCD1, QStringLiteral("eLCD1"));
  take(eLCDText3, QStringLiteral("eLCDText3"));
  take(eLQI, QStringLiteral("eLQI"));
  take(eError, QStringLiteral("eError"));
  take(eLoBatt, QStringLiteral("eLoBatt"));
  take(eZeroed, QStringLiteral("eZeroed"));
  take(Label11, QStringLiteral("Label11"));
  take(dddPlaces, QStringLiteral("dddPlaces"));
  take(cbZero, QStringLiteral("cbZero"));
  take(PerSec, QStringLiteral("PerSec"));
  take(cbLog, QStringLiteral("cbLog"));
  take(cbView, QStringLiteral("cbView"));
  take(SleepByTag, QStringLiteral("SleepByTag"));
  take(VersionLabel, QStringLiteral("VersionLabel"));
  take(sectimer, QStringLiteral("sectimer"));
  take(KeepAwakeTimer, QStringLiteral("KeepAwakeTimer"));
  take(SkinFramework1, QStringLiteral("SkinFramework1"));

  const auto* box = design.find(QStringLiteral("eLCDContainer1"));
  eLCDContainer1->setFixedSize(
      lcd::twipsToPixels(box->properties.value(QStringLiteral("Width")).toDouble()),
      lcd::twipsToPixels(box->properties.value(QStringLiteral("Height")).toDouble()));
}

// The tag list down the left; on the right the channel and power commands,
// the viewed tag, the LCD panel, the display and logging commands, and the
// versions. The list and the free room take what a larger window adds.
void MainFrm::LayOut() {
  auto* left = new QVBoxLayout;
  left->addWidget(Label1[0]);
  left->addWidget(cbTagList, 1);

  auto* commands = new QHBoxLayout;
  commands->addWidget(cbRefresh);
  commands->addSpacing(12);
  commands->addWidget(chlabel);
  commands->addWidget(ddChannel);
  commands->addStretch(1);
  commands->addWidget(cbSleepAll);
  commands->addWidget(BroadcastWake);

  // Room for the tag and the versions before they are known: the panel
  // does not move when the first tag arrives.
  Taglabel->setMinimumHeight(Taglabel->fontMetrics().height());
  VersionLabel->setMinimumHeight(VersionLabel->fontMetrics().height());
  auto* viewed = new QHBoxLayout;
  viewed->addWidget(Label1[1], 0, Qt::AlignBottom);
  viewed->addSpacing(12);
  viewed->addWidget(Taglabel, 1);

  auto* display = new QHBoxLayout;
  display->addWidget(Label11);
  display->addWidget(dddPlaces);
  display->addWidget(cbZero);
  // In the free room of this row: the row of the log buttons has none left.
  display->addWidget(cbDevices);
  display->addStretch(1);
  display->addWidget(Label1[2]);
  display->addWidget(PerSec);

  auto* logging = new QHBoxLayout;
  logging->addWidget(cbLog);
  logging->addWidget(cbView);
  logging->addWidget(SleepByTag);
  logging->addWidget(cbViews);
  logging->addStretch(1);
  logging->addWidget(VersionLabel, 0, Qt::AlignBottom);

  auto* right = new QVBoxLayout;
  right->addLayout(commands);
  right->addLayout(viewed);
  right->addWidget(eLCDContainer1, 0, Qt::AlignLeft);
  right->addLayout(display);
  right->addStretch(1);
  right->addLayout(logging);

  auto* all = new QHBoxLayout(this);
  all->addLayout(left);
  all->addLayout(right, 1);
}

void MainFrm::ConnectHandlers() {
  const auto on = [this](auto* sender, auto signal, void (MainFrm::*handler)()) {
    connect(sender, signal, this, [this, handler] { Guarded([&] { (this->*handler)(); }); });
  };
  connect(cbTagList, &QListWidget::itemSelectionChanged, this, [this] {
    if (!cbTagList->selectedItems().isEmpty()) Guarded([&] { cbTagList_Click(); });
  });
  on(cbRefresh, &QPushButton::clicked, &MainFrm::cbRefresh_Click);
  on(sectimer, &QTimer::timeout, &MainFrm::sectimer_Timer);
  on(KeepAwakeTimer, &QTimer::timeout, &MainFrm::KeepAwakeTimer_Timer);
  connect(dddPlaces, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0) Guarded([&] { dddPlaces_Click(); });
  });
  connect(ddChannel, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0) Guarded([&] { ddChannel_Click(); });
  });
  on(cbZero, &QPushButton::clicked, &MainFrm::cbZero_Click);
  on(eLCD1, &eLCD::DblClick, &MainFrm::eLCD1_DblClick);
  on(cbSleepAll, &QPushButton::clicked, &MainFrm::cbSleepAll_Click);
  on(SleepByTag, &QPushButton::clicked, &MainFrm::SleepByTag_Click);
  on(BroadcastWake, &QPushButton::clicked, &MainFrm::BroadcastWake_Click);
  on(cbLog, &QPushButton::clicked, &MainFrm::cbLog_Click);
  on(cbView, &QPushButton::clicked, &MainFrm::cbView_Click);
}

// ---- Errors ----

template <typename F>
void MainFrm::Guarded(F&& handler) {
  if (ended_) return;
  struct Handling {
    int& depth;
    explicit Handling(int& d) : depth(++d) {}
    ~Handling() { --depth; }
  } handling{handling_};
  try {
    handler();
  } catch (const RuntimeError& error) {
    Uncaught(error);
  } catch (const std::exception& error) {
    Uncaught(RuntimeError(com::E_FAIL, QString::fromUtf8(error.what())));
  }
}

// As the runtime does with an error no handler takes: say which, then end.
void MainFrm::Uncaught(const RuntimeError& error) {
  ended_ = true;
  sectimer->stop();
  KeepAwakeTimer->stop();
  MsgBox(error.message(), platform::MB_OK | platform::MB_ICONCRITICAL, ProgramName());
  hooks().endProgram(1);
}

_DataProvider& MainFrm::Provider() {
  if (!DP) throw RuntimeError(kObjectNotSet, QStringLiteral("Object variable not set"));
  return *DP;
}

void MainFrm::Check(HRESULT hr) {
  if (FAILED(hr)) throw ErrorOf(hr);
}

// ---- Load ----

MainFrm::LoadResult MainFrm::Form_Load() {
  InitDecimalSeparator();
  InitFolders();
  ConfigFile = AppDataFolder + QStringLiteral("/config.ini");

  // A position that is not a number places the window at 0.
  double left = 0, top = 0;
  if (!ReadNumber(ReadINIValue(ConfigFile, QStringLiteral("Settings"), QStringLiteral("Left"),
                               QStringLiteral("0")),
                  left)) {
    left = 0;
  }
  if (!ReadNumber(ReadINIValue(ConfigFile, QStringLiteral("Settings"), QStringLiteral("Top"),
                               QStringLiteral("0")),
                  top)) {
    top = 0;
  }
  move(lcd::twipsToPixels(left), y());
  move(x(), lcd::twipsToPixels(top));
  move(VisiblePosition(QRect(pos(), size())));

  SetAppIcon(this, QString::fromLatin1(kAppIconName), true);
  const QString skin = ProgramFolder() + u'/' + ProgramName() + QStringLiteral(".cjstyles");
  SkinFramework1->Invoke(SkinFramework::DispIdLoadSkin, {skin, QString()});
  SkinFramework1->Invoke(SkinFramework::DispIdApplyWindow, {QVariant::fromValue<QWidget*>(this)});
  SetDropShadow(this);

  // From here a failing step is skipped and the load goes on.
  com::TakeErrorInfo();
  bool failed = false;
  _DataProvider* dp = nullptr;
  if (HRESULT hr = hooks().createProvider(&dp); FAILED(hr) || !dp) {
    failed = true;
    com::TakeErrorInfo();
  } else {
    DP = dp;
    if (FAILED(DP->QueryInterface(IID_ITelquinPacketInfo, reinterpret_cast<void**>(&packetInfo_)))) {
      packetInfo_ = nullptr;  // another build: the views read the value text
    }
    // Events come through a sink of the earlier event interface.
    IConnectionPointContainer* container = nullptr;
    if (SUCCEEDED(DP->QueryInterface(IID_IConnectionPointContainer,
                                     reinterpret_cast<void**>(&container)))) {
      IConnectionPoint* point = nullptr;
      if (SUCCEEDED(container->FindConnectionPoint(DIID___DataProvider_v4, &point))) {
        sink_ = new EventSink(this);
        if (SUCCEEDED(point->Advise(sink_, &cookie_))) {
          connection_ = point;
        } else {
          point->Release();
        }
      }
      container->Release();
    }
    FLOAT version = 0, driver = 0;
    if (FAILED(DP->get_Version(&version)) || FAILED(DP->get_DLLVersion(&driver))) {
      failed = true;
      com::TakeErrorInfo();
    } else {
      const QLocale locale = NumberLocale();
      VersionLabel->setText(QStringLiteral("App: %1.%2.%3 | Drv COM: %4 | Drv DLL: %5")
                                .arg(TELQUIN_VERSION_MAJOR)
                                .arg(TELQUIN_VERSION_MINOR)
                                .arg(TELQUIN_VERSION_PATCH)
                                .arg(locale.toString(double(version), 'f', 1))
                                .arg(locale.toString(double(driver), 'f', 1)));
    }
  }
  if (failed) {
    // The box keeps its text; a terminal also learns how to mend it.
    std::fprintf(stderr, "%s: Telquin.DataProvider is not available; to register it for this user run: %s\n",
                 qPrintable(ProgramName()), qPrintable(RegistrationCommand()));
    MsgBox(QStringLiteral("Cannot find Telquin.DLL or DLL is not registered!"),
           platform::MB_OK | platform::MB_ICONCRITICAL, ProgramName());
    ReleaseProvider();
    ended_ = true;
    return LoadResult::Ended;
  }

  SHORT opened = -1;
  if (HRESULT hr = DP->Initialise(0, 0, &opened); FAILED(hr)) {
    com::TakeErrorInfo();  // skipped, as every step from here
  } else if (opened != 0) {
    MsgBox(QStringLiteral("Cannot open USB interface"), platform::MB_OK, QString());
    // The window is closed: the later steps would run against a released provider.
    Form_Unload();
    return LoadResult::Closed;
  }

  try {
    SelectPlaces(7);
  } catch (const RuntimeError&) {
  }
  try {
    ShowCh();
  } catch (const RuntimeError&) {
    ShowingChannel = false;
  }
  if (ddChannel->currentIndex() < 0) {
    MsgBox(QStringLiteral("Cannot detect a Zeb USB base station!\r\n"
                          "This software will not run without a USB base station attached."),
           platform::MB_OK | platform::MB_ICONCRITICAL, ProgramName());
    Form_Unload();
    return LoadResult::Closed;
  }
  return LoadResult::Ready;
}

void MainFrm::ShowCh() {
  ShowingChannel = true;
  BYTE channel = 0;
  const HRESULT hr = Provider().get_BaseStationChannel(kBaseStation, &channel);
  if (FAILED(hr)) {
    ShowingChannel = false;
    throw ErrorOf(hr);
  }
  if (channel >= 1 && channel <= 16) ddChannel->setCurrentIndex(channel - 1);
  ShowingChannel = false;
}

// ---- Closing ----

void MainFrm::closeEvent(QCloseEvent* event) {
  Form_Unload();
  event->accept();
}

void MainFrm::Form_Unload() {
  if (closed_) return;
  closed_ = true;
  CloseLog();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (DP) {
    DP->Terminate();  // closing is never refused, whatever the provider says
    com::TakeErrorInfo();
  }
  hooks().closingWait();
  ReleaseProvider();
  const Qt::WindowStates state = windowState();
  if (!(state & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))) {
    WriteINIValue(ConfigFile, QStringLiteral("Settings"), QStringLiteral("Left"),
                  SingleText(float(x() * lcd::TwipsPerPixel)));
    WriteINIValue(ConfigFile, QStringLiteral("Settings"), QStringLiteral("Top"),
                  SingleText(float(y() * lcd::TwipsPerPixel)));
  }
  QApplication::restoreOverrideCursor();
}

void MainFrm::ReleaseProvider() {
  if (connection_) {
    connection_->Unadvise(cookie_);
    connection_->Release();
    connection_ = nullptr;
  }
  if (sink_) {
    sink_->Detach();
    sink_->Release();
    sink_ = nullptr;
  }
  if (packetInfo_) std::exchange(packetInfo_, nullptr)->Release();
  if (DP) {
    std::exchange(DP, nullptr)->Release();
  }
}

// ---- Packet intake and the tag list ----

QString MainFrm::TagText(LONG tag) {
  return QStringLiteral("%1").arg(tag & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper();
}

void MainFrm::DP_PacketArrived(unsigned char&, LONG& DataTag, QString& Value, unsigned char&,
                               SHORT& RSSI, SHORT& CV, bool& BattLow, bool& Error) {
  if (ChangingChannel) return;
  BYTE bytes[TELQUIN_PACKET_BYTES];
  LONG length = 0;
  if (packetInfo_ && packetInfo_->CurrentPacket(bytes, sizeof bytes, &length) == S_OK) {
    views_->PacketArrived(packet::PacketBytes{bytes, 0, std::size_t(length)}, length, packetInfo_);
  } else {
    views_->PacketArrived(DataTag, Value, RSSI, CV, BattLow, Error);
  }
  const LONG tag = DataTag & 0xFFFF;
  if (!TagSeen[tag]) {
    TagSeen[tag] = true;
    AddHeardTag(tag);
  }
  if (tag != (CurrentTag & 0xFFFF)) return;
  QString logged;
  const bool numeric = ShowValue(Value, RSSI, CV, BattLow, Error, logged);
  ++PacketCount;
  ++viewedPackets_;
  if (numeric && Logging) AppendLogLine(logged);
}

// The list grows by the new entry alone, so a tag costs the same however
// many came before. As after a full refill, no entry stays highlighted once
// the list holds more than one; the first entry is selected.
void MainFrm::AddHeardTag(LONG tag) {
  const QString text = TagText(tag);
  HeardTags.append(text);
  cbTagList->addItem(text);
  if (HeardTags.size() == 1) {
    cbTagList->setCurrentRow(0);  // selects it, which runs cbTagList_Click
  } else if (!cbTagList->selectedItems().isEmpty()) {
    const QSignalBlocker quiet(cbTagList);
    cbTagList->clearSelection();
    cbTagList->setCurrentRow(-1);
  }
}

void MainFrm::cbTagList_Click() {
  const QList<QListWidgetItem*> selected = cbTagList->selectedItems();
  if (selected.isEmpty()) return;
  const QString tag = selected.first()->text();
  CurrentTag = tag.toInt(nullptr, 16);
  setWindowTitle(Title + QStringLiteral(" - ") + tag);
  Taglabel->setText(tag);
  cbLog->setEnabled(true);
  SleepByTag->setEnabled(true);
  cbZero->setEnabled(true);
  PacketCount = 0;
  const QString places = ReadINIValue(ConfigFile, QStringLiteral("DecimalPlaces"), tag,
                                      QString::number(dddPlaces->currentIndex()));
  // From here a stored value that does not fit is passed over.
  bool ok = false;
  const int stored = places.trimmed().toInt(&ok);
  if (ok && stored >= 0 && stored < kPlacesCount) {
    try {
      SelectPlaces(stored);
    } catch (const RuntimeError&) {
    }
  }
  double offset = 0;
  if (ReadNumber(ReadINIValue(ConfigFile, QStringLiteral("Zero"), tag, QStringLiteral("0")),
                 offset)) {
    ZeroOffset = float(offset);
  }
  const bool zeroed = ZeroOffset != 0;
  cbZero->setText(zeroed ? QStringLiteral("Remove Zero") : QStringLiteral("Zero"));
  eZeroed->setState(zeroed);
}

void MainFrm::cbRefresh_Click() {
  // Tag 0 too: a device sending it would otherwise never be listed again.
  std::fill(TagSeen.begin(), TagSeen.end(), false);
  HeardTags.clear();
  cbTagList->clear();
}

void MainFrm::sectimer_Timer() {
  PerSec->setText(QString::number(PacketCount));
  PacketCount = 0;
}

// ---- Value decoding and display ----

QVariant MainFrm::DecodeDPP(const QString& Msg) {
  const int type = Msg.isEmpty() ? 0 : (AnsiCode(Msg[0]) & 0x0F);
  const QString data = Msg.mid(1);
  std::string bytes(std::size_t(data.size()), '\0');
  bool foreign = false;  // a character the code page has no byte for
  for (qsizetype i = 0; i < data.size(); ++i) {
    foreign = foreign || platform::CodePointToAnsiByte(data[i].unicode()) < 0;
    bytes[std::size_t(i)] = char(AnsiCode(data[i]));
  }
  const packet::Value value = packet::DecodeValue(type, bytes, packet::TextEncoding::kCodePage);
  // A numeric type whose bytes have another size than its own has no value.
  if (type >= packet::kUint8 && type <= packet::kFloat && value.kind == packet::Kind::kNone) {
    return QVariant(QStringLiteral("Incorrect data length to decode data type!"));
  }
  switch (type) {
    case packet::kUint8: return QVariant::fromValue(static_cast<qint16>(value.integer));
    case packet::kUint16: return QVariant(double(value.integer));
    case packet::kInt32: return QVariant(static_cast<qint32>(value.integer));
    case packet::kFloat: return QVariant(float(value.number));
    // A character the code page lacks came from no packet's bytes: such a
    // text stays as it came.
    case packet::kString: return QVariant(foreign ? data : QString::fromUtf8(value.bytes));
    case packet::kBinary: return QVariant();
    default: return QVariant(QString());
  }
}

QString MainFrm::FormatFor(int places) {
  return (places < 7 ? QStringLiteral("0") : QString()) + u'.' + QString(places, u'0');
}

QString MainFrm::DisplayText(const QString& value, const QString& format) {
  double number = 0;
  QString shown = value;
  if (ReadNumber(value, number)) {
    const qsizetype point = format.indexOf(u'.');
    const int decimals = point < 0 ? 0 : int(format.size() - point - 1);
    const bool leadingZero = format.startsWith(u'0');
    // Rounded as the number reads in 15 digits, halves away from zero (1.25
    // to one place is 1.3): the nudge of a few units in the last place turns
    // a decimal tie into a round-up and is far below the digits shown.
    const double magnitude = QString::number(std::fabs(number), 'g', 15).toDouble();
    QString digits = QString::number(magnitude * (1 + 0x1p-50), 'f', decimals);
    if (decimals == 0) digits += u'.';
    if (!leadingZero && digits.startsWith(QStringLiteral("0."))) digits.remove(0, 1);
    const bool negative = number < 0 && digits.contains(QRegularExpression(QStringLiteral("[1-9]")));
    const QLocale locale;
    digits.replace(u'.', locale.decimalPoint());
    shown = (negative ? locale.negativeSign() : QString()) + digits;
  }
  shown.truncate(9);
  return shown.rightJustified(9, u' ');
}

bool MainFrm::ShowValue(QString value, SHORT RSSI, SHORT CV, bool BattLow, bool Error,
                        QString& logged) {
  // Such a payload carries a signed 32-bit count, most significant byte first.
  if (value.size() == 117) {
    value = DecodeDPP(QChar(u'\x03') + value.left(4)).toString();
  }
  double number = 0;
  if (!ReadNumber(value, number)) {
    eLCD1->setCaption(QStringLiteral("binary"));
    return false;
  }
  LastValue = float(number);
  logged = NumberLocale().toString(number - double(ZeroOffset), 'g', 15);
  const double now = hooks().seconds();
  if (now - LastShown > 0.3) {
    eLCD1->setCaption(DisplayText(logged, DisplayFormat));
    LastShown = now;
    eLQI->setPercent(float(packet::LinkQualityPercent(RSSI, CV)));
    eError->setState(Error);
    eLoBatt->setState(BattLow);
  }
  return true;
}

// Selecting an item runs the places steps every time, also when the item is
// already selected: they store the places under the viewed tag's key. The
// selector's own signal stays quiet so the steps run once, here, and a
// failure reaches the caller, which skips the step.
void MainFrm::SelectPlaces(int index) {
  // Selecting the item already in use applies nothing new, so the display
  // keeps its value (a tag selection does not clear it); the places are still
  // stored for the tag now viewed.
  if (dddPlaces->currentIndex() == index) {
    WriteINIValue(ConfigFile, QStringLiteral("DecimalPlaces"), TagText(CurrentTag),
                  QString::number(Places));
    return;
  }
  dddPlaces->setCurrentIndex(index);  // applies and stores them through dddPlaces_Click
}

void MainFrm::dddPlaces_Click() {
  Places = std::max(0, dddPlaces->currentIndex());
  DisplayFormat = FormatFor(Places);
  eLCD1->setCaption(DisplayText(QStringLiteral("0"), DisplayFormat));
  WriteINIValue(ConfigFile, QStringLiteral("DecimalPlaces"), TagText(CurrentTag),
                QString::number(Places));
}

void MainFrm::cbZero_Click() {
  if (ZeroOffset == 0) {
    ZeroOffset = LastValue;
    cbZero->setText(QStringLiteral("Remove Zero"));
    eZeroed->setState(true);
  } else {
    ZeroOffset = 0;
    cbZero->setText(QStringLiteral("Zero"));
    eZeroed->setState(false);
  }
  WriteINIValue(ConfigFile, QStringLiteral("Zero"), TagText(CurrentTag), SingleText(ZeroOffset));
}

void MainFrm::eLCD1_DblClick() {
  QGuiApplication::clipboard()->setText(eLCD1->caption().toString());
}

// ---- Device control ----

void MainFrm::cbSleepAll_Click() { Check(Provider().SleepBroadcastByDataTag()); }

void MainFrm::SleepByTag_Click() { Check(Provider().SleepByDataTag(CurrentTag & 0xFFFF)); }

void MainFrm::BroadcastWake_Click() { Check(Provider().WakeBroadcast(kBaseStation)); }

void MainFrm::KeepAwakeTimer_Timer() {
  if (!DP) return;  // errors here are of no interest, a missing provider included
  DP->BroadcastStayAwake();
  com::TakeErrorInfo();
}

void MainFrm::ddChannel_Click() {
  if (ShowingChannel) return;
  ChangingChannel = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // However the change ends, packets are taken again and the cursor restored.
  struct Restore {
    MainFrm* frm;
    ~Restore() {
      QApplication::restoreOverrideCursor();
      frm->ChangingChannel = false;
    }
  } restore{this};
  Check(Provider().put_BaseStationChannel(kBaseStation,
                                          static_cast<BYTE>(ddChannel->currentIndex() + 1)));
  ShowCh();
  cbRefresh_Click();
  CurrentTag = 0;
  Taglabel->setText(QString());
  dddPlaces_Click();
  setWindowTitle(Title);
  cbLog->setEnabled(false);
  cbView->setEnabled(false);
  SleepByTag->setEnabled(false);
  cbZero->setEnabled(false);
  eLQI->setPercent(0);
  PacketCount = 0;
}

// ---- Logging ----

void MainFrm::cbLog_Click() {
  const QLocale locale;
  ToggleLog(TagText(CurrentTag) + u' ' + locale.toString(QDate::currentDate(), QLocale::LongFormat));
}

void MainFrm::cbView_Click() { ViewLastLog(); }
