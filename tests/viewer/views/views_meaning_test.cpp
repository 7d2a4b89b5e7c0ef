// What tags mean in the trend and tags window, from the provider's tag
// catalogue: the table's name, unit and shown value with the tag's places;
// the plot's axes, one per unit and labelled, its dashed limit lines and a
// legend with each trace's own places and unit; alarms as the provider raises
// them coloured in the table, listed, logged and acknowledged; the editor of
// a tag's entry writing the catalogue file, the change seen by the views.
//
// The provider here is a stand-in answering the catalogue interface from a
// catalogue file (read again on reload(), as the provider does when the file
// changes) and from the packet core's alarm engine, fed each packet the
// views are given.
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "library/TelquinCatalogue.h"
#include "platform/com/runtime.h"
#include "packet/alarms.h"
#include "packet/catalogue.h"
#include "packet/record.h"
#include "viewer/INIFileModule.h"
#include "viewer/SpecialFolders.h"
#include "viewer/views/Alarms.h"
#include "viewer/views/CatalogueEditor.h"
#include "viewer/views/TagTable.h"
#include "viewer/views/TrendPlot.h"
#include "viewer/views/ViewsWindow.h"

using namespace orvian::views;
using Model = TagTableModel;

namespace {

// Seconds since the epoch. The provider and the views read one clock that starts here and that a
// test moves on by hand, so thirty seconds of silence cost no waiting.
constexpr double kNow = 1'700'000'000;

// The entry most cases share. With Scale 0.01 a raw 460 is 4.60 m, above High; the hysteresis of
// 0.05 then keeps that alarm up until the level is back to 4.45 m, so 4.46 does not clear it and
// 4.40 does.
const char kTank[] =
    "[00A1]\nName=Tank level\nUnit=m\nScale=0.01\nPlaces=2\nLow=0.5\nHigh=4.5\nHysteresis=0.05\nStaleSeconds=30\n";

// A Data Provider packet as received: two bytes ahead of the base station,
// the kind (3; bit 6 a low battery), the tag high byte first, the status,
// the data type, the value high byte first, the signal and CV, two bytes.
QByteArray Received(int tag, int dataType, const QByteArray& value, bool batteryLow = false) {
  // The length is given because the literal starts with a zero byte: taken as a C string it would
  // be empty.
  QByteArray packet("\x00\x00\x01", 3);
  // 0x43 is the kind 0x03 with bit 6 (0x40) set.
  packet += char(batteryLow ? 0x43 : 0x03);
  packet += char(tag >> 8);
  packet += char(tag);
  packet += '\0';
  packet += char(dataType);
  packet += value;
  // No zero byte here, so a plain literal can be appended; the two zeros after it need a
  // QByteArray of stated length, as a literal of zeros would add nothing.
  packet += "\x10\x40";
  packet += QByteArray(2, '\0');
  return packet;
}

// Data type 2, the value's high byte first: 1773 is 0x06ED and goes out as 06 then ED.
QByteArray Uint16(int tag, int raw, bool batteryLow = false) {
  QByteArray value;
  value += char(raw >> 8);
  value += char(raw & 0xFF);
  return Received(tag, 2, value, batteryLow);
}

// Data type 4. The number's bits are copied into an integer and shifted out from the top, so the
// high byte comes first whatever the byte order of the machine running the test.
QByteArray Float(int tag, float number) {
  quint32 bits = 0;
  std::memcpy(&bits, &number, 4);
  QByteArray value;
  for (int shift : {24, 16, 8, 0}) value += char(bits >> shift);
  return Received(tag, 4, value);
}

// Hands over the array's own storage with its length, so the QByteArray has to stay alive while
// the result is in use; the callers here keep theirs until the call returns.
packet::PacketBytes Bytes(const QByteArray& packet) {
  return {reinterpret_cast<const std::uint8_t*>(packet.constData()), 0, std::size_t(packet.size())};
}

// N is deduced from the field, so the limit follows its declared size. Text of N characters or
// more is cut to N - 1, and the last byte is set to zero by hand because strncpy leaves none when
// the text fills the space. A missing text becomes an empty string; only the bits in `present`
// tell the two apart.
template <std::size_t N>
void Copy(const std::optional<std::string>& text, char (&field)[N]) {
  const std::string s = text.value_or(std::string());
  std::strncpy(field, s.c_str(), N - 1);
  field[N - 1] = '\0';
}

// Catalogue and alarm engine are replaced together, and version_ goes up each time so that a
// reader can tell that the text it holds is old. Alarm changes queue up in waiting_ as packets are
// observed or time passes, and leave through TakeAlarmChanges. Reference counts are kept for the
// tests to look at; they never free the object.
class Provider final : public telquin::ITelquinCatalogue {
 public:
  // The clock stays the caller's and is read at each use, so moving it on takes effect at once; it
  // has to outlive the provider.
  explicit Provider(double* clock) : clock_(clock) {}

  // The catalogue in force: `text`, or the file named, read again.
  void set(const std::string& text) {
    // The engine is given the new catalogue in the same step, or it would go on judging values by
    // the old limits while the views showed the new ones.
    std::vector<std::string> problems;
    catalogue_ = packet::Catalogue::Parse(text, "test", problems);
    alarms_.Use(catalogue_);
    ++version_;
  }
  // When the file can't be loaded the catalogue in force stays, but the engine is set up again and
  // the version still goes up.
  void reload(const QString& file) {
    std::vector<std::string> problems;
    if (auto loaded = packet::Catalogue::Load(file.toStdString(), problems)) catalogue_ = *loaded;
    alarms_.Use(catalogue_);
    ++version_;
  }
  // What the provider's engine makes of a packet the views are given.
  void observe(const QByteArray& bytes) {
    // Decodes the same bytes the views get, then stamps the record with the test's clock. Tick
    // uses that clock too, so silence is measured between two times on one scale. The changes
    // found wait in waiting_ until they are asked for.
    packet::Record record;
    packet::ReadRecord(Bytes(bytes), long(bytes.size()), packet::TextEncodingSetting(), record);
    record.time = Time(*clock_);
    alarms_.Observe(record, waiting_);
  }
  // Starts at 1 for the test's own hold, so 2 means that the views hold the provider as well.
  int references() const { return refs_; }

  // Answers for the catalogue interface and IUnknown. The class has a single base, so one pointer
  // serves for both. Any other id gets a null pointer and E_NOINTERFACE.
  telquin::HRESULT QueryInterface(const telquin::GUID& iid, void** out) override {
    if (iid == *com::GuidFromString("{FB876C83-33A2-4FD5-8417-B70DCD0D6270}") || iid == telquin::IID_IUnknown) {
      *out = this;
      // By COM's rule a pointer handed out carries a reference, which the receiver gives back with
      // Release.
      AddRef();
      return telquin::S_OK;
    }
    *out = nullptr;
    return telquin::E_NOINTERFACE;
  }
  telquin::ULONG AddRef() override { return telquin::ULONG(++refs_); }
  // Nothing is deleted at zero: the provider is a local variable or a member of the fixture and
  // ends with its scope.
  telquin::ULONG Release() override { return telquin::ULONG(--refs_); }
  telquin::HRESULT CatalogueVersion(telquin::ULONG* version) override {
    *version = version_;
    return telquin::S_OK;
  }
  // The full length is reported whatever the buffer, so a caller can ask with a null buffer and
  // come back with one large enough. At most `size` bytes are copied, without a terminating zero,
  // and S_FALSE says that the text did not fit.
  telquin::HRESULT CatalogueText(telquin::BYTE* buffer, telquin::LONG size, telquin::LONG* length) override {
    const std::string text = catalogue_.Text();
    *length = telquin::LONG(text.size());
    if (buffer) std::memcpy(buffer, text.data(), std::min<std::size_t>(text.size(), std::size_t(size)));
    return telquin::LONG(text.size()) <= size ? telquin::S_OK : telquin::S_FALSE;
  }
  // A tag without an entry gives S_FALSE, no bits in `present` and a scale of 1, so that applying
  // the result would leave the value as it was.
  telquin::HRESULT TagMeaning(telquin::LONG tag, telquin::TelquinMeaning* out) override {
    *out = {};
    out->scale = 1;
    const packet::Meaning* m = catalogue_.Find(std::uint16_t(tag));
    if (!m) return telquin::S_FALSE;
    // Writes the field and its bit only when the catalogue has the key, so a missing Scale keeps
    // the 1 set above. The tank's entry has everything but an offset: 1 + 2 + 4 + 16 + 64 + 128 +
    // 256 + 512 = 983.
    const auto number = [&](const std::optional<double>& v, double& field, unsigned bit) {
      if (v) {
        field = *v;
        out->present |= bit;
      }
    };
    if (m->name) out->present |= 1;
    if (m->unit) out->present |= 2;
    Copy(m->name, out->name);
    Copy(m->unit, out->unit);
    number(m->scale, out->scale, 4);
    number(m->offset, out->offset, 8);
    // A whole number, so it can't go through `number`. Its bit is what separates Places=0, round
    // to whole units, from no Places at all, show every digit.
    if (m->places) {
      out->places = *m->places;
      out->present |= 16;
    }
    number(m->low, out->low, 64);
    number(m->high, out->high, 128);
    number(m->hysteresis, out->hysteresis, 256);
    number(m->stale_seconds, out->stale_seconds, 512);
    return telquin::S_OK;
  }
  // Time is advanced first, as a tag going silent sends no packet that could raise its alarm. Each
  // change is handed out once: taken_ moves past it, and what doesn't fit in `size` is left for
  // the next call. This relies on the engine adding to the end of waiting_.
  telquin::HRESULT TakeAlarmChanges(telquin::TelquinAlarm* changes, telquin::LONG size, telquin::LONG* count) override {
    alarms_.Tick(Time(*clock_), waiting_);
    *count = 0;
    while (*count < size && taken_ < waiting_.size()) changes[(*count)++] = Alarm(waiting_[taken_++]);
    return telquin::S_OK;
  }
  // The count is of all active alarms, even when fewer were written; S_FALSE then tells the caller
  // to come back with more room. An active alarm is passed on with the time it began and NAN as
  // its value, since no measured value is taken from the engine here.
  telquin::HRESULT ActiveAlarms(telquin::TelquinAlarm* alarms, telquin::LONG size, telquin::LONG* count) override {
    const auto active = alarms_.ActiveAlarms();
    *count = telquin::LONG(active.size());
    for (telquin::LONG i = 0; i < size && i < *count; ++i) {
      alarms[i] = Alarm({active[std::size_t(i)].tag, active[std::size_t(i)].kind, true, active[std::size_t(i)].since, NAN});
    }
    return *count <= size ? telquin::S_OK : telquin::S_FALSE;
  }

 private:
  // The fraction below the clock's own tick is cut off. A double near 1.7 billion resolves about a
  // quarter of a microsecond, far finer than the steps the tests take.
  static packet::Time Time(double seconds) {
    return packet::Time(std::chrono::duration_cast<packet::Time::duration>(std::chrono::duration<double>(seconds)));
  }
  // The struct starts zeroed, so a field not set below reads as 0. Kind and time become plain
  // numbers for the interface, the time as nanoseconds.
  static telquin::TelquinAlarm Alarm(const packet::AlarmChange& c) {
    telquin::TelquinAlarm a{};
    a.tag = c.tag;
    a.kind = telquin::LONG(c.kind);
    a.raised = c.raised;
    a.time_ns = packet::Nanoseconds(c.time);
    a.value = c.value;
    return a;
  }

  double* clock_;
  packet::Catalogue catalogue_;
  packet::Alarms alarms_;
  // Grows for the provider's whole life; the entries before taken_ have been handed out already.
  std::vector<packet::AlarmChange> waiting_;
  std::size_t taken_ = 0;
  telquin::ULONG version_ = 1;
  // The test's own reference, never released.
  int refs_ = 1;
};

// The views with a provider, packets delivered as the main window does.
struct Fixture {
  // The window's clock captures `this`, and the provider holds the address of `now`, so a fixture
  // must stay where it was built. The log is moved into the temporary folder to keep the tests out
  // of the user's files.
  Fixture() : provider(&now), views(nullptr, [] { return 0xA1; }) {
    views.setClock([this] { return now; });
    views.alarmLog().setPath(dir.path() + QStringLiteral("/alarms.csv"));
  }
  // The provider sees the packet first, as then an alarm it raises is already waiting when the
  // views handle the same packet. The other way round the alarm would come up one packet late.
  void deliver(const QByteArray& packet) {
    provider.observe(packet);
    views.PacketArrived(Bytes(packet), long(packet.size()));
  }
  int rowOf(int tag) const { return views.model()->rowOfTag(tag); }
  QString cell(int tag, int column) const { return views.model()->index(rowOf(tag), column).data().toString(); }
  // A log that was never created reads as an empty list, the same as one without lines. The file's
  // last newline adds no entry, because empty parts are skipped.
  QStringList log() {
    QFile file(views.alarmLog().path());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
  }

  // The order of these members matters. The provider and the window use `now`, so it is built
  // before them; the window goes first at the end and can let go of a provider that still exists,
  // and the folder outlasts them all.
  QTemporaryDir dir;
  double now = kNow;
  Provider provider;
  ViewsWindow views;
};

// Counts only pixels of exactly this colour, so the blended edges of a smoothed line are left out,
// as are the area's first and last rows. Widget coordinates are used on the image, which holds at
// a device pixel ratio of 1.
std::vector<int> Rows(const QImage& image, const QRect& area, int x, QColor color) {
  std::vector<int> rows;
  for (int y = area.top() + 1; y < area.bottom(); ++y) {
    if (image.pixelColor(x, y).rgb() == color.rgb()) rows.push_back(y);
  }
  return rows;
}

}  // namespace

// Each case builds its own provider and window. What the cases do share is process-wide:
// ConfigFile, AppDataFolder and the variable TELQUIN_CATALOGUE. A case that sets one of them puts
// it back or clears it at its end.
class ViewsMeaningTest : public QObject {
  Q_OBJECT

 private slots:
  void theTableShowsWhatTheCatalogueSays_data() {
    QTest::addColumn<QString>("catalogue");
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("unit");
    // 1773.0047 x 0.01 is 17.730047, shown to two places.
    QTest::newRow("scaled, with places") << QString::fromLatin1(kTank) << Float(0xA1, 1773.0047f)
                                         << "Tank level" << "17.73" << "m";
    QTest::newRow("scaled, no places: every digit") << "[00A1]\nScale=0.5\n" << Uint16(0xA1, 3) << "" << "1.5" << "";
    // 300 - 273.15 is 26.85, which rounds up to 26.9 at one place.
    QTest::newRow("offset and places") << "[00A1]\nOffset=-273.15\nPlaces=1\nUnit=°C\n" << Uint16(0xA1, 300) << ""
                                       << "26.9" << "°C";
    // Without a scale the float is shown with the digits it was sent with, not the longer ones it
    // would show as a double.
    QTest::newRow("named only: as sent") << "[00A1]\nName=Pump\n" << Float(0xA1, 17.730047f) << "Pump" << "17.730047"
                                         << "";
    QTest::newRow("not in the catalogue: as today") << "[00B2]\nName=Other\n" << Float(0xA1, 17.730047f) << ""
                                                    << "17.730047" << "";
    // Type 5 is text: the scale passes it by, but the entry's unit is still shown.
    QTest::newRow("text is never scaled") << "[00A1]\nScale=0.01\nUnit=m\n" << Received(0xA1, 5, QByteArray("abc"))
                                          << "" << "abc" << "m";
  }
  void theTableShowsWhatTheCatalogueSays() {
    QFETCH(QString, catalogue);
    QFETCH(QByteArray, packet);
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, unit);
    Fixture f;
    f.provider.set(catalogue.toStdString());
    f.views.setCatalogue(&f.provider);
    f.deliver(packet);
    f.views.model()->Tick(f.now);
    QCOMPARE(f.cell(0xA1, Model::Name), name);
    QCOMPARE(f.cell(0xA1, Model::Value), value);
    QCOMPARE(f.cell(0xA1, Model::Unit), unit);
  }

  // Asked of the packet info the main window hands over, which is the
  // provider (the stand-in answers QueryInterface in the same first slot);
  // held until let go.
  void theCatalogueIsAskedOfThePacketInfoAndHeldWhileUsed() {
    // Calls PacketArrived itself, since deliver() passes no packet info, and makes no call to
    // setCatalogue beforehand: the window has to find the catalogue on its own. The pointer is
    // cast from the provider's IUnknown, so only QueryInterface and the other IUnknown methods may
    // be called through it.
    Fixture f;
    f.provider.set(kTank);
    const QByteArray packet = Uint16(0xA1, 1773);
    f.provider.observe(packet);
    f.views.PacketArrived(Bytes(packet), long(packet.size()), reinterpret_cast<telquin::ITelquinPacketInfo*>(
                                                                   static_cast<telquin::IUnknown*>(&f.provider)));
    f.views.model()->Tick(f.now);
    QCOMPARE(f.cell(0xA1, Model::Name), QStringLiteral("Tank level"));
    // The test's reference and the window's. A third would mean that one taken while asking was
    // not given back.
    QCOMPARE(f.provider.references(), 2);
    f.views.setCatalogue(nullptr);
    QCOMPARE(f.provider.references(), 1);
  }

  void aChangedCatalogueIsReadAgain() {
    Fixture f;
    f.provider.set(kTank);
    f.views.setCatalogue(&f.provider);
    f.deliver(Uint16(0xA1, 1773));
    f.views.model()->Tick(f.now);
    QCOMPARE(f.cell(0xA1, Model::Value), QStringLiteral("17.73"));
    // No Scale this time, so the raw 1773 is shown as it is. No further packet arrives and the
    // table isn't ticked: the check alone has to bring the kept value up to date.
    f.provider.set("[00A1]\nName=Tank 1\nUnit=cm\nPlaces=0\n");
    f.views.checkCatalogue();
    QCOMPARE(f.cell(0xA1, Model::Name), QStringLiteral("Tank 1"));
    QCOMPARE(f.cell(0xA1, Model::Value), QStringLiteral("1773"));
    QCOMPARE(f.cell(0xA1, Model::Unit), QStringLiteral("cm"));
  }

  // Units of several tags: m twice, V, none with a name, none at all.
  void eachUnitHasItsAxisLabelledWithIt() {
    // Declared ahead of the plot, which is given their addresses, so they are still there when it
    // is destroyed.
    SampleRing level, level2, volts, speed, bare;
    for (double t = kNow - 10; t <= kNow; t += 0.1) {
      const double wave = std::sin(t);
      level.append(t, 1000 + 500 * wave);  // 1000..2000 raw, x0.01: 5..15 m
      level2.append(t, 900);
      volts.append(t, 230 + wave);  // 229..231 V
      speed.append(t, 50);
      bare.append(t, -3);
    }
    std::vector<TrendPlot::Trace> traces(5);
    // The order decides the axes: m opens the first, V the second, the second m joins the first.
    // The last two have no unit and get an axis each, labelled with the name or, lacking one, the
    // tag. Five traces make four axes.
    const SampleRing* rings[] = {&level, &volts, &level2, &speed, &bare};
    const qint32 tags[] = {0xA1, 0xB2, 0xA2, 0xC3, 0xC4};
    const char* units[] = {"m", "V", "m", "", ""};
    for (std::size_t i = 0; i < 5; ++i) {
      traces[i].tag = tags[i];
      traces[i].ring = rings[i];
      traces[i].unit = QString::fromUtf8(units[i]);
    }
    // Both traces in metres need it: the steady 900 becomes 9 m and lies within the other's 5 to
    // 15.
    traces[0].scale = traces[2].scale = 0.01;
    traces[3].name = QStringLiteral("Pump speed");
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    plot.setSpan(10);
    plot.setTraces(traces);
    plot.resize(900, 320);
    // grab() draws the widget without showing it; the axes are looked at only after that.
    const QImage image = plot.grab().toImage();
    const auto& axes = plot.axes();
    QCOMPARE(int(axes.size()), 4);
    QCOMPARE(axes[0].label, QStringLiteral("m"));
    QCOMPARE(axes[0].traces, (std::vector<int>{0, 2}));
    QCOMPARE(axes[1].label, QStringLiteral("V"));
    QCOMPARE(axes[2].label, QStringLiteral("Pump speed"));
    QCOMPARE(axes[3].label, QStringLiteral("00C4"));
    // First left, second right, then outwards on each side.
    QVERIFY(!axes[0].right && axes[1].right && !axes[2].right && axes[3].right);
    QVERIFY(axes[2].x < axes[0].x && axes[3].x > axes[1].x);
    QCOMPARE(axes[0].x, plot.plotArea().left() - 1);
    // Scaled values on the m axis; the volts fill their own axis, not a
    // flat line at the foot of the metres'.
    QVERIFY2(axes[0].min <= 5 && axes[0].max >= 15 && axes[0].max < 30, qPrintable(QString::number(axes[0].max)));
    // The volts swing by 1 around 230, so a range starting from zero or taking in the metres would
    // fail here.
    QVERIFY(axes[1].min >= 220 && axes[1].max <= 240);
    const QRect area = plot.plotArea();
    // Starts inside out so the first pixel found sets both. With no trace drawn the difference
    // stays negative and the check below fails.
    int top = area.bottom(), bottom = area.top();
    for (int x = area.left() + 1; x < area.right(); ++x) {
      for (int y : Rows(image, area, x, plot.traceColor(1))) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    // On an axis shared with the metres, a swing of 2 in a range of 5 to 231 would fill under a
    // hundredth of the height.
    QVERIFY2(bottom - top > area.height() / 2, qPrintable(QStringLiteral("%1..%2").arg(top).arg(bottom)));
    // The unit's label above its axis, in ink where the plot was blank.
    const QRect label(0, 0, area.left(), area.top());
    bool inked = false;
    for (int y = label.top(); y < label.bottom() && !inked; ++y) {
      for (int x = label.left(); x < label.right() && !inked; ++x) {
        inked = image.pixelColor(x, y) != image.pixelColor(0, 0);
      }
    }
    QVERIFY(inked);
  }

  void limitsAreDashedLinesWithinTheRange() {
    SampleRing ring;
    for (double t = kNow - 10; t <= kNow; t += 0.1) ring.append(t, 200 + 50 * std::sin(t));  // 1.5..2.5 m
    TrendPlot::Trace trace(0xA1, &ring);
    trace.scale = 0.01;
    trace.unit = QStringLiteral("m");
    // Limits are in the unit shown, not raw. Both lie outside the samples' 1.5 to 2.5 m, so the
    // axis has to widen to take them in, and the trace itself can't put ink on the rows scanned
    // below.
    trace.low = 0.5;
    trace.high = 4.5;
    TrendPlot plot;
    plot.setClock([] { return kNow; });
    plot.setSpan(10);
    plot.setTraces({trace});
    plot.resize(800, 300);
    const QImage image = plot.grab().toImage();
    QVERIFY(plot.axes()[0].min <= 0.5 && plot.axes()[0].max >= 4.5);
    const QRect area = plot.plotArea();
    for (double limit : {0.5, 4.5}) {
      const int y = qRound(plot.yOf(0, limit));
      // A run is a stretch of inked pixels in a row. A solid line would give plenty of ink but a
      // single run, and a few stray pixels would give too little ink.
      int inked = 0, runs = 0;
      bool previous = false;
      for (int x = area.left() + 1; x < area.right(); ++x) {
        const bool on = image.pixelColor(x, y).rgb() == plot.traceColor(0).rgb();
        inked += on;
        runs += on && !previous;
        previous = on;
      }
      // Dashed: drawn along the width, broken many times.
      QVERIFY2(inked > area.width() / 4 && runs > 10, qPrintable(QStringLiteral("%1 px in %2 runs").arg(inked).arg(runs)));
    }
  }

  // Each trace with its own places and unit: the catalogue's, else the
  // places the main window has for the tag, and never the viewed tag's for
  // every trace.
  void theLegendShowsEachTraceWithItsOwnPlacesAndUnit() {
    QTemporaryDir dir;
    orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
    // The places the main window keeps for 00C3, which the catalogue below gives a scale but no
    // places.
    orvian::WriteINIValue(orvian::ConfigFile, QStringLiteral("DecimalPlaces"), QStringLiteral("00C3"), QStringLiteral("1"));
    QWidget main;
    // Set to 5 for the viewed tag. If this leaked into the legend, the traces would show five
    // decimals.
    auto* places = new QComboBox(&main);
    places->setObjectName(QStringLiteral("dddPlaces"));
    places->addItems({"0", "1", "2", "3", "4", "5", "6", "7"});
    places->setCurrentIndex(5);
    double now = kNow;
    Provider provider(&now);
    // Three sources of places: 00A1 has 2 and 00B2 has 0 from the catalogue, so 230.4 reads 230;
    // 00C3 falls back to the 1 in the configuration, so 1234 x 0.1 reads 123.4.
    provider.set(std::string(kTank) + "[00B2]\nName=Mains\nUnit=V\nPlaces=0\n[00C3]\nScale=0.1\n");
    ViewsWindow views(&main, [] { return 0xA1; });
    views.setClock([&] { return now; });
    views.setCatalogue(&provider);
    // The provider is not shown these packets, so although 17.73 m is above High no limit alarm
    // comes of it.
    for (const QByteArray& packet : {Float(0xA1, 1773.0047f), Float(0xB2, 230.4f), Uint16(0xC3, 1234)}) {
      views.PacketArrived(Bytes(packet), long(packet.size()));
    }
    // 00A1 isn't set here and is still the first of the three traces expected.
    views.model()->setPlotted(0xB2, true);
    views.model()->setPlotted(0xC3, true);
    views.tick();
    TrendPlot* plot = views.plot();
    QCOMPARE(int(plot->traces().size()), 3);
    QCOMPARE(plot->legendText(0), QStringLiteral("00A1 Tank level  17.73 m"));
    QCOMPARE(plot->legendText(1), QStringLiteral("00B2 Mains  230 V"));
    QCOMPARE(plot->legendText(2), QStringLiteral("00C3  123.4"));
    QCOMPARE(plot->traces()[2].places, 1);
    QVERIFY2(plot->summary().startsWith(QStringLiteral("00A1 Tank level 17.73 m, 00B2 Mains 230 V, 00C3 123.4")),
             qPrintable(plot->summary()));
    orvian::ConfigFile.clear();
  }

  // Value sequences of 00A1 (x0.01 m, Low 0.5, High 4.5, hysteresis 0.05,
  // stale after 30 s): what the list, the log and the row show.
  void alarmsAreListedColouredAndLogged_data() {
    QTest::addColumn<QList<int>>("raws");       // -1: 31 s of silence; +1000: battery low
    QTest::addColumn<QStringList>("logged");    // event kind value
    QTest::addColumn<QStringList>("listed");    // kind, state
    QTest::addColumn<int>("colour");            // 0 none, 1 alarm, 2 warning
    // 4.40 is within the limits, 4.60 raises the alarm and is the value logged; 4.70 finds it
    // already up and adds nothing.
    QTest::newRow("rising through High") << QList<int>{400, 440, 460, 470}
                                         << QStringList{"high,raised,4.60"} << QStringList{"high active"} << 1;
    // 4.48, 4.55, 4.46 and 4.57 cross High again and again but never get down to 4.45, so they log
    // nothing. 4.40 does, and clears it.
    QTest::newRow("oscillating within the hysteresis")
        << QList<int>{460, 448, 455, 446, 457, 440} << QStringList{"high,raised,4.60", "high,cleared,4.40"}
        << QStringList{"high cleared"} << 0;
    QTest::newRow("falling below Low") << QList<int>{100, 60, 40, 30} << QStringList{"low,raised,0.40"}
                                       << QStringList{"low active"} << 1;
    // The 31 seconds are just over the tank's limit of 30. A stale alarm has no measured value, so
    // that cell is empty.
    QTest::newRow("going silent") << QList<int>{100, 100, -1} << QStringList{"stale,raised,"}
                                  << QStringList{"stale active"} << 2;
    QTest::newRow("silent, then heard again") << QList<int>{100, -1, 100}
                                              << QStringList{"stale,raised,", "stale,cleared,"}
                                              << QStringList{"stale cleared"} << 0;
    // 1100 is a raw 100 with the battery bit set; the second such packet repeats the state and
    // isn't logged again.
    QTest::newRow("battery low") << QList<int>{100, 1100, 1100} << QStringList{"battery,raised,"}
                                 << QStringList{"battery low active"} << 2;
    // 4.49 and 0.51 are just inside. 0.51 is within the hysteresis of Low, but that only holds up
    // an alarm already raised.
    QTest::newRow("within the limits") << QList<int>{100, 200, 449, 51} << QStringList{} << QStringList{} << 0;
  }
  void alarmsAreListedColouredAndLogged() {
    QFETCH(QList<int>, raws);
    QFETCH(QStringList, logged);
    QFETCH(QStringList, listed);
    QFETCH(int, colour);
    Fixture f;
    f.provider.set(kTank);
    f.views.setCatalogue(&f.provider);
    for (int raw : raws) {
      // The views have to ask the provider during the silence; without this check the next packet
      // would arrive before the stale alarm was ever listed.
      if (raw < 0) {
        f.now += 31;
        f.views.checkCatalogue();  // the check once a second
        continue;
      }
      f.now += 1;
      // Takes the battery mark off again: 1100 is sent as 100. Raw values in the table therefore
      // have to stay below 1000.
      f.deliver(Uint16(0xA1, raw % 1000, raw >= 1000));
    }
    f.views.model()->Tick(f.now);
    QStringList log = f.log();
    // The heading is written with the first event. When none is expected it isn't removed, so a
    // log holding just a heading fails the comparisons below.
    if (!logged.isEmpty()) {
      QCOMPARE(log.value(0), QStringLiteral("time,tag,name,kind,event,value,unit"));
      log.removeFirst();
    }
    QStringList events;
    for (const QString& line : log) {
      const QStringList cells = line.split(u',');
      QCOMPARE(cells.size(), 7);
      QCOMPARE(cells[1], QStringLiteral("00A1"));
      QCOMPARE(cells[2], QStringLiteral("Tank level"));
      QCOMPARE(cells[6], QStringLiteral("m"));
      events << cells[3] + u',' + cells[4] + u',' + cells[5];
    }
    QCOMPARE(events, logged);
    QStringList list;
    const AlarmListModel* alarms = f.views.alarmList();
    for (int row = 0; row < alarms->rowCount(); ++row) {
      QCOMPARE(alarms->index(row, AlarmListModel::Tag).data().toString(), QStringLiteral("00A1"));
      QCOMPARE(alarms->index(row, AlarmListModel::Name).data().toString(), QStringLiteral("Tank level"));
      // Keeps the first word of the state without its comma, as what follows it varies with the
      // alarm.
      list << alarms->index(row, AlarmListModel::Kind).data().toString() + u' ' +
                  alarms->index(row, AlarmListModel::State).data().toString().section(u' ', 0, 0).remove(u',');
    }
    QCOMPARE(list, listed);
    // With no alarm the cell may give no background at all; that converts to an invalid colour,
    // equal to the first one expected.
    const QVariant background = f.views.model()->index(f.rowOf(0xA1), Model::Value).data(Qt::BackgroundRole);
    const QColor expected[] = {QColor(), Model::alarmColor(), Model::warningColor()};
    QCOMPARE(background.value<QColor>(), expected[colour]);
    QCOMPARE(f.views.model()->index(f.rowOf(0xA1), Model::Alarm).data().toString().isEmpty(),
             listed.filter(QStringLiteral("active")).isEmpty());
  }

  void anAlarmListedShowsItsValueAndIsAcknowledged() {
    Fixture f;
    f.provider.set(kTank);
    f.views.setCatalogue(&f.provider);
    f.views.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.views));
    // 4.60 raises the high alarm; 0.40 then clears it and raises the low one. The newest comes
    // first, and the cleared alarm still waits to be acknowledged, which makes two.
    for (int raw : {460, 40}) {
      f.now += 1;
      f.deliver(Uint16(0xA1, raw));
    }
    AlarmListModel* alarms = f.views.alarmList();
    QCOMPARE(alarms->rowCount(), 2);
    QCOMPARE(alarms->index(0, AlarmListModel::Kind).data().toString(), QStringLiteral("low"));
    QCOMPARE(alarms->index(0, AlarmListModel::Value).data().toString(), QStringLiteral("0.40 m"));
    QCOMPARE(alarms->index(1, AlarmListModel::State).data().toString().left(7), QStringLiteral("cleared"));
    QCOMPARE(alarms->unacknowledgedCount(), 2);
    QVERIFY(alarms->index(0, 0).data(Qt::FontRole).value<QFont>().bold());
    f.views.alarmTable()->selectRow(0);
    // With false only the selected row is acknowledged, with true all that are left.
    f.views.acknowledgeAlarms(false);
    QCOMPARE(alarms->unacknowledgedCount(), 1);
    QVERIFY(!alarms->index(0, 0).data(Qt::FontRole).value<QFont>().bold());
    QCOMPARE(alarms->index(0, AlarmListModel::State).data().toString(), QStringLiteral("active"));
    // The row is acknowledged already, so this must not write a second line; the log is counted
    // below.
    f.views.acknowledgeAlarms(false);  // once only
    f.views.acknowledgeAlarms(true);
    QCOMPARE(alarms->unacknowledgedCount(), 0);
    const QStringList log = f.log();
    QCOMPARE(log.filter(QStringLiteral(",acknowledged,")).size(), 2);
    // Logged with the value that raised the alarm, not the 0.40 m the tag had by then.
    QVERIFY2(log.last().contains(QStringLiteral(",high,acknowledged,4.60,m")), qPrintable(log.last()));
    // Acknowledging doesn't end an alarm: the low one still counts as active.
    QVERIFY(f.views.findChild<QLabel*>(QStringLiteral("alarmCounts"))->text().startsWith(QStringLiteral("Alarms: 1 active")));
  }

  void anUnwritableLogIsTold() {
    Fixture f;
    // The folder doesn't exist, so the file can't be opened there.
    f.views.alarmLog().setPath(f.dir.path() + QStringLiteral("/missing/folder/alarms.csv"));
    f.provider.set(kTank);
    f.views.setCatalogue(&f.provider);
    f.deliver(Uint16(0xA1, 460));
    QVERIFY2(f.views.status().contains(QStringLiteral("alarm log")), qPrintable(f.views.status()));
    QCOMPARE(f.views.alarmList()->rowCount(), 1);  // the list holds it still
  }

  // A user who set no catalogue sees the device's alarms listed, and finds
  // no new file.
  void withoutACatalogueAlarmsAreListedNotLogged() {
    Fixture f;
    f.provider.set("");
    f.views.setCatalogue(&f.provider);
    // The low battery is told by the packet itself, so this alarm needs no limits from an entry.
    f.deliver(Uint16(0xA1, 100, true));
    QCOMPARE(f.views.alarmList()->rowCount(), 1);
    QVERIFY(!QFile::exists(f.views.alarmLog().path()));
    QVERIFY(f.views.findChild<QLabel*>(QStringLiteral("alarmCounts"))->text().contains(QStringLiteral("not logged")));
  }

  void theLogGoesBesideTheViewersLogs() {
    QTemporaryDir dir;
    orvian::ConfigFile = dir.path() + QStringLiteral("/config.ini");
    orvian::WriteINIValue(orvian::ConfigFile, QStringLiteral("Files"), QStringLiteral("LogInitDir"), dir.path());
    QCOMPARE(ViewsWindow::DefaultAlarmLogPath(), dir.path() + QStringLiteral("/alarms.csv"));
    orvian::ConfigFile.clear();
  }

  // The editor writes the changed fields to the file TELQUIN_CATALOGUE
  // names; the provider reads it again and the views show the change.
  void theEditorWritesTheFileAndTheChangeIsSeen() {
    Fixture f;
    const QString file = f.dir.path() + QStringLiteral("/catalogue.ini");
    {
      // The block closes the file, so all of it is on disk before the provider reads it.
      QFile out(file);
      QVERIFY(out.open(QIODevice::WriteOnly));
      out.write("; the tanks\n[00A1]\nName=Tank level\nUnit=m\nScale=0.01\nPlaces=2\n");
    }
    qputenv("TELQUIN_CATALOGUE", file.toLocal8Bit());
    f.provider.reload(file);
    f.views.setCatalogue(&f.provider);
    f.deliver(Uint16(0xA1, 1773));
    f.views.model()->Tick(f.now);

    // The call returns with the editor still open, which lets the test fill in the fields and
    // accept it as a user would.
    CatalogueEditor* editor = f.views.editMeaning(0xA1);
    QVERIFY(editor);
    QCOMPARE(editor->field(CatalogueEditor::Name)->text(), QStringLiteral("Tank level"));
    QCOMPARE(editor->field(CatalogueEditor::Scale)->text(), QStringLiteral("0.01"));
    // The entry has no High, and the field is left empty instead of showing a 0 that could be
    // taken for a limit.
    QCOMPARE(editor->field(CatalogueEditor::High)->text(), QString());
    QVERIFY(editor->note().contains(file));
    editor->field(CatalogueEditor::Name)->setText(QStringLiteral("Tank 1"));
    editor->field(CatalogueEditor::Unit)->setText(QStringLiteral("cm"));
    editor->field(CatalogueEditor::Scale)->setText(QStringLiteral("1"));
    editor->field(CatalogueEditor::Places)->setText(QStringLiteral("0"));
    editor->field(CatalogueEditor::High)->setText(QStringLiteral("1800"));
    editor->accept();
    QCOMPARE(editor->result(), int(QDialog::Accepted));
    // Read back by the packet core's own parser, so what the editor wrote is checked against what
    // a provider would make of it.
    std::vector<std::string> problems;
    const auto written = packet::Catalogue::Load(file.toStdString(), problems);
    QVERIFY(written && problems.empty());
    const packet::Meaning* tank = written->Find(0xA1);
    QVERIFY(tank);
    QCOMPARE(QString::fromStdString(tank->name.value_or("")), QStringLiteral("Tank 1"));
    QCOMPARE(tank->unit.value_or(""), std::string("cm"));
    QCOMPARE(tank->scale.value_or(0), 1.0);
    QCOMPARE(tank->places.value_or(-1), 0);
    QCOMPARE(tank->high.value_or(0), 1800.0);
    QVERIFY(!tank->offset && !tank->low);  // fields left alone are not written
    {
      QFile in(file);
      QVERIFY(in.open(QIODevice::ReadOnly));
      QVERIFY(in.readAll().startsWith("; the tanks\n"));  // the rest of the file kept
    }

    f.provider.reload(file);  // as the provider does when the file changes
    f.views.checkCatalogue();
    QCOMPARE(f.cell(0xA1, Model::Name), QStringLiteral("Tank 1"));
    QCOMPARE(f.cell(0xA1, Model::Value), QStringLiteral("1773"));
    QCOMPARE(f.cell(0xA1, Model::Unit), QStringLiteral("cm"));

    // What the catalogue refuses is not written, and the editor says why.
    const QByteArray before = [&] {
      // The whole file as it stands, to be compared byte for byte once the refused entries have
      // been tried.
      QFile in(file);
      return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }();
    for (const auto& [field, text] : {std::pair{CatalogueEditor::Scale, "0"}, {CatalogueEditor::Places, "12"},
                                      {CatalogueEditor::Hysteresis, "-1"}, {CatalogueEditor::Low, "abc"}}) {
      CatalogueEditor* bad = f.views.editMeaning(0xA1);
      bad->field(field)->setText(QString::fromLatin1(text));
      bad->accept();
      // Still open, so the user can correct the entry; the error names the key at fault.
      QVERIFY(bad->isVisible());
      QVERIFY2(bad->error().contains(QString::fromLatin1(CatalogueEditor::KeyOf(field))), qPrintable(bad->error()));
      bad->close();
    }
    QFile again(file);
    QVERIFY(again.open(QIODevice::ReadOnly));
    QCOMPARE(again.readAll(), before);

    // An emptied field removes the key.
    CatalogueEditor* emptied = f.views.editMeaning(0xA1);
    // Leaves no unit in the entry read back, rather than the old one or an empty text.
    emptied->field(CatalogueEditor::Unit)->clear();
    emptied->accept();
    problems.clear();
    QVERIFY(!packet::Catalogue::Load(file.toStdString(), problems)->Find(0xA1)->unit);
    qunsetenv("TELQUIN_CATALOGUE");
  }

  void withoutACatalogueFileTheEditorOffersOne() {
    Fixture f;
    qunsetenv("TELQUIN_CATALOGUE");
    // Kept to be put back at the end: the folder is moved into the temporary one so that the new
    // catalogue doesn't land among the user's files.
    const QString before = orvian::AppDataFolder;
    orvian::AppDataFolder = f.dir.path() + QStringLiteral("/Orvian");
    f.provider.set("");
    f.views.setCatalogue(&f.provider);
    f.deliver(Uint16(0xB2, 5));
    CatalogueEditor* editor = f.views.editMeaning(0xB2);
    // With no file named by the variable, the editor picks one in the application data folder and
    // its note says so. That folder doesn't exist yet, so accepting has to create it too.
    QVERIFY(editor->creatingFile());
    QVERIFY2(editor->note().contains(QStringLiteral("TELQUIN_CATALOGUE")), qPrintable(editor->note()));
    QCOMPARE(editor->file(), f.dir.path() + QStringLiteral("/Orvian/catalogue.ini"));
    editor->field(CatalogueEditor::Name)->setText(QStringLiteral("Pressure"));
    editor->accept();
    std::vector<std::string> problems;
    const auto written = packet::Catalogue::Load(editor->file().toStdString(), problems);
    QVERIFY(written && written->Find(0xB2));
    QCOMPARE(written->Find(0xB2)->name.value_or(""), std::string("Pressure"));
    // The variable is still not set after the file is written, and the status line brings it up.
    QVERIFY2(f.views.status().contains(QStringLiteral("TELQUIN_CATALOGUE")), qPrintable(f.views.status()));
    orvian::AppDataFolder = before;
  }
};

// Supplies main() with the QApplication that widgets need. The class is declared in this source
// file, so its generated moc code is included below.
QTEST_MAIN(ViewsMeaningTest)
#include "views_meaning_test.moc"
