// The reply reader on hostile bodies. The first byte picks the operation's
// shape (SOAP 1.1 or 1.2, wrapped result or not, one-way, a result declared a
// string) and the HTTP status;
// the rest is the body (see fuzz::expand for the large ones). Whatever the body, the reader returns a text XML can
// carry or fails with one of the client's own errors, and no error shows the
// password the request carried; reading in place, as text or as UTF-8 (which
// leaves a long text out of the parse), gives the same outcome; and so does the
// quick reading of a small reply wherever it takes one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "soap/binding.hpp"
#include "soap/errors.hpp"
#include "soap/xml_text.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace tarvik;
using namespace tarvik::soap;

namespace {

constexpr std::string_view kPassword = "Pa55-w0rd&x";
constexpr int kStatuses[] = {200, 500, 202, 400, 401, 302, 404, 204};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t shape = in.byte();
    BoundOperation op;
    op.name = "GetMessage";
    op.version = shape & 1 ? SoapVersion::Soap12 : SoapVersion::Soap11;
    op.style = shape & 2 ? Style::Document : Style::Rpc;
    op.outputWrapped = !(shape & 2);
    op.hasOutput = !(shape & 4);
    op.textResult = (shape & 64) != 0;
    op.wrapper = QName{"urn:TarvikWS", "GetMessage"};
    const int status = kStatuses[(shape >> 3) & 7];
    const std::string body = fuzz::expand(in.rest());

    // Read in place, as text or as UTF-8, the reply gives what the plain
    // reading gives: the same text, or the same error.
    auto outcome = [&](auto read) -> std::string {
        try {
            return read();
        } catch (const AutomationError& e) {
            return "error " + std::to_string(e.number()) + ": " + toUtf8(e.description());
        }
    };
    const std::string url = "http://127.0.0.1:1/rpcrouter";
    const std::vector<std::string> secrets{std::string(kPassword)};
    const std::string plain = outcome([&] { return toUtf8(readReply(op, status, body, url, secrets)); });
    // The quick reading of a small reply, where it takes one, gives what the
    // whole reading gives.
    std::string quick;
    if (readSmallReply(op, status, body, quick)) {
        const std::string whole = outcome([&] { return toUtf8(readReplyWhole(op, status, body, url, secrets)); });
        fuzz::check(toUtf8(fromUtf8(quick)) == whole, "the quick reading gives another outcome", fuzz::shown(whole));
    }
    std::string a = body, b = body;
    fuzz::check(outcome([&] { return toUtf8(readReplyInPlace(op, status, a, url, secrets)); }) == plain,
                "reading in place gives another outcome", fuzz::shown(plain));
    fuzz::check(outcome([&] { return readReplyUtf8InPlace(op, status, b, url, secrets); }) == plain,
                "reading as UTF-8 gives another outcome", fuzz::shown(plain));

    try {
        const BStr result = readReply(op, status, body, url, secrets);
        fuzz::check(findInvalidXmlChar(result) == BStrView::npos, "the result holds a character XML cannot carry",
                    fuzz::shown(result));
        fuzz::check(status >= 200 && status < 300, "an HTTP error status gave a result", std::to_string(status));
    } catch (const AutomationError& e) {
        fuzz::check(e.number() >= kErrorBase && e.number() < kErrorBase + 0x1000,
                    "the reader fails with a number that is not the client's", std::to_string(e.number()));
        const std::string d = toUtf8(e.description());
        fuzz::check(!d.empty(), "the reader fails without a description");
        fuzz::check(d.find(kPassword) == std::string::npos, "an error shows the password", fuzz::shown(d));
    }
    return 0;
}
