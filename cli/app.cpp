#include "cli/app.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "cli/json.hpp"
#include "cli/redact.hpp"
#include "client/tarvik_ws.hpp"
#include "util/ansi.hpp"
#include "util/automation.hpp"
#include "util/basico.hpp"
#include "util/oadate.hpp"
#include "util/util.hpp"

#ifndef TARVIK_VERSION
#define TARVIK_VERSION "1.1.0.4"
#endif

namespace tarvik::cli {

namespace {

// Error numbers of the command's own failures, from the standard automation
// set: a file that cannot be read, and an unexpected internal failure.
constexpr int32_t kFileNotFound = 53;
constexpr int32_t kInternalError = 51;

// A usage error: wrong options or arguments. Its text never repeats an
// argument that could be a secret.
struct UsageError {
    std::string message;
    std::string command;  // the command whose usage to show, or empty
};

// A failure of the command itself (not of the component), reported like an
// automation error.
struct CommandError {
    int32_t number;
    std::string description;
};

// ---------------------------------------------------------------- commands

struct CommandInfo {
    const char* name;
    const char* synopsis;  // after "tarvikws [OPTIONS] "
    const char* summary;
    const char* details;
    int minArgs;
    int maxArgs;  // -1: any number
    bool remote;
};

const CommandInfo kCommands[] = {
    {"login", "login", "log in and print the security token",
     "Calls Authenticate with --user, the password and --esnif, and prints the\n"
     "token that the platform returned. Needs --user.\n"
     "JSON: {\"token\"}.\n",
     0, 0, true},
    {"send", "send [--raw] RECIPIENT TYPE FORMAT [FILE]", "send a message to another company",
     "Calls SendMessage with the recipient, the message type, the body and the\n"
     "format, and prints the number the platform gave the message. The body is\n"
     "read from FILE, or from standard input when FILE is absent or \"-\".\n"
     "The body is read as UTF-8 text; each character goes to the platform as one\n"
     "byte of the ANSI code page (Windows-1252), which is what a Windows program\n"
     "sending the same text does. Characters outside the code page become \"?\".\n"
     "  --raw   take the file's bytes as they are, one byte per character\n"
     "JSON: {\"number\"}.\n",
     3, 4, true},
    {"pending", "pending [FROM]", "list the messages waiting since a date-time",
     "With FROM, a 14-digit date text (yyyymmddhhmmss), calls\n"
     "GetPendingMessagesStringDate with it unchanged; without it, calls\n"
     "GetPendingMessages from 30 December 1899 (every waiting message). Prints one\n"
     "line per entry, then \"last sync: \" and the platform's last synchronisation\n"
     "date text. In an entry, a backslash and control characters read \\\\, \\n, \\r,\n"
     "\\t or \\xHH, so that each line is one entry; --json gives entries exactly.\n"
     "JSON: {\"count\", \"entries\": [{\"entry\", \"trkId\"}], \"lastSync\", \"lastSyncDate\"},\n"
     "trkId null for an entry without \".\", lastSyncDate in ISO 8601 local time.\n",
     0, 1, true},
    {"get", "get [--long] [--raw] ID...", "fetch waiting messages by tracking id",
     "Calls GetMessage for each ID and writes each body as it is, one after the\n"
     "other, as UTF-8 text. The first ID that fails ends the command with its\n"
     "error (status 1): the bodies before it are written in text, while --json\n"
     "prints the error object alone.\n"
     "  --long  an ID of digits only is a numeric tracking id: GetMessageByLong,\n"
     "          which asks for ID_1\n"
     "  --raw   write each character of a body as one byte of the ANSI code page\n"
     "          (Windows-1252) instead of UTF-8; not with --json\n"
     "JSON: {\"messages\": [{\"id\", \"body\"}]}.\n",
     1, -1, true},
    {"entregue", "entregue TIPODOC NIF NUMBER REF", "query a delivery or admission order",
     "Calls GetEntregueseAdmitase with the document type, the consignee's tax\n"
     "identifier, the order number and the registration reference, and writes the\n"
     "payload as it is.\n"
     "JSON: {\"payload\"}.\n",
     4, 4, true},
    {"manifest", "manifest PORTOFCALL", "query the import manifest of a port call",
     "Calls GetImportManifest and writes the payload as it is.\nJSON: {\"payload\"}.\n", 1, 1, true},
    {"escala", "escala PORTOFCALL", "query a port call",
     "Calls GetEscala and writes the payload as it is.\nJSON: {\"payload\"}.\n", 1, 1, true},
    {"generic", "generic FUNCTION PARAMS FLDS REGS", "call any function of the platform",
     "Calls GetGenericWS (the remote operation \"GenericWS\") with the function name,\n"
     "its parameter text, the fields and the records, and writes the payload as it\n"
     "is.\n"
     "JSON: {\"payload\"}.\n",
     4, 4, true},
    {"encode", "encode [--raw] [FILE]", "Base64 of a text",
     "Prints the Base64 text of FILE (or standard input), exactly as send would\n"
     "transmit it: UTF-8 text in, Base64 of its ANSI code-page bytes out.\n"
     "  --raw   encode the file's bytes as they are\n"
     "JSON: {\"base64\"}.\n",
     0, 1, false},
    {"decode", "decode [--raw] [FILE]", "the text of a Base64 text",
     "Decodes the Base64 text of FILE (or standard input) and writes the text as\n"
     "get would write a body: as UTF-8, or with --raw as the bytes themselves.\n"
     "Line breaks in the Base64 text are ignored.\n"
     "JSON: {\"text\"} (not with --raw).\n",
     0, 1, false},
    {"date-text", "date-text DATE", "the 14-digit date text of a date-time",
     "DATE is an ISO 8601 local date-time: 2011-03-14T16:30:45, 2011-03-14 16:30:45,\n"
     "2011-03-14T16:30 or 2011-03-14. Prints 20110314163045.\n"
     "JSON: {\"dateText\"}.\n",
     1, 1, false},
    {"text-date", "text-date TEXT", "the date-time of a 14-digit date text",
     "Prints the date-time of a 14-digit date text in ISO 8601 local time:\n"
     "20110314163045 gives 2011-03-14T16:30:45.\n"
     "JSON: {\"date\"}.\n",
     1, 1, false},
    {"sim", "sim [--listen ADDR:PORT] [--config FILE]", "run the platform simulator",
     "Runs the platform simulator until it is stopped (Ctrl-C, SIGTERM) and prints\n"
     "its WSDL URL on the first line. It listens on 127.0.0.1 and a free port\n"
     "unless --listen says otherwise; --config names a users-and-companies file,\n"
     "else the built-in sample configuration is used.\n"
     "JSON: {\"wsdl\"} on the first line.\n",
     0, 0, false},
};

const CommandInfo* findCommand(std::string_view name) {
    for (const auto& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

const char* const kOptionsHelp =
    "Options (before the command):\n"
    "  --wsdl LOCATION       path or URL of the service description (TarvikWS.wsdl)\n"
    "  --port NAME           port of the service description (rpcrouter)\n"
    "  --user USER           log in first as USER (every remote command)\n"
    "  --esnif ESNIF         the company on whose behalf USER acts\n"
    "  --password-file FILE  the password is the first line of FILE; else the\n"
    "                        TARVIK_PASSWORD environment variable; else it is asked\n"
    "                        for on the terminal. Never given on the command line.\n"
    "  --timeout S           connector time-out in seconds (SetTimeout; 120)\n"
    "  --retries N           attempts per remote call (SetReintentos; 10)\n"
    "  --pause S             seconds between attempts (SetSleepReintentos; 3)\n"
    "  --proxy HOST:PORT     HTTP proxy (SetProxy)\n"
    "  --json                print one JSON object instead of text\n"
    "  --trace               write each SOAP request and reply to standard error,\n"
    "                        the password masked\n"
    "  --help, --version\n";

void printUsage(std::ostream& out, const Services& services) {
    out << "usage: tarvikws [OPTIONS] COMMAND [ARGS]\n\n"
           "Drives the TarvikWS client of the port community platform's web service.\n\n"
           "Commands:\n";
    for (const auto& c : kCommands) {
        std::string line = "  ";
        line += c.name;
        line.resize(14, ' ');
        out << line << c.summary;
        if (std::string_view(c.name) == "sim" && !services.runSim)
            out << " (not in this build: the simulator runs natively on Linux)";
        out << '\n';
    }
    out << '\n' << kOptionsHelp
        << "\nExit status: 0 success, 1 failure (error on standard error, or as JSON),\n"
           "2 wrong usage. \"tarvikws COMMAND --help\" describes one command.\n";
}

void printCommandHelp(std::ostream& out, const CommandInfo& c, const Services& services) {
    out << "usage: tarvikws [OPTIONS] " << c.synopsis << "\n\n" << c.details;
    if (std::string_view(c.name) == "sim" && !services.runSim)
        out << "\nNot available in this build: the simulator is a native program; run\n"
               "tarvikws-sim (or tarvikws sim) on Linux and point --wsdl at its URL.\n";
    if (c.remote)
        out << "\nRemote commands log in first when --user is given; see tarvikws --help.\n";
}

// ---------------------------------------------------------------- parsing

struct Options {
    std::string wsdl = "TarvikWS.wsdl";
    std::string port = "rpcrouter";
    std::optional<std::string> user;
    std::string esnif;
    std::optional<std::string> passwordFile;
    std::optional<int16_t> timeout, retries, pause;
    std::optional<std::pair<std::string, std::string>> proxy;
    bool json = false;
    bool trace = false;

    // Command options.
    bool raw = false;
    bool longIds = false;
    SimOptions sim;

    const CommandInfo* command = nullptr;
    std::vector<std::string> args;
};

int16_t parseInt16(std::string_view text, std::string_view option) {
    const std::string t(text);
    bool ok = !t.empty();
    long v = 0;
    if (ok) {
        size_t used = 0;
        try {
            v = std::stol(t, &used, 10);
        } catch (...) {
            ok = false;
        }
        ok = ok && used == t.size() && v >= -32768 && v <= 32767 && !std::isspace(static_cast<unsigned char>(t[0]));
    }
    if (!ok) throw UsageError{std::string(option) + " takes a whole number from -32768 to 32767", {}};
    return static_cast<int16_t>(v);
}

std::pair<std::string, std::string> splitHostPort(std::string_view text, std::string_view option) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        throw UsageError{std::string(option) + " takes HOST:PORT", {}};
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// The option's name without any "=value", so that a mistyped option never
// repeats its value.
std::string optionName(std::string_view arg) {
    return std::string(arg.substr(0, arg.find('=')));
}

bool isOption(std::string_view arg) { return arg.size() > 2 && arg.substr(0, 2) == "--"; }

enum class ParseResult { Run, Help, Version };

ParseResult parse(const std::vector<std::string>& argv, Options& o, const CommandInfo*& helpFor) {
    size_t i = 0;
    // Fetches the value of the option at argv[i]: "--name=value" or "--name value".
    auto valueOf = [&](std::string_view name) -> std::string {
        const std::string& a = argv[i];
        const auto eq = a.find('=');
        if (eq != std::string::npos) return a.substr(eq + 1);
        if (i + 1 >= argv.size()) throw UsageError{std::string(name) + " needs a value", {}};
        return argv[++i];
    };

    for (; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "--help" || a == "-h") return ParseResult::Help;
        if (a == "--version") return ParseResult::Version;
        if (!isOption(a)) break;
        const std::string name = optionName(a);
        if (name == "--wsdl") o.wsdl = valueOf(name);
        else if (name == "--port") o.port = valueOf(name);
        else if (name == "--user") o.user = valueOf(name);
        else if (name == "--esnif") o.esnif = valueOf(name);
        else if (name == "--password-file") o.passwordFile = valueOf(name);
        else if (name == "--timeout") o.timeout = parseInt16(valueOf(name), name);
        else if (name == "--retries") o.retries = parseInt16(valueOf(name), name);
        else if (name == "--pause") o.pause = parseInt16(valueOf(name), name);
        else if (name == "--proxy") o.proxy = splitHostPort(valueOf(name), name);
        else if (name == "--json" && name == a) o.json = true;
        else if (name == "--trace" && name == a) o.trace = true;
        else if (name == "--password" || name == "--pass")
            throw UsageError{"the password is never taken from the command line: use --password-file "
                             "FILE or TARVIK_PASSWORD",
                             {}};
        else
            throw UsageError{"unknown option " + name, {}};
    }
    if (i >= argv.size()) throw UsageError{"no command given", {}};

    const std::string& cmdName = argv[i++];
    if (cmdName == "help") {
        if (i < argv.size()) {
            helpFor = findCommand(argv[i]);
            if (!helpFor) throw UsageError{"unknown command", {}};
        }
        return ParseResult::Help;
    }
    o.command = findCommand(cmdName);
    // The word is not repeated: a password typed in the wrong place must not
    // reach the screen.
    if (!o.command) throw UsageError{"unknown command (the commands are listed by tarvikws --help)", {}};
    const std::string cmd = o.command->name;

    bool optionsEnded = false;
    for (; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (!optionsEnded) {
            if (a == "--help" || a == "-h") {
                helpFor = o.command;
                return ParseResult::Help;
            }
            if (a == "--") {
                optionsEnded = true;
                continue;
            }
            if (isOption(a)) {
                const std::string name = optionName(a);
                if (name == "--raw" && name == a && (cmd == "send" || cmd == "get" || cmd == "encode" || cmd == "decode"))
                    o.raw = true;
                else if (name == "--long" && name == a && cmd == "get")
                    o.longIds = true;
                else if (name == "--listen" && cmd == "sim") {
                    auto [host, port] = splitHostPort(valueOf(name), name);
                    long p = -1;
                    try {
                        size_t used = 0;
                        p = std::stol(port, &used, 10);
                        if (used != port.size()) p = -1;
                    } catch (...) {
                        p = -1;
                    }
                    if (p < 0 || p > 65535) throw UsageError{"--listen takes ADDR:PORT, PORT 0 to 65535", cmd};
                    o.sim.host = host;
                    o.sim.port = static_cast<int>(p);
                } else if (name == "--config" && cmd == "sim")
                    o.sim.configFile = valueOf(name);
                else
                    throw UsageError{"unknown option " + name + " for " + cmd, cmd};
                continue;
            }
        }
        o.args.push_back(a);
    }

    const int n = static_cast<int>(o.args.size());
    if (n < o.command->minArgs) throw UsageError{"missing arguments for " + cmd, cmd};
    if (o.command->maxArgs >= 0 && n > o.command->maxArgs)
        throw UsageError{"too many arguments for " + cmd, cmd};
    if (cmd == "login" && !o.user) throw UsageError{"login needs --user", cmd};
    if (o.json && o.raw && (cmd == "get" || cmd == "decode"))
        throw UsageError{"--raw writes bytes and cannot be combined with --json", cmd};
    return ParseResult::Run;
}

// ---------------------------------------------------------------- input

std::string readAll(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole content of a file; what names the file in the error.
std::string readFile(const std::string& path, const std::string& what) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw CommandError{kFileNotFound, "cannot read " + what};
    std::string data;
    try {
        data = readAll(f);
    } catch (const std::ios_base::failure&) {  // a read error (a directory, say)
        throw CommandError{kFileNotFound, "cannot read " + what};
    }
    if (f.bad()) throw CommandError{kFileNotFound, "cannot read " + what};
    return data;
}

std::string readInput(const std::vector<std::string>& args, size_t index, std::istream& in) {
    if (index >= args.size() || args[index] == "-") return readAll(in);
    return readFile(args[index], args[index]);
}

// The first line of a file, without its CR and without the byte order mark
// that editors on Windows may put first. Nothing past the first line break is
// read, and a line longer than any password is refused, so that a device or a
// pipe named by mistake cannot keep the command reading.
std::string readFirstLine(const std::string& path, const std::string& what) {
    constexpr size_t kLongest = 64 * 1024;
    std::ifstream f(path, std::ios::binary);
    if (!f) throw CommandError{kFileNotFound, "cannot read " + what};
    std::string line;
    try {
        for (std::istreambuf_iterator<char> it(f), end; it != end && *it != '\n'; ++it) {
            if (line.size() == kLongest)
                throw CommandError{kFileNotFound, "cannot read " + what + ": its first line is too long"};
            line.push_back(*it);
        }
    } catch (const std::ios_base::failure&) {
        throw CommandError{kFileNotFound, "cannot read " + what};
    }
    if (f.bad()) throw CommandError{kFileNotFound, "cannot read " + what};
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A password goes to the platform as UTF-16 text: bytes that are not UTF-8
// would reach it altered, so they are refused, naming where they came from.
std::string utf8Password(std::string password, const std::string& where) {
    if (!isValidUtf8(password)) {
        std::fill(password.begin(), password.end(), '\0');
        throw CommandError{errnum::kInvalidArgument,
                           "the password from " + where + " is not UTF-8 text; save or type it as UTF-8"};
    }
    return password;
}

std::string obtainPassword(const Options& o, const Services& services) {
    if (o.passwordFile) {
        const std::string what = "the password file " + *o.passwordFile;
        return utf8Password(readFirstLine(*o.passwordFile, what), what);
    }
    if (services.getenv) {
        if (auto v = services.getenv("TARVIK_PASSWORD")) return utf8Password(*v, "TARVIK_PASSWORD");
    }
    if (services.promptPassword) {
        if (auto v = services.promptPassword("Password for " + *o.user + ": "))
            return utf8Password(*v, "the terminal");
    }
    throw UsageError{"no password: give --password-file FILE, set TARVIK_PASSWORD, or run on a terminal", {}};
}

// ---------------------------------------------------------------- output

// Writes what the command prints. Every text that came from the platform, the
// component or the user passes through clean() on its way out, so that the
// password reads as the mask wherever it occurs; the structure around those
// texts (JSON names, escapes and numbers, labels, the error prefix) is never
// masked, so a short password cannot break the JSON or the labels.
class Output {
public:
    Output(std::ostream& out, std::ostream& err, const Redactor& redactor, bool json)
        : out_(out), err_(err), redactor_(redactor), json_(json) {}

    bool json() const { return json_; }
    std::string clean(std::string_view text) {
        std::string result = redactor_.apply(text);
        if (result != text) masked_ = true;
        return result;
    }
    std::string clean(BStrView text) { return clean(toUtf8(text)); }
    // A body cleaned as text, before it is written as UTF-8 or as code-page
    // bytes.
    BStr cleanBody(BStrView body) {
        if (redactor_.empty()) return BStr(body);
        const std::string utf8 = toUtf8(body);
        const std::string result = clean(utf8);
        return result == utf8 ? BStr(body) : fromUtf8(result);
    }

    // Writes s, which the caller has cleaned already, as it is.
    void write(std::string_view s) {
        out_ << s;
        out_.flush();
    }
    // label, then the cleaned value, then a line break.
    void line(std::string_view label, std::string_view value) {
        out_ << label << clean(value) << '\n';
        out_.flush();
    }
    void number(int64_t n) {
        out_ << n << '\n';
        out_.flush();
    }
    // A JSON document whose string values the caller has cleaned.
    void json(const JsonWriter& w) {
        out_ << w.str() << '\n';
        out_.flush();
    }
    // source is shown in text only where it differs from the description;
    // ownSource marks the command's own failures, whose source "tarvikws" only
    // the JSON form carries.
    void error(int32_t number, std::string source, std::string description, bool ownSource = false) {
        source = clean(source);
        description = clean(description);
        if (json_) {
            JsonWriter w;
            w.beginObject().key("error").beginObject();
            w.key("number").value(number).key("source").value(source).key("description").value(description);
            w.endObject().endObject();
            json(w);
            return;
        }
        err_ << "tarvikws: error " << number << ':';
        if (!description.empty()) err_ << ' ' << description;
        if (!ownSource && !source.empty() && source != description) err_ << " (source: " << source << ')';
        err_ << '\n';
        err_.flush();
    }
    // The trace always masks the password (it is in every login request), so
    // its masks are not noted.
    void trace(TraceKind kind, std::string_view text) {
        const char* label = kind == TraceKind::DescriptionRequest ? "service description request"
                            : kind == TraceKind::DescriptionReply ? "service description reply"
                            : kind == TraceKind::Request          ? "SOAP request"
                            : kind == TraceKind::Reply            ? "SOAP reply"
                                                                  : "SOAP error";
        err_ << "--- " << label << " ---\n" << redactor_.apply(text);
        if (text.empty() || text.back() != '\n') err_ << '\n';
        err_.flush();
    }
    // Says on standard error that something printed differs from what the
    // platform sent, because the password occurred in it.
    void noteMasks() {
        if (!masked_) return;
        err_ << "tarvikws: note: the password occurred in the output above; each occurrence reads "
             << Redactor::kMask << '\n';
        err_.flush();
        masked_ = false;
    }

private:
    std::ostream& out_;
    std::ostream& err_;
    const Redactor& redactor_;
    bool json_;
    bool masked_ = false;
};

// One pending-list entry on one line of the text listing: a backslash and
// the control characters (line breaks included) are written as escapes, so
// that each line is exactly one entry.
std::string listingText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------- commands

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// What an empty reply means: no attempt made at all, or empty replies only.
std::string emptyReplyText(const TarvikWS& ws, const std::string& what) {
    if (ws.reintentos() <= 0)
        return "no request was sent for " + what + ": --retries is " + std::to_string(ws.reintentos()) +
               ", and it takes at least 1 attempt";
    return "the platform's reply to " + what + " was empty, at each of " + std::to_string(ws.reintentos()) +
           " attempts";
}

void runRemoteCommand(const Options& o, TarvikWS& ws, const std::string& body, Output& output);

void runRemote(const Options& o, std::istream& in, Output& output, const Services& services,
               Redactor& redactor) {
    // Everything that can be refused locally is checked before anything goes
    // to the platform.
    std::string password;
    if (o.user) {
        password = obtainPassword(o, services);
        redactor.add(password);
    }
    std::string body;
    const std::string cmd = o.command->name;
    if (cmd == "send") body = readInput(o.args, 3, in);

    SoapClientFactory factory = services.makeClient;
    if (o.trace) {
        const std::vector<std::string> secrets = redactor.secrets();
        auto sink = [&output](TraceKind kind, std::string_view text) { output.trace(kind, text); };
        factory = [make = services.makeClient, sink, secrets]() {
            SoapClientPtr client = make();
            if (client && !client->setTrace(sink, secrets))
                throw UsageError{"--trace is not available with this SOAP client", {}};
            return client;
        };
    }

    TarvikWS ws(factory);
    // The connector settings go in before Init, so that they govern the
    // description's fetch as well; Init resets the time-outs to its own, so
    // they are given again after it.
    auto applyTimeouts = [&] {
        if (o.timeout) ws.SetTimeout(*o.timeout);
    };
    applyTimeouts();
    if (o.proxy) ws.SetProxy(fromUtf8(o.proxy->first), fromUtf8(o.proxy->second));
    ws.Init(fromUtf8(o.wsdl), fromUtf8(o.port));
    applyTimeouts();
    if (o.retries) ws.SetReintentos(*o.retries);
    if (o.pause) ws.SetSleepReintentos(*o.pause);

    if (o.user) {
        BStr pass = fromUtf8(password);
        const bool accepted = ws.Authenticate(fromUtf8(*o.user), pass, fromUtf8(o.esnif));
        std::fill(pass.begin(), pass.end(), u'\0');
        if (!accepted) throw CommandError{errnum::kReplyStatus, emptyReplyText(ws, "Authenticate")};
    }

    try {
        runRemoteCommand(o, ws, body, output);
    } catch (const AutomationError& e) {
        // An empty reply fails with error 1 and no text at all: say why.
        if (e.number() != errnum::kReplyStatus || !e.description().empty() || !e.source().empty()) throw;
        throw CommandError{errnum::kReplyStatus, emptyReplyText(ws, o.command->name)};
    }
}

void runRemoteCommand(const Options& o, TarvikWS& ws, const std::string& body, Output& output) {
    const std::string cmd = o.command->name;
    const auto& a = o.args;
    if (cmd == "login") {
        const BStr token = ws.getTokenSeguridad();
        if (output.json()) {
            JsonWriter w;
            w.beginObject().key("token").value(output.clean(token)).endObject();
            output.json(w);
        } else {
            output.line("", toUtf8(token));
        }
    } else if (cmd == "send") {
        const int32_t number = ws.SendMessage(fromUtf8(a[0]), fromUtf8(a[1]), bodyFromBytes(body, o.raw),
                                              fromUtf8(a[2]));
        if (output.json()) {
            JsonWriter w;
            w.beginObject().key("number").value(number).endObject();
            output.json(w);
        } else {
            output.number(number);
        }
    } else if (cmd == "pending") {
        const int16_t count = a.empty() ? ws.GetPendingMessages(0.0) : ws.GetPendingMessagesStringDate(fromUtf8(a[0]));
        if (output.json()) {
            JsonWriter w;
            w.beginObject().key("count").value(static_cast<int32_t>(count)).key("entries").beginArray();
            for (int pos = 1; pos <= count; ++pos) {
                const BStr entry = ws.ListPendingFullItem(static_cast<int16_t>(pos));
                w.beginObject().key("entry").value(output.clean(entry)).key("trkId");
                if (entry.find(u'.') == BStr::npos) w.null();
                else w.value(output.clean(ws.GetTrkId(entry)));
                w.endObject();
            }
            w.endArray();
            w.key("lastSync").value(output.clean(ws.LastSyncString()));
            w.key("lastSyncDate").value(output.clean(formatIsoDateTime(ws.LastSyncDate())));
            w.endObject();
            output.json(w);
        } else {
            for (int pos = 1; pos <= count; ++pos)
                output.write(listingText(output.clean(ws.ListPendingFullItem(static_cast<int16_t>(pos)))) + "\n");
            output.write("last sync: " + listingText(output.clean(ws.LastSyncString())) + "\n");
        }
    } else if (cmd == "get") {
        JsonWriter w;
        if (output.json()) w.beginObject().key("messages").beginArray();
        for (const auto& id : a) {
            BStr msg;
            if (o.longIds && allDigits(id)) {
                // Leading zeros do not count towards the 32-bit range.
                const std::string digits = id.substr(std::min(id.find_first_not_of('0'), id.size() - 1));
                if (digits.size() > 10) raise(errnum::kOverflow);
                msg = ws.GetMessageByLong(narrow32(std::stoll(digits)));
            } else {
                msg = ws.GetMessage(fromUtf8(id));
            }
            if (output.json())
                w.beginObject().key("id").value(output.clean(id)).key("body").value(output.clean(msg)).endObject();
            else
                output.write(bodyToBytes(output.cleanBody(msg), o.raw));
        }
        if (output.json()) {
            w.endArray().endObject();
            output.json(w);
        }
    } else {
        BStr payload;
        if (cmd == "entregue")
            payload = ws.GetEntregueseAdmitase(fromUtf8(a[0]), fromUtf8(a[1]), fromUtf8(a[2]), fromUtf8(a[3]));
        else if (cmd == "manifest")
            payload = ws.GetImportManifest(fromUtf8(a[0]));
        else if (cmd == "escala")
            payload = ws.GetEscala(fromUtf8(a[0]));
        else
            payload = ws.GetGenericWS(fromUtf8(a[0]), fromUtf8(a[1]), fromUtf8(a[2]), fromUtf8(a[3]));
        if (output.json()) {
            JsonWriter w;
            w.beginObject().key("payload").value(output.clean(payload)).endObject();
            output.json(w);
        } else {
            output.write(output.clean(payload));
        }
    }
}

void runLocal(const Options& o, std::istream& in, Output& output) {
    const std::string cmd = o.command->name;
    const auto& a = o.args;
    Util util;
    auto emit = [&](const char* key, const std::string& value, bool newline) {
        if (output.json()) {
            JsonWriter w;
            w.beginObject().key(key).value(output.clean(value)).endObject();
            output.json(w);
        } else if (newline) {
            output.line("", value);
        } else {
            output.write(output.clean(value));
        }
    };
    if (cmd == "encode") {
        const Value result = util.Encode64(Value(bodyFromBytes(readInput(a, 0, in), o.raw)));
        emit("base64", toUtf8(result.toText()), true);
    } else if (cmd == "decode") {
        const Value result = util.Base64Decode(Value(fromUtf8(readInput(a, 0, in))));
        const BStr text = result.toText();
        if (output.json()) emit("text", toUtf8(text), false);
        else output.write(bodyToBytes(output.cleanBody(text), o.raw));
    } else if (cmd == "date-text") {
        const auto date = parseIsoDateTime(a[0]);
        if (!date)
            throw AutomationError(errnum::kTypeMismatch,
                                  fromUtf8("not an ISO 8601 date-time (2011-03-14T16:30:45): " + a[0]));
        emit("dateText", toUtf8(util.DateToString(*date)), true);
    } else if (cmd == "text-date") {
        emit("date", formatIsoDateTime(util.StrToDate(fromUtf8(a[0]))), true);
    }
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::optional<double> parseIsoDateTime(std::string_view t) {
    auto num = [&](size_t pos, size_t len, int& v) {
        if (pos + len > t.size()) return false;
        v = 0;
        for (size_t k = pos; k < pos + len; ++k) {
            if (t[k] < '0' || t[k] > '9') return false;
            v = v * 10 + (t[k] - '0');
        }
        return true;
    };
    DateParts p;
    p.hour = p.minute = p.second = 0;
    if (!(num(0, 4, p.year) && t.size() >= 10 && t[4] == '-' && num(5, 2, p.month) && t[7] == '-' &&
          num(8, 2, p.day)))
        return std::nullopt;
    if (t.size() != 10) {
        if (!(t[10] == 'T' || t[10] == ' ')) return std::nullopt;
        if (!(t.size() == 16 || t.size() == 19)) return std::nullopt;
        if (!(num(11, 2, p.hour) && t[13] == ':' && num(14, 2, p.minute))) return std::nullopt;
        if (t.size() == 19 && !(t[16] == ':' && num(17, 2, p.second))) return std::nullopt;
    }
    if (!validDateParts(p)) return std::nullopt;
    return fromDateParts(p);
}

std::string formatIsoDateTime(double date) {
    const DateParts p = toDateParts(date);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
    return buf;
}

BStr bodyFromBytes(std::string_view bytes, bool raw) {
    if (!raw) return fromUtf8(bytes);
    BStr out;
    out.reserve(bytes.size());
    const AnsiCodePage& cp = ansiCodePage();
    for (char c : bytes) out.push_back(cp.toChar(static_cast<uint8_t>(c)));
    return out;
}

std::string bodyToBytes(BStrView body, bool raw) {
    if (!raw) return toUtf8(body);
    std::string out;
    out.reserve(body.size());
    const AnsiCodePage& cp = ansiCodePage();
    for (char16_t c : body) out.push_back(static_cast<char>(cp.toByte(c)));
    return out;
}

// ---------------------------------------------------------------- run

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        const Services& services) {
    Options o;
    const CommandInfo* helpFor = nullptr;
    try {
        switch (parse(args, o, helpFor)) {
        case ParseResult::Help:
            if (helpFor) printCommandHelp(out, *helpFor, services);
            else printUsage(out, services);
            return kExitOk;
        case ParseResult::Version:
            out << "tarvikws " << TARVIK_VERSION << '\n';
            return kExitOk;
        case ParseResult::Run:
            break;
        }
    } catch (const UsageError& e) {
        err << "tarvikws: " << e.message << '\n';
        const CommandInfo* c = e.command.empty() ? nullptr : findCommand(e.command);
        if (c) err << "usage: tarvikws [OPTIONS] " << c->synopsis << '\n';
        else err << "usage: tarvikws [OPTIONS] COMMAND [ARGS]\n";
        err << "Try 'tarvikws " << (c ? std::string(c->name) + " " : std::string()) << "--help'.\n";
        return kExitUsage;
    }

    Redactor redactor;
    Output output(out, err, redactor, o.json);
    const std::string cmd = o.command->name;
    try {
        if (cmd == "sim") {
            if (!services.runSim)
                throw CommandError{kInternalError,
                                   "the simulator is not part of this build; run tarvikws-sim on Linux"};
            SimOptions so = o.sim;
            so.json = o.json;
            return services.runSim(so, out, err);
        }
        if (o.command->remote) runRemote(o, in, output, services, redactor);
        else runLocal(o, in, output);
        output.noteMasks();
        return kExitOk;
    } catch (const UsageError& e) {
        err << "tarvikws: " << output.clean(e.message) << '\n';
        output.noteMasks();
        return kExitUsage;
    } catch (const AutomationError& e) {
        const std::string description = toUtf8(e.description());
        output.error(e.number(), e.hasSource() ? toUtf8(e.source()) : std::string(), description);
    } catch (const CommandError& e) {
        output.error(e.number, "tarvikws", e.description, true);
    } catch (const std::exception& e) {
        output.error(kInternalError, "tarvikws", e.what(), true);
    }
    output.noteMasks();
    return kExitFailure;
}

}  // namespace tarvik::cli
