// tarvikws trace FILE...: the DLL's trace, readable. One line per event,
// in columns; --object, --method and --errors keep some; --json passes the
// kept lines through as they are. Every text of the file reaches the
// terminal escaped (terminalText).
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "cli/output.hpp"
#include "cli/runners.hpp"
#include "client/call_trace.hpp"
#include "util/utf8.hpp"

namespace tarvik::cli {

namespace {

// An envelope is shown up to this many bytes; --json gives it whole.
constexpr size_t kShownText = 400;

// Only A to Z change, whatever the locale; the bytes of other scripts' letters pass through as
// they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Null when the record lacks the key, which callers tell apart from an empty value. The pointer
// leads into the record and is good only while that lives unchanged.
const std::string* get(const TraceRecord& r, const char* key) {
    auto it = r.find(key);
    return it == r.end() ? nullptr : &it->second;
}

// An option that is not set lets every record pass; those that are set must all hold.
struct Filter {
    std::optional<std::string> object;
    std::optional<std::string> method;  // lower case
    bool errors = false;

    bool keeps(const TraceRecord& r) const {
        if (object) {
            // Compared as text, not as numbers: 03 does not find object 3. A record without an
            // object is dropped.
            const std::string* o = get(r, "object");
            if (!o || *o != *object) return false;
        }
        if (method) {
            // The name may be the record's method or its operation, in full. Only the record's
            // side is lowered here, since runTrace has lowered the option already.
            const std::string* m = get(r, "method");
            const std::string* op = get(r, "operation");
            if (!(m && lower(*m) == *method) && !(op && lower(*op) == *method)) return false;
        }
        if (errors) {
            const std::string* event = get(r, "event");
            const std::string* result = get(r, "result");
            // One sign is enough. For the two error keys presence counts, even with an empty
            // value.
            const bool failed = r.count("error.number") || r.count("error.description") ||
                                (result && *result == "error") || (event && *event == "failure");
            if (!failed) return false;
        }
        return true;
    }
};

// Never cuts: a text longer than its column shifts the rest of the line.
std::string padded(std::string s, size_t width) {
    // Widths count characters, and escaped texts are ASCII but for letters
    // of other scripts; a byte count is near enough for the columns.
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

std::string shownText(const std::string& text) {
    // Not in the middle of a character.
    const std::string cut(utf8::cut(text, kShownText));
    // Escaping follows the cut, so no escape sequence is split and the limit counts the text's own
    // bytes; what is shown can be longer. A text of 1000 ASCII bytes gives its first 400 and then
    // "(1000 bytes; --json shows all)".
    std::string shown = terminalText(cut);
    if (cut.size() < text.size()) shown.append(" ... (").append(std::to_string(text.size())).append(" bytes; --json shows all)");
    return shown;
}

std::string bytes(const std::string& n) { return terminalText(n).append(" B"); }

// What an event says, after its columns.
std::string details(const TraceRecord& r) {
    std::vector<std::string> parts;
    // Empty parts are dropped here, so the joining at the end never writes two separators in a
    // row.
    auto add = [&](std::string s) {
        if (!s.empty()) parts.push_back(std::move(s));
    };
    auto field = [&](const char* key, const char* label, bool asBytes = false) {
        if (const std::string* v = get(r, key)) add(std::string(label).append(asBytes ? bytes(*v) : terminalText(*v)));
    };
    const std::string event = get(r, "event") ? *get(r, "event") : std::string();
    // A failed call says so by its error, at the end.
    if (const std::string* result = get(r, "result"); result && *result != "error") add(terminalText(*result));
    if (event == "attempt") {
        // Operation and number make one part: operation X with attempt 2 gives "X #2". Other
        // events show the number alone, as "#2".
        std::string head;
        if (const std::string* op = get(r, "operation")) head = terminalText(*op);
        if (const std::string* n = get(r, "attempt")) head.append(head.empty() ? "#" : " #").append(terminalText(*n));
        add(head);
    } else if (const std::string* n = get(r, "attempt")) {
        std::string number = "#";
        number += terminalText(*n);
        add(number);
    }
    if (const std::string* ms = get(r, "ms")) add(terminalText(*ms).append(" ms"));
    // Init makes no attempts of its own: nothing to say.
    if (const std::string* n = get(r, "attempts"); n && *n != "0") add("attempts " + terminalText(*n));
    field("status", "HTTP ");
    field("sent", "sent ", true);
    field("received", "received ", true);
    // The key's presence decides; its value is not looked at.
    if (get(r, "empty")) add("empty reply");
    field("level", "level ");
    // A number or a description starts this part; a name or source alone does not. Number 5, name
    // N and description D give "error 5 N: D".
    if (r.count("error.number") || r.count("error.description")) {
        std::string e = "error";
        if (const std::string* n = get(r, "error.number")) e.append(" ").append(terminalText(*n));
        if (const std::string* name = get(r, "error.name")) e.append(" ").append(terminalText(*name));
        if (const std::string* d = get(r, "error.description")) e.append(": ").append(terminalText(*d));
        if (const std::string* s = get(r, "error.source")) e.append(" (source: ").append(terminalText(*s)).append(")");
        add(e);
    }
    if (const std::string* text = get(r, "text")) {
        std::string size;
        if (const std::string* b = get(r, "bytes")) size.append(" (").append(terminalText(*b)).append(" bytes, cut in the trace)");
        add(shownText(*text).append(size));
    }
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

std::string textLine(const TraceRecord& r) {
    // A missing key shows as "-", so that the later columns keep their places.
    auto value = [&](const char* key) { return get(r, key) ? terminalText(*get(r, key)) : std::string("-"); };
    std::string line = padded(value("time"), 25);
    // Joined before padding, as both ids share one column: 123:4567 is 8 bytes and gets 6 spaces.
    std::string ids = value("pid");
    ids.append(":").append(value("tid"));
    line += padded(std::move(ids), 14);
    std::string object = "#";
    object += value("object");
    line += padded(std::move(object), 6);
    line += padded(value("event"), 20);
    line += padded(value("method"), 29);
    line += details(r);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

// Options are checked before any file is opened. Kept lines are written as they are read, so when
// a later file cannot be read, those of the earlier ones have been written already.
void runTrace(Context& ctx) {
    Filter filter;
    if (auto o = ctx.o.value("--object")) {
        // The digits are never converted, so a number of any length is accepted without overflow.
        if (o->empty() || o->find_first_not_of("0123456789") != std::string::npos)
            throw UsageError{"--object takes an object's number, as the trace shows it (#3: 3)", "trace"};
        filter.object = *o;
    }
    if (auto m = ctx.o.value("--method")) filter.method = lower(*m);
    filter.errors = ctx.o.has("--errors");
    const bool json = ctx.output.json();

    size_t unreadable = 0;
    for (const std::string& name : ctx.o.args) {
        std::ifstream file;
        std::istream* in = &ctx.in;
        if (name != "-") {
            // Built from char8_t so that the name is taken as UTF-8 and not in the platform's
            // narrow encoding.
            const std::filesystem::path path(std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()));
            std::error_code ec;
            // Opening a directory as a stream can succeed on some systems, hence the test first.
            // With ec a missing path does not throw here; the open below reports it.
            if (std::filesystem::is_directory(path, ec)) throw CommandError{kFileNotFound, "cannot read " + name};
            file.open(path, std::ios::binary);
            if (!file) throw CommandError{kFileNotFound, "cannot read " + name};
            in = &file;
        }
        for (std::string line; std::getline(*in, line);) {
            // Before the test for an empty line, so that a blank line ending in CR LF is skipped
            // and not counted as unreadable.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            const std::optional<TraceRecord> r = readTraceLine(line);
            if (!r) {
                // A line that does not parse stops nothing; it is counted, before any filter, for
                // the message at the end.
                ++unreadable;
                continue;
            }
            if (!filter.keeps(*r)) continue;
            if (json) {
                line += '\n';
                ctx.output.write(line);
            } else {
                ctx.output.write(textLine(*r) + "\n");
            }
        }
        // getline ends the loop alike at the end of the file and on a read error; bad() tells them
        // apart.
        if (in->bad()) throw CommandError{kFileNotFound, "cannot read " + (name == "-" ? "standard input" : name)};
    }
    // Goes to the error stream, so that the output holds trace lines only.
    if (unreadable)
        ctx.output.err() << "tarvikws: " << unreadable << (unreadable == 1 ? " line is" : " lines are")
                         << " no trace line (cut short, or of another program) and not shown\n";
}

}  // namespace tarvik::cli
