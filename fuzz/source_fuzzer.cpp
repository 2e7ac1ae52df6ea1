// Any bytes found in the saved source file: decoding never crashes, never keeps a
// CR, and a decoded text saved again decodes to itself.
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "source_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vesk::workspace::decode_source(QByteArrayView(data, static_cast<qsizetype>(size)));
  if (!text) return 0;
  if (text->contains(QLatin1Char('\r'))) std::abort();
  const auto again = vesk::workspace::decode_source(vesk::workspace::encode_source(*text));
  if (!again || *again != *text) std::abort();
  return 0;
}
