// The viewed tag's values on the display: decoding, places, the nine
// characters, zeroing, per-tag settings, the refresh limit and indicators;
// then the device commands and the logging buttons.
#include <QClipboard>
#include <QDate>
#include <QTemporaryDir>

#include "mainfrm_support.h"
#include "platform/codepage.h"

using namespace mainfrm_testing;

namespace {

// A value text whose characters are the given bytes (through the code page).
QString Bytes(std::initializer_list<int> bytes, int padTo = 0) {
  // The bytes are gathered first and mapped to characters in one go at the end. padTo is a minimum
  // length, not a limit: Bytes({0, 0, 1, 0}, 117) gets 113 'x' after its four bytes, while the
  // default 0 adds nothing.
  std::string raw;
  for (int b : bytes) raw += char(b);
  while (int(raw.size()) < padTo) raw += 'x';
  return QString::fromStdString(platform::AnsiToUtf8(raw));
}

}  // namespace

// Qt Test runs the private slots in declaration order and calls a slot once per row of the slot
// with the same name plus _data. The tests that need a window build their own Fixture, so tags,
// config values and the clock start afresh in each. They drive the window as the device and the
// user would, raising packets on f.provider and working the named controls, then read back
// captions, config values and recorded calls.
class MainFrmValuesTest : public QObject {
  Q_OBJECT

 private slots:
  // Number texts are read and stored with the locale's decimal sign, so the default is pinned
  // here. Under a comma locale, values such as "12.5" and the stored offsets expected below would
  // not match.
  void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

  void displayText_data();
  void displayText();
  void decodeDPP_data();
  void decodeDPP();
  void valuesOnTheDisplay_data();
  void valuesOnTheDisplay();
  void decimalCommaLocale();
  void refreshAtMostEveryThirdOfASecondSharedByAllTags();
  void linkQualityAndIndicators();
  void placesChangeShowsZeroAndIsStoredForTheTag();
  void viewingATagStoresItsPlaces();
  void zeroToggleStoresTheOffset();
  void zeroAtZeroZeroesAgainOnTheNextPress();
  void storedSettingsRestoredOnSelection();
  void unusableStoredSettingsAreIgnored();
  void doubleClickCopiesTheDisplayText();
  void powerCommands();
  void keepAwakeIgnoresErrors();
  void logFollowsTheViewedTag();
  void logButtonsAcrossAChannelChange();
};

// The shown text is padded on the left to nine characters and cut on the right when longer. "12.5"
// at 7 places gives "12.5000000", ten characters, so the last zero is lost.
void MainFrmValuesTest::displayText_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<int>("places");
  QTest::addColumn<QString>("shown");
  QTest::newRow("2 places") << "12.3456" << 2 << "    12.35";
  // With no places the point still stays, because the format is "0." and not "0".
  QTest::newRow("0 places") << "12.6" << 0 << "      13.";
  // The 7 places format has no digit before its point, which is what lets a value below 1 fit:
  // "0.5000000" has nine characters already and would leave no room for a sign.
  QTest::newRow("7 places") << "0.5" << 7 << " .5000000";
  QTest::newRow("3 places zero") << "0" << 3 << "    0.000";
  QTest::newRow("cut to nine") << "12345678.9" << 2 << "12345678.";
  QTest::newRow("negative") << "-1.25" << 1 << "     -1.3";
  QTest::newRow("7 places above 1") << "12.5" << 7 << "12.500000";
  QTest::newRow("negative 7 places") << "-0.5" << 7 << "-.5000000";
  QTest::newRow("6 places") << "3" << 6 << " 3.000000";
  // 2.675 has no exact double and lies slightly below the tie, so plain binary rounding would give
  // 2.67. The row holds DisplayText to rounding the decimal digits as written.
  QTest::newRow("decimal tie rounds up") << "2.675" << 2 << "     2.68";
}

void MainFrmValuesTest::displayText() {
  QFETCH(QString, value);
  QFETCH(int, places);
  QFETCH(QString, shown);
  const QString formats[] = {"0.",      "0.0",      "0.00",      "0.000",
                             "0.0000",  "0.00000",  "0.000000", ".0000000"};
  // The number of places is the index into this list, so it must stay within 0 to 7.
  QCOMPARE(MainFrm::FormatFor(places), formats[places]);
  QCOMPARE(MainFrm::DisplayText(value, MainFrm::FormatFor(places)), shown);
}

// The first character's low four bits name the type and the rest is the payload, high byte first:
// 0x12, 0x34 is 0x1234, or 4660. The fixed-size types need their exact length, and a wrong length
// yields the error text as the result instead of an exception.
void MainFrmValuesTest::decodeDPP_data() {
  QTest::addColumn<QString>("msg");
  QTest::addColumn<QVariant>("result");
  const QVariant wrong(QStringLiteral("Incorrect data length to decode data type!"));
  QTest::newRow("none") << Bytes({0, 1, 2}) << QVariant(QString());
  // An unsigned byte comes back as a qint16, so 200 stays 200. The unsigned 16-bit type below
  // comes back as a double for the same reason: its upper half would not fit a qint16.
  QTest::newRow("uint8") << Bytes({1, 200}) << QVariant::fromValue(qint16(200));
  QTest::newRow("uint16") << Bytes({2, 0x12, 0x34}) << QVariant(double(0x1234));
  QTest::newRow("int32") << Bytes({3, 0xFF, 0xFF, 0xFF, 0xFE}) << QVariant(qint32(-2));
  QTest::newRow("float") << Bytes({4, 0x3F, 0xC0, 0, 0}) << QVariant(1.5f);
  QTest::newRow("string") << (Bytes({5}) + "abc") << QVariant(QStringLiteral("abc"));
  // 0x80 arrives as the euro sign and has to stay one. 0x81 keeps its own number as a character,
  // and the closing zero is part of the text, not its end.
  QTest::newRow("string of code-page bytes") << Bytes({5, 0x80, 0x20, 0xE9, 0x81, 0}) << QVariant(QStringLiteral("\u20AC \u00E9\u0081") + QChar(0));
  // These characters have no byte in the code page, or none that equals their number, so a string
  // payload must be passed on as characters and not squeezed through bytes.
  QTest::newRow("string beyond the code page") << (Bytes({5}) + QStringLiteral("\u4E2D\u20AC")) << QVariant(QStringLiteral("\u4E2D\u20AC"));
  // The payload's characters are U+20AC and U+0178, not 0x80 and 0x9F. They must be mapped back
  // through the code page before the number is put together: 0x80 * 256 + 0x9F = 32927.
  QTest::newRow("uint16 from code-page bytes") << Bytes({2, 0x80, 0x9F}) << QVariant(double(0x809F));
  // Binary data gives an invalid QVariant, while no data and an unknown type give an empty string.
  // A caller can tell these apart.
  QTest::newRow("binary") << Bytes({6, 1, 2}) << QVariant();
  // 0x13 has low bits 3, so this is an int32 and the upper 1 is ignored. The payload 0, 0, 1, 0 is
  // 256.
  QTest::newRow("type from low 4 bits") << Bytes({0x13, 0, 0, 1, 0}) << QVariant(qint32(256));
  QTest::newRow("unknown type") << Bytes({9, 1}) << QVariant(QString());
  QTest::newRow("uint8 too long") << Bytes({1, 1, 2}) << wrong;
  QTest::newRow("int32 too short") << Bytes({3, 1, 2, 3}) << wrong;
  QTest::newRow("uint16 empty") << Bytes({2}) << wrong;
}

void MainFrmValuesTest::decodeDPP() {
  QFETCH(QString, msg);
  QFETCH(QVariant, result);
  const QVariant got = MainFrm::DecodeDPP(msg);
  // The type is compared on its own because QVariant converts between numeric types when
  // comparing: a double 200 would pass as equal to a qint16 200.
  QCOMPARE(got.typeId(), result.typeId());
  QCOMPARE(got, result);
}

// A value is shown as a number if its text reads as a finite one, blanks around it allowed. A text
// of 117 characters is instead taken by its first four bytes, high byte first, so 0, 0, 1, 0 is
// 256 and four 0xFF are -1. With one character less the same bytes are just text, and the display
// says "binary".
void MainFrmValuesTest::valuesOnTheDisplay_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<int>("places");
  QTest::addColumn<QString>("shown");
  QTest::addColumn<bool>("numeric");
  QTest::newRow("number") << "12.3456" << 2 << "    12.35" << true;
  QTest::newRow("text number") << " 42 " << 0 << "      42." << true;
  QTest::newRow("empty") << "" << 2 << "binary" << false;
  QTest::newRow("text") << "hello" << 2 << "binary" << false;
  // "nan" and "-inf" are accepted by common number parsers, so they need their own refusal before
  // they reach the display or the last value.
  QTest::newRow("nan") << "nan" << 2 << "binary" << false;
  QTest::newRow("inf") << "-inf" << 2 << "binary" << false;
  QTest::newRow("exponent") << "1.5e2" << 1 << "    150.0" << true;
  QTest::newRow("117 bytes 256") << Bytes({0, 0, 1, 0}, 117) << 1 << "    256.0" << true;
  QTest::newRow("117 bytes -1") << Bytes({0xFF, 0xFF, 0xFF, 0xFF}, 117) << 0 << "      -1." << true;
  QTest::newRow("116 bytes") << Bytes({0, 0, 1, 0}, 116) << 0 << "binary" << false;
}

void MainFrmValuesTest::valuesOnTheDisplay() {
  QFETCH(QString, value);
  QFETCH(int, places);
  QFETCH(QString, shown);
  QFETCH(bool, numeric);
  Fixture f;
  MainFrm& frm = f.Loaded();
  // This first packet makes 0x42 the viewed tag and leaves 0.25 as a known last value for the
  // check at the end. The places are chosen only afterwards, so that they belong to this tag.
  f.provider.Raise(0x42, "0.25");
  f.Control<QComboBox>("dddPlaces")->setCurrentIndex(places);
  f.Later();
  f.provider.Raise(0x42, value);
  QCOMPARE(f.Caption("eLCD1"), shown);
  // A value that cannot be shown as a number changes the display but not the last value, which the
  // zero button would use.
  if (!numeric) QCOMPARE(frm.lastValue(), 0.25f);
}

void MainFrmValuesTest::decimalCommaLocale() {
  // Declared before the fixture so that the window is built under the German locale and is
  // destroyed before the old locale returns.
  testing_support::ScopedLocale german(QLocale(QLocale::German, QLocale::Germany));
  Fixture f;
  MainFrm& frm = f.Loaded();
  f.Later();
  f.provider.Raise(7, "12,5");
  QCOMPARE(frm.lastValue(), 12.5f);
  // The display shows a point where the locale writes its comma.
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("12.500000"));
  f.Control<QPushButton>("cbZero")->click();
  // The offset is written with the locale's comma, the same form in which values are read. The key
  // is the tag in four hex digits, so 7 becomes 0007.
  QCOMPARE(f.ConfigValue("Zero", "0007"), QStringLiteral("12,5"));
}

// Counting from the first drawn value, the packet at 0.2 s is held back and the one at 0.31 s is
// drawn. That draw starts the wait anew, and the wait belongs to the display and not to a tag: tag
// 2's packet comes 0.1 s later and is held back too.
void MainFrmValuesTest::refreshAtMostEveryThirdOfASecondSharedByAllTags() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  f.Control<QComboBox>("dddPlaces")->setCurrentIndex(0);
  f.Later();
  f.provider.Raise(1, "1");
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("       1."));
  f.now += 0.2;
  f.provider.Raise(1, "2");
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("       1."));
  // Only the drawing is held back. The value is still taken and the packet still counted, so
  // zeroing in between would use 2 and not the 1 on the display.
  QCOMPARE(frm.lastValue(), 2.0f);
  QCOMPARE(frm.packetCount(), 2);
  f.now += 0.11;
  f.provider.Raise(1, "3");
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("       3."));
  // A newly viewed tag (same places) waits out the limit as well.
  f.provider.Raise(2, "9");
  // Rows follow the order in which tags were heard, so row 1 is tag 2. It has no stored places and
  // keeps the 0 in use; a change of places would have drawn a zero and spoilt the next check.
  f.Control<QListWidget>("cbTagList")->setCurrentRow(1);
  f.now += 0.1;
  f.provider.Raise(2, "9");
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("       3."));
  // "binary" is never held back.
  f.provider.Raise(2, "abc");
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("binary"));
}

void MainFrmValuesTest::linkQualityAndIndicators() {
  Fixture f;
  f.Loaded();
  f.Later();
  f.provider.Raise(1, "1", -60, 81, true, false);
  // The two readings are added, 39 is added, and half of that is multiplied by 3.9: (-60 + 81 +
  // 39) / 2 * 3.9 = 117. The bar keeps a result above 100 as it is.
  QCOMPARE(f.Control<eLCDBar>("eLQI")->percent(), float((-60 + 81 + 39) / 2.0 * 3.9));
  QVERIFY(f.Control<eLCDText>("eLoBatt")->state());
  QVERIFY(!f.Control<eLCDText>("eError")->state());
  f.Later();
  f.provider.Raise(1, "1", 32767, 32767, false, true);  // no overflow on extreme readings
  // The sum 65573 does not fit 16 bits, so the readings must be widened before they are added. The
  // result is about 127867.
  QCOMPARE(f.Control<eLCDBar>("eLQI")->percent(), float((32767 + 32767 + 39) / 2.0 * 3.9));
  QVERIFY(!f.Control<eLCDText>("eLoBatt")->state());
  QVERIFY(f.Control<eLCDText>("eError")->state());
  QVERIFY(f.ended.empty());
  // Non-numeric values leave the indicators alone.
  f.Later();
  // The packet carries a cleared error flag and a set battery flag. The error indicator staying on
  // shows that neither the flags nor the readings of such a packet are used.
  f.provider.Raise(1, "x", 0, 0, true, false);
  QVERIFY(f.Control<eLCDText>("eError")->state());
}

// A change of places does four things at once: it sets the count, picks the format, draws a zero
// and stores the count under the viewed tag. The last value is not drawn again in the new format;
// it takes another packet to replace the zero.
void MainFrmValuesTest::placesChangeShowsZeroAndIsStoredForTheTag() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  f.Later();
  f.provider.Raise(0xA1, "12.3456");
  f.Control<QComboBox>("dddPlaces")->setCurrentIndex(3);
  QCOMPARE(frm.places(), 3);
  QCOMPARE(frm.displayFormat(), QStringLiteral("0.000"));
  // The clock has not moved since the value was drawn, so the zero is not subject to the refresh
  // limit.
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("    0.000"));
  QCOMPARE(f.ConfigValue("DecimalPlaces", "00A1"), QStringLiteral("3"));
  f.Later();
  f.provider.Raise(0xA1, "12.3456");
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("   12.346"));
}

// Viewing a tag stores the places in use under its key, also when they
// equal the places already selected; only a change of places shows 0.
void MainFrmValuesTest::viewingATagStoresItsPlaces() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  f.provider.Raise(0xA1, "12.5");  // the first tag heard is viewed
  // 7 places are in use until something else is chosen or restored, and viewing the tag is enough
  // to store them.
  QCOMPARE(f.ConfigValue("DecimalPlaces", "00A1"), QStringLiteral("7"));
  f.provider.Raise(0xB2, "3");
  // Being heard only puts a tag in the list. Nothing is stored for it before it is viewed.
  QCOMPARE(f.ConfigValue("DecimalPlaces", "00B2"), QStringLiteral("<missing>"));
  f.Later();
  f.provider.Raise(0xA1, "12.5");
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("12.500000"));
  auto* list = f.Control<QListWidget>("cbTagList");
  list->setCurrentRow(1);
  QCOMPARE(frm.currentTag(), 0xB2);
  QCOMPARE(frm.places(), 7);
  QCOMPARE(f.ConfigValue("DecimalPlaces", "00B2"), QStringLiteral("7"));
  // Both tags use 7 places, so the switch draws nothing and the old tag's value stays until a
  // packet from the new one.
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("12.500000"));
  // Places chosen for one tag stay with it; the other keeps its own.
  f.Control<QComboBox>("dddPlaces")->setCurrentIndex(2);
  QCOMPARE(f.ConfigValue("DecimalPlaces", "00B2"), QStringLiteral("2"));
  list->setCurrentRow(0);
  QCOMPARE(frm.places(), 7);
  QCOMPARE(f.ConfigValue("DecimalPlaces", "00A1"), QStringLiteral("7"));
  // Going back to A1 moves the places box from 2 to 7 in code. That change must be stored under
  // the new tag, or B2 would lose its 2.
  QCOMPARE(f.ConfigValue("DecimalPlaces", "00B2"), QStringLiteral("2"));
  list->setCurrentRow(1);
  QCOMPARE(frm.places(), 2);
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("     0.00"));
  QVERIFY(f.ended.empty());
}

void MainFrmValuesTest::zeroToggleStoresTheOffset() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  f.Control<QComboBox>("dddPlaces")->setCurrentIndex(2);
  f.Later();
  f.provider.Raise(0xA1, "12.5");
  auto* zero = f.Control<QPushButton>("cbZero");
  zero->click();
  QCOMPARE(frm.zeroOffset(), 12.5f);
  QCOMPARE(zero->text(), QStringLiteral("Remove Zero"));
  QVERIFY(f.Control<eLCDText>("eZeroed")->state());
  QCOMPARE(f.ConfigValue("Zero", "00A1"), QStringLiteral("12.5"));
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("    12.50"));  // not redrawn until the next value
  f.Later();
  f.provider.Raise(0xA1, "12.5");
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("     0.00"));
  f.Later();
  f.provider.Raise(0xA1, "13.75");
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("     1.25"));
  zero->click();
  QCOMPARE(frm.zeroOffset(), 0.0f);
  QCOMPARE(zero->text(), QStringLiteral("Zero"));
  QVERIFY(!f.Control<eLCDText>("eZeroed")->state());
  // Removing the zero writes "0" over the stored offset, so the old one cannot come back when the
  // tag is next selected.
  QCOMPARE(f.ConfigValue("Zero", "00A1"), QStringLiteral("0"));
}

// What a press does depends on the offset, not on the caption. Zeroing at 0 gives offset 0, which
// counts as not zeroed although the button reads "Remove Zero", so the next press takes the last
// value, 4, as a new offset.
void MainFrmValuesTest::zeroAtZeroZeroesAgainOnTheNextPress() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  f.provider.Raise(0xA1, "0");
  auto* zero = f.Control<QPushButton>("cbZero");
  zero->click();
  QCOMPARE(zero->text(), QStringLiteral("Remove Zero"));
  QVERIFY(f.Control<eLCDText>("eZeroed")->state());
  f.provider.Raise(0xA1, "4");
  zero->click();
  QCOMPARE(frm.zeroOffset(), 4.0f);
  QCOMPARE(zero->text(), QStringLiteral("Remove Zero"));
}

void MainFrmValuesTest::storedSettingsRestoredOnSelection() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  // Written before either tag is heard, so tag 2 finds its settings at the moment it is selected.
  QVERIFY(orvian::WriteINIValue(f.Config(), "DecimalPlaces", "0002", "1"));
  QVERIFY(orvian::WriteINIValue(f.Config(), "Zero", "0002", "2.5"));
  f.provider.Raise(1, "10");
  f.provider.Raise(2, "10");
  // Hearing tag 2 does not apply its settings; tag 1 is still viewed.
  QCOMPARE(frm.places(), 7);
  f.Control<QListWidget>("cbTagList")->setCurrentRow(1);
  QCOMPARE(frm.places(), 1);
  QCOMPARE(f.Control<QComboBox>("dddPlaces")->currentText(), QStringLiteral("1"));
  QCOMPARE(frm.zeroOffset(), 2.5f);
  QCOMPARE(f.Caption("cbZero"), QStringLiteral("Remove Zero"));
  QVERIFY(f.Control<eLCDText>("eZeroed")->state());
  // Selecting the tag does not touch the last value: zero before its first packet takes tag 1's.
  QCOMPARE(frm.lastValue(), 10.0f);
  f.Later();
  f.provider.Raise(2, "10");
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral("      7.5"));
  // Back to tag 1, whose places were stored when it was first viewed; no zero.
  f.Control<QListWidget>("cbTagList")->setCurrentRow(0);
  QCOMPARE(frm.places(), 7);
  // The places went from 1 to 7, so a zero is drawn in the new format.
  QCOMPARE(f.Caption("eLCD1"), QStringLiteral(" .0000000"));
  QCOMPARE(frm.zeroOffset(), 0.0f);
  QCOMPARE(f.Caption("cbZero"), QStringLiteral("Zero"));
  QVERIFY(!f.Control<eLCDText>("eZeroed")->state());
}

// Places must be a whole number within the range of the box, which rules out "9" and "2.5", and a
// zero must read as a number. An unusable setting leaves the one in use as it is, without a
// message or an error. For the offset this differs from a tag with no stored zero, which goes back
// to 0.
void MainFrmValuesTest::unusableStoredSettingsAreIgnored() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  QVERIFY(orvian::WriteINIValue(f.Config(), "DecimalPlaces", "0002", "9"));
  QVERIFY(orvian::WriteINIValue(f.Config(), "Zero", "0002", "zero"));
  QVERIFY(orvian::WriteINIValue(f.Config(), "DecimalPlaces", "0003", "2.5"));
  f.provider.Raise(1, "10");
  f.Control<QComboBox>("dddPlaces")->setCurrentIndex(4);
  f.Control<QPushButton>("cbZero")->click();  // offset 10 for tag 1
  f.provider.Raise(2, "1");
  f.provider.Raise(3, "1");
  f.Control<QListWidget>("cbTagList")->setCurrentRow(1);
  QCOMPARE(frm.places(), 4);
  QCOMPARE(frm.zeroOffset(), 10.0f);  // kept from before the selection
  QCOMPARE(f.Caption("cbZero"), QStringLiteral("Remove Zero"));
  f.Control<QListWidget>("cbTagList")->setCurrentRow(2);
  QCOMPARE(frm.places(), 4);
  QVERIFY(f.ended.empty());
  QVERIFY(f.boxes.boxes.empty());
}

void MainFrmValuesTest::doubleClickCopiesTheDisplayText() {
  Fixture f;
  f.Loaded();
  f.Control<QComboBox>("dddPlaces")->setCurrentIndex(2);
  f.Later();
  f.provider.Raise(1, "3.14159");
  auto* display = f.Control<eLCD>("eLCD1");
  QTest::mouseDClick(display->surface(), Qt::LeftButton);
  // The copy is the text as displayed, rounded and with its leading blanks, not the value 3.14159
  // that was received.
  QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("     3.14"));
  // No wait is needed before this packet, because "binary" is drawn at once.
  f.provider.Raise(1, "abc");
  QTest::mouseDClick(display->surface(), Qt::LeftButton);
  QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("binary"));
}

void MainFrmValuesTest::powerCommands() {
  Fixture f;
  f.Loaded();
  auto* sleepViewed = f.Control<QPushButton>("SleepByTag");
  QVERIFY(!sleepViewed->isEnabled());
  f.provider.Raise(0x1FFFF, "1");
  QVERIFY(sleepViewed->isEnabled());
  // Drops the calls made while loading and on the first packet, so that the comparison below sees
  // exactly one call per button, in the order pressed.
  f.provider.calls.clear();
  sleepViewed->click();
  f.Control<QPushButton>("cbSleepAll")->click();
  f.Control<QPushButton>("BroadcastWake")->click();
  const std::vector<std::string> expected{"SleepByDataTag", "SleepBroadcastByDataTag",
                                          "WakeBroadcast(1)"};
  QCOMPARE(f.provider.calls, expected);
  // The device takes the low 16 bits of the tag: 0x1FFFF is sent as 0xFFFF.
  QCOMPARE(f.provider.slept_tags, std::vector<LONG>{0xFFFF});
}

void MainFrmValuesTest::keepAwakeIgnoresErrors() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  // The device refuses every command from here on. The timer routine is called directly first, so
  // its handling of the failure is checked without waiting.
  f.provider.command_hr = com::E_FAIL;
  frm.KeepAwakeTimer_Timer();
  QCOMPARE(f.provider.Count("BroadcastStayAwake"), 1);
  QVERIFY(f.ended.empty());
  QVERIFY(f.boxes.boxes.empty());
  // The failure must not leave error information behind, where a later check could take it for its
  // own.
  QVERIFY(!com::TakeErrorInfo());
  // The timer itself, while no tag is viewed.
  QTRY_VERIFY_WITH_TIMEOUT(f.provider.Count("BroadcastStayAwake") >= 2, 4000);
}

// The log takes the numeric values of whichever tag is viewed, less the offset and without
// rounding. Traced: 1.5 is written as it is; the binary packet and B2's 99 are skipped; 2.25 less
// the offset 1.5 gives 0.75 although 0 places are chosen; after the switch B2's 7 follows in the
// same file.
void MainFrmValuesTest::logFollowsTheViewedTag() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  QTemporaryDir logs;
  const QString path = logs.path() + "/log.csv";
  QString suggested;
  orvian::SetSaveDialogHandler([&](const orvian::SaveDialogRequest& r) {
    suggested = r.file_name;
    return path;
  });
  f.provider.Raise(0xA1, "1");
  f.provider.Raise(0xB2, "1");
  auto* log = f.Control<QPushButton>("cbLog");
  auto* view = f.Control<QPushButton>("cbView");
  log->click();
  QCOMPARE(suggested, QStringLiteral("00A1 ") +
                          QLocale().toString(QDate::currentDate(), QLocale::LongFormat));
  QCOMPARE(log->text(), QStringLiteral("Stop Log"));
  QVERIFY(!view->isEnabled());
  f.provider.Raise(0xA1, "1.5");
  f.provider.Raise(0xA1, "binary data");
  f.provider.Raise(0xB2, "99");
  f.Control<QComboBox>("dddPlaces")->setCurrentIndex(0);
  f.Control<QPushButton>("cbZero")->click();  // offset 1.5
  f.provider.Raise(0xA1, "2.25");
  f.Control<QListWidget>("cbTagList")->setCurrentRow(1);
  f.provider.Raise(0xB2, "7");
  log->click();
  // The handler refers to local variables of this test, so it must be gone before they are.
  orvian::SetSaveDialogHandler({});
  QCOMPARE(log->text(), QStringLiteral("Start Log"));
  QVERIFY(view->isEnabled());
  QCOMPARE(frm.currentTag(), 0xB2);
  const QStringList lines = QString::fromLatin1(testing_support::ReadAll(path)).split("\r\n", Qt::SkipEmptyParts);
  // One heading and three values. The packets raised before the button was pressed are not in the
  // file.
  QCOMPARE(lines.size(), 4);
  QVERIFY(lines[0].startsWith(QStringLiteral("mS Elapsed")));
  QStringList values;
  for (int i = 1; i < lines.size(); ++i) values << lines[i].section(',', 1, 1);
  // Unformatted, after the zero offset; tag B2's value after the switch,
  // where its stored zero (none) applies.
  QCOMPARE(values, (QStringList{"1.5", "0.75", "7"}));
}

// A change of channel leaves no tag viewed until the next packet. The log stays open meanwhile,
// but its button is disabled; the first tag heard on the new channel is viewed, enables the button
// and goes on in the same file.
void MainFrmValuesTest::logButtonsAcrossAChannelChange() {
  Fixture f;
  MainFrm& frm = f.Loaded();
  QTemporaryDir logs;
  const QString path = logs.path() + "/log.csv";
  orvian::SetSaveDialogHandler([&](const orvian::SaveDialogRequest&) { return path; });
  f.provider.Raise(0xA1, "1");
  auto* log = f.Control<QPushButton>("cbLog");
  log->click();
  orvian::SetSaveDialogHandler({});
  f.Control<QComboBox>("ddChannel")->setCurrentIndex(0);
  QVERIFY(orvian::Logging);
  QVERIFY(!log->isEnabled());
  QCOMPARE(log->text(), QStringLiteral("Stop Log"));
  f.provider.Raise(0xC3, "5");
  QCOMPARE(frm.currentTag(), 0xC3);
  QVERIFY(log->isEnabled());
  QCOMPARE(log->text(), QStringLiteral("Stop Log"));
  log->click();
  const QString text = QString::fromLatin1(testing_support::ReadAll(path));
  // The heading and the 5. The 1 came before the log was started.
  QCOMPARE(text.count("\r\n"), 2);
  QVERIFY(text.contains(QStringLiteral(",5,")));
}

// Provides the QApplication that the widgets need. The moc output is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(MainFrmValuesTest)
#include "mainfrm_values_test.moc"
