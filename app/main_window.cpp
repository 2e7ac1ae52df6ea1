/*
 * Builds the fixed-size workbench window: a dark palette, icons loaded from two files, a
 * plain-text editor, an Options label and five buttons. Each button is wired to a handler wrapped
 * by guarded, so a std::exception thrown by that handler is dropped and the window goes on.
 * Compile sends the editor text through the shared compiler_state, and the other buttons call
 * workspace functions. get_editor_text and replace_editor_text move text between the editor and
 * QString. start_up must run before run_until_closed, which shows the window and ends the process
 * with _Exit after the event loop returns.
 */
#include "main_window.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "launchers.h"
#include "source_store.h"

namespace vesk::app {

namespace {

constexpr auto BUTTON_STYLE =
    "QPushButton { background-color: #1e1b4b; color: white; border: 2px solid white; border-radius: 8px; }"
    "QPushButton:hover { background-color: #262255; }";

QFont arial_20() { return QFont(QStringLiteral("Arial"), 20); }

// A file that cannot be read throws compiler::startup_error with the path and the reader's reason,
// so start_up fails before the window is shown.
QImage decode(const char* path) {
  QImageReader reader(QString::fromLatin1(path));
  QImage image = reader.read();
  if (image.isNull())
    throw compiler::startup_error(std::string(path) + ": cannot load the icon: " + reader.errorString().toStdString());
  return image;
}

// A button operation that fails ends itself only; the window goes on.
template <typename Operation>
auto guarded(Operation operation) {
  // The lambda owns the operation by move. Only std::exception is caught, and the failure is
  // dropped without any message.
  return [operation = std::move(operation)] {
    try {
      operation();
    } catch (const std::exception&) {
    }
  };
}

// Buttons are children of root, so Qt deletes them with it. The callers space them 55 pixels
// apart: y = 70, 125, 180, 235, 290.
QPushButton* add_button(QWidget* root, const char* name, const char* text, int y) {
  auto* button = new QPushButton(QString::fromLatin1(text), root);
  button->setObjectName(QString::fromLatin1(name));
  button->setAccessibleName(QString::fromLatin1(text));
  button->setStyleSheet(QString::fromLatin1(BUTTON_STYLE));
  button->setFont(arial_20());
  button->setGeometry(10, y, 160, 40);
  return button;
}

}  // namespace

QString get_editor_text(const QPlainTextEdit& textbox) {
  // toPlainText() turns non-breaking spaces and line separators into plain ones;
  // the raw text keeps them, with U+2029 between blocks.
  QString text = textbox.document()->toRawText();
  // For example, two lines "a" and "b" come back raw as "a", U+2029, "b" and leave here as "a\nb".
  text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  return text;
}

void replace_editor_text(QPlainTextEdit& textbox, const QString& text) {
  QTextCursor cursor(textbox.document());
  // One edit block: one undo step, and the layout runs once rather than per line.
  cursor.beginEditBlock();
  cursor.select(QTextCursor::Document);
  cursor.insertText(text);
  cursor.endEditBlock();
  // After insertText the cursor sits at the end. Moving it to the start and setting it on the
  // editor puts the caret and the view at the top.
  cursor.movePosition(QTextCursor::Start);
  textbox.setTextCursor(cursor);
}

void run_until_closed(workbench& wb) {
  wb.root->show();
  const int status = QApplication::exec();
  // _Exit runs no destructors or atexit handlers and does not flush stdio, so both streams are
  // flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

std::unique_ptr<workbench> start_up(compiler::service svc) {
  auto wb = std::make_unique<workbench>();

  wb->root = std::make_unique<QWidget>();
  QWidget* root = wb->root.get();
  root->setObjectName(QStringLiteral("root"));
  root->setWindowTitle(QStringLiteral("Vesk Programing"));
  root->resize(1200, 700);
  root->setFixedSize(1200, 700);
  QPalette palette = root->palette();
  palette.setColor(QPalette::Window, QColor(0x18, 0x18, 0x18));
  root->setPalette(palette);
  root->setAutoFillBackground(true);

  // If this call or a decode below throws, the exception leaves start_up, and wb, root included,
  // is destroyed on the way out.
  wb->compiler = compiler::compiler_state::start_up(std::move(svc));

  root->setWindowIcon(QIcon(QPixmap::fromImage(decode(ICON_FILE))));

  // Both icon files must load. The PNG's icon replaces the one just set from ICON_FILE and also
  // becomes the application-wide icon.
  wb->img = decode(ICON_IMAGE);
  const QIcon icon(QPixmap::fromImage(wb->img));
  root->setWindowIcon(icon);
  QApplication::setWindowIcon(icon);

  auto* textbox = new QPlainTextEdit(root);
  textbox->setObjectName(QStringLiteral("textbox"));
  textbox->setAccessibleName(QStringLiteral("Vesk source editor"));
  textbox->setStyleSheet(QStringLiteral(
      "QPlainTextEdit { background-color: #1e1b4b; color: white; border: 2px solid white; }"));
  textbox->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  textbox->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  textbox->setGeometry(180, 25, 1000, 650);
  // root owns the editor as its Qt parent, so wb keeps only a raw pointer.
  wb->textbox = textbox;

  auto* options_text = new QLabel(QStringLiteral("Options"), root);
  options_text->setObjectName(QStringLiteral("options_text"));
  options_text->setAccessibleName(QStringLiteral("Options"));
  options_text->setStyleSheet(QStringLiteral("QLabel { color: #ffffff; background-color: #181818; }"));
  options_text->setFont(arial_20());
  // Sizes the label to fit "Options" in the 20-point font before it is placed.
  options_text->adjustSize();
  options_text->move(55, 25);
  wb->options_text = options_text;

  wb->compile_button = add_button(root, "compile_button", "Compile", 70);
  wb->start_button = add_button(root, "start_button", "Start", 125);
  wb->save_button = add_button(root, "save_button", "Save", 180);
  wb->load1_button = add_button(root, "load1_button", "Load", 235);
  wb->help_button = add_button(root, "help_button", "Wiki", 290);

  // Each click handler holds its own copy of the shared_ptr, so compiler_state lives as long as
  // the connection does. Passing root as the context drops every connection when root is
  // destroyed, so textbox is never used after the editor is gone.
  const auto compiler = wb->compiler;
  QObject::connect(wb->compile_button, &QPushButton::clicked, root, guarded([compiler, textbox] {
    // toStdString encodes the text as UTF-8.
    compiler->send(get_editor_text(*textbox).toStdString());
  }));
  QObject::connect(wb->start_button, &QPushButton::clicked, root, guarded([] { workspace::start(); }));
  QObject::connect(wb->save_button, &QPushButton::clicked, root,
                   guarded([textbox] { workspace::save(get_editor_text(*textbox)); }));
  QObject::connect(wb->load1_button, &QPushButton::clicked, root, guarded([textbox] {
    // When open_file yields no value, the editor keeps its text.
    if (auto text = workspace::open_file()) replace_editor_text(*textbox, *text);
  }));
  QObject::connect(wb->help_button, &QPushButton::clicked, root, guarded([] { workspace::open_wiki_file(); }));

  return wb;
}

}  // namespace vesk::app
