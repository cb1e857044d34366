#include "cli/commands.hpp"

#include <algorithm>

#include "cli/runners.hpp"

namespace tarvik::cli {

const std::vector<OptionSpec>& globalOptions() {
    static const std::vector<OptionSpec> options = {
        {"--wsdl", 0, "LOCATION", "path or URL of the service description (TarvikWS.wsdl)", "wsdl", "TARVIK_WSDL",
         false},
        {"--port", 0, "NAME", "port of the service description (rpcrouter)", "port", "TARVIK_PORT", false},
        {"--user", 0, "USER", "log in first as USER (every remote command)", "user", "TARVIK_USER", false},
        {"--esnif", 0, "ESNIF", "the company on whose behalf USER acts", "esnif", "TARVIK_ESNIF", false},
        {"--password-file", 0, "FILE",
         "the password is the first line of FILE; else the\n"
         "TARVIK_PASSWORD environment variable; else it is\n"
         "asked for on the terminal. Never given on the\n"
         "command line.",
         "password-file", nullptr, true},
        {"--timeout", 0, "S", "connector time-out in seconds (SetTimeout; 120)", "timeout", nullptr, false},
        {"--retries", 0, "N", "attempts per remote call (SetReintentos; 10)", "retries", nullptr, false},
        {"--pause", 0, "S", "seconds between attempts (SetSleepReintentos; 3)", "pause", nullptr, false},
        {"--proxy", 0, "HOST:PORT", "HTTP proxy (SetProxy)", "proxy", nullptr, false},
        {"--json", 0, nullptr, "print one JSON object instead of text", nullptr, nullptr, false},
        {"--trace", 0, nullptr, "write each SOAP request and reply to standard\nerror, the password masked",
         nullptr, nullptr, false},
        {"--help", 'h', nullptr, "describe the program, or with a command that command", nullptr, nullptr, false},
        {"--version", 0, nullptr, "print the version", nullptr, nullptr, false},
    };
    return options;
}

const std::vector<OptionSpec>& commandOptions() {
    static const std::vector<OptionSpec> options = {
        {"--raw", 0, nullptr, "bytes as they are, one byte per character", nullptr, nullptr, false},
        {"--long", 0, nullptr, "an ID of digits is a numeric tracking id (GetMessageByLong)", nullptr, nullptr,
         false},
        {"--listen", 0, "ADDR:PORT", "the simulator's address (127.0.0.1 and a free port)", nullptr, nullptr, false},
        {"--config", 0, "FILE", "the simulator's users-and-companies file", nullptr, nullptr, false},
        {"--state", 0, "FILE", "keep the simulator's queues in this SQLite file", nullptr, nullptr, false},
        {"--compress", 0, "gzip|off", "compress the simulator's replies (off)", nullptr, nullptr, false},
        {"--no-control", 0, nullptr, "no /control endpoint and no web console", nullptr, nullptr, false},
        {"--print-config", 0, nullptr, "print the simulator's built-in sample config", nullptr, nullptr, false},
    };
    return options;
}

const std::vector<CommandSpec>& commands() {
    static const std::vector<CommandSpec> table = {
        {"login", "", {}, "log in and print the security token",
         "Calls Authenticate with --user, the password and --esnif, and prints the\n"
         "token that the platform returned. Needs --user.\n"
         "JSON: {\"token\"}.\n",
         0, 0, Kind::Remote, nullptr, runLogin},
        {"send", "RECIPIENT TYPE FORMAT [FILE]", {"--raw"}, "send a message to another company",
         "Calls SendMessage with the recipient, the message type, the body and the\n"
         "format, and prints the number the platform gave the message. The body is\n"
         "read from FILE, or from standard input when FILE is absent or \"-\".\n"
         "The body is read as UTF-8 text; each character goes to the platform as one\n"
         "byte of the ANSI code page (Windows-1252), which is what a Windows program\n"
         "sending the same text does. Characters outside the code page become \"?\".\n"
         "  --raw   take the file's bytes as they are, one byte per character\n"
         "JSON: {\"number\"}.\n",
         3, 4, Kind::Remote, prepareSend, runSend},
        {"pending", "[FROM]", {}, "list the messages waiting since a date-time",
         "With FROM, a 14-digit date text (yyyymmddhhmmss), calls\n"
         "GetPendingMessagesStringDate with it unchanged; without it, calls\n"
         "GetPendingMessages from 30 December 1899 (every waiting message). Prints one\n"
         "line per entry, then \"last sync: \" and the platform's last synchronisation\n"
         "date text. In an entry, a backslash and control characters read \\\\, \\n, \\r,\n"
         "\\t or \\xHH, so that each line is one entry; --json gives entries exactly.\n"
         "JSON: {\"count\", \"entries\": [{\"entry\", \"trkId\"}], \"lastSync\", \"lastSyncDate\"},\n"
         "trkId null for an entry without \".\", lastSyncDate in ISO 8601 local time.\n",
         0, 1, Kind::Remote, nullptr, runPending},
        {"get", "ID...", {"--long", "--raw"}, "fetch waiting messages by tracking id",
         "Calls GetMessage for each ID and writes each body as it is, one after the\n"
         "other, as UTF-8 text. The first ID that fails ends the command with its\n"
         "error (status 1): the bodies before it are written in text, while --json\n"
         "prints the error object alone.\n"
         "  --long  an ID of digits only is a numeric tracking id: GetMessageByLong,\n"
         "          which asks for ID_1\n"
         "  --raw   write each character of a body as one byte of the ANSI code page\n"
         "          (Windows-1252) instead of UTF-8; not with --json\n"
         "JSON: {\"messages\": [{\"id\", \"body\"}]}.\n",
         1, -1, Kind::Remote, nullptr, runGet},
        {"entregue", "TIPODOC NIF NUMBER REF", {}, "query a delivery or admission order",
         "Calls GetEntregueseAdmitase with the document type, the consignee's tax\n"
         "identifier, the order number and the registration reference, and writes the\n"
         "payload as it is.\n"
         "JSON: {\"payload\"}.\n",
         4, 4, Kind::Remote, nullptr, runEntregue},
        {"manifest", "PORTOFCALL", {}, "query the import manifest of a port call",
         "Calls GetImportManifest and writes the payload as it is.\nJSON: {\"payload\"}.\n", 1, 1, Kind::Remote,
         nullptr, runManifest},
        {"escala", "PORTOFCALL", {}, "query a port call",
         "Calls GetEscala and writes the payload as it is.\nJSON: {\"payload\"}.\n", 1, 1, Kind::Remote, nullptr,
         runEscala},
        {"generic", "FUNCTION PARAMS FLDS REGS", {}, "call any function of the platform",
         "Calls GetGenericWS (the remote operation \"GenericWS\") with the function name,\n"
         "its parameter text, the fields and the records, and writes the payload as it\n"
         "is.\n"
         "JSON: {\"payload\"}.\n",
         4, 4, Kind::Remote, nullptr, runGeneric},
        {"encode", "[FILE]", {"--raw"}, "Base64 of a text",
         "Prints the Base64 text of FILE (or standard input), exactly as send would\n"
         "transmit it: UTF-8 text in, Base64 of its ANSI code-page bytes out.\n"
         "  --raw   encode the file's bytes as they are\n"
         "JSON: {\"base64\"}.\n",
         0, 1, Kind::Local, nullptr, runEncode},
        {"decode", "[FILE]", {"--raw"}, "the text of a Base64 text",
         "Decodes the Base64 text of FILE (or standard input) and writes the text as\n"
         "get would write a body: as UTF-8, or with --raw as the bytes themselves.\n"
         "Line breaks in the Base64 text are ignored.\n"
         "JSON: {\"text\"} (not with --raw).\n",
         0, 1, Kind::Local, nullptr, runDecode},
        {"date-text", "DATE", {}, "the 14-digit date text of a date-time",
         "DATE is an ISO 8601 local date-time: 2011-03-14T16:30:45, 2011-03-14 16:30:45,\n"
         "2011-03-14T16:30 or 2011-03-14. Prints 20110314163045.\n"
         "JSON: {\"dateText\"}.\n",
         1, 1, Kind::Local, nullptr, runDateText},
        {"text-date", "TEXT", {}, "the date-time of a 14-digit date text",
         "Prints the date-time of a 14-digit date text in ISO 8601 local time:\n"
         "20110314163045 gives 2011-03-14T16:30:45.\n"
         "JSON: {\"date\"}.\n",
         1, 1, Kind::Local, nullptr, runTextDate},
        {"sim", "", {"--listen", "--config", "--state", "--compress", "--no-control", "--print-config"},
         "run the platform simulator",
         "Runs the platform simulator until it is stopped (Ctrl-C, SIGTERM) and prints\n"
         "its WSDL URL on the first line. It listens on 127.0.0.1 and a free port\n"
         "unless --listen says otherwise; --config names a users-and-companies file,\n"
         "else the built-in sample configuration is used (--print-config prints it).\n"
         "--state keeps the queues in a SQLite file across restarts; --compress gzip\n"
         "compresses replies; --no-control removes /control and the web console.\n"
         "JSON: {\"wsdl\"} on the first line.\n",
         0, 0, Kind::Simulator, nullptr, runSim},
    };
    return table;
}

const CommandSpec* findCommand(std::string_view name) {
    for (const auto& c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

const OptionSpec* findGlobalOption(std::string_view name) {
    for (const auto& o : globalOptions()) {
        if (name == o.name) return &o;
        if (o.shortName && name.size() == 2 && name[0] == '-' && name[1] == o.shortName) return &o;
    }
    return nullptr;
}

const OptionSpec* findCommandOption(const CommandSpec& command, std::string_view name) {
    if (std::find_if(command.options.begin(), command.options.end(),
                     [&](const char* own) { return name == own; }) == command.options.end())
        return nullptr;
    for (const auto& o : commandOptions())
        if (name == o.name) return &o;
    return nullptr;
}

std::string synopsis(const CommandSpec& command) {
    std::string s = command.name;
    for (const char* name : command.options) {
        const OptionSpec* o = findCommandOption(command, name);
        s += " [";
        s += name;
        if (o && o->value) {
            s += ' ';
            s += o->value;
        }
        s += ']';
    }
    if (*command.operands) {
        s += ' ';
        s += command.operands;
    }
    return s;
}

namespace {

// Edit distance with transpositions, stopping early above a bound.
size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string nearest(std::string_view word, const std::vector<std::string>& candidates) {
    if (word.empty() || word.size() > 40) return {};
    std::string best;
    size_t bestDistance = 3;
    std::vector<std::string> prefixed;
    for (const auto& c : candidates) {
        const size_t d = distance(word, c);
        if (d < bestDistance) {
            bestDistance = d;
            best = c;
        }
        if (word.size() >= 2 && c.compare(0, word.size(), word) == 0) prefixed.push_back(c);
    }
    if (best.empty() && prefixed.size() == 1) best = prefixed[0];
    return best;
}

}  // namespace

std::string nearestCommand(std::string_view word) {
    std::vector<std::string> names{"help", "completion"};
    for (const auto& c : commands()) names.push_back(c.name);
    return nearest(word, names);
}

std::string nearestOption(std::string_view word, const CommandSpec* command) {
    std::vector<std::string> names;
    for (const auto& o : globalOptions()) names.push_back(o.name);
    if (command)
        for (const char* own : command->options) names.push_back(own);
    return nearest(word, names);
}

}  // namespace tarvik::cli
