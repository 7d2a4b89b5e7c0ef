#pragma once
// A windowless-style text label, part of a control: sizes itself to its text,
// draws it in one colour, with or without a filled background.
#include <QString>
#include <QWidget>

class eLCDLabel : public QWidget {
  Q_OBJECT
 public:
  explicit eLCDLabel(QWidget* parent);

  QString text() const { return text_; }
  void setText(const QString& text);
  qint32 foreColor() const { return foreColor_; }
  void setForeColor(qint32 color);
  qint32 backColor() const { return backColor_; }
  void setBackColor(qint32 color);
  bool opaque() const { return opaque_; }
  void setOpaque(bool opaque);
  void setLabelFont(const QFont& font);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void autoSize();

  QString text_;
  qint32 foreColor_ = 0;
  qint32 backColor_ = 0xFFFFFF;
  bool opaque_ = false;
};
