/*
 * Splits pending-list entries into fields, makes file names out of them by the --name template,
 * and splits the values of --type. The NameTemplate constructor checks the template once and
 * stores it as literal and field pieces, so a bad template is refused before any name is built.
 * name() then joins the pieces for an entry and passes the result to safeFileName, because the
 * constructor's character check covers the template's own text and not the field values.
 */
#include "cli/pending_fields.hpp"

#include "cli/context.hpp"
#include "cli/message_files.hpp"

namespace tarvik::cli {

// Fields go by position: "17.A.B.C.D" gives trkId 17, type A, format B and sender C, and the rest
// is ignored. Pieces that are missing stay unset, while two dots in a row give an empty value that
// is set. An entry without a dot sets nothing, not even trkId.
EntryFields entryFields(std::string_view entry) {
    EntryFields f;
    const size_t first = entry.find('.');
    if (first == std::string_view::npos) return f;
    std::optional<std::string>* pieces[] = {&f.type, &f.format, &f.sender};
    f.trkId = std::string(entry.substr(0, first));
    size_t start = first + 1;
    for (auto* piece : pieces) {
        const size_t dot = entry.find('.', start);
        *piece = std::string(entry.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return f;
}

namespace {

constexpr const char* kFields = "{trkId}, {type}, {format} and {sender}";

bool safeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// A character of the template for a message: itself when it shows, else
// its code.
std::string shown(char c) {
    // The unsigned value keeps the indexes into hex from going negative. Only one byte is
    // described, so a letter outside ASCII shows as its first byte.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7f) return std::string("\"") + c + "\"";
    static const char hex[] = "0123456789ABCDEF";
    return std::string("the byte 0x") + hex[u >> 4] + hex[u & 15];
}

// Being noreturn matters in the constructor: after an unknown field name control cannot go on with
// field unassigned.
[[noreturn]] void refuse(const std::string& why) {
    throw UsageError{"--name " + why + "; it takes letters, digits, \".\", \"_\", \"-\" and the fields " + kFields,
                     "fetch"};
}

}  // namespace

NameTemplate::NameTemplate() : pieces_{{Field::TrkId, {}}} {}

NameTemplate::NameTemplate(std::string_view text) {
    auto literal = [this](char c) {
        // Neighbouring characters share one piece, so "msg-{trkId}.xml" becomes the literal
        // "msg-", the field and the literal ".xml".
        if (pieces_.empty() || pieces_.back().field != Field::Literal) pieces_.push_back({Field::Literal, {}});
        pieces_.back().text += c;
    };
    bool anyField = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{') {
            const size_t close = text.find('}', i);
            if (close == std::string_view::npos) refuse("has a \"{\" without its \"}\"");
            const std::string_view name = text.substr(i + 1, close - i - 1);
            Field field;
            if (name == "trkId") field = Field::TrkId;
            else if (name == "type") field = Field::Type;
            else if (name == "format") field = Field::Format;
            else if (name == "sender") field = Field::Sender;
            else {
                std::string why = "has no field {";
                why.append(name.substr(0, 40)).append("}");
                const std::string near = nearestWord(name, {"trkId", "type", "format", "sender"});
                if (!near.empty()) why += " (did you mean {" + near + "}?)";
                refuse(why);
            }
            pieces_.push_back({field, {}});
            anyField = true;
            // The loop's own increment then steps past the closing brace.
            i = close;
        } else if (c == '}') {
            refuse("has a \"}\" without its \"{\"");
        } else if (!safeCharacter(c)) {
            std::string why = "cannot hold ";
            why.append(shown(c));
            if (c == '/' || c == '\\') why.append(" (the files go into --out itself)");
            refuse(why);
        } else {
            literal(c);
        }
    }
    // A name without a field would be the same for every message.
    if (!anyField) refuse("names no field");
}

std::string NameTemplate::name(const EntryFields& fields) const {
    std::string name;
    for (const auto& p : pieces_) {
        const std::optional<std::string>* value = nullptr;
        switch (p.field) {
        // The continue goes on to the next piece and so skips the dereference below, where value
        // would still be null.
        case Field::Literal: name += p.text; continue;
        case Field::TrkId: value = &fields.trkId; break;
        case Field::Type: value = &fields.type; break;
        case Field::Format: value = &fields.format; break;
        case Field::Sender: value = &fields.sender; break;
        }
        // A field the entry lacks adds nothing to the name.
        if (*value) name += **value;
    }
    return safeFileName(name);
}

// Repeated options and comma lists add to one list, with order and duplicates kept. An empty piece
// is refused, so "A," fails: after the comma start equals the length and substr gives an empty
// text.
std::vector<std::string> typeFilter(const std::vector<std::string>& values) {
    std::vector<std::string> types;
    for (const auto& v : values) {
        size_t start = 0;
        while (true) {
            const size_t comma = v.find(',', start);
            const std::string type = v.substr(start, comma == std::string::npos ? comma : comma - start);
            if (type.empty()) throw UsageError{"--type takes a message type (or several, separated by \",\")", "fetch"};
            types.push_back(type);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return types;
}

}  // namespace tarvik::cli
