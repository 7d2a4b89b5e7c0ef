#pragma once
// LCD legend: a fixed word that shows lit in OnColor, or faintly in OffColor
// when off; in inverse mode the word is cut out of a filled block. The control
// is always exactly the size of its word.
#include <QFont>
#include <functional>

#include "viewer/lcd/eLCDBase.h"

class eLCDLabel;

class eLCDText : public eLCDBase {
  Q_OBJECT
  Q_PROPERTY(QVariant Caption READ caption WRITE setCaption)
  Q_PROPERTY(bool State READ state WRITE setState)
  Q_PROPERTY(bool Inverse READ inverse WRITE setInverse)
  Q_PROPERTY(QFont Font READ surfaceFont WRITE setSurfaceFont)
  Q_PROPERTY(bool FontBold READ fontBold WRITE setFontBold)
  Q_PROPERTY(bool FontItalic READ fontItalic WRITE setFontItalic)
  Q_PROPERTY(QString FontName READ fontName WRITE setFontName)
  Q_PROPERTY(float FontSize READ fontSize WRITE setFontSize)
  Q_PROPERTY(bool FontStrikethru READ fontStrikethru WRITE setFontStrikethru)
  Q_PROPERTY(bool FontUnderline READ fontUnderline WRITE setFontUnderline)

 public:
  static constexpr qint32 InitialBackColor = 0x9CB492;
  static const QString DefaultCaption;  // "Caption"
  static QFont initialFont();           // MS Sans Serif, 12 points, bold

  explicit eLCDText(QWidget* parent = nullptr);

  QString progId() const override { return QStringLiteral("Orvian.eLCDText"); }
  void ReadProperties(const PropertyBag& bag) override;
  void WriteProperties(PropertyBag& bag) const override;
  QString memberForDispId(qint32 dispId) const override;

  QVariant caption() const { return caption_; }
  void setCaption(const QVariant& value);
  bool state() const { return state_; }
  void setState(bool on);
  bool inverse() const { return inverse_; }
  void setInverse(bool on);

  QFont surfaceFont() const { return font(); }
  void setSurfaceFont(const QFont& f);
  bool fontBold() const { return font().bold(); }
  void setFontBold(bool on);
  bool fontItalic() const { return font().italic(); }
  void setFontItalic(bool on);
  QString fontName() const { return font().family(); }
  void setFontName(const QString& name);
  float fontSize() const { return static_cast<float>(font().pointSizeF()); }
  void setFontSize(float points);
  bool fontStrikethru() const { return font().strikeOut(); }
  void setFontStrikethru(bool on);
  bool fontUnderline() const { return font().underline(); }
  void setFontUnderline(bool on);

  void ApplyColors();
  void ApplyFont();

  // The font a host gives its controls: the parent's, else the application's.
  QFont ambientFont() const;

 protected:
  void afterOnColorWrite() override { ApplyColors(); }
  void afterOffColorWrite() override { ApplyColors(); }
  // Always the extent of the word in the surface's font.
  QSize fittedSize(const QSize& current) const override;

 private:
  void ResizeComputation();
  QString captionText() const;
  void changeFont(const QString& name, const std::function<void(QFont&)>& change);

  QVariant caption_;
  bool state_ = false;
  bool inverse_ = false;
  bool inResize_ = false;
  eLCDLabel* labelBack_;
  eLCDLabel* labelFore_;
};
