// What the command prints. Every text that came from the platform, the
// component or the user passes through clean() on its way out, so that a
// password reads as the mask wherever it occurs; the structure around those
// texts (JSON names, escapes and numbers, labels, the error prefix) is never
// masked, so a short password cannot break the JSON or the labels.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/json.hpp"
#include "cli/redact.hpp"
#include "client/soap_client.hpp"
#include "util/automation.hpp"

namespace tarvik::cli {

class Output {
public:
    Output(std::ostream& out, std::ostream& err, const Redactor& redactor, bool json)
        : out_(out), err_(err), redactor_(redactor), json_(json) {}

    bool json() const { return json_; }
    std::ostream& out() { return out_; }
    std::ostream& err() { return err_; }
    std::string clean(std::string_view text);
    std::string clean(BStrView text) { return clean(toUtf8(text)); }
    // A body cleaned as text, before it is written as UTF-8 or as code-page
    // bytes.
    BStr cleanBody(BStrView body);

    // Writes s, which the caller has cleaned already, as it is.
    void write(std::string_view s);
    // Standard output is a terminal: what write() left without a final line
    // break gets one at the end (endOutput), so the prompt starts a line of
    // its own. In a pipe or a file the data stays exactly the data.
    void setTerminal(bool terminal) { terminal_ = terminal; }
    void endOutput();
    // label, then the cleaned value, then a line break.
    void line(std::string_view label, std::string_view value);
    void number(int64_t n);
    // A JSON document whose string values the caller has cleaned.
    void json(const JsonWriter& w);
    // One object {key: value} with the value cleaned.
    void jsonValue(const char* key, std::string_view value);
    // source is shown in text only where it differs from the description;
    // ownSource marks the command's own failures, whose source "tarvikws" only
    // the JSON form carries.
    // context, when given, goes before the error in text ("ID: error 1: ...").
    // remedy, when given, says what to do: a second line in text, a member
    // "remedy" in JSON.
    void error(int32_t number, std::string source, std::string description, bool ownSource = false,
               std::string_view context = {}, std::string_view remedy = {});
    // One traced exchange on standard error, masked with traceRedactor (which
    // holds the session token besides the passwords). A service description
    // shows by its size and first lines unless whole.
    void trace(TraceKind kind, std::string_view text, const Redactor& traceRedactor, bool whole);
    // Says on standard error that something printed differs from what the
    // platform sent, because a password occurred in it.
    void noteMasks();

private:
    std::ostream& out_;
    std::ostream& err_;
    const Redactor& redactor_;
    bool json_;
    bool masked_ = false;
    bool terminal_ = false;
    bool openLine_ = false;  // the last byte written is no line break
};

// The name of an error number: the component's and the SOAP client's names,
// and the command's own (FileNotFound, InternalError).
std::string errorNameOf(int32_t number);
// The HRESULT a COM caller gets for number, in hex: 0x800A0000 plus the
// number for 0 to 65535, the number itself otherwise ("0x800A0001",
// "0x8004102C").
std::string hresultText(int32_t number);
// The members of an error object: number, source, description, name and
// hresult, the texts as the caller has cleaned them.
void errorMembers(JsonWriter& w, int32_t number, std::string_view source, std::string_view description);

// How terminalText shows a text: on one line (an error, a progress line);
// over several lines, keeping its line breaks and tabs (a traced exchange);
// or on one line with its backslashes doubled as well, so that the line
// reads back as exactly the text (a pending-list entry of the listing).
enum class Shown { Line, Lines, Listing };

// A text from outside (the platform, a description, a file, the command
// line) as it may reach the terminal: no character of it can move the
// cursor, start a line, change colours or reorder what follows. Control
// characters read \n, \r, \t or \xHH, the C1 controls and the
// bidirectional and line-separating formats \uHHHH, and bytes that are not
// UTF-8 \xHH. Every diagnostic the command writes (errors, usage errors,
// retries, progress, the trace) passes its outside texts through here;
// payloads on standard output do not.
std::string terminalText(std::string_view utf8, Shown how = Shown::Line);

// One pending-list entry on one line of the text listing:
// terminalText(utf8, Shown::Listing).
std::string listingText(std::string_view utf8);

}  // namespace tarvik::cli
