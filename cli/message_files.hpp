// Writing fetched messages to files: a name made safe from a tracking id
// (which comes from the platform), and a file that appears whole or not at
// all and never replaces another.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::cli {

// A file name for a tracking id: letters, digits, ".", "_" and "-" stay,
// every other byte (a path separator, a control character, a drive colon)
// reads "_"; a name that starts with "." (".", "..", a hidden file) or is a
// device name on Windows (CON, NUL, COM1...) gets a leading "_"; the empty
// id reads "_"; at most 120 characters. The name never leaves its folder.
std::string safeFileName(std::string_view trackingId);

// Writes data into folder under name, or name.1, name.2, ... when taken: to
// a temporary file first, renamed when whole, never over an existing file.
// Returns the path written. Throws CommandError (53) when it cannot; the
// temporary file is then gone, and so it is when SIGINT or SIGTERM ends the
// program during the write.
std::string writeNewFile(const std::string& folder, const std::string& name, std::string_view data);

}  // namespace tarvik::cli
