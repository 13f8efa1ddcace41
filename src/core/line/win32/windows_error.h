// The system's text for a Windows error code, shared by the COM port and the TCP line.
#pragma once

#include <string>

namespace quillon::detail {

// "The system cannot find the file specified (Windows error 2)": FormatMessage's text without
// its closing full stop, and the number, which is what a search finds. Winsock codes too.
std::string WindowsErrorText(unsigned long Error);

}  // namespace quillon::detail
