#pragma once

namespace vesk::workspace {

inline constexpr const char* PROGRAM_FILE = "other/output.py";
inline constexpr const char* WIKI_FILE = "other/Wiki.exe";

// Runs the generated program with a Python 3 interpreter in a console window of its own.
// Returns whether a child was started; never waits for it.
bool start();

// Starts the documentation program with no arguments; whether a child was started.
bool open_wiki_file();

}  // namespace vesk::workspace
