# One place for the warning flags every target of ours links.
add_library(vesk_warnings INTERFACE)
if(MSVC)
  target_compile_options(vesk_warnings INTERFACE /W4 $<$<BOOL:${VESK_WERROR}>:/WX>)
else()
  target_compile_options(vesk_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    $<$<BOOL:${VESK_WERROR}>:-Werror>)
endif()

# Qt's string safety: no silent conversions from char* or to QUrl.
add_library(vesk_qt_defines INTERFACE)
target_compile_definitions(vesk_qt_defines INTERFACE QT_NO_CAST_TO_ASCII QT_NO_URL_CAST_FROM_STRING)
