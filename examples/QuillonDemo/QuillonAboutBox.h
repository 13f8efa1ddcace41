// QuillonAboutBox: the small modal window that states the library's version.
#pragma once

#include <QDialog>
#include <QPixmap>

class QKeyEvent;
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

 protected:
  // No button of the box is a cancel button: Escape does not close it.
  void keyPressEvent(QKeyEvent* Event) override;
};

// The logo, 253 by 125 pixels, drawn by the program itself.
QPixmap QuillonLogo();

// Creates the box with no owner, sets the version text, shows it modally, destroys it.
void ShowAboutBox();

}  // namespace quillon::demo
