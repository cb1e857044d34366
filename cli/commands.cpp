/*
 * Describes the command line as data and answers questions about it. Three tables hold the global
 * options, the options that belong to commands, and the commands themselves; a command refers to
 * its options by name, and findCommandOption joins the two. The find functions return pointers
 * into these tables, or null for an unknown name, and synopsis builds a usage line from the same
 * entries. For a word that was not found, the nearest functions gather the known names and let
 * nearestWord pick a likely spelling by edit distance or by prefix.
 */
#include "cli/commands.hpp"

#include <algorithm>

#include "cli/runners.hpp"
#include "cli/sync.hpp"

namespace tarvik::cli {

// The options that are not tied to one command. An entry gives the long name, the short letter (0
// for none), the name of the value (null for a flag that takes none) and the help text, then a key
// spelled like the option without its dashes, an environment variable, and a final marker that is
// true for the three password-file options alone. --config and --profile have no key, nor do the
// flags. Keep the order of the fields when adding an entry, since they are filled by position.
const std::vector<OptionSpec>& globalOptions() {
    // Built once, at the first call, and kept until the program ends. The find functions hand out
    // addresses of its elements, so the table must stay static and unchanged: a copy made for each
    // call would leave those pointers dangling. Neighbouring string literals join into one text,
    // so a line of help ends only where \n is written.
    static const std::vector<OptionSpec> options = {
        {"--config", 0, "FILE",
         "the config file (else $XDG_CONFIG_HOME/tarvikws/config,\n"
         "or ~/.config/tarvikws/config)",
         nullptr, nullptr, false},
        {"--profile", 0, "NAME", "the profile of the config file to use ([default]\nwhen there is one)",
         nullptr, "TARVIK_PROFILE", false},
        {"--wsdl", 0, "LOCATION", "path or URL of the service description\n(TarvikWS.wsdl)", "wsdl", "TARVIK_WSDL",
         false},
        {"--port", 0, "NAME", "port of the service description (rpcrouter)", "port", "TARVIK_PORT", false},
        {"--user", 0, "USER", "log in first as USER (every remote command)", "user", "TARVIK_USER", false},
        {"--esnif", 0, "ESNIF", "the company on whose behalf USER acts", "esnif", "TARVIK_ESNIF", false},
        {"--password-file", 0, "FILE",
         "the password is the first line of FILE (-: of\n"
         "standard input); else the TARVIK_PASSWORD\n"
         "environment variable; else it is\n"
         "asked for on the terminal. Never given on the\n"
         "command line.",
         "password-file", nullptr, true},
        {"--timeout", 0, "S", "connector time-out in seconds (SetTimeout; 120)", "timeout", nullptr, false},
        {"--connect-timeout", 0, "S", "time-out of the connection set-up alone, in\nseconds (120)",
         "connect-timeout", nullptr, false},
        {"--retries", 0, "N", "attempts per remote call (3; SetReintentos)", "retries", nullptr, false},
        {"--pause", 0, "S", "seconds between attempts (2; SetSleepReintentos)", "pause", nullptr, false},
        {"--proxy", 0, "HOST:PORT", "HTTP proxy (SetProxy)", "proxy", nullptr, false},
        {"--proxy-user", 0, "USER", "user for the proxy's basic authentication", "proxy-user", nullptr, false},
        {"--proxy-password-file", 0, "FILE",
         "the proxy password is the first line of FILE; else\nTARVIK_PROXY_PASSWORD; else asked for",
         "proxy-password-file", nullptr, true},
        {"--http-user", 0, "USER", "user for the service's HTTP basic authentication", "http-user", nullptr,
         false},
        {"--http-password-file", 0, "FILE",
         "its password is the first line of FILE; else\nTARVIK_HTTP_PASSWORD; else asked for",
         "http-password-file", nullptr, true},
        {"--ca-file", 0, "FILE", "PEM file of extra trusted certificate authorities", "ca-file", nullptr, false},
        {"--endpoint", 0, "URL", "send the calls to URL instead of the address in\nthe description",
         "endpoint", nullptr, false},
        {"--keep-alive", 0, "on|off",
         "keep the connection open between calls (on), or\nclose it after each one (off: for servers that\n"
         "serve one connection at a time)",
         "keep-alive", nullptr, false},
        {"--json", 0, nullptr, "print one JSON object instead of text", nullptr, nullptr, false},
        {"--verbose", 'v', nullptr,
         "report failed attempts and the progress of\ntransfers above 1 MB on standard error even\nwhen it is no terminal",
         nullptr, nullptr, false},
        {"--quiet", 'q', nullptr,
         "nothing on standard error but errors: no\nprogress, no failed attempts, no notes",
         nullptr, nullptr, false},
        {"--trace", 0, nullptr,
         "write each exchange to standard error, passwords\nand the session token masked; a service\n"
         "description by its size and first lines",
         nullptr, nullptr, false},
        {"--trace-bodies", 0, nullptr, "with --trace, service descriptions whole", nullptr, nullptr, false},
        {"--help", 'h', nullptr, "describe the program, or with a command that command", nullptr, nullptr, false},
        {"--version", 'V', nullptr, "print the version", nullptr, nullptr, false},
    };
    return options;
}

// One definition for each option that a command can list, shared by the commands that list it:
// --raw stands here once and serves send, get, fetch, sync, encode and decode. Being in this table
// does not make an option valid anywhere; the command's own list decides that. A new option
// therefore needs an entry here and its name in the list of each command that takes it.
const std::vector<OptionSpec>& commandOptions() {
    // --config is in the global table as well, with another meaning: there it is the program's
    // config file, here the simulator's users-and-companies file. Only sim lists it, so
    // findCommandOption gives this entry for sim and null for other commands, while
    // findGlobalOption gives the other one. No entry here has a short letter, a key or an
    // environment variable, and findCommandOption looks at long names alone.
    static const std::vector<OptionSpec> options = {
        {"--raw", 0, nullptr, "bytes as they are, one byte per character", nullptr, nullptr, false},
        {"--long", 0, nullptr, "an ID of digits is a numeric tracking id (GetMessageByLong)", nullptr, nullptr,
         false},
        {"--listen", 0, "ADDR:PORT", "the simulator's address (127.0.0.1 and a free port)", nullptr, nullptr, false},
        {"--config", 0, "FILE", "the simulator's users-and-companies file", nullptr, nullptr, false},
        {"--state", 0, "FILE", "keep the simulator's queues in this SQLite file", nullptr, nullptr, false},
        {"--compress", 0, "gzip|off", "compress the simulator's replies (off)", nullptr, nullptr, false},
        {"--no-control", 0, nullptr, "no /control endpoint and no web console", nullptr, nullptr, false},
        {"--allow-host", 0, "NAMES", "host names the simulator also answers for (comma-separated)", nullptr, nullptr,
         false},
        {"--print-config", 0, nullptr, "print the simulator's built-in sample config", nullptr, nullptr, false},
        {"--background", 0, nullptr,
         "run the simulator in the background; print the lines that\nset TARVIK_WSDL and TARVIK_SIM_PID, for eval",
         nullptr, nullptr, false},
        {"--record", 0, "FILE", "forward to --upstream and record every exchange in FILE (a new file)", nullptr,
         nullptr, false},
        {"--upstream", 0, "URL", "the platform's SOAP endpoint the simulator records", nullptr, nullptr, false},
        {"--upstream-timeout", 0, "S", "how long the platform may take per recorded call (60)", nullptr, nullptr,
         false},
        {"--replay", 0, "FILE", "answer every call from a recording", nullptr, nullptr, false},
        {"--out", 0, "DIR", "the folder to write into (the current one)", nullptr, nullptr, false},
        {"--since", 0, "FROM", "only what waits since FROM", nullptr, nullptr, false},
        {"--type", 0, "TYPE",
         "only the messages of TYPE (several: repeat it, or TYPE,TYPE); the\nothers still wait",
         nullptr, nullptr, false},
        {"--name", 0, "TEMPLATE",
         "the files' names, from the entry's fields {trkId}, {type}, {format}\nand {sender} ({trkId})",
         nullptr, nullptr, false},
        {"--object", 0, "ID", "only the lines of the object numbered ID", nullptr, nullptr, false},
        {"--method", 0, "NAME", "only the lines of the member or operation NAME", nullptr, nullptr, false},
        {"--errors", 0, nullptr, "only the lines that carry an error", nullptr, nullptr, false},
        {"--inbox", 0, "DIR", "the folder incoming messages are written to", nullptr, nullptr, false},
        {"--outbox", 0, "DIR", "the folder whose files are sent", nullptr, nullptr, false},
        {"--every", 0, "DURATION", "a round every DURATION: 90, 30s, 5m, 1h (1m)", nullptr, nullptr, false},
        {"--once", 0, nullptr, "one round, then exit with its status", nullptr, nullptr, false},
        {"--journal", 0, "FILE",
         "the journal (else $XDG_STATE_HOME/tarvikws/sync.journal)", nullptr, nullptr, false},
        {"--settle", 0, "S", "send an outbox file once unchanged for S seconds (5)", nullptr, nullptr, false},
    };
    return options;
}

// The commands, each with its name, operands as shown in the usage, option names, one-line
// summary, long help, least and greatest number of operands, kind, an optional prepare function
// and the run function. The two counts must agree with the operand text: send has RECIPIENT TYPE
// FORMAT [FILE], hence 3 and 4. A greatest count of -1 goes with operands that repeat, as in ID...
// of get. The kind decides how the program starts the command: Remote goes through runRemote, and
// the others have prepare and run called directly.
const std::vector<CommandSpec>& commands() {
    // Static for the same reason as the option tables: findCommand returns pointers into it. A
    // command without operands has an empty text, not null, because synopsis reads its first
    // character. The option names must be spelled as in commandOptions; one that is missing there
    // would still show in the synopsis, without its value, but findCommandOption would return null
    // for it. The order matters little to findCommand, as the names differ, yet it settles ties in
    // nearestCommand, where the earlier name wins.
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
         "Lists the messages waiting since FROM: a 14-digit date text\n"
         "(yyyymmddhhmmss, sent as it is with GetPendingMessagesStringDate) or an\n"
         "ISO 8601 local date-time (2011-03-14T16:30:45, 2011-03-14 16:30:45,\n"
         "2011-03-14T16:30 or 2011-03-14). Without FROM, calls GetPendingMessages\n"
         "from 30 December 1899 (every waiting message). Prints one line per entry,\n"
         "then \"last sync: \" and the platform's last synchronisation date text. In\n"
         "an entry, a backslash and control characters read \\\\, \\n, \\r, \\t or\n"
         "\\xHH, so that each line is one entry; --json gives entries exactly.\n"
         "JSON: {\"count\", \"entries\": [{\"entry\", \"trkId\", \"type\", \"format\", \"sender\"}],\n"
         "\"lastSync\", \"lastSyncDate\"}: each entry whole and its pieces between \".\"\n"
         "(TRKID.TYPE.FORMAT.SENDER) as the platform wrote them, each null when the\n"
         "entry has too few \".\" for it (trkId and type need one, format two, sender\n"
         "three); lastSyncDate in ISO 8601 local time. An entry carries no date of its\n"
         "own: the platform's date is lastSync.\n",
         0, 1, Kind::Remote, preparePending, runPending},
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
        {"generic", "FUNCTION [PARAMS [FIELDS [RECORDS]]]", {}, "call any function of the platform",
         "Calls GetGenericWS (the remote operation \"GenericWS\") with the function name,\n"
         "its parameter text, the fields and the records (each empty when left out),\n"
         "and writes the payload as it is.\n"
         "JSON: {\"payload\"}.\n",
         1, 4, Kind::Remote, nullptr, runGeneric},
        {"fetch", "", {"--out", "--since", "--type", "--name", "--raw"}, "write every waiting message to a file",
         "Lists what waits and writes each body to a file of DIR, as get writes it.\n"
         "  --out DIR        the folder (the current one by default; made when missing)\n"
         "  --since FROM     only what waits since FROM, in the forms pending takes\n"
         "  --type TYPE      only the messages of this type, the entry's second piece\n"
         "                   exactly as written; repeat it, or separate types with\n"
         "                   \",\", for several. The others are not asked for and still\n"
         "                   wait.\n"
         "  --name TEMPLATE  the file's name: the entry's fields {trkId}, {type},\n"
         "                   {format} and {sender} among letters, digits, \".\", \"_\"\n"
         "                   and \"-\" ({trkId} by default; {sender}-{trkId}.edi, say)\n"
         "  --raw            the code-page bytes instead of UTF-8\n"
         "A file that exists is never overwritten: the new one gets a suffix (.1, .2,\n"
         "...). Each file is written under a temporary name and renamed when whole,\n"
         "so an interruption leaves no partial file. In a name, characters of the\n"
         "fields that are not letters, digits, \".\", \"_\" or \"-\" read \"_\", and a name\n"
         "that starts with \".\" or is a Windows device name gets a \"_\" before it, so\n"
         "no entry can name a file outside DIR; a name has at most 120 characters.\n"
         "A message that fails is reported and the others are still fetched; the\n"
         "status is then 5, or 1 when none was written. The platform no longer lists\n"
         "a message it has handed over, so each file is created before its message\n"
         "is asked for; a message that arrived and cannot be written (a full disk) is\n"
         "kept in the state folder ($XDG_STATE_HOME/tarvikws/rescued), the error\n"
         "names the file, and fetch stops there, the rest still waiting. Prints one\n"
         "line per file written, \"ID -> FILE\".\n"
         "JSON: {\"written\": [{\"id\", \"file\", \"bytes\"}], \"failed\": [{\"id\", \"error\"}],\n"
         "\"notFetched\" (when it stopped), \"skipped\" (with --type: the entries of\n"
         "other types), \"lastSync\"}.\n",
         0, 0, Kind::Remote, prepareFetch, runFetch},
        {"sync", "", {"--inbox", "--outbox", "--every", "--once", "--journal", "--settle", "--raw"},
         "exchange messages with folders, unattended",
         "A gateway between the platform and two folders, for systems that integrate\n"
         "by files. Each round logs in (--user), writes every waiting message into\n"
         "the inbox as fetch does (one file per message, named after its tracking id,\n"
         "whole or not at all, never over another file, flushed to disk before the\n"
         "next is asked for), then sends each file of the outbox. Rounds follow each\n"
         "other every DURATION (--every, 1m by default) until SIGTERM, SIGINT or\n"
         "SIGHUP, which let the message in hand finish; --once makes one round.\n"
         "\n"
         "Outbox files are named RECIPIENT.TYPE.FORMAT[.anything], for example\n"
         "B87654321.IFTMIN.EDIFACT or B87654321.IFTMIN.EDIFACT.0042.txt: the\n"
         "recipient's ESNIF, the message type and the format; what follows is the\n"
         "sender's own. Hidden files (.x) and files ending in .tmp are left alone:\n"
         "write a file as NAME.tmp and rename it when whole, or it is taken once its\n"
         "size and time have not changed for --settle S seconds (5). Each file is sent\n"
         "once, with one attempt, and moved: to outbox/sent/NUMBER-NAME (NUMBER the\n"
         "platform's for it), to outbox/failed/NAME with NAME.reason beside it when\n"
         "the platform refused it, or to outbox/uncertain/NAME with NAME.note when its\n"
         "fate is unknown (no answer came, or sync stopped while sending it): such a\n"
         "file is never sent again by itself; move it back into the outbox to send it.\n"
         "A file is not sent when nothing listens; it goes at a later round.\n"
         "\n"
         "A journal (--journal FILE, else sync.journal in $XDG_STATE_HOME/tarvikws or\n"
         "~/.local/state/tarvikws) records each step, so that a sync stopped at any\n"
         "point, even by a crash, writes no message twice, loses none and sends none\n"
         "twice when it starts again. One sync at a time uses a journal.\n"
         "\n"
         "Each round prints a line per message on standard output (received ID ->\n"
         "FILE, sent FILE -> NUMBER, failed or uncertain FILE: REASON) and one line\n"
         "on standard error (with --quiet only when something went wrong). A round\n"
         "that fails (the platform is down) is tried again after a pause that doubles\n"
         "each time, up to 15 minutes or DURATION when longer. --once exits with the\n"
         "round's status (1: the round failed, 5: some messages failed); otherwise\n"
         "sync ends with 0 when stopped, 4 when the login is refused.\n"
         "  --raw   write and read bodies as code-page bytes, as fetch --raw and send\n"
         "          --raw do\n"
         "JSON: one object a round, {\"time\", \"received\": [{\"id\", \"file\", \"bytes\"}],\n"
         "\"sent\": [{\"file\", \"placed\", \"number\", \"bytes\"}], \"failed\": [{\"item\",\n"
         "\"reason\", \"placed\"}], \"uncertain\": [{\"file\", \"placed\", \"reason\"}],\n"
         "\"error\" (when the round failed), \"status\"}.\n",
         0, 0, Kind::Gateway, prepareSync, runSync},
        {"call", "OPERATION [ARG...]", {}, "call any operation of the port by name",
         "Calls the operation of the port by name through the SOAP client, with the\n"
         "arguments as they are (the token and sender are not added), once, without\n"
         "retries, and writes the result as it came, without the reply convention's\n"
         "check. For operations the component does not wrap.\n"
         "An argument @token is the session token of the login that --user makes\n"
         "first, so no separate login is needed:\n"
         "  tarvikws --profile ana call GetEscala @token A12345674 ESVLC26001\n"
         "An argument that starts with @@ goes with one @ fewer (@@token sends the\n"
         "text @token). The token is masked in --trace.\n"
         "JSON: {\"operation\", \"result\"}.\n",
         1, -1, Kind::Remote, prepareCall, runCall},
        {"describe", "", {}, "show what the service description offers",
         "Reads the service description (--wsdl) and shows its services, their ports\n"
         "with their SOAP version and address, and each port's operations with their\n"
         "style, SOAPAction and input and output parts in order.\n"
         "JSON: {\"location\", \"services\": [{\"name\", \"ports\": [{\"name\", \"soap\",\n"
         "\"address\", \"operations\": [{\"name\", \"style\", \"soapAction\", \"input\": [{\"name\",\n"
         "\"type\"}], \"output\": [...]}]}]}]}.\n",
         0, 0, Kind::Description, nullptr, runDescribe},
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
        {"sim", "", {"--listen", "--config", "--state", "--compress", "--no-control", "--allow-host",
                 "--print-config", "--record", "--upstream", "--upstream-timeout", "--replay", "--background"},
         "run the platform simulator",
         "Runs the platform simulator until it is stopped (Ctrl-C, SIGTERM) and prints\n"
         "its WSDL URL on the first line. It listens on 127.0.0.1 and a free port\n"
         "unless --listen says otherwise; --config names a users-and-companies file,\n"
         "else the built-in sample configuration is used (--print-config prints it).\n"
         "--state keeps the queues in a SQLite file across restarts; --compress gzip\n"
         "compresses replies; --no-control removes /control and the web console.\n"
         "It answers only requests whose Host is a loopback name or address or the\n"
         "address it listens on; --allow-host adds names (comma-separated).\n"
         "--record FILE --upstream URL makes it a proxy in front of the platform's\n"
         "endpoint URL: each call goes there, its reply comes back unchanged and the\n"
         "exchange is written to FILE, passwords, tokens and HTTP credentials masked.\n"
         "--replay FILE answers each call with the reply recorded for the same\n"
         "operation and arguments (password and token not compared), in recorded\n"
         "order, the last one again after that; a call not recorded gets a fault.\n"
         "On a terminal it also lists the companies and users it serves (the sample's\n"
         "passwords are in --print-config's output).\n"
         "--background returns once the simulator listens and leaves it running in a\n"
         "process of its own; standard output then has shell lines for eval:\n"
         "  eval \"$(tarvikws sim --background)\"  # TARVIK_WSDL, TARVIK_SIM_PID\n"
         "  kill \"$TARVIK_SIM_PID\"               # stops it\n"
         "JSON: {\"wsdl\", \"console\"} on the first line (with --background, \"pid\").\n",
         0, 0, Kind::Simulator, nullptr, runSim},
        {"trace", "FILE...", {"--object", "--method", "--errors"}, "show a trace of TarvikWS.dll readably",
         "Shows the trace that TarvikWS.dll writes when TARVIK_TRACE or the registry\n"
         "value Trace switches it on (docs/windows.md): one line per event, in\n"
         "columns: the time (UTC), process:thread, the object's number, the event\n"
         "(create, call, attempt, request, reply, failure, release), the member, and\n"
         "what the event says (result, duration, attempts, HTTP status, bytes sent\n"
         "and received, the error's number, name and description; an envelope's\n"
         "first 400 bytes). Give older files first (FILE.2 FILE.1 FILE); \"-\" reads\n"
         "standard input. Texts of the file are shown escaped: none can control the\n"
         "terminal. Lines that are no trace lines are counted on standard error.\n"
         "  --object ID    only the lines of the object numbered ID (#ID)\n"
         "  --method NAME  only the lines of the member NAME (or the remote operation\n"
         "                 NAME: GetMessage also keeps GetMessageByLong's attempts)\n"
         "  --errors       only the lines that carry an error, and failures\n"
         "JSON: the kept lines as they are in the file, one JSON object per line.\n",
         1, -1, Kind::Local, nullptr, runTrace},
        {"profile", "add|list|show|remove [NAME]", {}, "keep settings in profiles of the config file",
         "Writes and reads the profiles of the config file (--config FILE, else the\n"
         "default one; made when missing, for you alone: 0600).\n"
         "  profile add NAME --wsdl URL --user USER --esnif ESNIF ...\n"
         "        a new profile [NAME] with the settings given on this command line\n"
         "        (any option a profile holds: --password-file FILE, --timeout S...);\n"
         "        never a password. Relative files are made absolute.\n"
         "  profile list          the profiles; \"* \" marks the one used without\n"
         "                        --profile (TARVIK_PROFILE, else [default])\n"
         "  profile show [NAME]   its settings as lines of the file, then those for\n"
         "                        every profile (without NAME: the one in use)\n"
         "  profile remove NAME   takes its lines out of the file\n"
         "The file is replaced whole (a temporary file renamed over it); its other\n"
         "lines and comments stay as they are.\n"
         "JSON: add {\"added\", \"file\"}; remove {\"removed\", \"file\"}; list {\"file\",\n"
         "\"profiles\": [{\"name\", \"default\"}], \"default\"}; show {\"name\", \"file\",\n"
         "\"default\", \"settings\": {KEY: VALUE}, \"inherited\": {KEY: VALUE}}.\n",
         1, 2, Kind::Local, nullptr, runProfile},
        {"completion", "SHELL", {}, "print the shell completion for bash, zsh or fish",
         "Prints a completion script for SHELL (bash, zsh or fish) on standard\n"
         "output. For bash: source <(tarvikws completion bash); for zsh: put the output\n"
         "in a file _tarvikws on $fpath; for fish: tarvikws completion fish >\n"
         "~/.config/fish/completions/tarvikws.fish.\n",
         1, 1, Kind::Local, nullptr, runCompletion},
    };
    return table;
}

// Looks a command up by its exact name, case included; abbreviations are not accepted. The pointer
// belongs to the table, stays valid until the program ends and must not be deleted.
const CommandSpec* findCommand(std::string_view name) {
    for (const auto& c : commands())
        if (name == c.name) return &c;
    // Null covers the empty name and also help, which has no entry in the table. Callers have to
    // test for it before they use the result.
    return nullptr;
}

// Finds a global option by its long name with the dashes, or by its short form. The name must come
// alone: with a value attached, as in --port=NAME, it matches nothing, so any value has to be
// split off before the call.
const OptionSpec* findGlobalOption(std::string_view name) {
    for (const auto& o : globalOptions()) {
        if (name == o.name) return &o;
        // A short form is exactly one dash and one letter, and case counts: -v is --verbose, -V is
        // --version. Letters run together, such as -vq, have three characters and match nothing.
        // Testing shortName first keeps the entries without a letter, whose field is 0, from
        // matching a dash followed by a NUL character.
        if (o.shortName && name.size() == 2 && name[0] == '-' && name[1] == o.shortName) return &o;
    }
    return nullptr;
}

// Finds an option as the given command understands it, in two steps: the command's own list says
// whether it takes the option, then the shared table gives the definition. For send, --raw gives
// its entry, while --out gives null although the table has it, because only fetch lists it. Global
// options are not searched here; findGlobalOption does that.
const OptionSpec* findCommandOption(const CommandSpec& command, std::string_view name) {
    // The list holds C strings, but name is a string_view, so == compares the characters and not
    // the addresses.
    if (std::find_if(command.options.begin(), command.options.end(),
                     [&](const char* own) { return name == own; }) == command.options.end())
        return nullptr;
    for (const auto& o : commandOptions())
        if (name == o.name) return &o;
    // Reached when a command lists a name that the shared table lacks, that is, when the two
    // tables disagree.
    return nullptr;
}

// Builds the usage of one command from its table entry: the name, each option in brackets in the
// order of the command's list, then the operands as written. send gives "send [--raw] RECIPIENT
// TYPE FORMAT [FILE]", and login, with neither options nor operands, gives just "login". The
// program name and the global options are not part of it; usageError puts "tarvikws [OPTIONS]" in
// front.
std::string synopsis(const CommandSpec& command) {
    std::string s = command.name;
    for (const char* name : command.options) {
        // The command's list has only names, so the definition is looked up to learn whether the
        // option takes a value. A null result is tolerated below, and the bare name is then shown.
        const OptionSpec* o = findCommandOption(command, name);
        s += " [";
        s += name;
        // A null value name marks a flag. For fetch this gives "[--out DIR]" with the value inside
        // the brackets, and "[--raw]" without one.
        if (o && o->value) {
            s += ' ';
            s += o->value;
        }
        s += ']';
    }
    // Skipped for an empty operand text, so that the line does not end in a space.
    if (*command.operands) {
        s += ' ';
        s += command.operands;
    }
    return s;
}

namespace {

// Edit distance with transpositions, stopping early above a bound.
size_t distance(std::string_view a, std::string_view b) {
    // d[i][j] is the number of edits that turn the first i characters of a into the first j of b.
    // The extra row and column stand for the empty prefix, so empty input needs no special case:
    // the result is then the length of the other word. The whole table is filled whatever the
    // words are, which makes time and memory grow with the product of the lengths; nearestWord
    // limits the length of the typed word before it calls this.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Reaching the empty text from i characters takes i deletions, and the row below likewise
    // takes j insertions. The main loop reads these borders, so they must be set first.
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of three ways to get here: delete a character of a, insert one of b, or
            // go on from both prefixes, which is free when the characters are equal and costs 1 as
            // a replacement. The three cells lie above and to the left, so the loops must run
            // upwards.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbouring characters in swapped order count as one edit. For "snyc" and
            // "sync", at i = 3 and j = 3, the y and n are crossed, so the cell becomes d[1][1] + 1
            // = 1 where the three steps above give 2; the final c matches and the distance is 1.
            // The tests on i and j come first because the indexes are unsigned, and i - 2 would
            // wrap round at 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    // The last cell covers both words whole.
    return d[a.size()][b.size()];
}

}  // namespace

// Picks the candidate that the user most likely meant, or an empty string when there is no good
// guess. A candidate within two edits wins, the closest one first; only if there is none does a
// prefix count, and then only when exactly one candidate starts with the word. So "comp" gives
// "completion", which is six edits away but the only command with that beginning. The result is a
// suggestion, and callers must be ready for an empty one.
std::string nearestWord(std::string_view word, const std::vector<std::string>& candidates) {
    // An empty word gives nothing to compare. The limit of 40 bounds the work in distance, whose
    // table grows with the length of the word, and a word that long is far from the names in the
    // tables anyway.
    if (word.empty() || word.size() > 40) return {};
    std::string best;
    // One more than the largest distance accepted, as the comparison below is strict: 1 or 2 edits
    // pass, 3 do not. The limit does not shrink for short words, so a single letter can reach a
    // name of three: "g" gives "get" by two insertions.
    size_t bestDistance = 3;
    std::vector<std::string> prefixed;
    for (const auto& c : candidates) {
        const size_t d = distance(word, c);
        // The strict comparison also settles ties, since a later candidate at the same distance
        // does not replace the earlier one. The order in which the callers list their names
        // therefore matters.
        if (d < bestDistance) {
            bestDistance = d;
            best = c;
        }
        // One letter is too little to count as a prefix, hence the least length of 2. A candidate
        // shorter than the word cannot match, because compare then sees texts of different length.
        // Prefixes are gathered during the same pass but are used only after it, when it is known
        // that no candidate was close enough.
        if (word.size() >= 2 && c.compare(0, word.size(), word) == 0) prefixed.push_back(c);
    }
    // Several matches mean that the prefix is ambiguous, and then nothing is suggested. Among the
    // global options "--http-" begins both --http-user and --http-password-file and is within two
    // edits of none, so the result stays empty.
    if (best.empty() && prefixed.size() == 1) best = prefixed[0];
    return best;
}

// Suggests a command name for a word that findCommand does not know, under the rules of
// nearestWord.
std::string nearestCommand(std::string_view word) {
    // help has no entry in the command table, so it is added by hand; without it "hepl" could not
    // lead to "help". As the first name it also wins a tie.
    std::vector<std::string> names{"help"};
    for (const auto& c : commands()) names.push_back(c.name);
    return nearestWord(word, names);
}

// Suggests an option's long name, dashes included, from the global options and, when a command is
// given, from that command's own. A null command means that none is known yet, and the global
// options alone are tried.
std::string nearestOption(std::string_view word, const CommandSpec* command) {
    std::vector<std::string> names;
    for (const auto& o : globalOptions()) names.push_back(o.name);
    // Only the options this command lists are added, so that a suggestion is never one that
    // belongs to another command alone. For sim, --config then occurs twice, which does not change
    // the answer: at equal distance the first is kept, and both have the same text.
    if (command)
        for (const char* own : command->options) names.push_back(own);
    return nearestWord(word, names);
}

}  // namespace tarvik::cli
