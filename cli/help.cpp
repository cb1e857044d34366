/*
 * Writes the program's documentation: the --help texts, the completion scripts for three shells
 * and the man page. They draw on the tables behind commands(), globalOptions() and
 * commandOptions(), and on the examples and exit statuses kept here, so a change to a table shows
 * up in the outputs that use it. Help text is split into words and filled by wrapped. For the man
 * page the words are first escaped by roff or given fonts by styled, and then filled to the width
 * of the source. The completion scripts are mostly fixed shell text with joined lists of names put
 * in.
 */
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

// The width of --help's lines.
constexpr size_t kHelpWidth = 80;

// The examples of --help and the man page: what each does, and its command
// line. The password comes from a file or a pipe, never from the line.
struct Example {
    const char* what;
    const char* line;
};
// Only the descriptions are wrapped. The command lines are printed with the line breaks they have
// here, so a long one must be broken by hand, with a shell continuation where it needs one.
constexpr Example kExamples[] = {
    {"Start a local simulator in the background (it sets TARVIK_WSDL and TARVIK_SIM_PID), see what it offers, and stop it:",
     "eval \"$(tarvikws sim --background)\"\ntarvikws describe\nkill \"$TARVIK_SIM_PID\""},
    {"List what waits for the profile work, the password read from a pipe:",
     "pass show tarvik | tarvikws --password-file - --profile work pending"},
    {"Send a file; the number the platform gave the message is printed:",
     "tarvikws --profile work send B87654321 IFTMIN EDIFACT order.edi"},
    {"The tracking ids of the IFTMIN messages that wait, for a script:",
     "tarvikws --json --profile work pending |\n  jq -r '.entries[] | select(.type == \"IFTMIN\") | .trkId'"},
    {"Fetch the messages of two types into a folder, each named after its sender and tracking id, without "
     "progress lines:",
     "tarvikws --quiet --profile work fetch --out inbox \\\n  --type IFTMIN,COPARN --name '{sender}-{trkId}.edi'"},
    {"One message's body, into a file:", "tarvikws --profile work get 1001_1 > body.txt"},
    {"A folder gateway: every minute, what waits into in/ and the files of out/ to the platform, until stopped:",
     "tarvikws --profile work sync --inbox /srv/edi/in \\\n  --outbox /srv/edi/out --every 1m"},
};

// The words of a text, split at blanks and line breaks.
std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> words;
    // A run of separators yields no empty word: "a  b\nc" gives a, b and c. Other white space,
    // such as a tab, stays inside its word.
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\n') {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
        words.emplace_back(text.substr(i, end - i));
        i = end;
    }
    return words;
}

// The words of a synopsis, an option in brackets with its value one word
// ("[--out DIR]"), so that no line breaks between them.
std::vector<std::string> synopsisWords(std::string_view text) {
    std::vector<std::string> words;
    // Counts the open brackets. Blanks split only at depth 0, so "send [--out DIR] FILE" gives the
    // three words send, [--out DIR] and FILE.
    int depth = 0;
    for (char c : text) {
        if (c == ' ' && depth == 0) {
            // An empty last word means that a new word is already open, so a run of blanks opens
            // just one.
            if (!words.empty() && !words.back().empty()) words.emplace_back();
            continue;
        }
        if (words.empty()) words.emplace_back();
        if (c == '[') ++depth;
        // A closing bracket without its opening one leaves the depth at 0; below 0 no later blank
        // would split the text.
        if (c == ']' && depth > 0) --depth;
        words.back() += c;
    }
    // A trailing blank has opened a word that got no characters; it is dropped.
    if (!words.empty() && words.back().empty()) words.pop_back();
    return words;
}

// Words in lines of at most width columns (a longer word stands alone),
// each line starting with prefix, the first with first. size counts a word's
// columns.
std::string wrapped(const std::vector<std::string>& words, size_t width, std::string_view first,
                    std::string_view prefix, size_t (*size)(std::string_view) = nullptr) {
    std::string out, line(first);
    size_t columns = first.size();
    // True while the line holds nothing but its prefix. A word too long for the width is then
    // placed anyway, instead of leaving a line with the prefix alone.
    bool empty = true;
    for (const auto& word : words) {
        const size_t n = size ? size(word) : word.size();
        // The 1 stands for the blank before the word. With width 10 and the prefix "# ", the word
        // "abcd" brings the line to 6 columns, and "efgh" would make 6 + 1 + 4 = 11, so it starts
        // a new line.
        if (!empty && columns + 1 + n > width) {
            out += line + '\n';
            line = prefix;
            columns = prefix.size();
            empty = true;
        }
        // A prefix that ends in a blank, or is empty, takes the word directly; one like "usage:
        // tarvikws [OPTIONS]" gets its blank here.
        if (!line.empty() && line.back() != ' ') {
            line += ' ';
            ++columns;
        }
        line += word;
        columns += n;
        empty = false;
    }
    // Without words nothing is written, not even first.
    if (!empty) out += line + '\n';
    return out;
}

// For plain text whose own line breaks do not matter: wordsOf treats them as blanks, and the text
// is filled anew.
std::string wrapped(std::string_view text, size_t width, std::string_view first, std::string_view prefix) {
    return wrapped(wordsOf(text), width, first, prefix);
}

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
        // The head is printed together with the first line of help, so an option with an empty
        // help text would not appear at all.
        while (!help.empty()) {
            const size_t nl = help.find('\n');
            const std::string_view line = help.substr(0, nl);
            std::string shown = first ? head : std::string();
            // The help starts at column 24. A head of 23 characters still leaves one blank before
            // it; from 24 on the head gets a line to itself and the help starts on the next,
            // behind blanks.
            if (shown.size() >= 24) {
                out << shown << '\n';
                shown.clear();
            }
            shown.resize(24, ' ');
            out << shown << line << '\n';
            first = false;
            // Without a further line break the rest becomes empty, which ends the loop. A line
            // break at the very end of the help adds no blank line.
            help = nl == std::string_view::npos ? std::string_view() : help.substr(nl + 1);
        }
    }
}

// The exit statuses, for --help and the man page.
struct ExitStatus {
    int status;
    const char* meaning;
};
// The rows appear in this order in both texts. A status that is added elsewhere must get its row
// here to be documented.
constexpr ExitStatus kExitStatuses[] = {
    {kExitOk, "success"},
    {kExitFailure, "a call failed: the network, HTTP, SOAP or the reply"},
    {kExitUsage, "wrong usage or configuration: options, arguments, config or password file"},
    {kExitReplyStatus, "the platform answered with an error status (not \"00\": error 1)"},
    {kExitLoginRefused, "the platform refused the login"},
    {kExitPartial, "fetch or sync --once: some messages went through and others failed"},
};

}  // namespace

void printUsage(std::ostream& out, const Services& services) {
    out << "usage: tarvikws [OPTIONS] COMMAND [ARGS]\n\n"
           "Drives the TarvikWS client of the port community platform's web service.\n\n"
           "Commands:\n";
    for (const auto& c : commands()) {
        std::string line = "  ";
        line += c.name;
        // The resize pads the name to a column of 14, two of them the indent. It would also cut a
        // longer line, so a command's name must stay within 12 characters, and within 11 to keep a
        // blank before the summary.
        line.resize(14, ' ');
        out << line << c.summary;
        // The command stays in the list even when the build has no simulator to run; the note
        // tells the reader why it will not work.
        if (c.kind == Kind::Simulator && !services.runSim)
            out << " (not in this build: the simulator runs natively on Linux)";
        out << '\n';
    }
    out << "\nOptions (before or after the command):\n";
    printOptions(out, globalOptions());
    // The names come from the option table, so an option that gains a variable is listed without a
    // change here. The password variables are not options' variables of this kind and are written
    // into the text below.
    std::string env;
    for (const auto& o : globalOptions()) {
        if (!o.env) continue;
        env += env.empty() ? "" : ", ";
        env += o.env;
    }
    out << '\n'
        << wrapped("The environment variables " + env +
                       " stand for their options, and a profile of the config file holds any valued one but "
                       "--config and --profile (tarvikws profile add writes one). The command line wins over the "
                       "environment, the environment over the profile. A password is never read from the config file; TARVIK_PASSWORD, "
                       "TARVIK_PROXY_PASSWORD and TARVIK_HTTP_PASSWORD may hold them.",
                   kHelpWidth, "", "");
    out << "\nAn error reads \"tarvikws: error NUMBER (NAME, HRESULT): DESCRIPTION\" on standard\n"
           "error; with --json, {\"error\": {number, source, description, name, hresult}} on\n"
           "standard output; a second line (\"remedy\" in JSON) says what to do when the\n"
           "command knows. The man page lists the names. Remote calls are tried 3 times,\n"
           "2 s apart (--retries, --pause); the first failure says so on standard error.\n"
           "\nExit status:\n";
    for (const auto& e : kExitStatuses) out << "  " << e.status << "  " << e.meaning << '\n';
    // Comments and command lines: the block pastes into a shell as it is.
    out << "\nExamples:\n";
    bool first = true;
    for (const auto& e : kExamples) {
        // Both prefixes carry the "#", so each line of a wrapped description remains a shell
        // comment.
        out << (first ? "" : "\n") << wrapped(e.what, kHelpWidth, "  # ", "  # ");
        first = false;
        // Each line of the command gets the indent of two blanks. An indented continuation line
        // keeps its own blanks after these.
        for (std::string_view line = e.line; !line.empty();) {
            const size_t nl = line.find('\n');
            out << "  " << line.substr(0, nl) << '\n';
            line = nl == std::string_view::npos ? std::string_view() : line.substr(nl + 1);
        }
    }
    out << "\n\"tarvikws COMMAND --help\" describes one command.\n";
}

void printCommandHelp(std::ostream& out, const CommandSpec& c, const Services& services) {
    // The synopsis is wrapped with the fixed start as its first prefix and eight blanks for
    // further lines. Options in brackets stay whole, since synopsisWords made each one word. The
    // details follow with their own line breaks.
    out << wrapped(synopsisWords(synopsis(c)), kHelpWidth, "usage: tarvikws [OPTIONS]", "        ") << '\n' << c.details;
    if (c.kind == Kind::Simulator && !services.runSim)
        out << "\nNot available in this build: the simulator is a native program; run\n"
               "tarvikws-sim (or tarvikws sim) on Linux and point --wsdl at its URL.\n";
    if (c.kind == Kind::Remote || c.kind == Kind::Gateway)
        out << "\nRemote commands log in first when --user is given; see tarvikws --help.\n";
}

// ---------------------------------------------------------------- completion

namespace {

// The separator goes in once s holds something: {"a", "b"} with "|" gives "a|b", the form that the
// case patterns of the scripts need, while the default blank suits word lists.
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
    // Without a line break find returns npos, and substr then takes the whole text.
    return std::string(t.substr(0, t.find('\n')));
}

// Options whose value is a file, a folder, or something else.
bool takesFile(const OptionSpec& o) {
    // The placeholder in the option table decides what a shell offers, and it must match exactly:
    // a value shown as anything but FILE, LOCATION or DIR gets no completion of paths.
    return o.value && (std::string_view(o.value) == "FILE" || std::string_view(o.value) == "LOCATION");
}
bool takesFolder(const OptionSpec& o) { return o.value && std::string_view(o.value) == "DIR"; }

// The lists of names that go into the scripts. commands and globals are offered to the user;
// valued, files and folders serve as patterns that tell what the word after an option is. Unlike
// the others, globals also holds the short forms.
struct Words {
    std::vector<std::string> commands, globals, valued, files, folders;
};

Words words() {
    Words w;
    for (const auto& c : commands()) w.commands.push_back(c.name);
    // Sorts one option into the lists by the kind of its value; an option without a value is left
    // out. Both tables go through it, because the scripts must recognise the value of a global
    // option and of a command's own option alike.
    auto note = [&w](const OptionSpec& o) {
        if (!o.value) return;
        // An option name that was already noted is not added again, so it stands once in the
        // joined patterns.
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
    // The names are turned into strings for join. The result, separated by blanks, fits both the
    // quoted word list of bash and the array of zsh.
    std::vector<std::string> names(c.options.begin(), c.options.end());
    return join(names);
}

void bashCompletion(std::ostream& out) {
    // The script takes its names from the tables at the time it is printed, so a saved copy has to
    // be made again when commands or options change.
    const Words w = words();
    // The first loop looks for the command and skips the word after a valued option: in "--profile
    // work send" it finds send, not work. In the case on prev the first match wins, so the
    // profile, folder and file patterns must stand before the list of all valued options, which
    // offers nothing. The profile names are cut from column 3 of what "profile list" prints. A
    // leading ~ is replaced by hand, as the words reach the function unexpanded.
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
    // A command without options of its own gets no branch; opts then keeps the empty value it was
    // declared with, and only the global options are offered.
    for (const auto& c : commands())
        if (!c.options.empty()) out << "    " << c.name << ") opts=\"" << ownOptions(c) << "\" ;;\n";
    // A word that starts with "-" is completed as an option before the command is looked at. For
    // profile, a second loop starts behind the command's position ci and counts the operands: none
    // yet offers the actions, and one offers profile names if it was show or remove. Commands
    // without a rule of their own complete file names.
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
        // A single quote cannot stand inside single quotes, so the string is closed, an escaped
        // quote added and the string opened again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void zshCompletion(std::ostream& out) {
    // The same lists as for bash, but the script counts differently: the words array of zsh starts
    // at 1 with the program itself, so its loops start at 2.
    const Words w = words();
    // The (f) flag splits the list of profiles at line breaks, so a name with a blank stays one
    // candidate. The ~ in ${~...} lets a path typed with a leading ~ expand before it is used.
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
    // _describe splits each entry at the colon into the name and its description. The entry is
    // quoted as a whole, because a summary may hold blanks or quotes.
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
    // opts is an array here, not a string as in bash, since zsh does not split a plain variable at
    // blanks.
    for (const auto& c : commands())
        if (!c.options.empty()) out << "    (" << c.name << ") opts=(" << ownOptions(c) << ") ;;\n";
    // The loop for profile starts at i + 1 and relies on i still standing at the command, where
    // the break of the first loop left it. The "--" after compadd keeps the option names from
    // being read as options of compadd itself.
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
    // The -f for the whole command turns file names off; the options and commands that take a path
    // turn them on again with -F. The loop over the tokens stops one before the last, so that the
    // word after --config exists when it is read.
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
    // The condition holds as long as the line has no subcommand, so command names are offered only
    // in that place.
    for (const auto& c : commands())
        out << "complete -c tarvikws -n __fish_use_subcommand -a " << c.name << " -d " << quoted(c.summary) << '\n';
    out << "complete -c tarvikws -n __fish_use_subcommand -a help -d 'describe the program or a command'\n";
    // Writes one rule for an option: -l and -s give its long and short name, -r says that it needs
    // a value, and -F allows file names for it. An empty condition leaves out -n, so the option is
    // offered everywhere.
    auto option = [&out](const OptionSpec& o, const std::string& condition) {
        out << "complete -c tarvikws";
        if (!condition.empty()) out << " -n " << quoted(condition);
        // Skips the two leading dashes, since -l wants the bare name. This needs names in the
        // tables that begin with "--".
        out << " -l " << (o.name + 2);
        if (o.shortName) out << " -s " << o.shortName;
        if (o.value) out << " -r";
        if (takesFile(o) || takesFolder(o)) out << " -F";
        if (std::string_view(o.name) == "--profile") out << " -a '(__tarvikws_profiles)'";
        // Only the first line of the help is used, as a description stands beside its candidate on
        // one line.
        out << " -d " << quoted(firstLine(o.help)) << '\n';
    };
    for (const auto& o : globalOptions()) option(o, "");
    for (const auto& o : commandOptions()) {
        // The commands that list this option by name; the rule applies once one of them stands on
        // the line.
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
    // Whether a command takes files is read from its operands text: the word FILE in it is enough.
    // These commands get file names back, which the first rule of the script turned off.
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
    // The start of the text counts as a line start, so a single word passed alone is protected as
    // well: ".x-y" becomes "\&.x\-y".
    bool lineStart = true;
    for (char c : text) {
        // \& prints nothing, but it moves the "." or "'" away from the first column, where roff
        // would read the line as a request and drop it from the page.
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
        lineStart = c == '\n';
    }
    return out;
}

// The longest line of the page's source: roff words are filled into lines
// of this many bytes, and the reader's man fills them again to the width
// of the terminal.
constexpr size_t kRoffWidth = 78;

// Words already in roff, on source lines of at most kRoffWidth bytes. A
// word that a line could start with and that roff would take for a request
// ("." or "'") is protected.
std::string fill(std::vector<std::string> words) {
    // Where the lines will break is not known before wrapping, so each word that begins with "."
    // or "'" is protected, wherever it ends up. This comes first so that the two added bytes count
    // towards the width.
    for (auto& w : words)
        if (!w.empty() && (w[0] == '.' || w[0] == '\'')) w.insert(0, "\\&");
    return wrapped(words, kRoffWidth, "", "");
}

// Plain text, filled.
std::string filled(std::string_view text) {
    // The text is split before it is escaped, so the width is measured on the escaped bytes. As
    // roff treats each word as the start of a line, a word with a leading "." already begins with
    // a backslash when fill sees it and is not protected twice.
    std::vector<std::string> words = wordsOf(text);
    for (auto& w : words) w = roff(w);
    return fill(std::move(words));
}

// A word of a synopsis or of an option's head in roff: options bold,
// placeholders (capitals) italic; brackets, "|" and "..." plain; a blank
// inside it unbreakable.
std::string styled(std::string_view word) {
    std::string out;
    size_t i = 0;
    while (i < word.size()) {
        const char c = word[i];
        if (c == '[' || c == ']' || c == '|') {
            out += c;
            ++i;
            continue;
        }
        if (c == ' ') {
            out += "\\ ";
            ++i;
            continue;
        }
        // The dots would be read as a request if they came first on a line, hence the \& before
        // them.
        if (word.substr(i, 3) == "...") {
            out += "\\&...";
            i += 3;
            continue;
        }
        // The character at i is no delimiter here, as the branches above took those. The token
        // therefore has at least one character, which makes token[0] valid and moves i forward.
        size_t end = i;
        while (end < word.size() && std::string_view("[]| ").find(word[end]) == std::string_view::npos &&
               word.substr(end, 3) != "...")
            ++end;
        const std::string_view token = word.substr(i, end - i);
        // A placeholder has capitals and no small letters: DIR is italic, while a mixed word such
        // as "Name" stays plain. A token without letters is plain too, unless it starts with "-".
        const bool upper = std::any_of(token.begin(), token.end(), [](char t) { return t >= 'A' && t <= 'Z'; });
        const bool lower = std::any_of(token.begin(), token.end(), [](char t) { return t >= 'a' && t <= 'z'; });
        if (token[0] == '-') out += "\\fB" + roff(token) + "\\fR";
        else if (upper && !lower) out += "\\fI" + roff(token) + "\\fR";
        else out += roff(token);
        i = end;
    }
    return out;
}

// A command's help text as man paragraphs: its lines of text run together
// and filled; a line that starts with two blanks and then "-" or the
// command's name is one of its options or forms (its head, two blanks, its
// text, continued on lines indented further), as a tagged paragraph; other
// lines that start with two blanks (examples) stay as they are.
std::string manDetails(std::string_view text, std::string_view command) {
    const std::string form = "  " + std::string(command) + " ";
    // The text is read line by line, and at most one thing is open at a time: a paragraph being
    // gathered, the text of a tagged item, or a literal block. A line that starts another kind
    // calls flush first, which keeps the output in the order of the text.
    std::string out, paragraph, item;
    bool literal = false;
    // Ends whatever is open. Paragraphs and items are gathered as plain text and filled here in
    // one go; literal lines were already written, so their block only needs its closing .fi.
    auto flush = [&] {
        if (!paragraph.empty()) out += ".PP\n" + filled(paragraph);
        if (!item.empty()) out += filled(item);
        if (literal) out += ".fi\n";
        paragraph.clear();
        item.clear();
        literal = false;
    };
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.substr(0, 3) == "  -" || line.substr(0, form.size()) == form) {
            flush();
            // The search starts behind the indent. In "  --out DIR  the folder" the gap is at 11,
            // so the head is the 9 characters from 2 on, "--out DIR". Without a gap the whole rest
            // of the line is the head.
            const size_t gap = line.find("  ", 2);
            const std::string_view head = line.substr(2, gap == std::string_view::npos ? gap : gap - 2);
            // The tag is the one line after .TP: styled when that fits a
            // source line, else bold as a whole.
            std::string tag;
            for (const auto& w : synopsisWords(head)) tag += (tag.empty() ? "" : " ") + styled(w);
            // The length includes the escapes and font changes. The tag cannot be wrapped, because
            // roff takes a single line after .TP as the tag and the next one as text.
            if (tag.size() > kRoffWidth) tag = ".B " + roff(head);
            out += ".TP\n" + tag + '\n';
            item = gap == std::string_view::npos ? "" : std::string(line.substr(gap));
            // A single blank marks the item as open although its text has yet to come, so that the
            // indented lines below are added to it. If none follow, filled makes nothing of the
            // blank.
            if (item.empty()) item = " ";
        } else if (!item.empty() && line.substr(0, 3) == "   ") {
            // Needs an open item: without one, a line indented this far belongs to an example and
            // is kept as it is by the next branch.
            item += " " + std::string(line);
        } else if (line.substr(0, 2) == "  ") {
            // Only the first line of an example opens the block; those that follow directly are
            // added to it. Flushing here puts the text before the example ahead of it.
            if (!literal) {
                flush();
                out += ".PP\n.nf\n";
                literal = true;
            }
            out += roff(line) + '\n';
        } else {
            // What the JSON output holds is a paragraph of its own.
            if (literal || !item.empty() || line.substr(0, 5) == "JSON:") flush();
            paragraph += std::string(line) + '\n';
        }
    }
    // The text ends without a line that would close the last paragraph, item or example.
    flush();
    return out;
}

// The commands that take a command option, for its entry.
std::string takenBy(const OptionSpec& o) {
    // The lookup result is compared by address, not by name, so a command is listed only if its
    // option is this very entry of the table. The caller must pass a reference into that table; a
    // copy would match no command.
    std::vector<std::string> names;
    for (const auto& c : commands())
        if (findCommandOption(c, o.name) == &o) names.push_back("\\fB" + roff(c.name) + "\\fR");
    std::string s;
    // Two names give "a and b", three give "a, b and c": the first has nothing before it, the last
    // has " and ", those between have a comma.
    for (size_t i = 0; i < names.size(); ++i) s += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return s;
}

// Writes a tagged paragraph for each option: its head in fonts, its help, then notes on the
// profile key, the environment variable and, if own is set, the commands that take it.
void manOptions(std::ostream& out, const std::vector<OptionSpec>& list, bool own) {
    for (const auto& o : list) {
        std::string head = "\\fB" + roff(o.name) + "\\fR";
        if (o.shortName) head += ", \\fB" + roff(std::string("-") + o.shortName) + "\\fR";
        if (o.value) head += " " + styled(o.value);
        std::string help = o.help;
        // The notes follow the help in the same paragraph, so the help has to end as a sentence.
        if (!help.empty() && help.back() != '.') help += '.';
        out << ".TP\n" << head << '\n' << filled(help);
        std::vector<std::string> notes;
        if (o.configKey) notes.push_back("In a profile: \\fB" + roff(o.configKey) + "\\fR.");
        if (o.env) notes.push_back("Environment: \\fB" + roff(o.env) + "\\fR.");
        if (own) notes.push_back("For " + takenBy(o) + ".");
        // The notes already hold roff escapes, so they go straight to fill; filled would escape
        // their backslashes again and print the font changes as text.
        for (const auto& n : notes) out << fill(synopsisWords(n));
    }
}

}  // namespace

void printCompletion(std::ostream& out, std::string_view shell) {
    // The shell's name must match exactly, in small letters; anything else is a usage error that
    // is thrown before a byte is written.
    if (shell == "bash") bashCompletion(out);
    else if (shell == "zsh") zshCompletion(out);
    else if (shell == "fish") fishCompletion(out);
    else throw UsageError{"completion takes bash, zsh or fish", "completion"};
}

void printManPage(std::ostream& out, const char* version, const char* date) {
    // The requests must each start a line of the source, so the pieces joined here end in line
    // breaks. Running text goes through filled, which ends its last line as well.
    out << ".TH TARVIKWS 1 \"" << date << "\" \"tarvikws " << version << "\" \"User Commands\"\n"
        // Ragged right and no hyphens: the page is full of names and
        // options that must read as they are typed.
        << ".ad l\n.nh\n"
        << ".SH NAME\ntarvikws \\- the command line of the port community platform's client\n"
        << ".SH SYNOPSIS\n\\fBtarvikws\\fR [\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n"
        << ".SH DESCRIPTION\n"
        << filled("Drives one TarvikWS object per run, as an application does through COM: logs in, sends and "
                  "lists messages, fetches them, queries port documents, and offers the component's Base64 and "
                  "date-text helpers; it also runs a local simulator of the platform and shows the trace that "
                  "TarvikWS.dll writes. Options stand before or after the command; a command's own options go "
                  "after it. Output is text, or with --json one JSON object; errors go to standard error.")
        << ".SH COMMANDS\n";
    for (const auto& c : commands()) {
        // The start that all synopses share, already in roff. These two words also let the loop
        // below recognise the command's name: the vector has size 2 only when the first word of
        // the synopsis is added, and that word becomes bold as a whole.
        std::vector<std::string> words{"\\fBtarvikws\\fR", "[\\fIOPTIONS\\fR]"};
        for (const auto& w : synopsisWords(synopsis(c)))
            words.push_back(words.size() == 2 ? "\\fB" + roff(w) + "\\fR" : styled(w));
        out << ".SS " << roff(c.name) << '\n' << fill(words) << manDetails(c.details, c.name);
        if (c.kind == Kind::Remote) out << ".PP\n" << filled("It logs in first when --user is given.");
    }
    out << ".SH OPTIONS\n";
    // The two lists differ in the last argument: a global option needs no note about commands,
    // while one of a single command names those that take it.
    manOptions(out, globalOptions(), false);
    out << ".SS Options of single commands\n";
    manOptions(out, commandOptions(), true);

    out << ".SH ENVIRONMENT\n";
    // Writes a name in bold as the tag and its explanation below. The name is escaped but not
    // filled, because the tag must stay on one line.
    auto entry = [&out](std::string_view name, std::string_view text) {
        out << ".TP\n.B " << roff(name) << '\n' << filled(text);
    };
    entry("TARVIK_PASSWORD", "The password of --user when no --password-file names one.");
    entry("TARVIK_PROXY_PASSWORD", "The proxy's password when no --proxy-password-file names one.");
    entry("TARVIK_HTTP_PASSWORD", "The password of --http-user when no --http-password-file names one.");
    // The variables that stand for options come from the table; the others have entries written by
    // hand around this loop.
    for (const auto& o : globalOptions())
        if (o.env) entry(o.env, std::string("Stands for ") + o.name + ".");
    entry("XDG_CONFIG_HOME", "The folder of the config file (else ~/.config).");
    entry("XDG_STATE_HOME", "The folder of the state folder (else ~/.local/state).");
    out << ".PP\n"
        << filled("The command line wins over the environment, and the environment over the profile.");

    out << ".SH FILES\n";
    entry("$XDG_CONFIG_HOME/tarvikws/config",
          "The config file (else ~/.config/tarvikws/config), or the one --config names: settings for every "
          "profile, then profiles in [brackets], as key = value with the long options' names (wsdl, user, "
          "password-file, timeout...). A password is never read from it, only from the file it names. It must "
          "be a regular file of at most 1 MiB that no one but you (or root) can change, and a password file of "
          "yours one that no one else can read or change (chmod 600): others are refused. tarvikws profile add, "
          "list, show and remove write and read its profiles.");
    entry("$XDG_STATE_HOME/tarvikws/rescued/",
          "A message that fetch received and could not write is kept here (else in "
          "~/.local/state/tarvikws/rescued/), and its error names the file.");

    out << ".SH EXIT STATUS\n";
    // Uses the same rows as --help, here as tagged paragraphs with the number as the tag.
    for (const auto& e : kExitStatuses) out << ".TP\n.B " << e.status << '\n' << filled(e.meaning);

    out << ".SH EXAMPLES\n";
    bool first = true;
    for (const auto& e : kExamples) {
        // The section heading starts a paragraph by itself, so the first example needs no .PP. The
        // command is indented and shown unfilled between .nf and .fi, and roff still escapes it,
        // so that a backslash at the end of a line is printed and not taken as an escape.
        out << (first ? "" : ".PP\n") << filled(e.what) << ".PP\n.RS 4\n.nf\n" << roff(e.line) << "\n.fi\n.RE\n";
        first = false;
    }

    out << ".SH ERRORS\n"
        << filled("An error reads \"tarvikws: error NUMBER (NAME, HRESULT): DESCRIPTION\" on standard error; with "
                  "--json it is {\"error\": {number, source, description, name, hresult}} on standard output. "
                  "HRESULT is what a COM caller gets: 0x800A0000 plus the number for numbers up to 65535, the "
                  "number itself otherwise. Where the command knows what to do about a failure, a second line "
                  "(\"remedy\" in JSON) says it: the option to give, the address that would have worked, how many "
                  "attempts took how long. The names:");
    // Puts the name in the tag and the number, its HRESULT text and the meaning in the paragraph,
    // the same name and numbers that an error message shows.
    auto errorEntry = [&out](int32_t number, std::string_view name, std::string_view meaning) {
        out << ".TP\n.B " << roff(name) << '\n'
            << filled(std::to_string(number) + ", " + hresultText(number) + ": " + std::string(meaning));
    };
    for (const auto& e : soap::namedErrors()) errorEntry(e.number, e.name, e.meaning);
    // The errors of the command itself are added by hand after the SOAP table's entries; a further
    // one needs its own line here.
    errorEntry(kFileNotFound, kFileNotFoundName, "a file the command cannot read or write");
    errorEntry(kInternalError, kInternalErrorName, "an unexpected failure of the command");

    out << ".SH SEE ALSO\n"
        << ".BR jq (1),\n"
        << filled("for the JSON output; \"tarvikws COMMAND --help\" for one command; the README of TarvikWS.");
}

// Reads the first argument without a test, so the argument count must have been checked before
// this runs.
void runCompletion(Context& ctx) { printCompletion(ctx.output.out(), ctx.o.args[0]); }

}  // namespace tarvik::cli
