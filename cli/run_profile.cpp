// tarvikws profile add|list|show|remove: the profiles of the config file,
// written by the command. The file's other lines, comments among them, stay
// as they are; a password never goes into it, only the file that holds one.
#include <algorithm>
#include <filesystem>
#include <optional>

#include "cli/config.hpp"
#include "cli/json.hpp"
#include "cli/output.hpp"
#include "cli/runners.hpp"

namespace tarvik::cli {

namespace {

constexpr size_t kMaxProfileName = 64;

const char* const kActions[] = {"add", "list", "show", "remove"};

std::string configPathOf(const Options& o) {
    if (!o.configPath)
        throw UsageError{"there is no config file to use: name it with --config FILE (or set XDG_CONFIG_HOME or HOME)",
                         "profile"};
    return *o.configPath;
}

// Names that read back as themselves in brackets and pass through a shell
// and the completions unquoted.
void checkName(const std::string& name) {
    const bool ok = !name.empty() && name.size() <= kMaxProfileName &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '.' || c == '_' || c == '-';
                    }) &&
                    name[0] != '-';
    if (!ok)
        throw UsageError{"a profile's name is up to 64 letters, digits, '.', '_' and '-', not starting with '-'",
                         "profile"};
}

// The profile used when none is asked for: TARVIK_PROFILE, else [default].
std::string defaultName(const Context& ctx) {
    if (ctx.services.getenv)
        if (auto v = ctx.services.getenv("TARVIK_PROFILE"); v && !v->empty()) return *v;
    return "default";
}

struct Loaded {
    std::string path;
    std::optional<std::string> text;  // none: there is no file
    std::vector<ConfigSection> sections;
};

// creating: the file may be missing, even one that --config names.
Loaded load(const Options& o, bool creating = false) {
    Loaded l;
    l.path = configPathOf(o);
    l.text = readConfigText(l.path);
    if (!l.text && o.configGiven && !creating) throw UsageError{"cannot read the config file " + l.path, {}};
    if (l.text) l.sections = scanConfig(*l.text, l.path);
    else l.sections.resize(1);
    return l;
}

// The names in the order they first appear.
std::vector<std::string> namesOf(const Loaded& l) {
    std::vector<std::string> names;
    for (size_t i = 1; i < l.sections.size(); ++i)
        if (std::find(names.begin(), names.end(), l.sections[i].name) == names.end())
            names.push_back(l.sections[i].name);
    return names;
}

bool has(const Loaded& l, const std::string& name) {
    for (size_t i = 1; i < l.sections.size(); ++i)
        if (l.sections[i].name == name) return true;
    return false;
}

UsageError noSuchProfile(const Loaded& l, const std::string& name) {
    std::string message = "no profile " + name + " in the config file " + l.path;
    const std::string near = nearestWord(name, namesOf(l));
    if (!near.empty()) message += " (did you mean " + near + "?)";
    return UsageError{message, "profile"};
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start + 1));
        start = nl + 1;
    }
    return lines;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r\n") == std::string::npos; }

// A value as a line of the file writes it so that the file reads it back
// unchanged: in quotes when it has blanks around it, starts with "#" or is
// in quotes itself. What the file cannot hold is refused.
std::string fileValue(const std::string& key, const std::string& value, const std::string& path) {
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw UsageError{"the value of " + key + " cannot go into the config file " + path +
                                 ": it holds a control character or a line break",
                             "profile"};
    for (size_t i = 1; i < value.size(); ++i)
        if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t'))
            throw UsageError{"the value of " + key + " cannot go into the config file " + path +
                                 ": a \"#\" after a blank starts a comment there",
                             "profile"};
    const bool quote = !value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                                          value.back() == '\t' || value.front() == '#' ||
                                          (value.size() >= 2 && value.front() == '"' && value.back() == '"'));
    return quote ? "\"" + value + "\"" : value;
}

void runAdd(Context& ctx, const std::string& name) {
    checkName(name);
    const Options& o = ctx.o;
    // Nothing that says where the password goes reaches the file unless it
    // was given on this command line, in the table's order.
    std::vector<std::pair<std::string, std::string>> settings;
    for (const auto& option : globalOptions()) {
        auto it = o.given.find(option.name);
        if (!option.configKey || it == o.given.end()) continue;
        std::string value = it->second;
        if (option.secretPath && value == "-")
            throw UsageError{std::string(option.name) + " - reads standard input once; a profile names a file", "profile"};
        // A relative file is taken from the folder the command runs in, as
        // typed, not from the config file's; a description that is a file
        // (not a URL) too, so that the profile works from any folder.
        const bool file = option.secretPath || std::string_view(option.name) == "--ca-file" ||
                          (std::string_view(option.name) == "--wsdl" && value.find("://") == std::string::npos);
        if (file && !value.empty()) {
            std::error_code ec;
            const auto absolute = std::filesystem::absolute(value, ec);
            if (!ec) value = absolute.lexically_normal().string();
        }
        settings.emplace_back(option.configKey, value);
    }
    if (settings.empty())
        throw UsageError{"profile add needs the settings to keep: --wsdl URL, --user USER, --esnif ESNIF, "
                         "--password-file FILE and the like",
                         "profile"};
    const ConfigEditLock lock(configPathOf(o), true);
    Loaded l = load(o, true);
    for (size_t i = 1; i < l.sections.size(); ++i)
        if (l.sections[i].name == name)
            throw UsageError{"the config file " + l.path + " has a profile " + name + " already (line " +
                                 std::to_string(l.sections[i].header + 1) + "): tarvikws profile remove " + name +
                                 " first, or change it there",
                             "profile"};
    std::string text = l.text.value_or("");
    // The file's own line ends.
    const std::string nl = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    if (!text.empty() && text.back() != '\n') text += nl;
    if (!text.empty() && !blank(splitLines(text).back())) text += nl;
    text += "[" + name + "]" + nl;
    for (const auto& [key, value] : settings) text += key + " = " + fileValue(key, value, l.path) + nl;
    // What is written must read back as it was meant.
    scanConfig(text, l.path);
    replaceConfigText(l.path, text);
    if (ctx.output.json()) {
        JsonWriter w;
        w.beginObject().key("added").value(name).key("file").value(ctx.output.clean(l.path)).endObject();
        ctx.output.json(w);
    } else {
        ctx.output.write("added profile " + name + " to " + terminalText(ctx.output.clean(l.path)) + "\n");
    }
}

void runRemove(Context& ctx, const std::string& name) {
    const ConfigEditLock lock(configPathOf(ctx.o), false);
    Loaded l = load(ctx.o);
    if (!has(l, name)) throw noSuchProfile(l, name);
    std::vector<std::string> lines = splitLines(*l.text);
    std::vector<bool> drop(lines.size(), false);
    for (size_t i = 1; i < l.sections.size(); ++i) {
        const ConfigSection& s = l.sections[i];
        if (s.name != name) continue;
        // Its header through its last setting; a comment above it or after
        // it stays, as it may speak of something else.
        for (size_t k = s.header; k <= s.last && k < lines.size(); ++k) drop[k] = true;
        // The blank line that set it apart goes with it: the one after it,
        // or the one before it when it was the last.
        const size_t after = s.last + 1;
        const bool blankBefore = s.header > 0 && blank(lines[s.header - 1]);
        if (after < lines.size() && blank(lines[after]) && (s.header == 0 || blankBefore)) drop[after] = true;
        else if (after >= lines.size() && blankBefore) drop[s.header - 1] = true;
    }
    std::string text;
    for (size_t k = 0; k < lines.size(); ++k)
        if (!drop[k]) text += lines[k];
    replaceConfigText(l.path, text);
    if (ctx.output.json()) {
        JsonWriter w;
        w.beginObject().key("removed").value(ctx.output.clean(name)).key("file").value(ctx.output.clean(l.path));
        w.endObject();
        ctx.output.json(w);
    } else {
        ctx.output.write("removed profile " + terminalText(ctx.output.clean(name)) + " from " +
                         terminalText(ctx.output.clean(l.path)) + "\n");
    }
}

void runList(Context& ctx) {
    const Loaded l = load(ctx.o);
    const std::vector<std::string> names = namesOf(l);
    const std::string chosen = defaultName(ctx);
    const bool chosenExists = std::find(names.begin(), names.end(), chosen) != names.end();
    Output& output = ctx.output;
    if (output.json()) {
        JsonWriter w;
        w.beginObject().key("file").value(output.clean(l.path)).key("profiles").beginArray();
        for (const auto& n : names)
            w.beginObject().key("name").value(output.clean(n)).key("default").value(n == chosen).endObject();
        w.endArray().key("default");
        if (chosenExists) w.value(output.clean(chosen));
        else w.null();
        w.endObject();
        output.json(w);
        return;
    }
    // "* " marks the one used without --profile, as git branch marks the
    // current branch; the completions read the names from column 3.
    std::string text;
    for (const auto& n : names) text += (n == chosen ? "* " : "  ") + listingText(output.clean(n)) + "\n";
    output.write(text);
    if (names.empty() && !ctx.o.quiet) {
        output.err() << "tarvikws: no profiles in " << terminalText(output.clean(l.path))
                     << (l.text ? "" : " (there is no such file yet)")
                     << "; tarvikws profile add NAME --wsdl URL --user USER ... makes one\n";
        output.err().flush();
    }
}

void runShow(Context& ctx, const std::string& name) {
    const Loaded l = load(ctx.o);
    if (!has(l, name)) throw noSuchProfile(l, name);
    // Its own settings, the later of two lines winning, in the file's order;
    // then those for every profile that it does not set itself.
    std::vector<const ConfigEntry*> own, inherited;
    auto setIn = [](std::vector<const ConfigEntry*>& list, const ConfigEntry& e) {
        auto it = std::find_if(list.begin(), list.end(), [&](const ConfigEntry* x) { return x->key == e.key; });
        if (it == list.end()) list.push_back(&e);
        else *it = &e;
    };
    for (size_t i = 1; i < l.sections.size(); ++i)
        if (l.sections[i].name == name)
            for (const auto& e : l.sections[i].entries) setIn(own, e);
    for (const auto& e : l.sections.front().entries) {
        const bool overridden =
            std::any_of(own.begin(), own.end(), [&](const ConfigEntry* x) { return x->key == e.key; });
        if (!overridden) setIn(inherited, e);
    }
    Output& output = ctx.output;
    if (output.json()) {
        JsonWriter w;
        w.beginObject().key("name").value(output.clean(name)).key("file").value(output.clean(l.path));
        w.key("default").value(name == defaultName(ctx)).key("settings").beginObject();
        for (const ConfigEntry* e : own) w.key(e->key).value(output.clean(e->value.value));
        w.endObject().key("inherited").beginObject();
        for (const ConfigEntry* e : inherited) w.key(e->key).value(output.clean(e->value.value));
        w.endObject().endObject();
        output.json(w);
        return;
    }
    // As lines of the file: the output pastes into another config file.
    std::string text = "[";
    text += terminalText(output.clean(name));
    text += "]\n";
    for (const ConfigEntry* e : own) text += e->key + " = " + terminalText(output.clean(e->value.value)) + "\n";
    for (const ConfigEntry* e : inherited)
        text += e->key + " = " + terminalText(output.clean(e->value.value)) + "   # for every profile\n";
    output.write(text);
}

}  // namespace

void runProfile(Context& ctx) {
    const auto& a = ctx.o.args;
    const std::string& action = a[0];
    if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions)) {
        std::string message = "profile takes add, list, show or remove";
        const std::string near = nearestWord(action, {std::begin(kActions), std::end(kActions)});
        if (!near.empty()) message += " (did you mean " + near + "?)";
        throw UsageError{message, "profile"};
    }
    if (action == "list") {
        if (a.size() > 1) throw UsageError{"profile list takes no NAME", "profile"};
        runList(ctx);
        return;
    }
    if (action == "show") {
        // Without NAME, the profile a command would use.
        runShow(ctx, a.size() > 1 ? a[1] : ctx.o.profile.value_or(defaultName(ctx)));
        return;
    }
    if (a.size() < 2) throw UsageError{"profile " + action + " needs the profile's NAME", "profile"};
    if (action == "add") runAdd(ctx, a[1]);
    else runRemove(ctx, a[1]);
}

}  // namespace tarvik::cli
