#pragma once
// The window beside the main window that sets up the network: the base
// station (its ID, radio channel, versions and link), every device known
// (paired here, named by the tag catalogue, or typed in) with its power state
// as far as commands tell it, pairing with a countdown and Cancel, a device's
// typed parameters read, checked, written and read back, and the power
// commands. Opened by a button and Ctrl+D; keeps its geometry and open state
// in config.ini under "Devices", and the devices with their last-read
// parameters in a file per base station in the viewer's data folder.
//
// Every provider call that waits runs on the window's thread and lets the
// event loop run (the provider handles messages while the driver is busy),
// so packets, timer ticks and clicks can arrive in the middle of an action:
// one action at a time, its controls disabled while it runs, and nothing the
// action holds is trusted after the main window closed meanwhile.
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <vector>

#include "library/Telquin.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimer;

namespace orvian::views {

// What a device was last told or seen doing.
enum class PowerState { Unknown, Awake, Asleep, Paused, Configuring };
QString PowerStateName(PowerState state);

// A remote exchange's result as the driver names it ("acknowledged", "no
// response", ...), or the number for a code without a name.
QString ResultName(long code);
// "uint8" ... "binary" for data types 1 to 6; "?" for any other.
QString TypeName(int type);
int TypeOfName(const QString& name);  // the inverse; -1 for a name not known
// Why `text` cannot be sent as a value of data type `type`, empty when it
// can; `sent` receives the text as it goes to the device (a number in the
// plain form the device reads, whatever the user's locale).
QString RefusalFor(int type, const QString& text, QString* sent = nullptr);

class DevicesWindow : public QWidget {
  Q_OBJECT

 public:
  static const QString Section;  // "Devices"
  static const QString Title;    // "Devices"
  static constexpr int DefaultPairSeconds = 30;

  enum class Command { Wake, Pause, Sleep, StayAwake };

  struct Parameter {
    int type = -1;       // data type the device answered with; -1 not known
    QString value;
    bool fresh = false;  // read or written in this session
    QString result;      // the last exchange's outcome
  };
  struct Device {
    qint32 id = 0;
    qint32 tag = -1;  // -1 not known
    QString name;
    double lastHeard = 0;  // seconds since the epoch; 0 never
    PowerState state = PowerState::Unknown;
    std::map<int, Parameter> parameters;
  };

  // `mainWindow` holds the channel selector ("ddChannel") a channel change
  // goes through, so its tag list follows; its first showing reopens this
  // window when it was open at the last closing, and its closing closes
  // this one and lets go of the provider. `provider` is the main window's.
  DevicesWindow(QWidget* mainWindow, std::function<telquin::_DataProvider*()> provider);
  ~DevicesWindow() override;

  void toggle();
  void open();

  // ---- Base station ----
  // Reads the ID, channel and versions again.
  void refreshStation();
  // Changes the radio channel (1 to 16) through the main window's selector.
  void changeChannel(int channel);
  int channel() const { return channel_; }
  qint32 stationId() const { return stationId_; }
  QString linkText() const;

  // ---- Devices ----
  // Adds the device or updates its tag and name; returns its row.
  int addDevice(qint32 id, qint32 tag = -1, const QString& name = QString());
  void selectDevice(qint32 id);
  const Device* device(qint32 id) const;
  const Device* selected() const;
  const std::vector<Device>& devices() const { return devices_; }

  // ---- Pairing ----
  // Listens up to `seconds` for a device that offers itself; with
  // `configure` it goes straight into configuration mode.
  void startPairing(int seconds, bool configure);
  void cancelPairing();
  bool pairing() const { return pairing_; }
  int secondsLeft() const;

  // ---- Parameters of the selected device ----
  // Each returns the exchange's result, or -1 when nothing was sent.
  long readParameter(int number);
  void readAll(int count);
  long writeParameter(int number, const QString& value);
  // The inline offer shown after "no response": pause the device, and once
  // it is paused, wake it when done.
  QWidget* pauseOffer() const { return pauseOffer_; }
  void offerPause();
  QString explainResult(telquin::SHORT result);
  // Exports the selected device's parameters; imports a file's parameters
  // into the selected device, each written and read back. False with the
  // reason in the status line on failure.
  bool exportParameters(const QString& path);
  bool importParameters(const QString& path);

  // ---- Commands for the selected device ----
  void command(Command which);
  QString commandOutcome() const;

  // One packet from the provider's event (the window's own connection).
  void packetArrived(qint32 tag);

  bool busy() const { return busy_; }
  QString status() const;
  QTableWidget* deviceTable() const { return deviceTable_; }
  QTableWidget* parameterTable() const { return paramTable_; }
  QProgressBar* progress() const { return progress_; }
  // The file the devices of this base station are kept in.
  QString storeFile() const;
  void setClock(std::function<double()> clock);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Sink;
  class Action;
  struct Pending {
    Command which;
    qint32 id;
    qint32 tag;
    double until;
  };

  telquin::_DataProvider* provider() const;
  void attach();
  void detach();
  void setStatus(const QString& text);
  void setActionsEnabled(bool enabled);
  void showDevices();
  void showDeviceRow(int row);
  void showParameters();
  void showParameterRow(int number);
  void valueEdited(int row);
  void pairPoll();
  void tick();
  void resolve(Pending& pending, bool heard);
  void setState(qint32 id, PowerState state);
  void loadStore();
  void saveStore() const;
  void saveState(bool open);
  void placeOnScreen();
  QString remoteNote() const;
  Device* find(qint32 id);

  QWidget* main_;
  std::function<telquin::_DataProvider*()> provider_;
  std::function<double()> clock_;
  Sink* sink_ = nullptr;
  telquin::IConnectionPoint* connection_ = nullptr;
  unsigned int cookie_ = 0;

  // Base station.
  QLabel* stationIdLabel_ = nullptr;
  QComboBox* channelBox_ = nullptr;
  QPushButton* channelButton_ = nullptr;
  QLabel* versionsLabel_ = nullptr;
  QLabel* linkLabel_ = nullptr;
  QPushButton* refreshButton_ = nullptr;
  // Devices.
  QTableWidget* deviceTable_ = nullptr;
  QLineEdit* addIdEdit_ = nullptr;
  QPushButton* addButton_ = nullptr;
  // Pairing.
  QSpinBox* pairSeconds_ = nullptr;
  QCheckBox* pairConfigure_ = nullptr;
  QPushButton* pairButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QLabel* countdown_ = nullptr;
  QTimer* pairTimer_ = nullptr;
  // Parameters.
  QTableWidget* paramTable_ = nullptr;
  QSpinBox* readCount_ = nullptr;
  QPushButton* readAllButton_ = nullptr;
  QPushButton* readButton_ = nullptr;
  QPushButton* exportButton_ = nullptr;
  QPushButton* importButton_ = nullptr;
  QWidget* pauseOffer_ = nullptr;
  QLabel* offerText_ = nullptr;
  QPushButton* pauseItButton_ = nullptr;
  QPushButton* wakeItButton_ = nullptr;
  // Commands.
  QPushButton* wakeButton_ = nullptr;
  QPushButton* pauseButton_ = nullptr;
  QPushButton* sleepButton_ = nullptr;
  QPushButton* stayAwakeButton_ = nullptr;
  QLabel* outcome_ = nullptr;
  // Status.
  QProgressBar* progress_ = nullptr;
  QLabel* status_ = nullptr;
  QTimer* ticker_ = nullptr;

  std::vector<Device> devices_;
  std::vector<Pending> pending_;
  qint32 selectedId_ = -1;
  int channel_ = 0;
  qint32 stationId_ = 0;
  bool stationKnown_ = false;
  bool online_ = false;
  bool busy_ = false;
  bool filling_ = false;   // the tables are being filled, not edited
  bool closing_ = false;   // the main window closed: the provider is gone
  bool pairing_ = false;
  bool pairConfig_ = false;
  double pairUntil_ = 0;
  bool placed_ = false;
  bool reopened_ = false;
  bool closingWithMain_ = false;
};

}  // namespace orvian::views
