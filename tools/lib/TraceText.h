// Traced texts made safe to print: a text a host was sent may hold anything,
// and what tracewatch prints reaches a terminal, one record per line.
#pragma once

#include <string>
#include <string_view>

namespace tovel {

// The text with every control character escaped, so that it prints as one
// line and sends the terminal no command: \a \b \t \n \v \f \r by name,
// other C0 characters and DEL as \xNN, C1 characters (U+0080 to U+009F) as
// \uNNNN, and each byte that is not part of well-formed UTF-8 as \xNN.
// Printable UTF-8 (Chinese texts, say) is kept as it is.
std::string EscapeControls(std::string_view text);

}  // namespace tovel
