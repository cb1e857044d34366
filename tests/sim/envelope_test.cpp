/*
 * Checks the SOAP 1.1 layer of a service in both directions: request text read into an operation
 * name and string arguments, and replies, faults and the service description written as XML.
 * Request cases sit in tables; envelope() wraps body fragments, parseRequest or parseRequestInto
 * reads the document, and a SoapFault is either the expected outcome or a failure. Two independent
 * yardsticks stand beside the code under test: a character-by-character verdict on generated
 * documents, and a pugixml DOM whose saved bytes the written envelopes must equal. Generated input
 * comes from fixed seeds, so a failure repeats from run to run.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cctype>
#include <cstdint>
#include <iterator>
#include <sstream>

#include "sim/envelope.hpp"
#include "sim/platform.hpp"

using namespace tarvik::sim;

namespace {

// Puts the body in unescaped, so a case can pass several sibling elements, such as an operation
// followed by the multiRef its href points to. The xsi prefix is bound here and xsd is not: a case
// that uses xsd:base64Binary has to declare that prefix itself. The second argument exists for the
// case that needs another envelope namespace.
std::string envelope(const std::string& body,
                     const std::string& envNs = "http://schemas.xmlsoap.org/soap/envelope/") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope xmlns:e=\"" + envNs +
           "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><e:Body>" + body +
           "</e:Body></e:Envelope>";
}

// A request that must be accepted. The body goes through envelope() first, and args lists the
// expected values in the operation's part order, which can differ from the order in the XML.
struct Good {
    const char* what;
    std::string body;
    std::vector<std::string> args;
};

TEST(SimEnvelope, ReadsArgumentsInPartOrder) {
    // Names decide when they match the parts, so portOfCall sent first still comes out third; with
    // the unknown names a, b, c the position decides. In the entity case a&amp; gives a&, &lt;
    // gives <, the CDATA section gives <x> and &#209; gives Ñ, joined into one argument. Text such
    // as &amp;#1; must be unescaped once, to &#1;, and not be taken for a reference.
    const Good cases[] = {
        {"by name", "<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token>t</token><esnif>e</esnif><portOfCall>P</portOfCall></m:GetEscala>", {"t", "e", "P"}},
        {"names reordered", "<m:GetEscala xmlns:m=\"urn:TarvikWS\"><portOfCall>P</portOfCall><token>t</token><esnif>e</esnif></m:GetEscala>", {"t", "e", "P"}},
        {"other names: by position", "<GetEscala xmlns=\"urn:TarvikWS\"><a>t</a><b>e</b><c>P</c></GetEscala>", {"t", "e", "P"}},
        {"nil, empty, entities, CDATA", "<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token xsi:nil=\"true\"/><esnif></esnif><portOfCall>a&amp;&lt;<![CDATA[<x>]]>&#209;</portOfCall></m:GetEscala>", {"", "", "a&<<x>Ñ"}},
        {"href to a multiRef", "<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token href=\"#r1\"/><esnif>e</esnif><portOfCall>P</portOfCall></m:GetEscala><r id=\"r1\">tok</r>", {"tok", "e", "P"}},
        {"whitespace kept", "<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token> t </token><esnif>\n</esnif><portOfCall>P</portOfCall></m:GetEscala>", {" t ", "\n", "P"}},
        {"references to characters XML can carry, and text that looks like one", "<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token>&#9;&#xA;&#13;&#x10000;</token><esnif>&amp;#1;</esnif><portOfCall><![CDATA[&#0;]]><!-- &#1; --></portOfCall></m:GetEscala>", {"\t\n\r\xF0\x90\x80\x80", "&#1;", "&#0;"}},
    };
    for (const auto& c : cases) {
        SoapRequest r = parseRequest(envelope(c.body));
        EXPECT_EQ(r.operation, "GetEscala") << c.what;
        EXPECT_EQ(r.arguments, c.args) << c.what;
    }
}

// A request that must be refused. Unlike Good, it holds the complete document, so a case can break
// the envelope itself. The fragment needs to occur somewhere in the fault text, which leaves the
// rest of the wording free to change.
struct Bad {
    const char* what;
    std::string xml;
    const char* code;
    const char* fragment;
};

TEST(SimEnvelope, FaultsOnMalformedRequests) {
    // A valid call, used where the fault must come from what surrounds it: the envelope namespace
    // in one case, the mustUnderstand header in another.
    const std::string esc = "<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token>t</token><esnif>e</esnif><portOfCall>P</portOfCall></m:GetEscala>";
    // The three raw-byte cases separate two verdicts: \xFF can start no UTF-8 sequence, while
    // \xED\xA0\x80 has the shape of one but spells the surrogate U+D800, so it counts as a
    // forbidden character, as \x03 does.
    const Bad cases[] = {
        {"not XML", "<e:Envelope", "Client", "not XML"},
        {"not an envelope", "<Envelope2/>", "Client", "not a SOAP envelope"},
        {"SOAP 1.2", envelope(esc, "http://www.w3.org/2003/05/soap-envelope"), "VersionMismatch", "SOAP 1.1"},
        {"empty body", envelope(""), "Client", "names no operation"},
        {"unknown operation", envelope("<m:Logout xmlns:m=\"urn:TarvikWS\"/>"), "Client", "unknown operation Logout"},
        {"wrong namespace", envelope("<m:GetEscala xmlns:m=\"urn:other\"><a/><b/><c/></m:GetEscala>"), "Client", "namespace urn:TarvikWS"},
        {"too few arguments", envelope("<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token>t</token></m:GetEscala>"), "Client", "takes 3 arguments, the request has 1"},
        {"nested element", envelope("<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token><x/></token><esnif/><portOfCall/></m:GetEscala>"), "Client", "token is not a string"},
        {"dangling href", envelope("<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token href=\"#nope\"/><esnif/><portOfCall/></m:GetEscala>"), "Client", "missing id"},
        // Characters XML 1.0 cannot carry, which the parser would deliver (or,
        // for &#0;, cut the text at): a client could store them in a queue
        // and make every reply to the recipient unreadable.
        {"reference to NUL", envelope("<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token>t</token><esnif>e&#0;x</esnif><portOfCall/></m:GetEscala>"), "Client", "reference to a character XML cannot carry"},
        {"reference to a control character", envelope("<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token>t</token><esnif>e&#x1B;</esnif><portOfCall/></m:GetEscala>"), "Client", "reference to a character XML cannot carry"},
        {"reference to U+FFFE", envelope("<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token>t</token><esnif>&#65534;</esnif><portOfCall/></m:GetEscala>"), "Client", "reference to a character XML cannot carry"},
        {"raw control character", envelope("<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token>t</token><esnif>e\x03</esnif><portOfCall/></m:GetEscala>"), "Client", "a character XML cannot carry"},
        {"not UTF-8", envelope("<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token>t</token><esnif>e\xFF</esnif><portOfCall/></m:GetEscala>"), "Client", "not UTF-8"},
        {"a surrogate in UTF-8", envelope("<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token>t</token><esnif>e\xED\xA0\x80</esnif><portOfCall/></m:GetEscala>"), "Client", "a character XML cannot carry"},
        {"mustUnderstand header", "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Header><h:Sec xmlns:h=\"urn:x\" e:mustUnderstand=\"1\"/></e:Header><e:Body>" + esc + "</e:Body></e:Envelope>", "MustUnderstand", "Sec"},
    };
    for (const auto& c : cases) {
        try {
            parseRequest(c.xml);
            // Reached when no fault was thrown. The failure is non-fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted: " << c.what;
        } catch (const SoapFault& f) {
            EXPECT_EQ(f.code, c.code) << c.what;
            EXPECT_NE(std::string(f.what()).find(c.fragment), std::string::npos) << c.what << ": " << f.what();
        }
    }
}

// Other clients' requests: Base64-typed arguments (a client that types any
// text that is not ASCII so), and a body element that names the input
// message in a namespace of its own, with the operation in the SOAPAction.
TEST(SimEnvelope, ReadsWhatOtherClientsSend) {
    const std::string xsd = " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
    const std::string enc = " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\"";
    // Builds a GetEscala call with fixed first and second arguments; the caller supplies the whole
    // third element and so controls its attributes. The xsd and SOAP-ENC prefixes are declared on
    // the operation element, so a declaration on the argument overrides them, and an element
    // outside the operation does not inherit them.
    auto escala = [&](const std::string& port) {
        return "<m:GetEscala xmlns:m=\"urn:TarvikWS\"" + xsd + enc + "><token>t</token><esnif>e</esnif>" + port + "</m:GetEscala>";
    };
    // The action is the SOAPAction value as a client sends it, including any quotes around it; an
    // empty one stands for a request that has none.
    struct Case {
        const char* what;
        std::string body, action;
        std::string operation;
        std::vector<std::string> args;
    };
    // Whether an argument is decoded depends on the namespaces its prefixes resolve to at that
    // element, not on the prefix spelling. QUI= becomes AB when the type resolves to a schema
    // base64Binary, and stays QUI= when xsd or xsi is rebound to urn:other. For the operation, the
    // body element is tried first; AuthenticateRequest and GetEscalaIn are no operations, so the
    // part of the action after # or / names it.
    const Case cases[] = {
        {"xsd:base64Binary", escala("<portOfCall xsi:type=\"xsd:base64Binary\">RVNWTEMtw5Fvw7Fv</portOfCall>"), "",
         "GetEscala", {"t", "e", "ESVLC-\xC3\x91o\xC3\xB1o"}},
        {"SOAP-ENC:base64, wrapped and padded", escala("<portOfCall xsi:type=\"SOAP-ENC:base64\">w4k=\n</portOfCall>"), "",
         "GetEscala", {"t", "e", "\xC3\x89"}},
        {"the 1999 schema, under another prefix",
         escala("<portOfCall xsi:type=\"s:base64Binary\" xmlns:s=\"http://www.w3.org/1999/XMLSchema\">4oKs</portOfCall>"), "",
         "GetEscala", {"t", "e", "\xE2\x82\xAC"}},
        {"on the multiRef an href leads to",
         escala("<portOfCall href=\"#r\"/>") + "<r id=\"r\" xsi:type=\"xsd:base64Binary\"" + xsd + ">QUI=</r>", "", "GetEscala",
         {"t", "e", "AB"}},
        {"empty", escala("<portOfCall xsi:type=\"xsd:base64Binary\"></portOfCall>"), "", "GetEscala", {"t", "e", ""}},
        {"a string that looks like Base64 stays as it is", escala("<portOfCall xsi:type=\"xsd:string\">QUI=</portOfCall>"), "",
         "GetEscala", {"t", "e", "QUI="}},
        {"a schema prefix declared again on the argument",
         escala("<portOfCall xsi:type=\"xsd:base64Binary\" xmlns:xsd=\"urn:other\">QUI=</portOfCall>"), "",
         "GetEscala", {"t", "e", "QUI="}},
        {"the instance prefix declared again on the argument",
         escala("<portOfCall xmlns:xsi=\"urn:other\" xsi:type=\"xsd:base64Binary\">QUI=</portOfCall>"), "",
         "GetEscala", {"t", "e", "QUI="}},
        {"the instance prefix declared on the argument alone",
         "<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token>t</token><esnif>e</esnif><portOfCall "
         "xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:s=\"http://www.w3.org/2001/XMLSchema\" "
         "i:type=\"s:base64Binary\">QUI=</portOfCall></m:GetEscala>",
         "", "GetEscala", {"t", "e", "AB"}},
        {"base64Binary of another namespace is no Base64",
         escala("<portOfCall xsi:type=\"o:base64Binary\" xmlns:o=\"urn:other\">QUI=</portOfCall>"), "", "GetEscala",
         {"t", "e", "QUI="}},
        {"the message named, the SOAPAction quoted",
         "<AuthenticateRequest xmlns=\"http://www.w3.org/2001/XMLSchema\"><user>ana</user><pass>pw</pass>"
         "<esnif>A12345674</esnif></AuthenticateRequest>",
         "\"urn:TarvikWS#Authenticate\"", "Authenticate", {"ana", "pw", "A12345674"}},
        {"an action naming the operation after a slash", "<GetEscalaIn><a>t</a><b>e</b><c>P</c></GetEscalaIn>",
         "http://tarvik.example/GetEscala", "GetEscala", {"t", "e", "P"}},
        {"the element wins over the SOAPAction", escala("<portOfCall>P</portOfCall>"), "\"urn:TarvikWS#GetMessage\"",
         "GetEscala", {"t", "e", "P"}},
    };
    // Read as well into one request after another, as a server does: each
    // holds only its own arguments.
    SoapRequest reused = parseRequest(envelope(
        "<m:SendMessage xmlns:m=\"urn:TarvikWS\"" + xsd + "><token xsi:type=\"xsd:base64Binary\">QUI=</token>"
        "<esnif>e</esnif><typeMessage>T</typeMessage><esnifSender>e</esnifSender><esnifRecipient>r</esnifRecipient>"
        "<format>F</format><message>SGk=</message><reserved/></m:SendMessage>"));
    // The reused request starts with eight arguments, more than the three each case below has, so
    // any leftover entry would show up in the comparisons.
    ASSERT_EQ(reused.arguments.size(), 8u);
    // This argument was typed base64Binary, yet written keeps the text as sent rather than the
    // decoded AB.
    EXPECT_EQ(reused.written[0], "QUI=");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            SoapRequest r = parseRequest(envelope(c.body), c.action);
            EXPECT_EQ(r.operation, c.operation);
            EXPECT_EQ(r.arguments, c.args);
            // The same input is read into the old object and must match the fresh result in all
            // three fields, which shows that nothing of the previous case survives.
            parseRequestInto(reused, envelope(c.body), c.action);
            EXPECT_EQ(reused.operation, r.operation);
            EXPECT_EQ(reused.arguments, r.arguments);
            EXPECT_EQ(reused.written, r.written);
        } catch (const SoapFault& f) {
            // Here a fault is the failure. Catching it inside the loop reports its text and lets
            // the next case run.
            ADD_FAILURE() << f.what();
        }
    }

    // Each case fails at a different stage. QUI* has a character outside the alphabet; QUJD and QQ
    // make six characters across the line break, not a multiple of four; QQ==QUJD goes on after
    // its padding. /w== decodes to the single byte FF, which is not UTF-8. QQBC decodes to A, NUL,
    // B, so the character check has to look at the decoded bytes and not just at the document.
    const Bad bad[] = {
        {"Base64 that is not", envelope(escala("<portOfCall xsi:type=\"xsd:base64Binary\">QUI*</portOfCall>")), "Client",
         "argument portOfCall is typed base64Binary but is not Base64"},
        {"Base64 cut short", envelope(escala("<portOfCall xsi:type=\"xsd:base64Binary\">QUJD\nQQ</portOfCall>")), "Client",
         "argument portOfCall is typed base64Binary but is not Base64"},
        {"data after the padding", envelope(escala("<portOfCall xsi:type=\"xsd:base64Binary\">QQ==QUJD</portOfCall>")), "Client",
         "argument portOfCall is typed base64Binary but is not Base64"},
        {"bytes that are not UTF-8", envelope(escala("<portOfCall xsi:type=\"xsd:base64Binary\">/w==</portOfCall>")), "Client",
         "argument portOfCall is typed base64Binary, and its bytes are not UTF-8 text"},
        {"a character XML cannot carry", envelope(escala("<portOfCall xsi:type=\"xsd:base64Binary\">QQBC</portOfCall>")), "Client",
         "argument portOfCall holds a character XML cannot carry"},
        {"a message without a SOAPAction", envelope("<AuthenticateRequest xmlns=\"urn:x\"><a/><b/><c/></AuthenticateRequest>"),
         "Client", "unknown operation AuthenticateRequest; no SOAPAction names one"},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.what);
        try {
            parseRequest(c.xml);
            ADD_FAILURE() << "accepted";
        } catch (const SoapFault& f) {
            EXPECT_EQ(f.code, c.code);
            EXPECT_NE(std::string(f.what()).find(c.fragment), std::string::npos) << f.what();
        }
    }
    // A SOAPAction that names no operation either is named in the fault,
    // cut short and in printable characters.
    const std::string message = envelope("<AuthenticateRequest xmlns=\"urn:x\"><a/><b/><c/></AuthenticateRequest>");
    // A pair of quotes with nothing between them counts as no action. The 300-letter action is
    // shown as its first 120 letters and three dots. The é in the last one is two bytes and turns
    // into two question marks, one for each byte.
    for (const auto& [action, shown] : std::vector<std::pair<std::string, std::string>>{
             {"\"urn:TarvikWS#Logout\"", "the SOAPAction \"urn:TarvikWS#Logout\" names none either"},
             {"\"\"", "no SOAPAction names one"},
             {std::string(300, 'a') + "\xC3\xA9", "the SOAPAction \"" + std::string(120, 'a') + "...\" names none either"},
             {"x\xC3\xA9y", "the SOAPAction \"x??y\" names none either"}}) {
        SCOPED_TRACE(action);
        try {
            parseRequest(message, action);
            ADD_FAILURE() << "accepted";
        } catch (const SoapFault& f) {
            // Compares the whole message, not a fragment, so both halves of the wording are fixed
            // here.
            EXPECT_EQ(std::string(f.what()), "unknown operation AuthenticateRequest; " + shown);
        }
    }
}

// What the request check says of a whole document, one character at a
// time: the plain form the reader's fast paths must agree with.
std::string referenceVerdict(std::string_view s) {
    // The characters XML 1.0 allows: tab, line feed and carriage return below 0x20, then
    // everything up to 0x10FFFF except the surrogates, U+FFFE and U+FFFF. It serves both for
    // characters in the text and for numbers in references.
    auto xmlChar = [](uint64_t c) {
        if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
        return !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
    };
    // Up to this position the text belongs to a CDATA section or comment, where &# is plain text
    // and no other section can open. Without a terminator, find returns npos and the whole
    // remainder counts as literal.
    size_t literalEnd = 0;
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length. A continuation byte out of place, or a byte
        // from 0xF8 up, yields 0 and is refused, as is a sequence that the end of the text cuts
        // off.
        const size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return "a byte sequence that is not UTF-8";
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For E2 82 AC that leaves 2, and the loop below builds 0x82 and then
        // 0x20AC.
        uint64_t c = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return "a byte sequence that is not UTF-8";
            c = (c << 6) | (t & 0x3F);
        }
        // The smallest code point that needs each length, indexed by len. C0 AF decodes to 0x2F,
        // below 0x80, so it is an overlong form and not UTF-8.
        const uint64_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[len]) return "a byte sequence that is not UTF-8";
        // Comes before the literalEnd tests, because a raw forbidden character is refused inside
        // CDATA and comments too.
        if (!xmlChar(c)) return "a character XML cannot carry";
        if (i >= literalEnd && s.compare(i, 9, "<![CDATA[") == 0) {
            literalEnd = s.find("]]>", i);
        } else if (i >= literalEnd && s.compare(i, 4, "<!--") == 0) {
            literalEnd = s.find("-->", i);
        } else if (i >= literalEnd && s.compare(i, 2, "&#") == 0) {
            const bool hex = i + 2 < s.size() && s[i + 2] == 'x';
            size_t j = i + (hex ? 3 : 2);
            const size_t first = j;
            uint64_t v = 0;
            bool number = true;
            // At most ten digits are read, so v stays below 2^40 and cannot overflow. Hex digits
            // are consumed in decimal references as well; a letter there clears number, and the
            // text is then not treated as a reference.
            for (; j < s.size() && j - first < 10 && std::isxdigit(static_cast<unsigned char>(s[j])); ++j) {
                const int d = std::tolower(static_cast<unsigned char>(s[j]));
                if (!hex && d > '9') number = false;
                v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d <= '9' ? d - '0' : d - 'a' + 10);
            }
            // Judges only a complete reference, with at least one digit and a closing semicolon.
            // &#x1B; gives 1 * 16 + 11 = 27 and is refused; &#65; passes, and a bare &# is left
            // alone for the XML parser.
            if (number && j != first && j < s.size() && s[j] == ';' && !xmlChar(v))
                return "a reference to a character XML cannot carry";
        }
        i += len;
    }
    // An empty verdict means that the check has no objection; the document may still be malformed
    // XML.
    return {};
}

// Feeds random strings of pieces to parseRequest and compares its complaint with referenceVerdict.
// The pieces include fragments such as <, !, &# and a lone \xC3, so that markup, references and
// byte sequences also form, or break, across the joins.
TEST(SimEnvelope, RequestCheckAgreesWithACharacterByCharacterOne) {
    const char* pieces[] = {"<![CDATA[", "]]>", "<!--", "-->", "<!", "<", "!", "&", "&#", "&#0;", "&#x1B;", "&#65;",
                            "&#x10FFFF;", "&#xFFFE;", "&amp;", ";", "x", "0123456789abcdef", " ", "\t", "\r\n",
                            "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF",
                            "\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xEF\xBF\xBE"};
    // Ends inside the open portOfCall element, so the pieces land in argument text. The closing
    // tags are not added, which is fine because faults about structure are ignored below.
    const std::string head = envelope("<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token>t</token><esnif>e</esnif><portOfCall>");
    uint32_t seed = 2026;
    for (int n = 0; n < 3000; ++n) {
        std::string doc = n % 2 ? head : std::string();
        for (int k = 0; k < 1 + n % 12; ++k) {
            // Unsigned arithmetic wraps, as this generator needs. The index comes from the upper
            // bits because the low bits of such a generator repeat after short periods.
            seed = seed * 1103515245 + 12345;
            doc += pieces[(seed >> 16) % std::size(pieces)];
        }
        // (One starting as UTF-16 would is checked argument by argument.)
        const bool wide = doc[0] == '\xFE' || doc[0] == '\xFF';
        const std::string expected = wide ? std::string() : referenceVerdict(doc);
        std::string said;
        try {
            parseRequest(doc);
        } catch (const SoapFault& f) {
            const std::string what = f.what(), prefix = "the request holds ";
            // Only faults with this prefix count as a verdict; others leave said empty. Since many
            // of these documents are also malformed, the comparison requires the character check
            // to report before the parser's own complaint does.
            if (what.rfind(prefix, 0) == 0) said = what.substr(prefix.size());
        }
        EXPECT_EQ(said, expected) << testing::PrintToString(doc);
    }
}

// Reads the reply back through a parser. XML parsers turn a literal CR LF or lone CR into LF, so
// this text survives only if carriage returns are written as references.
TEST(SimEnvelope, ResponseCarriesTheReplyTextExactly) {
    const std::string reply = "00|a <b> & \"c\" Ñ€\r\nsecond line\ttab\rlone CR ";
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(responseEnvelope("GetEscala", reply).c_str()));
    // pugixml compares names with their prefixes as plain strings, so this path also fixes the
    // prefixes SOAP-ENV and ns.
    pugi::xml_node ret = doc.first_element_by_path("SOAP-ENV:Envelope/SOAP-ENV:Body/ns:GetEscalaResponse/return");
    ASSERT_TRUE(ret);
    EXPECT_EQ(std::string(ret.child_value()), reply);
    EXPECT_STREQ(ret.parent().attribute("xmlns:ns").value(), "urn:TarvikWS");
}

// The reply and the fault as a DOM writer puts them out (raw, UTF-8, a
// carriage return as a reference): the envelopes are written by hand, and
// must not differ from that by a byte, whatever the text.
std::string domSaved(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    std::string xml, saved = out.str();
    // The replacement is needed because pugixml writes a carriage return in text as a raw byte. It
    // runs over the whole output, which holds no other carriage returns in raw format.
    for (char c : saved) xml += c == '\r' ? std::string("&#13;") : std::string(1, c);
    return xml;
}

// Builds the part that replies and faults have in common and returns the Body to append to. The
// order of the attributes matters, since the result is compared byte by byte. The returned node is
// a handle into doc, so doc must outlive it.
pugi::xml_node domEnvelopeBody(pugi::xml_document& doc) {
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto env = doc.append_child("SOAP-ENV:Envelope");
    env.append_attribute("xmlns:SOAP-ENV") = kSoapEnvNamespace;
    env.append_attribute("xmlns:SOAP-ENC") = kSoapEncNamespace;
    env.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
    env.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
    return env.append_child("SOAP-ENV:Body");
}

TEST(SimEnvelope, ReplyAndFaultAreWhatADomWriterWrites) {
    // The length 11 is needed to keep the NUL and the text after it in the string; without it the
    // constructor would stop at 00|cut.
    std::vector<std::string> texts = {"", "00|plain", "00|a <b> & \"c\" 'd' Ñ€\r\nx\ty\rz", std::string("00|cut\0here", 11),
                                      "\x01\x08\x0b\x0c\x1f\x7f]]>", "\xff\xfe not UTF-8 \xc3"};
    std::string every;
    // Starts at 1 because a NUL would end the text for the DOM side and hide every byte after it.
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    texts.push_back(every);
    uint32_t seed = 12345;
    for (int n = 0; n < 200; ++n) {
        std::string t;
        for (int i = 0; i < n % 40; ++i) {
            seed = seed * 1103515245 + 12345;
            // The literal is split because the A would otherwise be read as another digit of \x1f.
            // It has 13 characters, so index 13 picks the terminating NUL and some texts contain
            // one. The two bytes of Ñ are drawn separately, which produces broken UTF-8 as well.
            t += static_cast<char>("&<>\r\n\t\x01\x1f" "Az|\xc3\x91"[(seed >> 16) % 14]);
        }
        texts.push_back(t);
    }
    for (const std::string& text : texts) {
        for (const std::string op : {"GetEscala", "Authenticate"}) {
            pugi::xml_document doc;
            pugi::xml_node body = domEnvelopeBody(doc);
            body.append_attribute("SOAP-ENV:encodingStyle") = kSoapEncNamespace;
            pugi::xml_node resp = body.append_child(("ns:" + op + "Response").c_str());
            resp.append_attribute("xmlns:ns") = kServiceNamespace;
            pugi::xml_node ret = resp.append_child("return");
            ret.append_attribute("xsi:type") = "xsd:string";
            // Passed as a C string, so the DOM sees the text up to the first NUL. The
            // responseEnvelope call below gets the full string and must stop at the same place to
            // match.
            ret.text().set(text.c_str());
            EXPECT_EQ(responseEnvelope(op, text), domSaved(doc)) << testing::PrintToString(text);
        }
        pugi::xml_document doc;
        pugi::xml_node fault = domEnvelopeBody(doc).append_child("SOAP-ENV:Fault");
        // The same text serves as the fault code, so escaping is checked there too. The prefix is
        // added here because faultEnvelope takes the code without it.
        fault.append_child("faultcode").text().set(("SOAP-ENV:" + text).c_str());
        fault.append_child("faultstring").text().set(text.c_str());
        EXPECT_EQ(faultEnvelope(text, text), domSaved(doc)) << testing::PrintToString(text);
    }
}

TEST(SimEnvelope, FaultHasCodeAndText) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(faultEnvelope("Client", "bad <thing>").c_str()));
    // If the path leads nowhere, f is a null node whose child values are empty strings, and the
    // checks below fail on that.
    pugi::xml_node f = doc.first_element_by_path("SOAP-ENV:Envelope/SOAP-ENV:Body/SOAP-ENV:Fault");
    EXPECT_STREQ(f.child_value("faultcode"), "SOAP-ENV:Client");
    EXPECT_STREQ(f.child_value("faultstring"), "bad <thing>");
}

TEST(SimEnvelope, WsdlDescribesEveryOperation) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(wsdlDocument("http://h:1/rpcrouter").c_str()));
    pugi::xml_node defs = doc.child("definitions");
    // A query without a match gives an empty attribute value, so a missing service, port or
    // address shows up as a mismatch with the URL.
    EXPECT_STREQ(defs.select_node("service[@name='TarvikWS']/port[@name='rpcrouter']/soap:address")
                     .node().attribute("location").value(),
                 "http://h:1/rpcrouter");
    EXPECT_STREQ(defs.select_node("binding/soap:binding").node().attribute("style").value(), "rpc");
    // Goes by the operation table, so an operation added there without its message and binding in
    // the WSDL fails here.
    for (const auto& op : operations()) {
        std::string q = "message[@name='" + op.name + "Request']/part";
        auto parts = defs.select_nodes(q.c_str());
        // Has to stop the test on a mismatch, because the loop below uses the same index for
        // op.parts.
        ASSERT_EQ(parts.size(), op.parts.size()) << op.name;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].node().attribute("name").value(), op.parts[i]);
            EXPECT_STREQ(parts[i].node().attribute("type").value(), "xsd:string");
        }
        std::string b = "binding/operation[@name='" + op.name + "']/input/soap:body";
        EXPECT_STREQ(defs.select_node(b.c_str()).node().attribute("use").value(), "encoded") << op.name;
    }
    // Fixes the table size; with an empty table the loop above would pass without checking
    // anything. Adding an operation means changing this number.
    EXPECT_EQ(operations().size(), 8u);
    EXPECT_EQ(findOperation("SendMessage")->parts.size(), 8u);
}

}  // namespace
