// Reading a whole file that must be small: a description, a configuration.
// Only a regular file is read, and only up to a limit, so that a device
// (/dev/zero), a pipe or a file of gigabytes named by mistake or on purpose
// ends at once with an error instead of filling the memory.
#pragma once

#include <cstdint>
#include <string>

namespace tarvik {

struct BoundedFile {
    enum class Status {
        Read,        // bytes holds the whole file
        CannotOpen,  // missing, no permission, or a name the system cannot take
        NotRegular,  // a folder, a device, a pipe or a socket
        TooLarge,    // more than the limit (also when it grew past it while read)
        ReadError,   // opened, but reading failed
    };
    Status status = Status::CannotOpen;
    std::string bytes;
};

// The whole of the regular file at path (UTF-8) when it holds at most
// maxBytes bytes. Opening never waits (a pipe without a writer is refused,
// not waited for), and nothing past maxBytes is read.
BoundedFile readBoundedFile(const std::string& path, uint64_t maxBytes);

// What is wrong, to follow the file's name in a message: "is not a regular
// file (a folder, a device or a pipe)", "is larger than N bytes", ...; empty
// for Status::Read.
std::string boundedFileProblem(BoundedFile::Status status, uint64_t maxBytes);

}  // namespace tarvik
