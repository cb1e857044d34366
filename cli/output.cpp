/*
 * Prints results on one stream and diagnostics on the other, masking passwords and making control
 * characters visible. Text goes through clean(), which records in masked_ that something was
 * replaced, so that noteMasks can say so afterwards. The writers keep openLine_ in step with the
 * last byte they sent to out_, and error() uses it through endOutput to start on a fresh line.
 * They flush after each piece, which keeps the two streams in order when both show on one
 * terminal. In JSON mode an error is a document on out_ and not a line on err_.
 */
#include "cli/output.hpp"

#include <cstdio>
#include <ostream>

#include "cli/context.hpp"
#include "soap/errors.hpp"
#include "util/utf8.hpp"

namespace tarvik::cli {

std::string Output::clean(std::string_view text) {
    std::string result = redactor_.apply(text);
    if (result != text) masked_ = true;
    return result;
}

BStr Output::cleanBody(BStrView body) {
    // The original body is returned whenever nothing was masked, so the trip through UTF-8 and
    // back cannot alter a body that holds no password.
    if (redactor_.empty()) return BStr(body);
    const std::string utf8 = toUtf8(body);
    const std::string result = clean(utf8);
    return result == utf8 ? BStr(body) : fromUtf8(result);
}

void Output::write(std::string_view s) {
    // Nothing written means the line state stays as it was; back() also needs a non-empty text.
    if (s.empty()) return;
    out_ << s;
    out_.flush();
    openLine_ = s.back() != '\n';
}

void Output::endOutput() {
    if (!terminal_ || !openLine_) return;
    out_ << '\n';
    out_.flush();
    // Clearing the flag makes a second call do nothing, so error() and a final call cannot both
    // add a break.
    openLine_ = false;
}

void Output::line(std::string_view label, std::string_view value) {
    out_ << label << clean(value) << '\n';
    out_.flush();
    openLine_ = false;
}

void Output::number(int64_t n) {
    out_ << n << '\n';
    out_.flush();
    openLine_ = false;
}

void Output::json(const JsonWriter& w) {
    out_ << w.str() << '\n';
    out_.flush();
    openLine_ = false;
}

void Output::jsonValue(const char* key, std::string_view value) {
    JsonWriter w;
    w.beginObject().key(key).value(clean(value)).endObject();
    json(w);
}

std::string errorNameOf(int32_t number) {
    if (number == kFileNotFound) return kFileNotFoundName;
    if (number == kInternalError) return kInternalErrorName;
    return std::string(soap::errorName(number));
}

std::string hresultText(int32_t number) {
    // The cast keeps the bits of a negative number: -2147217364 prints as 0x8004102C. A positive
    // number above 65535 is also left alone, so 65536 prints as 0x00010000.
    const uint32_t code = number >= 0 && number <= 0xFFFF ? 0x800A0000u + static_cast<uint32_t>(number)
                                                          : static_cast<uint32_t>(number);
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
    return buf;
}

// Needs w to be inside an open object and leaves it open, which is how error() can add the remedy
// before closing it.
void errorMembers(JsonWriter& w, int32_t number, std::string_view source, std::string_view description) {
    w.key("number").value(number).key("source").value(source).key("description").value(description);
    w.key("name").value(errorNameOf(number)).key("hresult").value(hresultText(number));
}

void Output::error(int32_t number, std::string source, std::string description, bool ownSource,
                   std::string_view context, std::string_view remedy) {
    endOutput();
    // Masking comes before terminalText: escaping first could change characters of a password, and
    // the redactor would no longer find it.
    source = clean(source);
    description = clean(description);
    const std::string help = remedy.empty() ? std::string() : clean(remedy);
    if (json_) {
        JsonWriter w;
        w.beginObject().key("error").beginObject();
        errorMembers(w, number, source, description);
        if (!help.empty()) w.key("remedy").value(help);
        w.endObject().endObject();
        json(w);
        return;
    }
    err_ << "tarvikws: ";
    if (!context.empty()) err_ << terminalText(clean(context)) << ": ";
    err_ << "error " << number << " (" << errorNameOf(number) << ", " << hresultText(number) << "):";
    if (!description.empty()) err_ << ' ' << terminalText(description);
    if (!ownSource && !source.empty() && source != description) err_ << " (source: " << terminalText(source) << ')';
    err_ << '\n';
    if (!help.empty()) err_ << "tarvikws: " << terminalText(help) << '\n';
    err_.flush();
}

// The trace always masks the password (it is in every login request), so
// its masks are not noted.
namespace {

// A description's reply ("STATUS\n\nBODY") as its status, its size and its
// first lines.
std::string summarised(std::string_view text) {
    // Text without a blank line is returned whole. Otherwise end moves just past each line break,
    // for at most eight lines; a last line without a break moves it to the end of the body, which
    // means that nothing was cut and no "..." follows.
    constexpr size_t kLines = 8;
    const size_t split = text.find("\n\n");
    if (split == std::string_view::npos) return std::string(text);
    const std::string_view body = text.substr(split + 2);
    size_t end = 0;
    size_t lines = 0;
    while (end < body.size() && lines < kLines) {
        const size_t nl = body.find('\n', end);
        end = nl == std::string_view::npos ? body.size() : nl + 1;
        ++lines;
    }
    std::string out(text.substr(0, split));
    out.append("\n\n(").append(std::to_string(body.size())).append(" bytes");
    if (end < body.size())
        out.append("; the first ").append(std::to_string(lines)).append(" lines follow, --trace-bodies shows all");
    out.append(")\n");
    out += body.substr(0, end);
    if (end < body.size()) out += "\n...\n";
    return out;
}

}  // namespace

// The trace always masks the password (it is in every login request), so
// its masks are not noted.
void Output::trace(TraceKind kind, std::string_view text, const Redactor& traceRedactor, bool whole) {
    const char* label = kind == TraceKind::DescriptionRequest ? "service description request"
                        : kind == TraceKind::DescriptionReply ? "service description reply"
                        : kind == TraceKind::Request          ? "SOAP request"
                        : kind == TraceKind::Reply            ? "SOAP reply"
                                                              : "SOAP error";
    // The whole flag matters for description replies only; the other kinds are shown in full
    // either way.
    const std::string shown =
        kind == TraceKind::DescriptionReply && !whole ? summarised(text) : std::string(text);
    const std::string masked = terminalText(traceRedactor.apply(shown), Shown::Lines);
    err_ << "--- " << label << " ---\n" << masked;
    if (masked.empty() || masked.back() != '\n') err_ << '\n';
    err_.flush();
}

void Output::noteMasks() {
    if (!masked_) return;
    err_ << "tarvikws: note: the password occurred in the output above; each occurrence reads "
         << Redactor::kMask << '\n';
    err_.flush();
    // Each note covers the masks since the one before, so a second call is silent until clean()
    // replaces something again.
    masked_ = false;
}

namespace {

// The code points terminalText writes as \uHHHH: the C1 controls, and the
// formats that reorder or break the text around them (the Arabic letter
// mark, the left-to-right and right-to-left marks, the line and paragraph
// separators, the embeddings, overrides and isolates).
bool shownAsCodePoint(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x61C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// Goes through the bytes in three groups: printable ASCII, the other bytes below 0x80, and what
// should be a UTF-8 sequence. Each branch must advance i, or the loop would not end.
std::string terminalText(std::string_view utf8, Shown how) {
    std::string out;
    out.reserve(utf8.size());
    char buf[16];
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c < 0x7F) {
            // Without the doubling, a backslash followed by "n" in the text would read the same as
            // an escaped line break.
            if (c == '\\' && how == Shown::Listing) out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            // A carriage return is part of a line break only right before a line feed. A lone one
            // would send the cursor back to overwrite the line, so it is escaped even in Lines.
            const bool lineBreak = c == '\n' || (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n');
            if (how == Shown::Lines && (lineBreak || c == '\t')) {
                out += static_cast<char>(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            }
            ++i;
            continue;
        }
        const auto [cp, n] = utf8::decode(utf8, i);
        // An undecodable byte is shown and skipped alone, so decoding resumes at the very next
        // byte and a valid sequence there is kept.
        if (n == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            ++i;
        } else if (shownAsCodePoint(cp)) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
            i += n;
        } else {
            out.append(utf8.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string listingText(std::string_view utf8) { return terminalText(utf8, Shown::Listing); }

}  // namespace tarvik::cli
