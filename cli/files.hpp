// Reading the command's inputs: bodies from files or standard input, and
// passwords from their files, the environment or the terminal.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/app.hpp"

namespace tarvik::cli {

std::string readAll(std::istream& in);
// The whole content of a file; what names the file in the error.
std::string readFile(const std::string& path, const std::string& what);
// args[index] names a file, or standard input when absent or "-".
std::string readInput(const std::vector<std::string>& args, size_t index, std::istream& in);

// What the command trusts a file for: its settings (the config file, which
// says where the password goes), or a secret (a password file).
enum class Trust { Settings, Secret };

// Why a file of that mode (its permission bits) and owner cannot be trusted
// by the user me, or empty when it can, as ssh judges its own files:
// settings that anyone but their user (or root) can change are refused,
// since whoever changes them can send the password to a server of theirs;
// a secret of the user's own that anyone else can read or change, or one
// that every user can read, is refused too. A secret that belongs to
// another (root, say) may be shared through its group.
std::string untrustedBecause(unsigned mode, long owner, long me, Trust trust);

// The first line of a file, without its CR and without the byte order mark
// that editors on Windows may put first. Nothing past the first line break is
// read, and a line longer than any password is refused, so that a device or a
// pipe named by mistake cannot keep the command reading. A regular file must
// pass untrustedBecause as a secret (a pipe, as from <(command), need not).
std::string readFirstLine(const std::string& path, const std::string& what);
// The first line of a stream (standard input), read no further than its
// line break; an empty stream is an error naming what.
std::string readFirstLine(std::istream& in, const std::string& what);

// Where one password comes from, in this order: the first line of a file,
// an environment variable, the terminal. what names it in messages
// ("password", "proxy password").
struct SecretSource {
    std::optional<std::string> file;
    const char* env;
    std::string prompt;  // empty: never asked for on the terminal
    std::string what;
    std::string fileOption;  // "--password-file"
    std::istream* input = nullptr;  // standard input, for the file "-"
};

// The password, refused unless it is UTF-8 (bytes that are not would go out
// altered). Without any source: a usage error.
std::string obtainSecret(const SecretSource& source, const Services& services);

}  // namespace tarvik::cli
