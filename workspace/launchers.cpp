#include "launchers.h"

namespace vesk::workspace {

bool start() { return false; }
bool open_wiki_file() { return false; }

}  // namespace vesk::workspace
