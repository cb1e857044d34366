/*
 * Prints results, errors and traces, putting masks into the texts but not into the structure
 * around them. clean does the masking and records in masked_ that it changed something. noteMasks
 * reports this later and resets it, so it has to be called after the output it speaks of. Each
 * printing method flushes its stream, which keeps results and messages in order when both go to
 * one terminal.
 */
#include "cli/output.hpp"

#include <cstdio>
#include <ostream>

namespace tarvik::cli {

// masked_ is only ever set here, not cleared, so one changed text among many is enough for the
// note.
std::string Output::clean(std::string_view text) {
    std::string result = redactor_.apply(text);
    if (result != text) masked_ = true;
    return result;
}

BStr Output::cleanBody(BStrView body) {
    // With no secrets to look for, the conversions are skipped.
    if (redactor_.empty()) return BStr(body);
    const std::string utf8 = toUtf8(body);
    const std::string result = clean(utf8);
    // The original is returned when nothing was masked, because a trip through UTF-8 and back
    // could alter UTF-16 that is not well formed.
    return result == utf8 ? BStr(body) : fromUtf8(result);
}

void Output::write(std::string_view s) {
    out_ << s;
    out_.flush();
}

void Output::line(std::string_view label, std::string_view value) {
    out_ << label << clean(value) << '\n';
    out_.flush();
}

void Output::number(int64_t n) {
    out_ << n << '\n';
    out_.flush();
}

void Output::json(const JsonWriter& w) {
    out_ << w.str() << '\n';
    out_.flush();
}

void Output::jsonValue(const char* key, std::string_view value) {
    JsonWriter w;
    w.beginObject().key(key).value(clean(value)).endObject();
    json(w);
}

// In JSON mode the error goes to out_, where a reader of the JSON expects it, and context is left
// out; in text mode it goes to err_.
void Output::error(int32_t number, std::string source, std::string description, bool ownSource,
                   std::string_view context) {
    // Both are cleaned before the branch, so either form prints masked text and the comparison of
    // source and description below sees what is shown.
    source = clean(source);
    description = clean(description);
    if (json_) {
        JsonWriter w;
        w.beginObject().key("error").beginObject();
        w.key("number").value(number).key("source").value(source).key("description").value(description);
        w.endObject().endObject();
        json(w);
        return;
    }
    err_ << "tarvikws: ";
    if (!context.empty()) err_ << clean(context) << ": ";
    err_ << "error " << number << ':';
    if (!description.empty()) err_ << ' ' << description;
    // With number 53, source "X" and description "Y" the line reads "tarvikws: error 53: Y
    // (source: X)".
    if (!ownSource && !source.empty() && source != description) err_ << " (source: " << source << ')';
    err_ << '\n';
    err_.flush();
}

// The trace always masks the password (it is in every login request), so
// its masks are not noted.
namespace {

// A description's reply ("STATUS\n\nBODY") as its status, its size and its
// first lines.
std::string summarised(std::string_view text) {
    constexpr size_t kLines = 8;
    const size_t split = text.find("\n\n");
    // Without a blank line there is no body to shorten, and the text stays whole.
    if (split == std::string_view::npos) return std::string(text);
    const std::string_view body = text.substr(split + 2);
    size_t end = 0;
    size_t lines = 0;
    // end moves to just after each line break, so the cut never falls inside a line. Ten lines of
    // "x" make 20 bytes: the loop stops with lines at 8 and end at 16. A last line without a break
    // counts too.
    while (end < body.size() && lines < kLines) {
        const size_t nl = body.find('\n', end);
        end = nl == std::string_view::npos ? body.size() : nl + 1;
        ++lines;
    }
    std::string out(text.substr(0, split));
    out.append("\n\n(").append(std::to_string(body.size())).append(" bytes");
    // Said only when something is left out; a body of eight lines or fewer shows its size alone.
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
    // Shortened before masking, so the size given is that of the text as received.
    const std::string shown =
        kind == TraceKind::DescriptionReply && !whole ? summarised(text) : std::string(text);
    err_ << "--- " << label << " ---\n" << traceRedactor.apply(shown);
    // The empty test guards back(), which needs at least one character.
    if (shown.empty() || shown.back() != '\n') err_ << '\n';
    err_.flush();
}

void Output::noteMasks() {
    if (!masked_) return;
    err_ << "tarvikws: note: the password occurred in the output above; each occurrence reads "
         << Redactor::kMask << '\n';
    err_.flush();
    // A second call prints nothing unless another text was masked in between.
    masked_ = false;
}

std::string listingText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        // Doubled so that the escapes stay unambiguous: a line break reads \n, while a backslash
        // followed by the letter n reads \\n.
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // c is unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8
            // letters pass unchanged. The byte 0x1B becomes \x1b, four characters that fit buf
            // with the closing zero.
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

}  // namespace tarvik::cli
