#include "source_store.h"

#include <QFile>
#include <QFileDevice>
#include <QIODevice>
#include <QSaveFile>
#include <QStringDecoder>

#include <cctype>

namespace vesk::workspace {

namespace {

constexpr QByteArrayView BOM("\xEF\xBB\xBF", 3);

}  // namespace

QByteArray encode_source(const QString& text) {
  const QByteArray body = text.toUtf8();
  QByteArray bytes;
  bytes.reserve(BOM.size() + body.size());
  bytes.append(BOM);
  bytes.append(body);
  return bytes;
}

std::optional<QString> decode_source(QByteArrayView bytes) {
  // Stateless, so a sequence cut off at the end counts as an error too. Qt's decoder refuses
  // overlong forms, encoded surrogates and values past U+10FFFF, and drops only the first mark.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(bytes);
  if (decoder.hasError()) return std::nullopt;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

bool save(const QString& text) {
  QSaveFile file(QString::fromLatin1(SOURCE_FILE));
  // Writing in place when no temporary file can be made would leave half a file on a crash.
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly)) return false;
  const QByteArray bytes = encode_source(text);
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return false;
  }
  // commit() flushes and renames; on any failure it removes the temporary file itself.
  return file.commit();
}

std::optional<QString> open_file() {
  QFile file(QString::fromLatin1(SOURCE_FILE));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return decode_source(bytes);
}

}  // namespace vesk::workspace
