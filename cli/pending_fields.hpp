// The fields of a pending-list entry, and file names made from them. The
// platform writes an entry as TRKID.TYPE.FORMAT.SENDER: the pieces between
// its "." characters. The component itself reads only the tracking id (the
// text before the first "."); the rest is read here as it stands, for the
// JSON listing and for fetch's names and type filter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::cli {

// An entry's pieces, in UTF-8, each as the platform wrote it (nothing
// trimmed), or nothing when the entry has too few "." for it: the tracking
// id and the type need one, the format two, the sender three. What follows
// a fourth "." is in the whole entry only.
struct EntryFields {
    std::optional<std::string> trkId, type, format, sender;
};

EntryFields entryFields(std::string_view entry);

// A template of file names: text with fields in braces, "{trkId}",
// "{type}", "{format}" and "{sender}". Its own text may hold letters,
// digits, ".", "_" and "-" only, so that what it names is one file of the
// folder; the fields come from the platform and are made safe with the
// whole name.
class NameTemplate {
public:
    // The default, "{trkId}": the name fetch has always given.
    NameTemplate();
    // Throws UsageError (for fetch) for an unknown field, a lone brace, a
    // character outside the set above, or a template without any field.
    explicit NameTemplate(std::string_view text);

    // The file name for an entry's fields: the fields in place (a missing
    // one empty), then made a safe name as safeFileName makes one.
    std::string name(const EntryFields& fields) const;

private:
    enum class Field { Literal, TrkId, Type, Format, Sender };
    struct Piece {
        Field field;
        std::string text;  // of a literal
    };
    std::vector<Piece> pieces_;
};

// The types fetch keeps, from its --type values: each a type or a list of
// them separated by "," (an entry's pieces never hold a ","). Empty: every
// type. Throws UsageError for an empty type.
std::vector<std::string> typeFilter(const std::vector<std::string>& values);

}  // namespace tarvik::cli
