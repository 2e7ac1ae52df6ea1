#include "launchers.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vesk::workspace {

namespace {

// Detached: never waited for and no handle kept, so the child outlives the click and
// leaves no zombie. False when it could not be started at all.
bool start_detached(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  return process.startDetached();
}

#ifdef _WIN32

bool start_program() {
  const QString python = QStandardPaths::findExecutable(QStringLiteral("python"));
  if (python.isEmpty()) return false;
  QProcess process;
  process.setProgram(python);
  process.setArguments({QString::fromLatin1(PROGRAM_FILE)});
  // A console of its own, so the program's input and output are the user's to see.
  process.setCreateProcessArgumentsModifier(
      [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NEW_CONSOLE; });
  return process.startDetached();
}

#else

// How each terminal takes a command and its arguments as separate words. Terminals whose
// flag takes one string to split again (xfce4-terminal -e, lxterminal -e) are run through
// the flag that keeps the words apart, or left out.
struct terminal {
  const char* name;
  const char* run_flag;  // nullptr: the command follows the terminal's own options
};

constexpr terminal TERMINALS[] = {
    {"x-terminal-emulator", "-e"},  // Debian's chosen terminal; -e is its promised convention
    {"gnome-terminal", "--"},       // its -e and -x are deprecated
    {"konsole", "-e"},
    {"xfce4-terminal", "-x"},
    {"mate-terminal", "-x"},
    {"terminator", "-x"},
    {"kitty", nullptr},
    {"alacritty", "-e"},
    {"foot", nullptr},
    {"urxvt", "-e"},
    {"st", "-e"},
    {"xterm", "-e"},
};

QString find_python() {
  QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
  if (python.isEmpty()) python = QStandardPaths::findExecutable(QStringLiteral("python"));
  return python;
}

bool start_program() {
  const QString python = find_python();
  if (python.isEmpty()) return false;
  const QStringList command{python, QString::fromLatin1(PROGRAM_FILE)};

  for (const terminal& term : TERMINALS) {
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(term.name));
    if (path.isEmpty()) continue;
    QStringList arguments;
    if (term.run_flag) arguments << QString::fromLatin1(term.run_flag);
    arguments << command;
    // A terminal that fails to start has started nothing, so the next one may be tried.
    if (start_detached(path, arguments)) return true;
  }
  // No window of its own then, but the program still runs.
  return start_detached(python, command.sliced(1));
}

#endif

}  // namespace

bool start() { return start_program(); }

bool open_wiki_file() { return start_detached(QString::fromLatin1(WIKI_FILE), {}); }

}  // namespace vesk::workspace
