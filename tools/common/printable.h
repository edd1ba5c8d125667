// Text for a terminal: what a service or a script sends is shown, never obeyed, so control characters (C0 but
// newline and tab, DEL, and C1 in its UTF-8 form) are written as \xNN. Plain functions, safe from any thread.
#pragma once

#include <string>

namespace tptools {

// Lines of text as they are, newlines and tabs kept, other control characters escaped.
std::string printable(const std::string& text);

// One value in double quotes: quotes and backslashes escaped, newline, carriage return and tab as \n, \r, \t,
// other control characters as \xNN.
std::string quoted(const std::string& text);

}  // namespace tptools
