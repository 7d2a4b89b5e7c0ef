#pragma once
// The viewer's main window: the tag list, the value display with its
// indicators, the device and logging commands, and the one DataProvider it
// holds from its load to its closing, bound through COM by the provider's
// binary interface alone.
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "library/Telquin.h"

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QTimer;
class SkinFramework;
class eLCD;
class eLCDBar;
class eLCDContainer;
class eLCDText;

namespace telquin {
struct ITelquinPacketInfo;
}

namespace orvian {
class ButtonLogControls;
namespace views {
class ViewsWindow;
class DevicesWindow;
}
}

// An error raised by a provider call (or by the window itself), with the
// number and description the provider reported.
class RuntimeError : public std::runtime_error {
 public:
  RuntimeError(telquin::HRESULT number, const QString& description);
  telquin::HRESULT number() const { return number_; }
  QString description() const { return description_; }
  // "Run-time error '<number> (<hex>)':", a blank line and the description.
  QString message() const;

 private:
  telquin::HRESULT number_;
  QString description_;
};

class MainFrm : public QWidget {
  Q_OBJECT

 public:
  static const QString Title;  // "Zeb Data Provider Viewer"

  // What the window reaches outside itself; tests replace members and put
  // the defaults back with ResetHooks().
  struct Hooks {
    // Creates the provider (default: CoCreateInstance of DataProvider, asked
    // for the default interface's earlier identifier).
    std::function<telquin::HRESULT(telquin::_DataProvider**)> createProvider;
    // Ends the program after an uncaught error (default: exits the process).
    std::function<void(int)> endProgram;
    // A steady clock in seconds, for the display's refresh limit.
    std::function<double()> seconds;
    // The closing steps' wait (default: one second, no events processed).
    std::function<void()> closingWait;
  };
  static Hooks& hooks();
  static void ResetHooks();

  enum class LoadResult {
    Ready,   // the window is ready to be shown
    Ended,   // the provider could not be made: the program ends, nothing ran or saved
    Closed,  // a start-up failure closed the window through the closing steps
  };

  // Window creation: controls from the stored design, both timers running.
  explicit MainFrm(QWidget* parent = nullptr);
  ~MainFrm() override;

  // The window's load, in order, up to the first failure that ends it.
  LoadResult Form_Load();

  // The closing steps; run once, by the first close or start-up failure.
  void Form_Unload();
  bool closed() const { return closed_; }

  // Handlers, named after the control and the event.
  void DP_PacketArrived(unsigned char& BaseStation, telquin::LONG& DataTag, QString& Value,
                        unsigned char& Status, telquin::SHORT& RSSI, telquin::SHORT& CV,
                        bool& BattLow, bool& Error);
  void cbTagList_Click();
  void cbRefresh_Click();
  void sectimer_Timer();
  void dddPlaces_Click();
  void cbZero_Click();
  void eLCD1_DblClick();
  void cbSleepAll_Click();
  void SleepByTag_Click();
  void BroadcastWake_Click();
  void KeepAwakeTimer_Timer();
  void ddChannel_Click();
  void cbLog_Click();
  void cbView_Click();

  // Value decoding and formatting, shared with tests.
  static QVariant DecodeDPP(const QString& Msg);
  static QString FormatFor(int places);  // "0.", "0.0", ... ".0000000"
  // The 9-character display text of a number text in a format.
  static QString DisplayText(const QString& value, const QString& format);
  static QString TagText(telquin::LONG tag);

  // The window's state, readable for checks.
  telquin::LONG currentTag() const { return CurrentTag; }
  const QStringList& heardTags() const { return HeardTags; }
  int packetCount() const { return PacketCount; }
  // Packets of the viewed tag handled since creation, for measurements.
  long long viewedPackets() const { return viewedPackets_; }
  bool showingChannel() const { return ShowingChannel; }
  bool changingChannel() const { return ChangingChannel; }
  float lastValue() const { return LastValue; }
  float zeroOffset() const { return ZeroOffset; }
  int places() const { return Places; }
  QString displayFormat() const { return DisplayFormat; }
  telquin::_DataProvider* provider() const { return DP; }
  // The window of the trend plot and the table of all tags.
  orvian::views::ViewsWindow* views() const { return views_.get(); }
  // The window that pairs, configures and commands devices.
  orvian::views::DevicesWindow* devices() const { return devices_.get(); }
  // A handler is running (the provider's waits let others run inside it).
  bool busy() const { return handling_ > 0; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  class EventSink;

  void CreateControls();
  void LayOut();
  void ConnectHandlers();
  void ShowCh();
  void AddHeardTag(telquin::LONG tag);
  void SelectPlaces(int index);
  // The value steps: false for a value that is not a number; otherwise true,
  // with the value text after the zero offset in `logged`.
  bool ShowValue(QString value, telquin::SHORT RSSI, telquin::SHORT CV, bool BattLow, bool Error,
                 QString& logged);
  void ReleaseProvider();
  telquin::_DataProvider& Provider();
  void Check(telquin::HRESULT hr);
  // Runs a handler; an error it raises is shown and ends the program.
  template <typename F>
  void Guarded(F&& handler);
  void Uncaught(const RuntimeError& error);

  // Controls.
  QLabel* Label1[3] = {};
  QListWidget* cbTagList = nullptr;
  QPushButton* cbRefresh = nullptr;
  QLabel* chlabel = nullptr;
  QComboBox* ddChannel = nullptr;
  QPushButton* cbSleepAll = nullptr;
  QPushButton* BroadcastWake = nullptr;
  QLabel* Taglabel = nullptr;
  eLCDContainer* eLCDContainer1 = nullptr;
  eLCD* eLCD1 = nullptr;
  eLCDText* eLCDText3 = nullptr;
  eLCDBar* eLQI = nullptr;
  eLCDText* eError = nullptr;
  eLCDText* eLoBatt = nullptr;
  eLCDText* eZeroed = nullptr;
  QLabel* Label11 = nullptr;
  QComboBox* dddPlaces = nullptr;
  QPushButton* cbZero = nullptr;
  QLabel* PerSec = nullptr;
  QPushButton* cbLog = nullptr;
  QPushButton* cbView = nullptr;
  QPushButton* SleepByTag = nullptr;
  QLabel* VersionLabel = nullptr;
  QTimer* sectimer = nullptr;
  QTimer* KeepAwakeTimer = nullptr;
  SkinFramework* SkinFramework1 = nullptr;
  // Not of the stored design: opens the trend plot and the table of all tags.
  QPushButton* cbViews = nullptr;
  // Not of the stored design either: opens the Devices window.
  QPushButton* cbDevices = nullptr;

  // Window state.
  telquin::LONG CurrentTag = 0;
  QStringList HeardTags;
  std::vector<bool> TagSeen = std::vector<bool>(65536, false);
  // 32 bits: a fast device must not overflow the once-a-second count.
  int PacketCount = 0;
  bool ShowingChannel = false;
  bool ChangingChannel = false;
  float LastValue = 0;
  float ZeroOffset = 0;
  int Places = 0;
  QString DisplayFormat;
  double LastShown = 0;
  telquin::_DataProvider* DP = nullptr;
  // The provider's packet extension, where it has one: the views' table
  // prints each packet's own data type and value bytes.
  telquin::ITelquinPacketInfo* packetInfo_ = nullptr;

  EventSink* sink_ = nullptr;
  telquin::IConnectionPoint* connection_ = nullptr;
  telquin::DWORD cookie_ = 0;
  std::unique_ptr<orvian::ButtonLogControls> logControls_;
  long long viewedPackets_ = 0;
  bool closed_ = false;
  bool ended_ = false;
  std::unique_ptr<orvian::views::ViewsWindow> views_;
  std::unique_ptr<orvian::views::DevicesWindow> devices_;
  int handling_ = 0;
};
