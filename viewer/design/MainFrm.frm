# The stored design of the viewer's main window: every control in the order
# the window creates it, with its stored properties. Lengths are twips (15 per
# pixel); colours are 0x00BBGGRR. Placement comes from the window's layouts;
# Width and Height of a plain control are the least room it is given, and the
# controls inside the LCD panel keep their stored places.
[MainFrm]
Class = Form
Caption = "Zeb Data Provider Viewer"
Font = "MS Sans Serif", 8.25
ClientWidth = 10530
ClientHeight = 4755
Icon = "AAA"

[Label1(0)]
Class = Label
Caption = "Data Tag List"

[cbTagList]
Class = ListBox
Font = "MS Sans Serif", 12
ToolTipText = "Click on a tag in this list to view the data"
Width = 1455
Height = 3375

[cbRefresh]
Class = CommandButton
Caption = "<< Refresh"
ToolTipText = "Refresh the data tag list"
Width = 1215

[chlabel]
Class = Label
Caption = "Viewing data providers on channel:"
Font = "MS Sans Serif", 12

[ddChannel]
Class = ComboBox
List = "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16"
ToolTipText = "Select radio channel to view"
Width = 855

[cbSleepAll]
Class = CommandButton
Caption = "Sleep All"
ToolTipText = "Sleep all devices on the current channel"
Width = 1095

[BroadcastWake]
Class = CommandButton
Caption = "Wake All"
ToolTipText = "Wake all devices on the current channel"
Width = 1095

[Label1(1)]
Class = Label
Caption = "Data Tag Value"

[Taglabel]
Class = Label
Caption = ""
Font = "Arial", 36, Bold
ToolTipText = "Shows the Data Tag of the device being viewed"
Width = 2295

[eLCDContainer1]
Class = Orvian.eLCDContainer
Width = 8295
Height = 2055
BorderStyle = 1
BackColor = 0xC6F1E1
OnColor = 0x008000
OffColor = 0xB2ECD6
Scheme = 3

[eLCD1]
Class = Orvian.eLCD
Container = "eLCDContainer1"
Left = 180
Top = 60
Width = 8175
Height = 1470
BackColor = 0xC6F1E1
OnColor = 0x008000
OffColor = 0xB2ECD6
Size = 347
Caption = "0"

[eLCDText3]
Class = Orvian.eLCDText
Container = "eLCDContainer1"
Left = 5640
Top = 1680
Width = 435
Height = 300
Font = "MS Sans Serif", 12, Bold
Caption = "LQI"
BackColor = 0xC6F1E1
OnColor = 0x008000
OffColor = 0xB2ECD6
State = True

[eLQI]
Class = Orvian.eLCDBar
Container = "eLCDContainer1"
Left = 6240
Top = 1740
Width = 1455
Height = 195
BackColor = 0xC6F1E1
OnColor = 0x008000
OffColor = 0xB2ECD6
ToolTipText = "Current device Link Quality Indicator"

[eError]
Class = Orvian.eLCDText
Container = "eLCDContainer1"
Left = 2760
Top = 1680
Width = 600
Height = 300
Font = "MS Sans Serif", 12, Bold
Caption = "Error"
BackColor = 0xC6F1E1
OnColor = 0x008000
OffColor = 0xB2ECD6
ToolTipText = "Current device reports an error"

[eLoBatt]
Class = Orvian.eLCDText
Container = "eLCDContainer1"
Left = 4020
Top = 1680
Width = 885
Height = 300
Font = "MS Sans Serif", 12, Bold
Caption = "Lo Batt"
BackColor = 0xC6F1E1
OnColor = 0x008000
OffColor = 0xB2ECD6
ToolTipText = "Current device reports low battery"

[eZeroed]
Class = Orvian.eLCDText
Container = "eLCDContainer1"
Left = 300
Top = 1680
Width = 855
Height = 300
Font = "MS Sans Serif", 12, Bold
Caption = "Zeroed"
BackColor = 0xC6F1E1
OnColor = 0x008000
OffColor = 0xB2ECD6

[Label11]
Class = Label
Caption = "Decimal Places To Display:"

[dddPlaces]
Class = ComboBox
List = "0", "1", "2", "3", "4", "5", "6", "7"
ToolTipText = "Select the number of decimal places to display"
Width = 615

[cbZero]
Class = CommandButton
Caption = "Zero"
Enabled = False
ToolTipText = "Toggle between actual value and zeroed value"
Width = 1215

[Label1(2)]
Class = Label
Caption = "Packets Per Second:"

[PerSec]
Class = Label
Caption = "0"
ToolTipText = "Shows how many packets of data are being received per second"
Width = 735

[cbLog]
Class = CommandButton
Caption = "Start Log"
Enabled = False
ToolTipText = "Log the currently viewed device to a CSV file"
Width = 1095

[cbView]
Class = CommandButton
Caption = "View"
Enabled = False
ToolTipText = "View the last created CSV file"
Width = 855

[SleepByTag]
Class = CommandButton
Caption = "Sleep Viewed"
Enabled = False
ToolTipText = "Sleep the currently viewed device"
Width = 1215

[VersionLabel]
Class = Label
Caption = "..."
Font = "Arial", 6.75

[sectimer]
Class = Timer
Interval = 1000
Enabled = True

[KeepAwakeTimer]
Class = Timer
Interval = 3000
Enabled = True

[SkinFramework1]
Class = SkinFramework
