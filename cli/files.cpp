/*
 * Reads bodies whole and passwords as a single line, and reports a failed read as a CommandError
 * that names the source. obtainSecret tries the file, the environment and the terminal in turn,
 * and passes what it finds through utf8Secret before returning it. Running out of sources is a
 * UsageError instead, since the user can cure it with an option.
 */
#include "cli/files.hpp"

#include <algorithm>
#include <fstream>
#include <istream>
#include <iterator>

#include "cli/context.hpp"
#include "cli/json.hpp"

namespace tarvik::cli {

std::string readAll(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readFile(const std::string& path, const std::string& what) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw CommandError{kFileNotFound, "cannot read " + what};
    std::string data;
    try {
        // Opening can succeed where reading fails, so a failed read is looked for both as an
        // exception and in the stream's state.
        data = readAll(f);
    } catch (const std::ios_base::failure&) {  // a read error (a directory, say)
        throw CommandError{kFileNotFound, "cannot read " + what};
    }
    if (f.bad()) throw CommandError{kFileNotFound, "cannot read " + what};
    return data;
}

std::string readInput(const std::vector<std::string>& args, size_t index, std::istream& in) {
    // The index is tested first, so a missing argument is never read from the vector.
    if (index >= args.size() || args[index] == "-") return readAll(in);
    return readFile(args[index], args[index]);
}

std::string readFirstLine(const std::string& path, const std::string& what) {
    constexpr size_t kLongest = 64 * 1024;
    std::ifstream f(path, std::ios::binary);
    if (!f) throw CommandError{kFileNotFound, "cannot read " + what};
    std::string line;
    try {
        for (std::istreambuf_iterator<char> it(f), end; it != end && *it != '\n'; ++it) {
            // Tested before the byte is added: a line of exactly 65536 bytes passes, and one more
            // byte before the line break throws.
            if (line.size() == kLongest)
                throw CommandError{kFileNotFound, "cannot read " + what + ": its first line is too long"};
            line.push_back(*it);
        }
    } catch (const std::ios_base::failure&) {
        throw CommandError{kFileNotFound, "cannot read " + what};
    }
    if (f.bad()) throw CommandError{kFileNotFound, "cannot read " + what};
    // A line shorter than three bytes compares unequal and stays as it is. The mark must go before
    // the UTF-8 check, which would accept it as part of the password.
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

namespace {

// A password goes to the platform as UTF-16 text: bytes that are not UTF-8
// would reach it altered, so they are refused, naming where they came from.
std::string utf8Secret(std::string secret, const std::string& where) {
    if (!isValidUtf8(secret)) {
        // Overwrites this copy before leaving by exception; the message names the source and never
        // the bytes.
        std::fill(secret.begin(), secret.end(), '\0');
        throw CommandError{errnum::kInvalidArgument, where + " is not UTF-8 text; save or type it as UTF-8"};
    }
    return secret;
}

}  // namespace

std::string obtainSecret(const SecretSource& source, const Services& services) {
    // A named file settles the matter: when it cannot be read or is not UTF-8 the error goes out,
    // and the environment and terminal are not tried.
    if (source.file) {
        const std::string where = "the " + source.what + " file " + *source.file;
        return utf8Secret(readFirstLine(*source.file, where), where);
    }
    if (services.getenv && source.env) {
        if (auto v = services.getenv(source.env)) return utf8Secret(*v, source.env);
    }
    // Reached only when the environment gave no value. An empty prompt or a missing callback skips
    // the terminal and leads to the usage error below.
    if (services.promptPassword && !source.prompt.empty()) {
        if (auto v = services.promptPassword(source.prompt))
            return utf8Secret(*v, "the " + source.what + " typed on the terminal");
    }
    throw UsageError{"no " + source.what + ": give " + source.fileOption + " FILE, set " + source.env +
                         ", or run on a terminal",
                     {}};
}

}  // namespace tarvik::cli
