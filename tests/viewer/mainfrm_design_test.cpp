// The stored-design reader: sections, control arrays, value kinds, fonts,
// and lines it cannot read reported with their numbers.
#include <QFont>
#include <QTest>

#include "viewer/FormDesign.h"

// The design is a resource of the window's static library.
static void InitDesignResource() { Q_INIT_RESOURCE(mainfrm); }

using orvian::FormDesign;
using orvian::ParseFormDesign;

// Feeds the reader small designs as literal text and checks the controls and errors it returns. A
// bad line does not stop the reading: it leaves a message in errors and the next line is read.
class MainFrmDesignTest : public QObject {
  Q_OBJECT

 private slots:
  void valuesOfEveryKind() {
    const FormDesign d = ParseFormDesign(QStringLiteral(
        "# a comment\n"
        "[Label1(2)]\n"
        "Class = Label\n"
        "Caption = \"Say \"\"hi\"\", twice\"\n"
        "Enabled = False\n"
        "[eLCD1]\n"
        "Class = Orvian.eLCD\n"
        "Container = \"panel\"\n"
        "BackColor = 0xC6F1E1\n"
        "Sentinel = 0x80000016\n"
        "Size = 347\n"
        "Ratio = 6.75\n"
        "List = \"1\", \"2\", \"3\"\n"
        "Font = \"MS Sans Serif\", 12, Bold, Italic\n"));
    QVERIFY2(d.errors.isEmpty(), qPrintable(d.errors.join("; ")));
    QCOMPARE(d.controls.size(), 2);
    const auto* label = d.find("Label1", 2);
    QVERIFY(label);
    QCOMPARE(label->className, QStringLiteral("Label"));
    // A doubled quote stands for one quote, and a comma inside quotes does not start a list.
    QCOMPARE(label->properties.value("Caption").toString(), QStringLiteral("Say \"hi\", twice"));
    QCOMPARE(label->properties.value("Enabled"), QVariant(false));
    // Label1 exists only as element 2 of a control array, so the name without an index finds
    // nothing.
    QVERIFY(!d.find("Label1"));
    const auto* lcd = d.find("eLCD1");
    QVERIFY(lcd);
    QCOMPARE(lcd->container, QStringLiteral("panel"));
    QCOMPARE(lcd->properties.value("BackColor").toInt(), 0xC6F1E1);
    // Above the largest signed 32-bit number, the value keeps its bits and wraps: 2147483670 reads
    // back as -2147483626.
    QCOMPARE(lcd->properties.value("Sentinel").toInt(), qint32(0x80000016));
    QCOMPARE(lcd->properties.value("Size"), QVariant(347));
    QCOMPARE(lcd->properties.value("Ratio").toDouble(), 6.75);
    QCOMPARE(lcd->properties.value("List").toStringList(), (QStringList{"1", "2", "3"}));
    const QFont font = lcd->properties.value("Font").value<QFont>();
    QCOMPARE(font.family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(font.pointSizeF(), 12.0);
    QVERIFY(font.bold() && font.italic());
    QVERIFY(!lcd->properties.contains("Class"));
  }

  void unreadableLinesAreReportedWithTheirNumbers() {
    const FormDesign d = ParseFormDesign(QStringLiteral(
        "Orphan = 1\n"
        "[ok]\n"
        "Caption = \"unterminated\n"
        "Font = \"Arial\"\n"
        "Font = \"Arial\", 9, Heavy\n"
        "[bad name]\n"
        "Value = 12abc\n"
        "Fine = 3\n"));
    QCOMPARE(d.errors.size(), 6);
    QVERIFY(d.errors[0].startsWith(QStringLiteral("line 1:")));
    QVERIFY(d.errors[2].startsWith(QStringLiteral("line 4:")));
    QVERIFY(d.errors[4].startsWith(QStringLiteral("line 6:")));
    QCOMPARE(d.find("ok")->properties.value("Fine"), QVariant(3));
  }

  void shippedDesignReads() {
    // Must come before the load, since a resource in a static library may not be registered by
    // itself.
    InitDesignResource();
    const FormDesign d = orvian::LoadFormDesign(QStringLiteral(":/MainFrm/MainFrm.frm"));
    QVERIFY2(d.errors.isEmpty(), qPrintable(d.errors.join("; ")));
    QVERIFY(d.find("eLCDContainer1"));
    QCOMPARE(d.find("eLCDContainer1")->properties.value("Scheme"), QVariant(3));
    QCOMPARE(orvian::LoadFormDesign(QStringLiteral(":/no/such.frm")).errors.size(), 1);
  }
};

QTEST_MAIN(MainFrmDesignTest)
#include "mainfrm_design_test.moc"
