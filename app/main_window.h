#pragma once

#include <QImage>
#include <QString>

#include <memory>

#include "chat_client.h"
#include "compile.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace vesk::app {

inline constexpr const char* ICON_FILE = "assets/logo.ico";
inline constexpr const char* ICON_IMAGE = "assets/logo.png";

// The process-wide objects of the window, created by start_up in their fixed order.
struct workbench {
  std::unique_ptr<QWidget> root;
  std::shared_ptr<compiler::compiler_state> compiler;
  QImage img;  // held for the window's whole life
  QPlainTextEdit* textbox = nullptr;
  QLabel* options_text = nullptr;
  QPushButton* compile_button = nullptr;
  QPushButton* start_button = nullptr;
  QPushButton* save_button = nullptr;
  QPushButton* load1_button = nullptr;
  QPushButton* help_button = nullptr;
};

// Builds the window in its fixed order; a missing key file or icon throws
// compiler::startup_error before the editor exists. The window is not shown yet.
std::unique_ptr<workbench> start_up(compiler::service svc);

// Shows the window and runs the event loop until it closes, then ends the process
// at once with the loop's status: compile workers still waiting on the service are
// abandoned rather than have what they use destroyed under them.
[[noreturn]] void run_until_closed(workbench& wb);

// The whole editor content, every character as typed, with LF line ends.
QString get_editor_text(const QPlainTextEdit& textbox);

// Deletes the whole content and inserts text at the start, as one undoable step.
void replace_editor_text(QPlainTextEdit& textbox, const QString& text);

}  // namespace vesk::app
