// Whole-file reads and writes for the programs' files (item maps, settings). A save never leaves a
// torn file: it writes a temporary file beside the original, flushes it to the disk and renames
// it over the original, so a full disk or a crash leaves the previous file as it was.
// Standard C++ and the system's file calls (posix/, win32/), shared with the command-line program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::items {

// The file's bytes. A file that is missing gives std::system_error with ENOENT; anything that is
// no regular file (a directory, a FIFO, a device), or is larger than MaxBytes, gives
// std::system_error too (EISDIR, EINVAL, EFBIG). Every message starts
// "Cannot read file \"FileName\"". Never blocks on a FIFO.
std::string ReadWholeFile(const std::string& FileName, size_t MaxBytes = 64u << 20);

// Replaces FileName with Contents, or raises std::system_error ("Cannot write file \"FileName\":
// reason") and leaves the file as it was. A symbolic link is followed: its target is replaced.
// A new file gets the mode an ordinary create would give it, an existing one keeps its mode.
void WriteFileAtomically(const std::string& FileName, std::string_view Contents);

}  // namespace quillon::items
