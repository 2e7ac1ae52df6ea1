#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace vesk::workspace {

inline constexpr const char* SOURCE_FILE = "other/saved.vk";

// The file's bytes for an editor text: the UTF-8 byte-order mark, then the text, LF kept as LF.
QByteArray encode_source(const QString& text);

// The editor text in a file's bytes: a leading byte-order mark dropped, CR LF and lone CR
// made LF. Nothing when the bytes are not valid UTF-8.
std::optional<QString> decode_source(QByteArrayView bytes);

// Replaces SOURCE_FILE with the text in one step; false (and the old file whole) on failure.
bool save(const QString& text);

// The text of SOURCE_FILE, or nothing when it is missing, unreadable or not UTF-8.
std::optional<QString> open_file();

}  // namespace vesk::workspace
