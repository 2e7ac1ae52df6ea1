// The yardstick for start-up: bare Qt showing the workbench's seven widgets with
// the same style sheets and fonts, and nothing else (no key file, icons or network).
#include <QApplication>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextOption>
#include <QWidget>

// Repeats start_up's widget setup without icons, compiler state, object names or signal
// connections. The measured start-up therefore differs from the workbench's only by those.
int main(int argc, char* argv[]) {
  QApplication qt(argc, argv);
  // root lives on the stack. The widgets made with new are its children and are deleted when it
  // goes at the end of main.
  QWidget root;
  root.setWindowTitle(QStringLiteral("Vesk Programing"));
  root.setFixedSize(1200, 700);
  QPalette palette = root.palette();
  palette.setColor(QPalette::Window, QColor(0x18, 0x18, 0x18));
  root.setPalette(palette);
  root.setAutoFillBackground(true);

  auto* textbox = new QPlainTextEdit(&root);
  textbox->setStyleSheet(QStringLiteral(
      "QPlainTextEdit { background-color: #1e1b4b; color: white; border: 2px solid white; }"));
  textbox->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  textbox->setGeometry(180, 25, 1000, 650);

  const QFont font(QStringLiteral("Arial"), 20);
  auto* label = new QLabel(QStringLiteral("Options"), &root);
  label->setStyleSheet(QStringLiteral("QLabel { color: #ffffff; background-color: #181818; }"));
  label->setFont(font);
  label->adjustSize();
  label->move(55, 25);

  const char* texts[] = {"Compile", "Start", "Save", "Load", "Wiki"};
  // y steps by 55 from 70, giving 70, 125, 180, 235 and 290, the same positions start_up gives its
  // buttons.
  int y = 70;
  for (const char* text : texts) {
    auto* button = new QPushButton(QString::fromLatin1(text), &root);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #1e1b4b; color: white; border: 2px solid white; border-radius: 8px; }"
        "QPushButton:hover { background-color: #262255; }"));
    button->setFont(font);
    button->setGeometry(10, y, 160, 40);
    y += 55;
  }
  root.show();
  // Returns the loop's status normally, so destructors run, unlike the workbench's _Exit.
  return QApplication::exec();
}
