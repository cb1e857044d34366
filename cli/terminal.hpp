// Asking for a password on the terminal without echo.
#pragma once

#include <optional>
#include <string>

namespace tarvik::cli {

// Writes prompt to the terminal and reads one line with echo off; nullopt when
// the program has no terminal.
std::optional<std::string> promptWithoutEcho(const std::string& prompt);

// Whether standard error, or standard output, is a terminal.
bool stderrIsTerminal();
bool stdoutIsTerminal();

}  // namespace tarvik::cli
