// Writing fetched messages to files: a name made safe from a tracking id
// (which comes from the platform), and a file that appears whole or not at
// all and never replaces another.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::cli {

// A file name for a tracking id: letters, digits, ".", "_" and "-" stay,
// every other byte (a path separator, a control character, a drive colon)
// reads "_"; a name that starts with "." (".", "..", a hidden file) or is a
// device name on Windows (CON, NUL, COM1...) gets a leading "_"; the empty
// id reads "_"; at most 120 characters. The name never leaves its folder.
std::string safeFileName(std::string_view trackingId);

// Takes SIGINT, SIGTERM and SIGHUP over while it lives (the first of those
// alive at once does, the last gives them back), so that the temporary file
// of a NewFile goes with the program. A NewFile holds one; a caller that
// writes many files holds one across them, so that the signals are not
// taken over for each.
class SignalsTaken {
public:
    SignalsTaken();
    ~SignalsTaken();
    SignalsTaken(const SignalsTaken&) = delete;
    SignalsTaken& operator=(const SignalsTaken&) = delete;
};

// A file that appears whole or not at all, and never over another one. It
// is created at once, exclusively, under a temporary name of its own in
// folder (another name when that one is taken), so that a folder that
// cannot take it fails before its content is even asked for; finish writes
// the content and moves the file to name, or name.1, name.2, ... when taken.
// A file never finished is removed, also when SIGINT, SIGTERM or SIGHUP ends
// the program. One file at a time is being written.
class NewFile {
public:
    // Throws CommandError (53) when folder cannot take the file. A private
    // file can be read by its owner alone.
    NewFile(const std::string& folder, const std::string& name, bool privateFile = false);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Writes data and puts the file in place; returns its path. Throws
    // CommandError (53) when it cannot, and the temporary file is gone.
    // suffix, when given, is where the search for a free name starts (0:
    // name itself, n: name.n), and on return the one taken: a caller that
    // writes many files of one name passes the last one plus one, so that
    // each file does not try every name taken before it.
    std::string finish(std::string_view data, int* suffix = nullptr);

private:
    // Closes and removes what is unfinished.
    void release();

    SignalsTaken signals_;
    std::string folder_, name_;
    std::string temp_;  // UTF-8; empty once finished or given up
    int fd_ = -1;
};

// Holds back, while it lives, a signal that would end the program (SIGINT,
// SIGTERM, SIGHUP, with a NewFile's handler in place), and delivers it when it
// ends: for the moments in which ending would lose data that exists nowhere
// else, as a message the platform has handed over and no longer keeps.
class SignalHold {
public:
    SignalHold();
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;
};

// Writes data into folder under name, or name.1, name.2, ... when taken,
// through a NewFile. Returns the path written.
std::string writeNewFile(const std::string& folder, const std::string& name, std::string_view data,
                         bool privateFile = false);

// The command's state folder, for what it must keep between runs:
// $XDG_STATE_HOME/tarvikws, else ~/.local/state/tarvikws (on Windows
// %LOCALAPPDATA%\tarvikws). Nothing when the environment names no such place.
std::optional<std::string> stateFolder(const std::function<std::optional<std::string>(const char*)>& getenv);

// Keeps data, which exists nowhere else, in a new private file of the state
// folder's "rescued" folder (made private when it is created), named after
// name. Returns its path; throws CommandError (53) when it cannot.
std::string keepInStateFolder(const std::function<std::optional<std::string>(const char*)>& getenv,
                              const std::string& name, std::string_view data);

}  // namespace tarvik::cli
