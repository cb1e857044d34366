/*
 * Works out how an XML document's bytes are to be read and turns single-byte text into UTF-8.
 * documentEncoding looks at the leading bytes first and at the declaration only when they settle
 * nothing, then finds the declared name in a list that gives a kind and, for single-byte
 * encodings, a 256-entry table. A caller hands that result to recodeToUtf8, which maps each byte
 * past 127 through the table. The tables are function statics, built on first use and never freed
 * before exit, so the pointer in a DocumentEncoding stays valid.
 */
#include "soap/xml_encoding.hpp"

#include <array>
#include <cstdint>

#include "soap/url_text.hpp"
#include "util/ansi.hpp"
#include "util/utf8.hpp"

namespace tarvik::soap {

namespace {

using Table = std::array<char16_t, 256>;

// Latin-1 bytes equal their code points, so the table is the identity; latin9 and ascii start from
// a copy of it and change only what differs.
const Table& latin1() {
    static const Table t = [] {
        Table t{};
        for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = static_cast<char16_t>(i);
        return t;
    }();
    return t;
}

// ISO-8859-15: Latin-1 with the euro sign and seven letters in place of
// eight rarely used signs.
const Table& latin9() {
    static const Table t = [] {
        Table t = latin1();
        t[0xA4] = 0x20AC, t[0xA6] = 0x0160, t[0xA8] = 0x0161, t[0xB4] = 0x017D;
        t[0xB8] = 0x017E, t[0xBC] = 0x0152, t[0xBD] = 0x0153, t[0xBE] = 0x0178;
        return t;
    }();
    return t;
}

// Windows-1252 as the component's code page maps it: its five unassigned
// bytes read as the C1 controls of the same value, as Windows reads them.
const Table& cp1252() {
    static const Table t = [] {
        Table t{};
        for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = windows1252().toChar(static_cast<uint8_t>(i));
        return t;
    }();
    return t;
}

// Bytes from 0x80 up hold 0xFFFF, the mark recodeToUtf8 tests for a byte without a character.
const Table& ascii() {
    static const Table t = [] {
        Table t = latin1();
        for (int i = 0x80; i < 256; ++i) t[static_cast<size_t>(i)] = 0xFFFF;
        return t;
    }();
    return t;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes are given as ints and compared unsigned, so 0xEF matches even where char is signed. A text
// shorter than the list does not match.
bool startsWith(std::string_view s, std::initializer_list<int> bytes) {
    size_t i = 0;
    for (int b : bytes)
        if (i >= s.size() || static_cast<unsigned char>(s[i++]) != b) return false;
    return true;
}

// The value of the encoding pseudo-attribute of the XML declaration at the
// start of s; nothing when there is no declaration or it names none.
std::optional<std::string_view> declared(std::string_view s) {
    // The blank after "<?xml" is required, so that "<?xml-stylesheet" is not taken for a
    // declaration; the size test guards s[5].
    if (!startsWith(s, {'<', '?', 'x', 'm', 'l'}) || s.size() < 6 || !isBlank(s[5])) return std::nullopt;
    // Without a closing "?>" find gives npos and the whole text is scanned, up to the first thing
    // that is not name="value".
    const std::string_view decl = s.substr(0, std::min(s.find("?>"), s.size()));
    size_t i = 5;
    for (;;) {
        while (i < decl.size() && isBlank(decl[i])) ++i;
        const size_t nameStart = i;
        while (i < decl.size() && !isBlank(decl[i]) && decl[i] != '=') ++i;
        const std::string_view name = decl.substr(nameStart, i - nameStart);
        while (i < decl.size() && isBlank(decl[i])) ++i;
        // Also the normal way out: after the last attribute the name is empty.
        if (name.empty() || i >= decl.size() || decl[i] != '=') return std::nullopt;
        ++i;
        while (i < decl.size() && isBlank(decl[i])) ++i;
        if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return std::nullopt;
        // The value ends at the same kind of quote that opened it, so the other kind may stand
        // inside.
        const size_t close = decl.find(decl[i], i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view value = decl.substr(i + 1, close - i - 1);
        if (name == "encoding") return value;
        // For version="1.0" encoding="latin1" the first pass ends here, past the quote after 1.0,
        // and the second returns latin1.
        i = close + 1;
    }
}

struct Known {
    const char* name;
    DocumentEncoding::Kind kind;
    // Null for kinds that need no table. A function rather than a pointer, so a table is built
    // only when its encoding is declared.
    const Table* (*table)();
};

const Known* known(std::string_view name) {
    static const Table* (*const none)() = nullptr;
    static const Known names[] = {
        {"UTF-8", DocumentEncoding::Kind::Utf8, none},
        {"UTF8", DocumentEncoding::Kind::Utf8, none},
        // ASCII written as it is under a UTF-16 label: read as UTF-8.
        {"UTF-16", DocumentEncoding::Kind::Utf8, none},
        {"UTF-16LE", DocumentEncoding::Kind::Utf8, none},
        {"UTF-16BE", DocumentEncoding::Kind::Utf8, none},
        {"UTF16", DocumentEncoding::Kind::Utf8, none},
        {"ISO-8859-1", DocumentEncoding::Kind::SingleByte, [] { return &latin1(); }},
        {"ISO8859-1", DocumentEncoding::Kind::SingleByte, [] { return &latin1(); }},
        {"ISO_8859-1", DocumentEncoding::Kind::SingleByte, [] { return &latin1(); }},
        {"LATIN1", DocumentEncoding::Kind::SingleByte, [] { return &latin1(); }},
        {"LATIN-1", DocumentEncoding::Kind::SingleByte, [] { return &latin1(); }},
        {"L1", DocumentEncoding::Kind::SingleByte, [] { return &latin1(); }},
        {"ISO-IR-100", DocumentEncoding::Kind::SingleByte, [] { return &latin1(); }},
        {"CP819", DocumentEncoding::Kind::SingleByte, [] { return &latin1(); }},
        {"IBM819", DocumentEncoding::Kind::SingleByte, [] { return &latin1(); }},
        {"ISO-8859-15", DocumentEncoding::Kind::SingleByte, [] { return &latin9(); }},
        {"ISO8859-15", DocumentEncoding::Kind::SingleByte, [] { return &latin9(); }},
        {"ISO_8859-15", DocumentEncoding::Kind::SingleByte, [] { return &latin9(); }},
        {"LATIN-9", DocumentEncoding::Kind::SingleByte, [] { return &latin9(); }},
        {"LATIN9", DocumentEncoding::Kind::SingleByte, [] { return &latin9(); }},
        {"WINDOWS-1252", DocumentEncoding::Kind::SingleByte, [] { return &cp1252(); }},
        {"CP1252", DocumentEncoding::Kind::SingleByte, [] { return &cp1252(); }},
        {"X-CP1252", DocumentEncoding::Kind::SingleByte, [] { return &cp1252(); }},
        {"US-ASCII", DocumentEncoding::Kind::SingleByte, [] { return &ascii(); }},
        {"ASCII", DocumentEncoding::Kind::SingleByte, [] { return &ascii(); }},
        {"ANSI_X3.4-1968", DocumentEncoding::Kind::SingleByte, [] { return &ascii(); }},
    };
    for (const Known& k : names)
        if (equalsNoCase(name, k.name)) return &k;
    return nullptr;
}

}  // namespace

DocumentEncoding documentEncoding(std::string_view doc) {
    DocumentEncoding e;
    // The defaults of DocumentEncoding already say UTF-8 with no name, so returning early leaves
    // the declaration unread.
    if (startsWith(doc, {0xEF, 0xBB, 0xBF})) return e;
    // FF FE also covers the UTF-32 little-endian mark, and 3C 00 a "<" in either little-endian
    // width.
    if (startsWith(doc, {0xFE, 0xFF}) || startsWith(doc, {0xFF, 0xFE}) || startsWith(doc, {0x00, 0x00, 0xFE, 0xFF}) ||
        startsWith(doc, {0x3C, 0x00}) || startsWith(doc, {0x00, 0x3C}) || startsWith(doc, {0x00, 0x00, 0x00, 0x3C})) {
        e.kind = DocumentEncoding::Kind::Wide;
        return e;
    }
    const std::optional<std::string_view> name = declared(doc);
    if (!name) return e;
    // Shown in messages: printable, and no longer than any encoding's name.
    constexpr size_t kLongest = 40;
    // A negative char fails the first comparison and becomes '?' too. A name of 50 bytes is shown
    // as 40 and "...".
    for (const char c : name->substr(0, kLongest)) e.name.push_back(c > 0x20 && c < 0x7F ? c : '?');
    if (name->size() > kLongest) e.name += "...";
    // Looked up by the name as declared, not by the cleaned and shortened copy.
    const Known* k = known(*name);
    if (!k) {
        e.kind = DocumentEncoding::Kind::Unknown;
        return e;
    }
    e.kind = k->kind;
    if (k->table) e.table = k->table()->data();
    return e;
}

// The table must be set unless doc is all ASCII, and doc must not view out, which is cleared
// before doc is copied. bad is never reset here, so it should come in empty.
bool recodeToUtf8(std::string_view doc, const DocumentEncoding& encoding, std::string& out,
                  std::optional<size_t>& bad) {
    size_t i = 0;
    while (i < doc.size() && static_cast<unsigned char>(doc[i]) < 0x80) ++i;
    if (i == doc.size()) return false;
    out.clear();
    // An eighth more is a guess at the growth, 900 bytes for 800; the string still grows if many
    // bytes need two or three.
    out.reserve(doc.size() + doc.size() / 8);
    out.append(doc.substr(0, i));
    for (; i < doc.size(); ++i) {
        const auto b = static_cast<unsigned char>(doc[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            continue;
        }
        char16_t c = encoding.table[b];
        if (c == 0xFFFF) {
            // Only the first offset is kept and the conversion goes on with U+FFFD: "ab" and then
            // 0x80 in US-ASCII gives bad = 2.
            if (!bad) bad = i;
            c = 0xFFFD;
        }
        utf8::append(out, c);
    }
    return true;
}

std::string unknownEncodingText(const DocumentEncoding& encoding) {
    return "declares the encoding \"" + encoding.name +
           "\", which is not read here (UTF-8, UTF-16, ISO-8859-1, ISO-8859-15, Windows-1252 and US-ASCII are)";
}

}  // namespace tarvik::soap
