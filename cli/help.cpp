#include "cli/help.hpp"

#include <algorithm>
#include <ostream>
#include <string>

#include "cli/context.hpp"
#include "cli/output.hpp"
#include "cli/runners.hpp"
#include "soap/errors.hpp"

namespace tarvik::cli {

namespace {

// The options' block of --help: each option with its value, its help text
// indented beside it.
void printOptions(std::ostream& out, const std::vector<OptionSpec>& options) {
    for (const auto& o : options) {
        std::string head = "  ";
        head += o.name;
        if (o.shortName) {
            head += ", -";
            head += o.shortName;
        }
        if (o.value) {
            head += ' ';
            head += o.value;
        }
        std::string_view help = o.help;
        bool first = true;
        while (!help.empty()) {
            const size_t nl = help.find('\n');
            const std::string_view line = help.substr(0, nl);
            std::string shown = first ? head : std::string();
            if (shown.size() >= 24) {
                out << shown << '\n';
                shown.clear();
            }
            shown.resize(24, ' ');
            out << shown << line << '\n';
            first = false;
            help = nl == std::string_view::npos ? std::string_view() : help.substr(nl + 1);
        }
    }
}

// The exit statuses, for --help and the man page.
struct ExitStatus {
    int status;
    const char* meaning;
};
constexpr ExitStatus kExitStatuses[] = {
    {kExitOk, "success"},
    {kExitFailure, "a call failed: the network, HTTP, SOAP or the reply"},
    {kExitUsage, "wrong usage or configuration: options, arguments, config or password file"},
    {kExitReplyStatus, "the platform answered with an error status (not \"00\": error 1)"},
    {kExitLoginRefused, "the platform refused the login"},
    {kExitPartial, "fetch wrote some of the messages and failed on others"},
};

}  // namespace

void printUsage(std::ostream& out, const Services& services) {
    out << "usage: tarvikws [OPTIONS] COMMAND [ARGS]\n\n"
           "Drives the TarvikWS client of the port community platform's web service.\n\n"
           "Commands:\n";
    for (const auto& c : commands()) {
        std::string line = "  ";
        line += c.name;
        line.resize(14, ' ');
        out << line << c.summary;
        if (c.kind == Kind::Simulator && !services.runSim)
            out << " (not in this build: the simulator runs natively on Linux)";
        out << '\n';
    }
    out << "\nOptions (before or after the command):\n";
    printOptions(out, globalOptions());
    std::string env;
    for (const auto& o : globalOptions()) {
        if (!o.env) continue;
        env += env.empty() ? "" : ", ";
        env += o.env;
    }
    out << "\nThe environment variables " << env
        << "\nstand for their options, and a profile of the config file holds any valued one\n"
           "but --config and --profile. The command line wins over the environment, the\n"
           "environment over the profile. A password is never read from the config file;\n"
           "TARVIK_PASSWORD, TARVIK_PROXY_PASSWORD and TARVIK_HTTP_PASSWORD may hold them.\n";
    out << "\nAn error reads \"tarvikws: error NUMBER (NAME, HRESULT): DESCRIPTION\" on standard\n"
           "error; with --json, {\"error\": {number, source, description, name, hresult}} on\n"
           "standard output; a second line (\"remedy\" in JSON) says what to do when the\n"
           "command knows. The man page lists the names. Remote calls are tried 3 times,\n"
           "2 s apart (--retries, --pause); the first failure says so on standard error.\n"
           "\nExit status:\n";
    for (const auto& e : kExitStatuses) out << "  " << e.status << "  " << e.meaning << '\n';
    out << "\n\"tarvikws COMMAND --help\" describes one command.\n";
}

void printCommandHelp(std::ostream& out, const CommandSpec& c, const Services& services) {
    out << "usage: tarvikws [OPTIONS] " << synopsis(c) << "\n\n" << c.details;
    if (c.kind == Kind::Simulator && !services.runSim)
        out << "\nNot available in this build: the simulator is a native program; run\n"
               "tarvikws-sim (or tarvikws sim) on Linux and point --wsdl at its URL.\n";
    if (c.kind == Kind::Remote || c.kind == Kind::Gateway)
        out << "\nRemote commands log in first when --user is given; see tarvikws --help.\n";
}

// ---------------------------------------------------------------- completion

namespace {

std::string join(const std::vector<std::string>& words, const char* sep = " ") {
    std::string s;
    for (const auto& w : words) {
        if (!s.empty()) s += sep;
        s += w;
    }
    return s;
}

std::string firstLine(const char* text) {
    std::string_view t(text);
    return std::string(t.substr(0, t.find('\n')));
}

// Options whose value is a file, a folder, or something else.
bool takesFile(const OptionSpec& o) {
    return o.value && (std::string_view(o.value) == "FILE" || std::string_view(o.value) == "LOCATION");
}
bool takesFolder(const OptionSpec& o) { return o.value && std::string_view(o.value) == "DIR"; }

struct Words {
    std::vector<std::string> commands, globals, valued, files, folders;
};

Words words() {
    Words w;
    for (const auto& c : commands()) w.commands.push_back(c.name);
    auto note = [&w](const OptionSpec& o) {
        if (!o.value) return;
        if (std::find(w.valued.begin(), w.valued.end(), o.name) == w.valued.end()) w.valued.push_back(o.name);
        if (takesFile(o) && std::find(w.files.begin(), w.files.end(), o.name) == w.files.end())
            w.files.push_back(o.name);
        if (takesFolder(o)) w.folders.push_back(o.name);
    };
    for (const auto& o : globalOptions()) {
        w.globals.push_back(o.name);
        if (o.shortName) w.globals.push_back(std::string("-") + o.shortName);
        note(o);
    }
    for (const auto& o : commandOptions()) note(o);
    return w;
}

std::string ownOptions(const CommandSpec& c) {
    std::vector<std::string> names(c.options.begin(), c.options.end());
    return join(names);
}

void bashCompletion(std::ostream& out) {
    const Words w = words();
    out << "# bash completion for tarvikws: source <(tarvikws completion bash)\n"
           "# The profiles' names, from the config file the line names with --config.\n"
           "_tarvikws_profiles() {\n"
           "  local i cfg=()\n"
           "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "    case ${COMP_WORDS[i]} in\n"
           "      --config) cfg=(--config \"${COMP_WORDS[i+1]/#\\~/$HOME}\") ;;\n"
           "    esac\n"
           "  done\n"
           "  \"${COMP_WORDS[0]/#\\~/$HOME}\" \"${cfg[@]}\" profile list 2>/dev/null | cut -c3-\n"
           "}\n"
           "_tarvikws() {\n"
           "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "  local cmd= i ci=0 opts=\n"
           "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "    case ${COMP_WORDS[i]} in\n"
           "      " << join(w.valued, "|") << ") ((i++)) ;;\n"
           "      -*) ;;\n"
           "      *) cmd=${COMP_WORDS[i]}; ci=$i; break ;;\n"
           "    esac\n"
           "  done\n"
           "  case $prev in\n"
           "    --profile) COMPREPLY=($(compgen -W \"$(_tarvikws_profiles)\" -- \"$cur\")); return ;;\n"
           "    " << join(w.folders, "|") << ") COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n"
           "    " << join(w.files, "|") << ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
           "    " << join(w.valued, "|") << ") COMPREPLY=(); return ;;\n"
           "  esac\n"
           "  case $cmd in\n";
    for (const auto& c : commands())
        if (!c.options.empty()) out << "    " << c.name << ") opts=\"" << ownOptions(c) << "\" ;;\n";
    out << "  esac\n"
           "  if [[ $cur == -* ]]; then\n"
           "    COMPREPLY=($(compgen -W \"" << join(w.globals) << " $opts\" -- \"$cur\"))\n"
           "  elif [[ -z $cmd ]]; then\n"
           "    COMPREPLY=($(compgen -W \"" << join(w.commands) << " help\" -- \"$cur\"))\n"
           "  elif [[ $cmd == completion ]]; then\n"
           "    COMPREPLY=($(compgen -W \"bash zsh fish\" -- \"$cur\"))\n"
           "  elif [[ $cmd == profile ]]; then\n"
           "    local n=0 action=\n"
           "    for ((i = ci + 1; i < COMP_CWORD; i++)); do\n"
           "      case ${COMP_WORDS[i]} in\n"
           "        " << join(w.valued, "|") << ") ((i++)) ;;\n"
           "        -*) ;;\n"
           "        *) ((n++)); [[ -z $action ]] && action=${COMP_WORDS[i]} ;;\n"
           "      esac\n"
           "    done\n"
           "    if ((n == 0)); then\n"
           "      COMPREPLY=($(compgen -W \"add list show remove\" -- \"$cur\"))\n"
           "    elif ((n == 1)) && [[ $action == show || $action == remove ]]; then\n"
           "      COMPREPLY=($(compgen -W \"$(_tarvikws_profiles)\" -- \"$cur\"))\n"
           "    else\n"
           "      COMPREPLY=()\n"
           "    fi\n"
           "  elif [[ $cmd == help ]]; then\n"
           "    COMPREPLY=($(compgen -W \"" << join(w.commands) << "\" -- \"$cur\"))\n"
           "  else\n"
           "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "  fi\n"
           "}\n"
           "complete -F _tarvikws tarvikws\n";
}

// A text inside single quotes of a shell script.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void zshCompletion(std::ostream& out) {
    const Words w = words();
    out << "#compdef tarvikws\n"
           "# zsh completion for tarvikws: save as _tarvikws in a folder of $fpath\n"
           "# The profiles' names, from the config file the line names with --config.\n"
           "_tarvikws_profiles() {\n"
           "  local i\n"
           "  local -a cfg names\n"
           "  for (( i = 2; i < CURRENT; i++ )); do\n"
           "    [[ ${words[i]} == --config ]] && cfg=(--config ${~words[i+1]})\n"
           "  done\n"
           "  names=(${(f)\"$(${~words[1]} $cfg profile list 2>/dev/null | cut -c3-)\"})\n"
           "  compadd -a names\n"
           "}\n"
           "_tarvikws() {\n"
           "  local -a cmds opts\n"
           "  cmds=(\n";
    for (const auto& c : commands()) out << "    " << quoted(std::string(c.name) + ":" + c.summary) << "\n";
    out << "    'help:describe the program or a command'\n"
           "  )\n"
           "  local cmd= i\n"
           "  for (( i = 2; i < CURRENT; i++ )); do\n"
           "    case ${words[i]} in\n"
           "      (" << join(w.valued, "|") << ") (( i++ )) ;;\n"
           "      (-*) ;;\n"
           "      (*) cmd=${words[i]}; break ;;\n"
           "    esac\n"
           "  done\n"
           "  case ${words[CURRENT-1]} in\n"
           "    (" << join(w.folders, "|") << ") _files -/; return ;;\n"
           "    (" << join(w.files, "|") << ") _files; return ;;\n"
           "    (--profile) _tarvikws_profiles; return ;;\n"
           "    (" << join(w.valued, "|") << ") return ;;\n"
           "  esac\n"
           "  case $cmd in\n";
    for (const auto& c : commands())
        if (!c.options.empty()) out << "    (" << c.name << ") opts=(" << ownOptions(c) << ") ;;\n";
    out << "  esac\n"
           "  if [[ ${words[CURRENT]} == -* ]]; then\n"
           "    compadd -- " << join(w.globals) << " $opts\n"
           "  elif [[ -z $cmd ]]; then\n"
           "    _describe command cmds\n"
           "  elif [[ $cmd == completion ]]; then\n"
           "    compadd bash zsh fish\n"
           "  elif [[ $cmd == profile ]]; then\n"
           "    local n=0 action= j\n"
           "    for (( j = i + 1; j < CURRENT; j++ )); do\n"
           "      case ${words[j]} in\n"
           "        (" << join(w.valued, "|") << ") (( j++ )) ;;\n"
           "        (-*) ;;\n"
           "        (*) (( n++ )); [[ -z $action ]] && action=${words[j]} ;;\n"
           "      esac\n"
           "    done\n"
           "    if (( n == 0 )); then\n"
           "      compadd add list show remove\n"
           "    elif (( n == 1 )) && [[ $action == (show|remove) ]]; then\n"
           "      _tarvikws_profiles\n"
           "    fi\n"
           "  elif [[ $cmd == help ]]; then\n"
           "    compadd -- " << join(w.commands) << "\n"
           "  else\n"
           "    _files\n"
           "  fi\n"
           "}\n"
           "_tarvikws \"$@\"\n";
}

void fishCompletion(std::ostream& out) {
    out << "# fish completion for tarvikws: tarvikws completion fish > ~/.config/fish/completions/tarvikws.fish\n"
           "complete -c tarvikws -f\n"
           "# The profiles' names, from the config file the line names with --config.\n"
           "function __tarvikws_profiles\n"
           "    set -l tokens (commandline -opc)\n"
           "    set -l cfg\n"
           "    for i in (seq 2 (math (count $tokens) - 1))\n"
           "        if test \"$tokens[$i]\" = --config\n"
           "            set cfg --config $tokens[(math $i + 1)]\n"
           "        end\n"
           "    end\n"
           "    $tokens[1] $cfg profile list 2>/dev/null | string sub -s 3\n"
           "end\n";
    for (const auto& c : commands())
        out << "complete -c tarvikws -n __fish_use_subcommand -a " << c.name << " -d " << quoted(c.summary) << '\n';
    out << "complete -c tarvikws -n __fish_use_subcommand -a help -d 'describe the program or a command'\n";
    auto option = [&out](const OptionSpec& o, const std::string& condition) {
        out << "complete -c tarvikws";
        if (!condition.empty()) out << " -n " << quoted(condition);
        out << " -l " << (o.name + 2);
        if (o.shortName) out << " -s " << o.shortName;
        if (o.value) out << " -r";
        if (takesFile(o) || takesFolder(o)) out << " -F";
        if (std::string_view(o.name) == "--profile") out << " -a '(__tarvikws_profiles)'";
        out << " -d " << quoted(firstLine(o.help)) << '\n';
    };
    for (const auto& o : globalOptions()) option(o, "");
    for (const auto& o : commandOptions()) {
        std::vector<std::string> users;
        for (const auto& c : commands())
            if (std::find_if(c.options.begin(), c.options.end(), [&](const char* n) { return o.name == std::string_view(n); }) !=
                c.options.end())
                users.push_back(c.name);
        option(o, "__fish_seen_subcommand_from " + join(users));
    }
    out << "complete -c tarvikws -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish'\n"
           "complete -c tarvikws -n '__fish_seen_subcommand_from profile; and not __fish_seen_subcommand_from add "
           "list show remove' -a 'add list show remove'\n"
           "complete -c tarvikws -n '__fish_seen_subcommand_from profile; and __fish_seen_subcommand_from show "
           "remove' -a '(__tarvikws_profiles)'\n";
    std::vector<std::string> withFiles;
    for (const auto& c : commands())
        if (std::string_view(c.operands).find("FILE") != std::string_view::npos) withFiles.push_back(c.name);
    out << "complete -c tarvikws -n " << quoted("__fish_seen_subcommand_from " + join(withFiles)) << " -F\n";
}

// ---------------------------------------------------------------- man page

// Text for roff: backslashes escaped, a line that starts with "." or "'"
// protected, and hyphens of option names kept as hyphens.
std::string roff(std::string_view text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
        lineStart = c == '\n';
    }
    return out;
}

}  // namespace

void printCompletion(std::ostream& out, std::string_view shell) {
    if (shell == "bash") bashCompletion(out);
    else if (shell == "zsh") zshCompletion(out);
    else if (shell == "fish") fishCompletion(out);
    else throw UsageError{"completion takes bash, zsh or fish", "completion"};
}

void printManPage(std::ostream& out, const char* version) {
    out << ".TH TARVIKWS 1 \"\" \"tarvikws " << version << "\" \"User Commands\"\n"
        << ".SH NAME\ntarvikws \\- drive the TarvikWS client of the port community platform's web service\n"
        << ".SH SYNOPSIS\n.B tarvikws\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n"
        << ".SH DESCRIPTION\n"
        << roff("Drives one TarvikWS object per run: logs in, sends and lists messages, fetches them, queries\n"
                "port documents, and offers the component's Base64 and date-text helpers. Options stand\n"
                "before or after the command; a command's own options go after it.\n")
        << ".SH COMMANDS\n";
    for (const auto& c : commands()) {
        out << ".TP\n.B " << roff(synopsis(c)) << "\n" << roff(c.summary) << ".\n.IP\n.nf\n" << roff(c.details)
            << ".fi\n";
    }
    out << ".SH OPTIONS\n";
    auto options = [&out](const std::vector<OptionSpec>& list) {
        for (const auto& o : list) {
            out << ".TP\n.B " << roff(o.name);
            if (o.shortName) out << ", " << roff(std::string("-") + o.shortName);
            if (o.value) out << " \\fI" << roff(o.value) << "\\fR";
            std::string help = o.help;
            for (char& ch : help)
                if (ch == '\n') ch = ' ';
            out << "\n" << roff(help) << "\n";
            if (o.configKey) out << "In a profile: \\fB" << roff(o.configKey) << "\\fR.\n";
            if (o.env) out << "Environment: \\fB" << roff(o.env) << "\\fR.\n";
        }
    };
    options(globalOptions());
    out << ".SS Options of single commands\n";
    options(commandOptions());
    out << ".SH ENVIRONMENT\n"
        << roff("TARVIK_PASSWORD, TARVIK_PROXY_PASSWORD and TARVIK_HTTP_PASSWORD hold the passwords when no\n"
                "password file is named; TARVIK_WSDL, TARVIK_PORT, TARVIK_USER, TARVIK_ESNIF and\n"
                "TARVIK_PROFILE stand for their options. The command line wins over the environment, and the\n"
                "environment over the profile.\n")
        << ".SH FILES\n"
        << roff("$XDG_CONFIG_HOME/tarvikws/config (else ~/.config/tarvikws/config), or the file --config\n"
                "names: settings for every profile, then profiles in [brackets], as key = value with the long\n"
                "options' names (wsdl, user, password-file, timeout...). A password is never read from it,\n"
                "only from the file it names. It must be a regular file of at most 1 MiB that no one but you\n"
                "(or root) can change, and a password file of yours one that no one else can read or change\n"
                "(chmod 600): others are refused. tarvikws profile add, list, show and remove write and read\n"
                "its profiles.\n"
                "$XDG_STATE_HOME/tarvikws/rescued/ (else ~/.local/state/tarvikws/rescued/): a message fetch\n"
                "received and could not write, kept there and named in its error.\n")
        << ".SH EXIT STATUS\n";
    for (const auto& e : kExitStatuses) out << ".TP\n.B " << e.status << "\n" << roff(e.meaning) << "\n";
    out << ".SH ERRORS\n"
        << roff("An error reads \"tarvikws: error NUMBER (NAME, HRESULT): DESCRIPTION\" on standard error;\n"
                "with --json it is {\"error\": {number, source, description, name, hresult}} on standard\n"
                "output. HRESULT is what a COM caller gets: 0x800A0000 plus the number for numbers up to\n"
                "65535, the number itself otherwise. Where the command knows what to do about a failure, a\n"
                "second line (\"remedy\" in JSON) says it: the option to give, the address that would have\n"
                "worked, how many attempts took how long.\n");
    auto errorEntry = [&out](int32_t number, std::string_view name, std::string_view meaning) {
        out << ".TP\n.B " << roff(name) << "\n" << number << ", " << hresultText(number) << ": " << roff(meaning)
            << "\n";
    };
    for (const auto& e : soap::namedErrors()) errorEntry(e.number, e.name, e.meaning);
    errorEntry(kFileNotFound, kFileNotFoundName, "a file the command cannot read or write");
    errorEntry(kInternalError, kInternalErrorName, "an unexpected failure of the command");
    out << ".SH SEE ALSO\n"
        << roff("tarvikws COMMAND --help; the README of TarvikWS.\n");
}

void runCompletion(Context& ctx) { printCompletion(ctx.output.out(), ctx.o.args[0]); }

}  // namespace tarvik::cli
