// Diagnostic lines on standard output, written whole so that lines of
// concurrent threads never mix.
#pragma once

#include <string_view>

namespace quillon {

// Writes `line` and a line break to standard output with one write call.
void printLine(std::string_view line);

}  // namespace quillon
