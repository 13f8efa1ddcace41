// QuillonAboutBox: the small modal window that states the library's version.
#pragma once

#include <QDialog>
#include <QPixmap>

class QLabel;
class QPushButton;

namespace quillon::demo {

class TQuillonAboutForm : public QDialog {
  Q_OBJECT

 public:
  explicit TQuillonAboutForm(QWidget* Parent = nullptr);

  QLabel* LogoImage;
  QLabel* VersionLabel;
  QPushButton* OKButton;

  // Centres the box on Window, or on the screen when there is none to be seen.
  void CentreOn(const QWidget* Window);
};

// The logo, 253 by 125 pixels, drawn by the program itself.
QPixmap QuillonLogo();

// Creates the box, sets the version text, shows it modally centred on Owner's window (the
// screen without one), destroys it.
void ShowAboutBox(QWidget* Owner = nullptr);

}  // namespace quillon::demo
