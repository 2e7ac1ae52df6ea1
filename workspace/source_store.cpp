#include "source_store.h"

namespace vesk::workspace {

QByteArray encode_source(const QString&) { return {}; }
std::optional<QString> decode_source(QByteArrayView) { return std::nullopt; }
bool save(const QString&) { return false; }
std::optional<QString> open_file() { return std::nullopt; }

}  // namespace vesk::workspace
