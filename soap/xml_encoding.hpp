// The encoding of an XML document, replies and descriptions alike: what its
// first bytes and its XML declaration say, and the single-byte encodings it
// may declare read as UTF-8. An encoding the reader does not know is refused
// by name rather than read as UTF-8, which would turn its letters into
// replacement characters and report that as success.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::soap {

struct DocumentEncoding {
    enum class Kind {
        Utf8,        // UTF-8: no declaration, or one that says UTF-8
        Wide,        // UTF-16 or UTF-32, by its byte order mark or the way "<" is written
        SingleByte,  // ISO-8859-1, ISO-8859-15, Windows-1252 or US-ASCII: recodeToUtf8
        Unknown,     // an encoding not read here; name says which
    };
    Kind kind = Kind::Utf8;
    std::string name;  // as declared, printable and cut short; empty when none is declared
    // SingleByte: the character of each byte (0xFFFF: none, as for bytes
    // past 127 in US-ASCII).
    const char16_t* table = nullptr;
};

// How the document's bytes are to be read. A document that writes ASCII as
// it is but declares UTF-16 is read as UTF-8 (the label is a common slip of
// writers that produce UTF-16 text and send it as UTF-8); so is a UTF-8
// byte order mark, whatever the declaration says.
DocumentEncoding documentEncoding(std::string_view doc);

// The document, in a single-byte encoding, written as UTF-8 into out; false,
// and out left as it is, when it is all ASCII, which UTF-8 reads alike. bad:
// the offset of the first byte that stands for no character of it, if any.
bool recodeToUtf8(std::string_view doc, const DocumentEncoding& encoding, std::string& out,
                  std::optional<size_t>& bad);

// The words a refusal of an encoding not read here ends with: "declares the
// encoding "X", which is not read here (UTF-8, UTF-16, ...)".
std::string unknownEncodingText(const DocumentEncoding& encoding);

}  // namespace tarvik::soap
