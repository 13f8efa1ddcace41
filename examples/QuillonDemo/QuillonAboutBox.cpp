/*
 * Paints the Quillon logo at run time and shows it in a fixed-size modal box with the version
 * text. ShowAboutBox drives it all: it builds the form, whose constructor fetches the pixmap from
 * QuillonLogo, then places it, fills in the version and runs it. The version label stays empty
 * until ShowAboutBox sets it, so a form created any other way shows no version.
 */
#include "QuillonAboutBox.h"

#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>
#include <QScreen>

#include <memory>

#include "QuillonDemoMain.h"

namespace quillon::demo {

QPixmap QuillonLogo() {
  // The same size as LogoImage's geometry in the form's constructor; change both together or the
  // picture is cropped or off centre.
  QPixmap Logo(253, 125);
  Logo.fill(Qt::white);
  QPainter P(&Logo);
  P.setRenderHint(QPainter::Antialiasing);

  // A quill: the vane as two curves meeting at the tip, the shaft down its middle.
  QPainterPath Vane;
  Vane.moveTo(20, 112);
  Vane.cubicTo(34, 70, 62, 28, 104, 8);
  Vane.cubicTo(94, 40, 70, 78, 28, 108);
  Vane.closeSubpath();
  QLinearGradient Fill(20, 112, 104, 8);
  Fill.setColorAt(0.0, QColor(0x1f, 0x4e, 0x8c));
  Fill.setColorAt(1.0, QColor(0x5a, 0xa9, 0xe6));
  P.setPen(QPen(QColor(0x17, 0x3a, 0x68), 1.2));
  P.setBrush(Fill);
  P.drawPath(Vane);
  P.setPen(QPen(QColor(0xf4, 0xf8, 0xfc), 1.6));
  P.drawLine(QPointF(24, 110), QPointF(98, 14));
  for (int I = 0; I < 6; ++I) {  // notches in the vane
    const qreal T = 0.25 + 0.11 * I;
    // Walks down the shaft line from (24, 110) to (98, 14): T = 0.25 gives (42.5, 86) for the
    // first notch, T = 0.80 gives (83.2, 33.2) for the last.
    const QPointF On(24 + (98 - 24) * T, 110 + (14 - 110) * T);
    P.drawLine(On, On + QPointF(9, 3));
  }

  // A serial frame under the word: bytes as small boxes, the last two as the check.
  for (int I = 0; I < 8; ++I) {
    const QRectF Box(118 + I * 15, 86, 12, 10);
    P.setPen(Qt::NoPen);
    P.setBrush(I >= 6 ? QColor(0xe0, 0x8a, 0x1e) : QColor(0x5a, 0xa9, 0xe6));
    P.drawRoundedRect(Box, 2, 2);
  }

  P.setPen(QColor(0x17, 0x3a, 0x68));
  QFont Title(QStringLiteral("DejaVu Sans"), 1);
  Title.setPixelSize(36);
  Title.setBold(true);
  P.setFont(Title);
  P.drawText(QRectF(112, 30, 141, 46), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Quillon"));
  QFont Sub(QStringLiteral("DejaVu Sans"), 1);
  Sub.setPixelSize(11);
  P.setFont(Sub);
  P.setPen(QColor(0x44, 0x55, 0x66));
  P.drawText(QRectF(114, 100, 139, 16), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Modbus RTU / ASCII"));
  return Logo;
}

TQuillonAboutForm::TQuillonAboutForm(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("QuillonAboutForm"));
  setWindowTitle(QStringLiteral("About Quillon"));
  setFont(DesignFont(8));
  setFixedSize(312, 344);
  QPalette White = palette();
  White.setColor(QPalette::Window, Qt::white);
  setPalette(White);
  setAutoFillBackground(true);

  LogoImage = new QLabel(this);
  LogoImage->setObjectName(QStringLiteral("LogoImage"));
  LogoImage->setPixmap(QuillonLogo());
  LogoImage->setGeometry(29, 16, 253, 125);

  VersionLabel = new QLabel(this);
  VersionLabel->setObjectName(QStringLiteral("VersionLabel"));
  QFont Bold = font();
  Bold.setBold(true);
  VersionLabel->setFont(Bold);
  VersionLabel->move(16, 144);

  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setGeometry(224, 312, 81, 25);
  OKButton->setDefault(true);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

void TQuillonAboutForm::CentreOn(const QWidget* Window) {
  QRect Area;
  // A default QRect is invalid, so with neither a visible window nor a screen the box is left
  // where Qt puts it.
  if (Window && Window->isVisible()) Area = Window->frameGeometry();
  else if (const QScreen* Screen = QGuiApplication::primaryScreen()) Area = Screen->geometry();
  if (Area.isValid()) move(Area.center() - QPoint(width() / 2, height() / 2));
}

void ShowAboutBox(QWidget* Owner) {
  // No Qt parent, so the unique_ptr is the only owner and destroys the box once exec() returns.
  const auto Box = std::make_unique<TQuillonAboutForm>(nullptr);
  Box->CentreOn(Owner ? Owner->window() : nullptr);
  Box->VersionLabel->setText(QString::fromUtf8(VersionLine));
  // The constructor only moved the label, so it must be sized to its text here or the version
  // could be cut off.
  Box->VersionLabel->adjustSize();
  Box->exec();
}

}  // namespace quillon::demo
