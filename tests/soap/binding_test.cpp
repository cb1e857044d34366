/*
 * Checks how a call is written as a SOAP envelope and how a reply is turned into its result text,
 * or into an error with a number and a description. A WSDL text is resolved to a port, and its
 * operations are given both to the functions that write envelopes and to those that read replies.
 * Envelopes are mostly parsed again and compared by namespace, so the prefixes chosen do not
 * matter. Replies are spelled out in tables of cases, and several ways of reading the same bytes
 * have to agree, errors included. Reading in place may change its buffer, so each such call gets
 * its own copy.
 */
#include "soap/binding.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <thread>

#include "fixtures.hpp"
#include "soap/client.hpp"
#include "soap/xml_text.hpp"
#include "util/basico.hpp"

namespace tarvik::soap {
namespace {

using test::describe;
using test::errorOf;

// What run gives: its text, or the error's number and description.
template <class Run>
std::string outcome(Run run) {
    // Turns success and failure into one string, so that two ways of doing the same work can be
    // compared by a single EXPECT_EQ. Exceptions other than AutomationError pass through and fail
    // the test.
    try {
        return run();
    } catch (const AutomationError& e) {
        // WhatOtherStacksSend spells out this form, "error", the number, a colon and the
        // description, in its expected values, so a change here has to be made there too.
        return "error " + std::to_string(e.number()) + ": " + describe(e);
    }
}

// The loader hands out the given text whatever location it is asked for, so no file is read and
// "mem.wsdl" is just a name.
BoundPort portOf(const std::string& text, const std::string& port) {
    DocumentLoader loader = [&](const std::string&) { return text; };
    return resolvePort(parseWsdl("mem.wsdl", loader), "", port, "mem.wsdl");
}

// A parsed request, with namespace look-ups by prefix as written.
struct Parsed {
    pugi::xml_document doc;
    explicit Parsed(const std::string& xml) {
        // parse_ws_pcdata keeps text made of blanks alone, which pugixml drops by default; without
        // it an argument of blanks would seem empty. load_buffer works on a copy, so xml need not
        // outlive the constructor.
        pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
        EXPECT_TRUE(r) << r.description() << "\n" << xml;
    }
    // Walks from n up to the root and takes the nearest declaration: for "m:Echo" it looks for
    // xmlns:m, for "Echo" for the default xmlns. An undeclared prefix gives "". An attribute's
    // name should be passed only with a prefix, because the default namespace does not apply to
    // attributes.
    static std::string ns(pugi::xml_node n, std::string_view qname) {
        const size_t c = qname.find(':');
        std::string attr = c == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(qname.substr(0, c));
        for (; n; n = n.parent())
            if (pugi::xml_attribute a = n.attribute(attr.c_str())) return a.value();
        return "";
    }
    // Gives the part after the colon, or the whole name when there is none; "soap:Body" and "Body"
    // both give "Body".
    static std::string local(std::string_view qname) {
        const size_t c = qname.find(':');
        return std::string(c == std::string_view::npos ? qname : qname.substr(c + 1));
    }
    // Skips text and comments, which the parse may leave between elements, and returns a null node
    // when there is no element child.
    static pugi::xml_node first(pugi::xml_node n) {
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element) return c;
        return {};
    }
    // Takes the first element under the root, which is the body as long as the writer puts no
    // header before it.
    pugi::xml_node body() const {
        pugi::xml_node env = doc.document_element();
        return first(env);
    }
};

TEST(Envelope, RpcEncodedCarriesTypesAndEncodingStyle) {
    BoundPort port = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    // The '&' in the password has to be escaped on the way out; the comparison below sees it after
    // the parser has undone that.
    const std::string xml = buildEnvelope(*port.find("Authenticate"), {u"ana", u"s3cr&t", u"B12345678"});
    Parsed p(xml);
    pugi::xml_node env = p.doc.document_element();
    EXPECT_EQ(Parsed::local(env.name()), "Envelope");
    EXPECT_EQ(Parsed::ns(env, env.name()), kNsSoapEnv11);
    pugi::xml_node body = p.body();
    EXPECT_EQ(Parsed::local(body.name()), "Body");
    pugi::xml_node call = Parsed::first(body);
    EXPECT_EQ(Parsed::local(call.name()), "Authenticate");
    EXPECT_EQ(Parsed::ns(call, call.name()), "urn:tarvik");
    // encodingStyle is an attribute of the envelope's namespace.
    bool sawStyle = false;
    // The attribute is found by its local name and then checked for its namespace, so the
    // envelope's prefix may be anything.
    for (pugi::xml_attribute a : call.attributes()) {
        if (Parsed::local(a.name()) == "encodingStyle") {
            sawStyle = true;
            EXPECT_EQ(Parsed::ns(call, a.name()), kNsSoapEnv11);
            EXPECT_STREQ(a.value(), kNsSoapEnc11);
        }
    }
    EXPECT_TRUE(sawStyle);
    const char* want[][2] = {{"user", "ana"}, {"pass", "s3cr&t"}, {"esnif", "B12345678"}};
    size_t i = 0;
    // next_sibling() also returns nodes that are not elements, so stray text between the
    // parameters would be counted and fail the name check. The ASSERT keeps i inside the table.
    for (pugi::xml_node c = Parsed::first(call); c; c = c.next_sibling(), ++i) {
        ASSERT_LT(i, 3u);
        EXPECT_EQ(std::string(c.name()), want[i][0]);  // accessors are unqualified
        EXPECT_STREQ(c.text().get(), want[i][1]);
        std::string type;
        // The type attribute is recognised by the schema instance namespace, not by the letters
        // "xsi".
        for (pugi::xml_attribute a : c.attributes())
            if (Parsed::local(a.name()) == "type" && Parsed::ns(c, a.name()) == kNsXsi) type = a.value();
        EXPECT_EQ(Parsed::local(type), "string");
        // The value is itself a prefixed name, so its prefix has to be declared on the parameter
        // or above it; "xsd:string" means nothing otherwise.
        EXPECT_EQ(Parsed::ns(c, type), kNsXsd);
    }
    // The loop alone would also pass with too few parameters, or with none.
    EXPECT_EQ(i, 3u);
    auto headers = requestHeaders(*port.find("Authenticate"));
    // SOAP 1.1 sends the action as a header of its own, with the quotes as part of the value.
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"urn:tarvik#Authenticate\""}}));
}

TEST(Envelope, RpcLiteralHasNoTypesOrEncodingStyle) {
    // Changing the use in the description is the sole difference from the test before, so what
    // disappears from the envelope depends on that.
    std::string w = test::replaced(test::rpcEncodedWsdl(), "use=\"encoded\"", "use=\"literal\"");
    BoundPort port = portOf(w, "rpcrouter");
    const std::string xml = buildEnvelope(*port.find("GetMessage"), {u"t", u"e", u"42"});
    EXPECT_EQ(xml.find("encodingStyle"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("xsi:type"), std::string::npos) << xml;
    Parsed p(xml);
    pugi::xml_node call = Parsed::first(p.body());
    EXPECT_EQ(Parsed::ns(call, call.name()), "urn:tarvik");
    // The third argument goes to the third parameter by position: "42" ends up in trkId.
    EXPECT_STREQ(call.child("trkId").text().get(), "42");
}

TEST(Envelope, DocumentWrappedAndBareInBothVersions) {
    // One description in two SOAP versions: the envelope's namespace and the headers differ, while
    // the body entries stay the same.
    for (bool soap12 : {false, true}) {
        SCOPED_TRACE(soap12 ? "1.2" : "1.1");
        BoundPort port = portOf(test::documentWsdl(soap12), "DocSoap");
        Parsed wrapped(buildEnvelope(*port.find("Echo"), {u"one", u"two"}));
        pugi::xml_node env = wrapped.doc.document_element();
        EXPECT_EQ(Parsed::ns(env, env.name()), soap12 ? kNsSoapEnv12 : kNsSoapEnv11);
        pugi::xml_node w = Parsed::first(wrapped.body());
        EXPECT_EQ(Parsed::local(w.name()), "Echo");
        EXPECT_EQ(Parsed::ns(w, w.name()), "urn:doc");
        // The two parameters differ: "first" belongs to the schema's namespace and "second" to
        // none. A writer that treated them alike would fail one of the checks.
        pugi::xml_node first = Parsed::first(w);
        EXPECT_EQ(Parsed::local(first.name()), "first");
        EXPECT_EQ(Parsed::ns(first, first.name()), "urn:doc");
        EXPECT_STREQ(first.text().get(), "one");
        pugi::xml_node second = first.next_sibling();
        EXPECT_EQ(std::string(second.name()), "second");
        // An empty namespace also means that no default xmlns is in force here. Had the wrapper
        // set one, this unprefixed name would fall into it.
        EXPECT_EQ(Parsed::ns(second, second.name()), "");
        EXPECT_STREQ(second.text().get(), "two");

        // The bare style has no element named after the operation: the single argument is the text
        // of ShoutIn itself, which is why no child element may follow.
        Parsed bare(buildEnvelope(*port.find("Shout"), {u"hey"}));
        pugi::xml_node b = Parsed::first(bare.body());
        EXPECT_EQ(Parsed::local(b.name()), "ShoutIn");
        EXPECT_EQ(Parsed::ns(b, b.name()), "urn:doc");
        EXPECT_STREQ(b.text().get(), "hey");
        EXPECT_FALSE(Parsed::first(b));

        auto headers = requestHeaders(*port.find("Echo"));
        // SOAP 1.2 has no SOAPAction header and carries the action as a parameter of the content
        // type, so one header is left. With 1.1 the action is the second one.
        if (soap12) {
            ASSERT_EQ(headers.size(), 1u);
            EXPECT_EQ(headers[0].second, "application/soap+xml; charset=utf-8; action=\"urn:doc/Echo\"");
        } else {
            EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"SOAPAction", "\"urn:doc/Echo\""}));
        }
    }
}

TEST(Envelope, TextsSurviveEscaping) {
    BoundPort port = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    // Holds what could go wrong in escaping: markup, both quotes, CR LF, a tab, letters beyond
    // ASCII, one character that takes a surrogate pair, the end mark of a CDATA section, and an
    // "&amp;" that has to come back as these five characters and not as '&'.
    const BStr tricky = u"a&b<c>d\"e'f\r\ng\th é €𝄞 ]]> &amp;";
    const std::string xml = buildEnvelope(*port.find("GetMessage"), {tricky, u"", u"  spaced  "});
    EXPECT_NE(xml.find("&#13;"), std::string::npos);  // a raw CR would reach the service as LF
    EXPECT_EQ(xml.find('\r'), std::string::npos);
    Parsed p(xml);
    pugi::xml_node call = Parsed::first(p.body());
    // Read back and turned into UTF-16 again, the text must be the one given, which covers the
    // escaping and the change of encoding in one comparison.
    EXPECT_EQ(fromUtf8(call.child("token").text().get()), tricky);
    EXPECT_STREQ(call.child("esnif").text().get(), "");
    // Leading and trailing blanks belong to the argument and may not be trimmed.
    EXPECT_STREQ(call.child("trkId").text().get(), "  spaced  ");
}

TEST(Envelope, RefusesWhatXmlCannotCarry) {
    BoundPort port = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *port.find("GetMessage");
    struct Case { BStr text; const char* unit; };
    // The NUL needs an explicit length, as a literal taken by pointer would end there. The
    // surrogates stand alone, between letters, and as a high half followed by a letter. That
    // literal is in two pieces because an 'a' right after \xD83D would be read as one more hex
    // digit.
    const Case cases[] = {
        {BStr(u"a\0b", 3), "U+0000"}, {u"\x01", "U+0001"}, {u"ok\x1F", "U+001F"}, {u"\xD800", "U+D800"},
        {u"x\xDC00y", "U+DC00"},      {u"\xD83D" u"a", "U+D83D"}, {u"\xFFFE", "U+FFFE"}, {u"\xFFFF", "U+FFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        AutomationError e = errorOf([&] { buildEnvelope(op, {u"t", u"e", c.text}); });
        EXPECT_EQ(e.number(), errorNumber(Err::InvalidXmlCharacter));
        EXPECT_NE(describe(e).find(c.unit), std::string::npos) << describe(e);
        // Arguments are counted from 1 in the description, and the bad text is the third one
        // given.
        EXPECT_NE(describe(e).find("Argument 3"), std::string::npos) << describe(e);
    }
    // The neighbours that are allowed: the three control characters XML takes, a whole surrogate
    // pair, and the characters on the near side of the forbidden ranges. They show that the check
    // does not refuse too much.
    for (BStr fine : {BStr(u"\t\n\r"), BStr(u"\xD834\xDD1E"), BStr(u"\xFFFD"), BStr(u"\xE000")})
        EXPECT_NO_THROW(buildEnvelope(op, {u"t", u"e", fine}));
}

// A text given in UTF-8 writes the envelope the same text in UTF-16 writes,
// or fails the same way: ASCII goes through as it stands, anything else
// through UTF-16.
TEST(Envelope, Utf8ArgumentsWriteWhatUtf16Writes) {
    BoundPort port = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *port.find("GetMessage");
    // 300 letters, long enough for a scan that works on blocks of bytes to pass through several of
    // them.
    std::string longPlain;
    for (int i = 0; i < 300; ++i) longPlain += static_cast<char>('A' + i % 26);
    std::string escapes = longPlain;
    // The places lie on both sides of 64 and 128 and at both ends. The remainder by eight picks
    // the character: 64 gives '&', 65 gives '<', 299 gives the double quote, and 63 and 127 give
    // DEL, which needs no refusal.
    for (size_t at : {0, 63, 64, 65, 127, 128, 200, 299}) escapes[at] = "&<>\"'\r\t\x7F"[at % 8];
    // The NUL is built with its length, since a plain literal would make an empty string of it.
    const std::string controls[] = {std::string("\0", 1), "\x01", "\x1F", "\x0B"};
    // Besides good text the list has bytes that are no UTF-8, the encoded U+FFFE and an encoded
    // surrogate, so both the replacing and the refusing of characters are compared.
    std::vector<std::string> texts = {"", "plain", longPlain, escapes, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E",
                                      "bad \xFF\xC0 bytes", "\xEF\xBF\xBE", "\xED\xA0\x80", longPlain + "\xC3\xA9"};
    for (const std::string& c : controls)
        for (size_t at : {size_t{0}, size_t{70}, size_t{299}}) {
            // Each control is put at the start, at 70 and before the last letter, so it is met in
            // different parts of the scan.
            std::string t = longPlain;
            t.insert(at, c);
            texts.push_back(t);
            // The two bytes of the letter in front count as one character, so a position counted
            // in bytes would be one too high in the description.
            texts.push_back("\xC3\xA9" + t);  // the position counts characters, not bytes
        }
    for (const std::string& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        // The envelope, or the error's number and description.
        const BStr wide = fromUtf8(text);
        // The UTF-16 way is the yardstick. outcome() turns a refusal into text as well, so the
        // error number and the description, with the position in it, have to match.
        const std::string want = outcome([&] { return buildEnvelope(op, {u"t", u"e", wide}); });
        EXPECT_EQ(outcome([&] {
                      // The arguments are mixed on purpose, one in UTF-16 and two in UTF-8, as the
                      // form is chosen for each argument by itself.
                      return writeEnvelope(op, {BStrView(u"t"), std::string_view("e"), std::string_view(text)});
                  }),
                  want);
    }
}

// A text given to be encoded is written as its Base64 text given as such,
// and an envelope written into a room an earlier, larger one left holds
// nothing of it.
TEST(Envelope, Base64ArgumentsWriteTheirEncodedText) {
    BoundPort port = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *port.find("GetMessage");
    // The parts are worked out once for the operation and used again for each text below, so
    // writing an envelope must not change them.
    const EnvelopeParts parts = envelopeParts(op);
    BStr long3000;
    // Runs through the values 0 to 255 again and again, NUL and other controls among them. They
    // may stand here because the envelope carries their Base64 text and not the characters
    // themselves.
    for (int i = 0; i < 3000; ++i) long3000 += static_cast<char16_t>(i % 256);
    // Base64 pads according to the remainder of the length by three. The short texts and the long
    // ones of 3000, 3001 and 3002 units go through the different remainders.
    const BStr texts[] = {u"", u"a", u"ab", u"abc", u"abcd", u"caf\u00e9 \u20ac", u"\u4e00 not in the code page",
                          long3000, long3000 + u"x", long3000 + u"xy"};
    // Larger than any envelope written below and full of '#', so a writer that did not cut the
    // string to its new length would leave a tail that shows.
    std::string room(200000, '#');
    for (const BStr& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(toUtf8(text)));
        // The expected envelope is built by encoding first and passing the result as an ordinary
        // argument. The one-step way must give the same bytes.
        const std::string want = buildEnvelope(op, {u"t", u"e", Basico::EncodeBase64Text(BStrView(text))});
        const std::vector<CallArgument> args{BStrView(u"t"), std::string_view("e"), Base64Argument{BStrView(text)}};
        EXPECT_EQ(writeEnvelope(op, args), want);
        // From the second round on, the string holds the envelope before, which may be longer or
        // shorter than the new one. Equality with want proves that both are handled.
        writeEnvelope(parts, op, args, room);
        EXPECT_EQ(room, want);
    }
    // A wrong count fails as it does for any argument.
    EXPECT_EQ(errorOf([&] { writeEnvelope(op, {Base64Argument{BStrView(u"x")}}); }).number(),
              errorOf([&] { writeEnvelope(op, {BStrView(u"eHg=")}); }).number());
}

TEST(Envelope, WritesOnlyXmlNames) {
    BoundPort port = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    // A copy, from which each case makes a further copy to spoil; the port's own operation stays
    // as it was.
    const BoundOperation good = *port.find("GetMessage");
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    struct Case { const char* what; void (*spoil)(BoundOperation&); };
    const Case cases[] = {
        {"wrapper", [](BoundOperation& op) { op.wrapper.local = "Get<Message"; }},
        {"parameter", [](BoundOperation& op) { op.params[2].name.local = "trk>Id"; }},
        {"empty parameter", [](BoundOperation& op) { op.params[0].name.local.clear(); }},
        {"type", [](BoundOperation& op) { op.params[1].type.local = "string\" x=\""; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoundOperation op = good;
        c.spoil(op);
        AutomationError e = errorOf([&] { buildEnvelope(op, {u"t", u"e", u"1"}); });
        // The error speaks of the description and not of an argument, because these names come
        // from the WSDL. Escaping would not help: a '<' in a name cannot be written in XML at all.
        EXPECT_EQ(e.number(), errorNumber(Err::WsdlMalformed)) << describe(e);
    }
    // The unspoilt operation still works, so the refusals above come from the changed names alone.
    EXPECT_NO_THROW(buildEnvelope(good, {u"t", u"e", u"1"}));
}

TEST(Envelope, WrongArgumentCount) {
    BoundPort port = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    // None, one too few and one too many for an operation with three parameters.
    for (size_t n : {0u, 2u, 4u}) {
        AutomationError e = errorOf([&] { buildEnvelope(*port.find("GetMessage"), std::vector<BStr>(n, u"x")); });
        EXPECT_EQ(e.number(), errorNumber(Err::WrongArgumentCount));
        EXPECT_NE(describe(e).find("takes 3 arguments, " + std::to_string(n) + " given"), std::string::npos);
    }
}

TEST(XmlText, MaskSecrets) {
    // The first secret holds an '&', so it looks different in an envelope ("pw&amp;1") and in a
    // description ("pw&1"), and both forms have to be found. The mask is eight stars for a secret
    // of four letters and for one of three, so it does not give the length away.
    const std::vector<std::string> secrets{"pw&1", "tok"};
    // Escaped in an envelope, as given in a description.
    EXPECT_EQ(maskSecrets("<a>pw&amp;1</a><b>tok</b>", secrets), "<a>********</a><b>********</b>");
    EXPECT_EQ(maskSecrets("wrong password pw&1 for ana", secrets), "wrong password ******** for ana");
    // Inside a longer text and in attributes too: a service may echo it anywhere.
    EXPECT_EQ(maskSecrets("<a>xtok</a><c attr=\"tok\"/>", secrets), "<a>x********</a><c attr=\"********\"/>");
    // Only the secret's own letters are replaced: the tags and the namespace declaration stay, and
    // text after the last tag is covered too.
    EXPECT_EQ(maskSecrets("<p:x xmlns:p=\"u\">tok</p:x>tok", secrets), "<p:x xmlns:p=\"u\">********</p:x>********");
    // An empty secret matches at every position, so it has to be passed over and must leave the
    // text as it was.
    EXPECT_EQ(maskSecrets("<a>tok</a>", {""}), "<a>tok</a>");
}

// Replies -----------------------------------------------------------------

const char* kEnv11 = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><s:Body>";
const char* kEnd11 = "</s:Body></s:Envelope>";

// Wraps body entries in a SOAP 1.1 envelope that declares the prefixes s and xsi and no others. A
// case that needs xsd bound has to declare it itself; without that, "xsd:string" has an unbound
// prefix.
std::string env11(const std::string& inner) { return kEnv11 + inner + kEnd11; }
// Put in front of an envelope, it makes the bytes past 127 single letters instead of parts of
// UTF-8 sequences.
const std::string kCp1252 = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>";

TEST(Reply, ResultsAsText) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    BoundPort doc = portOf(test::documentWsdl(), "DocSoap");
    const BoundOperation& getMessage = *rpc.find("GetMessage");
    struct Case { const char* what; const BoundOperation* op; std::string body; BStr want; };
    // The result is found by position and not by name: the first child of the wrapper for rpc and
    // wrapped calls, the entry itself for a bare one. A nil value gives an empty text even when
    // there is content, as "junk" shows, while nil="false" leaves the value alone. A wrapper
    // without children also gives an empty text, and not an error.
    const Case cases[] = {
        {"rpc", &getMessage, env11("<m:GetMessageResponse xmlns:m=\"urn:tarvik\"><return xsi:type=\"xsd:string\">00|abc</return></m:GetMessageResponse>"), u"00|abc"},
        {"rpc nil", &getMessage, env11("<m:R xmlns:m=\"u\"><return xsi:nil=\"true\"/></m:R>"), u""},
        {"rpc nil=1", &getMessage, env11("<m:R xmlns:m=\"u\"><return xsi:nil=\"1\">junk</return></m:R>"), u""},
        {"rpc 1999 null", &getMessage,
         env11("<m:R xmlns:m=\"u\" xmlns:x=\"http://www.w3.org/1999/XMLSchema-instance\"><return x:null=\"1\"/></m:R>"), u""},
        {"nil under another prefix", &getMessage,
         env11("<m:R xmlns:m=\"u\" xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\"><return i:nil=\"true\">x</return></m:R>"), u""},
        {"nil=false is a value", &getMessage, env11("<m:R xmlns:m=\"u\"><return xsi:nil=\"false\">v</return></m:R>"), u"v"},
        {"rpc empty", &getMessage, env11("<m:R xmlns:m=\"u\"><return/></m:R>"), u""},
        {"rpc empty wrapper", &getMessage, env11("<m:R xmlns:m=\"u\"/>"), u""},
        {"entities and CR", &getMessage, env11("<R><r>a&amp;b&#13;\nc &lt;é&gt;</r></R>"), u"a&b\r\nc <é>"},
        {"CDATA and spaces", &getMessage, env11("<R><r>  x <![CDATA[<y>]]> </r></R>"), u"  x <y> "},
        {"multiref", &getMessage, env11("<R><return href=\"#id1\"/></R><multiRef id=\"id1\">00|ref</multiRef>"), u"00|ref"},
        {"header before body", &getMessage,
         std::string("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header><h>1</h></s:Header><s:Body><R><r>ok</r></R>") + kEnd11, u"ok"},
        {"wrapped document", doc.find("Echo"), env11("<d:EchoResponse xmlns:d=\"urn:doc\"><d:EchoResult>hi</d:EchoResult></d:EchoResponse>"), u"hi"},
        {"bare document", doc.find("Shout"), env11("<d:ShoutOut xmlns:d=\"urn:doc\">HI</d:ShoutOut>"), u"HI"},
        {"SOAP 1.2", &getMessage,
         "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><R><r>12</r></R></e:Body></e:Envelope>", u"12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same bytes are read into UTF-16 here and in place into UTF-8 below; both must give
        // the expected text.
        EXPECT_EQ(readReply(*c.op, 200, c.body, "http://svc"), c.want);
        // The table is const and reading in place may write into the buffer, hence the copy.
        std::string buffer = c.body;
        EXPECT_EQ(readReplyUtf8InPlace(*c.op, 200, buffer, "http://svc"), toUtf8(c.want));
    }
}

// A long text is left out of the parse where it can be; every way of reading
// a reply gives what the whole parse gives, whatever stands around the text.
TEST(Reply, LongTextsReadAsTheWholeParseReadsThem) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *rpc.find("GetMessage");
    const std::string big(200 * 1024, 'Q');
    // The letters beyond ASCII stand in the middle, with 70 KiB of plain text before and after
    // them, so looking at the start or the end alone would take the text for ASCII.
    const std::string bigUtf8 = std::string(70 * 1024, 'a') + "\xC3\xA9\xE2\x82\xAC" + std::string(70 * 1024, 'b');
    std::string bigBase64;  // "ÑÑÑ" 25600 times
    // Eight Base64 characters stand for six bytes, which are three letters of two bytes each.
    // 25600 rounds make 204,800 characters.
    for (int i = 0; i < 25600; ++i) bigBase64 += "w5HDkcOR";
    const std::string xsd = " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
    struct Case { const char* what; int status; std::string body; };
    // The long text stands in places where leaving it out of the parse may work and in others
    // where it could mislead: in comments, attributes and processing instructions, before a CDATA
    // section or an entity, and after the envelope. Some rows are errors; they are in the table
    // because the same error has to come out. The first row is used again below by its index.
    const Case cases[] = {
        {"the result typed as Base64", 200,
         env11("<m:R xmlns:m=\"u\"" + xsd + "><return xsi:type=\"xsd:base64Binary\">" + bigBase64 + "</return></m:R>")},
        {"typed as Base64, with line breaks", 200,
         env11("<m:R xmlns:m=\"u\"" + xsd + "><return xsi:type=\"xsd:base64Binary\">" + bigBase64 + "\n" + bigBase64 +
               "</return></m:R>")},
        {"typed as Base64, not UTF-8", 200,
         env11("<m:R xmlns:m=\"u\"" + xsd + "><return xsi:type=\"xsd:base64Binary\">" + bigBase64 + "//79</return></m:R>")},
        {"typed as Base64, not Base64", 200,
         env11("<m:R xmlns:m=\"u\"" + xsd + "><return xsi:type=\"xsd:base64Binary\">" + bigBase64 + "w5E</return></m:R>")},
        {"a pair of references after it", 200, env11("<R><r>" + big + "&#xD83D;&#xDE00;" + big + "</r></R>")},
        {"the result", 200, env11("<m:R xmlns:m=\"u\"><return xsi:type=\"xsd:string\">00|" + big + "</return></m:R>")},
        {"the result, not ASCII", 200, env11("<m:R xmlns:m=\"u\"><return>" + bigUtf8 + "</return></m:R>")},
        {"SOAP 1.2", 200, "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><R><r>" + big +
                              "</r></R></e:Body></e:Envelope>"},
        {"with a CDATA section after it", 200, env11("<R><r>" + big + "<![CDATA[<z>]]></r></R>")},
        {"with an entity in it", 200, env11("<R><r>" + big + "&amp;" + big + "</r></R>")},
        {"with CR in it", 200, env11("<R><r>" + big + "\r\n" + big + "</r></R>")},
        {"in a fault", 500, env11("<s:Fault><faultcode>s:Server</faultcode><faultstring>" + big + "</faultstring></s:Fault>")},
        {"in a fault, status 200", 200, env11("<s:Fault><faultcode>s:Client</faultcode><faultstring>" + big + "</faultstring></s:Fault>")},
        {"in a multiRef before the response", 200,
         env11("<multiRef id=\"a\" soapenc:root=\"0\" xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\">" + big +
               "</multiRef><R><r href=\"#a\"/></R>")},
        {"in an entry that is not the result", 200, env11("<R><r>short</r><other>" + big + "</other></R>")},
        {"in a comment with a tag in it", 200, env11("<R><!-- <x>" + big + " --><r>ok</r></R>")},
        {"after a '>' in an attribute", 200, env11("<R><r a=\">" + big + "\">ok</r></R>")},
        {"in a processing instruction", 200, env11("<R><?pi <x>" + big + "?><r>ok</r></R>")},
        {"with a forbidden character", 200, env11("<R><r>" + big + "\x01" + big + "</r></R>")},
        {"after the envelope", 200, env11("<R><r>ok</r></R>") + "<x>" + big + "</x>"},
        {"a structure around it", 200, env11("<R><r><a>" + big + "</a></r></R>")},
        {"HTTP 500 with a result", 500, env11("<R><r>" + big + "</r></R>")},
        {"declared Windows-1252, all ASCII", 200, kCp1252 + env11("<R><r>" + big + "</r></R>")},
        {"declared Windows-1252, with its own letters", 200, kCp1252 + env11("<R><r>" + big + "caf\xE9 \x80" + big + "</r></R>")},
        {"declared ISO-8859-15, a letter after it", 200,
         "<?xml version='1.0' encoding='ISO-8859-15'?>" + env11("<R><r>" + big + "</r><x>\xA4</x></R>")},
        {"declared US-ASCII, a byte past 127", 200, "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + env11("<R><r>" + big + "\xE9</r></R>")},
        {"declared an encoding not read here", 200, "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>" + env11("<R><r>" + big + "</r></R>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This reading sets the standard for the two in place. Nothing in the table says what the
        // right answer is; the test demands that they agree.
        const std::string whole = outcome([&] { return toUtf8(readReply(op, c.status, std::string_view(c.body), "http://svc")); });
        // One copy for each reader in place, as the first may leave its buffer changed.
        std::string a = c.body, b = c.body;
        EXPECT_EQ(outcome([&] { return readReplyUtf8InPlace(op, c.status, a, "http://svc"); }), whole);
        EXPECT_EQ(outcome([&] { return toUtf8(readReplyInPlace(op, c.status, b, "http://svc")); }), whole);
    }
    // The Base64 is read as the text it spells.
    std::string ns;
    // 25600 rounds of three letters make 76,800, each written as the two bytes C3 91.
    for (int i = 0; i < 3 * 25600; ++i) ns += "\xC3\x91";
    std::string body = cases[0].body;
    // Agreement alone would also hold if all readers returned the Base64 itself, so the first row
    // is compared with the decoded text as well.
    EXPECT_EQ(readReplyUtf8InPlace(op, 200, body, "http://svc"), ns);
}

// Every way of reading a reply, as its outcome: the text in UTF-8, or the
// error's number and description. Reading in place, as text or as UTF-8,
// must give what the plain reading gives.
std::string outcomeOf(const BoundOperation& op, int status, const std::string& body) {
    // The plain reading runs first, on a body it cannot change. Its outcome is what the other two
    // are compared with, and also what the caller gets to compare with its own expectation.
    const std::string whole = outcome([&] { return toUtf8(readReply(op, status, std::string_view(body), "http://svc")); });
    std::string a = body, b = body;
    EXPECT_EQ(outcome([&] { return toUtf8(readReplyInPlace(op, status, a, "http://svc")); }), whole);
    EXPECT_EQ(outcome([&] { return readReplyUtf8InPlace(op, status, b, "http://svc"); }), whole);
    return whole;
}

// A reply as the simulator writes it (sim/envelope.cpp).
const std::string kSimulatorReply =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<ns:GetEscalaResponse xmlns:ns=\"urn:TarvikWS\"><return xsi:type=\"xsd:string\">00|" +
    std::string(200, 'E') + "</return></ns:GetEscalaResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// A small reply is read without building a document where it is written
// the usual way; that reading takes a reply only when it gives what the
// whole reading gives, and leaves every other to it. Each case says whether
// the quick reading should take it (a reply it leaves is only slower).
TEST(Reply, SmallRepliesReadAsTheWholeReadingReadsThem) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    BoundPort doc = portOf(test::documentWsdl(), "DocSoap");
    BoundPort doc12 = portOf(test::documentWsdl(true), "DocSoap");
    const BoundOperation& op = *rpc.find("GetMessage");
    // The rows suppose a result declared as text. This matters for the one typed as Base64, which
    // is decoded for such an operation and left alone for others.
    ASSERT_TRUE(op.textResult);
    const std::string env11ns = "http://schemas.xmlsoap.org/soap/envelope/";
    const std::string rpcNs = "http://www.w3.org/2003/05/soap-rpc";
    const std::string xsd = " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
    const std::string deep = std::string(40 * 3, ' ');
    std::string nested, nestedEnd;
    // The comma makes both appends the loop's body. Forty levels are well within the 256 the whole
    // reading allows, so a reply with them is good but is still left to that reading.
    for (int i = 0; i < 40; ++i) nested += "<n>", nestedEnd += "</n>";
    struct Case { const char* what; const BoundOperation* op; int status; std::string body; bool taken; };
    // A false in the last column does not mean that the reply is bad. CDATA, comments, a nil
    // result or another encoding are read well by the whole reading. The quick one has to step
    // back from them, since a wrong guess would give a wrong text where a refusal just costs time.
    const Case cases[] = {
        // Taken.
        {"the simulator's reply", &op, 200, kSimulatorReply, true},
        {"with a declaration", &op, 200, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + env11("<R><r>v</r></R>"), true},
        {"a declaration without an encoding", &op, 200, "<?xml version='1.0'?>" + env11("<R><r>v</r></R>"), true},
        {"entities and references", &op, 200, env11("<R><r>&lt;a&gt; &amp; &quot;&apos; &#65;&#x42;&#xe9;&#x20AC;&#x1F600;&#13;</r></R>"), true},
        {"UTF-8 text", &op, 200, env11("<R><r>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBC\xA1 \xED\x9F\xBF</r></R>"), true},
        {"bytes that are not UTF-8", &op, 200, env11("<R><r>a\xFF\xC3(b</r></R>"), true},
        {"blanks around and between", &op, 200, "\n  " + env11("\n <R >\n  <r >  x  </r >\n </R>\n") + "\n", true},
        {"a header and text about", &op, 200,
         "<s:Envelope xmlns:s=\"" + env11ns + "\">stray<s:Header><h a='1'>x &amp; y</h></s:Header><s:Body>t<R>u<r>ok</r>w<q/></R>"
         "<Other/></s:Body></s:Envelope>", true},
        {"namespaces declared on the way", &op, 200,
         "<Envelope xmlns=\"" + env11ns + "\"><Body><m:R xmlns:m=\"urn:m\" xmlns=\"\"><return>d</return></m:R></Body></Envelope>", true},
        {"a prefix rebound below", &op, 200,
         "<s:Envelope xmlns:s=\"" + env11ns + "\"><s:Body><s:R xmlns:s=\"urn:other\"><s:r>rebound</s:r></s:R></s:Body></s:Envelope>", true},
        {"an rpc prefix bound elsewhere", &op, 200, env11("<R xmlns:rpc=\"urn:not-rpc\"><rpc:result>first</rpc:result><x>second</x></R>"), true},
        {"a Fault in another namespace", &op, 200, env11("<f:Fault xmlns:f=\"urn:f\"><r>not a fault</r></f:Fault>"), true},
        {"typed as a string", &op, 200, env11("<m:R xmlns:m=\"u\"" + xsd + "><return xsi:type=\"xsd:string\">s</return></m:R>"), true},
        {"nil=false, spelled otherwise", &op, 200, env11("<R><r xsi:nill=\"true\">v</r></R>"), true},
        {"an empty result", &op, 200, env11("<R><r></r></R>"), true},
        {"a result closed at once", &op, 200, env11("<R><r/></R>"), true},
        {"an empty wrapper", &op, 200, env11("<R/>"), true},
        {"blanks only", &op, 200, env11("<R><r>  \n </r></R>"), true},
        {"a '>' in text and attributes", &op, 200, env11("<R a=\"x>y\" b='\"'><r>a>b</r></R>"), true},
        {"status 202", &op, 202, env11("<R><r>accepted</r></R>"), true},
        {"SOAP 1.2", &op, 200, "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><R><r>12</r></R></e:Body></e:Envelope>", true},
        {"wrapped document", doc.find("Echo"), 200, env11("<d:EchoResponse xmlns:d=\"urn:doc\"><d:EchoResult>hi</d:EchoResult></d:EchoResponse>"), true},
        {"bare document", doc.find("Shout"), 200, env11("<d:ShoutOut xmlns:d=\"urn:doc\">HI</d:ShoutOut>"), true},
        {"document, SOAP 1.2", doc12.find("Echo"), 200,
         "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><EchoResponse><EchoResult>x</EchoResult></EchoResponse></e:Body></e:Envelope>", true},
        // Left to the whole reading: what it reads otherwise, and errors.
        {"a fault", &op, 500, env11("<s:Fault><faultcode>s:Server</faultcode><faultstring>no</faultstring></s:Fault>"), false},
        {"a fault, status 200", &op, 200, env11("<s:Fault><faultcode>s:Client</faultcode><faultstring>no</faultstring></s:Fault>"), false},
        {"a result under HTTP 500", &op, 500, env11("<R><r>x</r></R>"), false},
        {"a result under HTTP 404", &op, 404, env11("<R><r>x</r></R>"), false},
        {"nil", &op, 200, env11("<R><r xsi:nil=\"true\">junk</r></R>"), false},
        {"a reference", &op, 200, env11("<R><return href=\"#id1\"/></R><multiRef id=\"id1\">00|ref</multiRef>"), false},
        {"root=0 first", &op, 200,
         env11("<multiRef id=\"a\" enc:root=\"0\" xmlns:enc=\"http://schemas.xmlsoap.org/soap/encoding/\">m</multiRef><R><r>x</r></R>"), false},
        {"an rpc:result", &op, 200, env11("<m:R xmlns:m=\"u\" xmlns:rpc=\"" + rpcNs + "\"><rpc:result>m:x</rpc:result><m:x>v</m:x></m:R>"), false},
        {"typed as Base64", &op, 200, env11("<m:R xmlns:m=\"u\"" + xsd + "><return xsi:type=\"xsd:base64Binary\">w5E=</return></m:R>"), false},
        {"CDATA", &op, 200, env11("<R><r>a<![CDATA[<b>]]></r></R>"), false},
        {"a comment", &op, 200, env11("<R><!-- c --><r>x</r></R>"), false},
        {"a processing instruction", &op, 200, env11("<R><?pi x?><r>x</r></R>"), false},
        {"a document type", &op, 200, "<!DOCTYPE x>" + env11("<R><r>x</r></R>"), false},
        {"CR in the result", &op, 200, env11("<R><r>a\r\nb</r></R>"), false},
        {"a tab in an attribute", &op, 200, env11("<R a=\"x\ty\"><r>x</r></R>"), false},
        {"a reference in an attribute", &op, 200, env11("<R a=\"&amp;\"><r>x</r></R>"), false},
        {"an entity not defined", &op, 200, env11("<R><r>&nbsp;</r></R>"), false},
        {"a reference to a control", &op, 200, env11("<R><r>&#1;</r></R>"), false},
        {"a reference to U+FFFE", &op, 200, env11("<R><r>&#xFFFE;</r></R>"), false},
        {"a pair of references to halves", &op, 200, env11("<R><r>&#xD83D;&#xDE00;</r></R>"), false},
        {"a reference past U+10FFFF", &op, 200, env11("<R><r>&#x110000;</r></R>"), false},
        {"a control", &op, 200, env11("<R><r>a\x01</r></R>"), false},
        {"a control elsewhere", &op, 200, env11("<R a='\x02'><r>a</r></R>"), false},
        {"raw U+FFFF", &op, 200, env11("<R><r>\xEF\xBF\xBF</r></R>"), false},
        {"a raw surrogate", &op, 200, env11("<R><r>\xED\xA0\x80</r></R>"), false},
        {"a structure", &op, 200, env11("<R><r><a>x</a></r></R>"), false},
        {"no result", &op, 200, env11(""), false},
        {"two bodies", &op, 200,
         "<s:Envelope xmlns:s=\"" + env11ns + "\"><s:Body><R><r>1</r></R></s:Body><s:Body><R><r>2</r></R></s:Body></s:Envelope>", false},
        {"a body in another namespace", &op, 200,
         "<s:Envelope xmlns:s=\"" + env11ns + "\"><t:Body xmlns:t=\"urn:t\"><R><r>1</r></R></t:Body></s:Envelope>", false},
        {"the envelope's prefix rebound", &op, 200,
         "<s:Envelope xmlns:s=\"" + env11ns + "\"><s:Body xmlns:s=\"urn:other\"><R><r>1</r></R></s:Body></s:Envelope>", false},
        {"an unbound envelope", &op, 200, "<s:Envelope><s:Body><R><r>1</r></R></s:Body></s:Envelope>", false},
        {"not an envelope", &op, 200, "<html><body>x</body></html>", false},
        {"a mismatched end", &op, 200, env11("<R><r>x</q></R>"), false},
        {"cut short", &op, 200, env11("<R><r>x</r></R>").substr(0, 120), false},
        {"text after the envelope", &op, 200, env11("<R><r>x</r></R>") + "junk", false},
        {"an element after the envelope", &op, 200, env11("<R><r>x</r></R>") + "<x/>", false},
        {"deep nesting", &op, 200, env11("<R><r>x</r>" + nested + nestedEnd + "</R>"), false},
        {"a repeated declaration", &op, 200, env11("<R xmlns:a=\"1\" xmlns:a=\"2\"><a:r>x</a:r></R>"), false},
        {"attributes run together", &op, 200, env11("<R a='1'b='2'><r>x</r></R>"), false},
        {"blanks around =", &op, 200, env11("<R a = '1'><r>x</r></R>"), false},
        {"a name not ASCII", &op, 200, env11("<R><r\xC3\xA9>x</r\xC3\xA9></R>"), false},
        {"a declaration of Windows-1252", &op, 200, kCp1252 + env11("<R><r>caf\xE9</r></R>"), false},
        {"a declaration of an unknown encoding", &op, 200, "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>" + env11("<R><r>x</r></R>"), false},
        {"a byte order mark", &op, 200, "\xEF\xBB\xBF" + env11("<R><r>bom</r></R>"), false},
        {"UTF-16", &op, 200, std::string("<\0s\0", 4), false},
        {"empty", &op, 200, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Calls the whole reading directly, so the comparison does not go through a function that
        // might choose the quick way itself.
        const std::string whole =
            outcome([&] { return toUtf8(readReplyWhole(*c.op, c.status, std::string_view(c.body), "http://svc")); });
        // A marker in place of an empty string: it shows whether a reply that was not taken has
        // left something half-read in the output.
        std::string quick = "untouched";
        const bool taken = readSmallReply(*c.op, c.status, c.body, quick);
        EXPECT_EQ(taken, c.taken) << whole;
        // The quick text may still hold bytes that are no UTF-8, as one row does. Going to UTF-16
        // and back turns them into U+FFFD, which is what the whole reading has already done.
        if (taken) EXPECT_EQ(toUtf8(fromUtf8(quick)), whole);
        else EXPECT_EQ(quick, "untouched");
        // The ordinary entry points must give the same outcome, whichever way they choose for this
        // reply.
        EXPECT_EQ(outcomeOf(*c.op, c.status, c.body), whole);
    }
}

// Replies as other stacks write them: a result typed as Base64 for a string
// (SOAP::Lite, for any text that is not ASCII), characters outside the Basic
// Multilingual Plane as references to both halves of a surrogate pair (Axis
// 1.4), and a SOAP 1.1 fault with SOAP 1.2's members (node-soap).
TEST(Reply, WhatOtherStacksSend) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    BoundPort doc = portOf(test::documentWsdl(), "DocSoap");
    // The same operation with its result declared as Base64, and below with no type declared at
    // all. In both a Base64 text has to reach the caller as it stands.
    BoundPort binary = portOf(test::replaced(test::rpcEncodedWsdl(),
                                             "<message name=\"GetMessageOut\"><part name=\"return\" type=\"xsd:string\"/>",
                                             "<message name=\"GetMessageOut\"><part name=\"return\" type=\"xsd:base64Binary\"/>"),
                              "rpcrouter");
    BoundPort untyped = portOf(test::replaced(test::rpcEncodedWsdl(), "<part name=\"return\" type=\"xsd:string\"/>",
                                              "<part name=\"return\"/>"),
                               "rpcrouter");
    const BoundOperation& op = *rpc.find("GetMessage");
    // textResult is true where the description declares a string, for rpc, wrapped and bare
    // results alike, and false for the two changed descriptions.
    EXPECT_TRUE(op.textResult);
    EXPECT_FALSE(binary.find("GetMessage")->textResult);
    EXPECT_FALSE(untyped.find("GetMessage")->textResult);
    EXPECT_TRUE(doc.find("Echo")->textResult);
    EXPECT_TRUE(doc.find("Shout")->textResult);

    const std::string lite =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
        "<GetMessageResponse xmlns=\"urn:tarvik\">";
    const std::string liteEnd = "</GetMessageResponse></soap:Body></soap:Envelope>";
    // The type is placed between quotes as it is. One row makes use of this: its type text closes
    // the quote and goes on with an xmlns:x declaration, so that the prefix x is bound on the same
    // element.
    auto typed = [&](const std::string& type, const std::string& text) {
        return lite + "<s-gensym111 xsi:type=\"" + type + "\">" + text + "</s-gensym111>" + liteEnd;
    };
    const std::string manifest = "MDB8TUFOSUZJRVNUTyBERSBJTVBPUlRBQ0nDk047RVNWTEMtMjAyNi0wMDAxOzMgcGFydGlkYXM=";
    const std::string axis =
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>"
        "<ns1:GetMessageResponse soapenv:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:ns1=\"urn:tarvik\">"
        "<GetMessageReturn xsi:type=\"xsd:string\">";
    const std::string axisEnd = "</GetMessageReturn></ns1:GetMessageResponse></soapenv:Body></soapenv:Envelope>";
    const std::string node11 = "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><soap:Fault>";
    const std::string node11End = "</soap:Fault></soap:Body></soap:Envelope>";
    const std::string node12 = "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><e:Fault>";
    const std::string node12End = "</e:Fault></e:Body></e:Envelope>";
    // The start of the expected descriptions, in the form outcome() gives them but without the
    // word "error". The number is taken from Err, so the rows need no literal.
    const std::string sf = std::to_string(errorNumber(Err::SoapFault)) + ": SOAP fault from http://svc: ";
    const std::string bad = std::to_string(errorNumber(Err::NotSoapEnvelope)) + ": The reply of http://svc to 'GetMessage' ";
    const std::string base64Bad = bad + "holds a result typed as Base64 for the text the description declares, ";

    struct Case { const char* what; const BoundOperation* op; int status; std::string body; std::string want; };
    // Positions in the bad Base64 rows count bytes of the decoded data from 1: MDB8 spells the
    // three characters "00|", so what follows starts at byte 4. A multiRef's own type decides over
    // that of the element referring to it. A pair of references is joined only when a high half is
    // followed at once by a low one; the description names the half that found no partner. In the
    // row cut after the reference, that half is reported and not the missing end.
    const Case cases[] = {
        // Base64 for a string.
        {"xsd:base64Binary", &op, 200, typed("xsd:base64Binary", manifest),
         "00|MANIFIESTO DE IMPORTACI\xC3\x93N;ESVLC-2026-0001;3 partidas"},
        {"SOAP encoding's base64", &op, 200, typed("soapenc:base64", "MDB8w5FhbmTDug=="), "00|\xC3\x91" "and\xC3\xBA"},
        {"the 1999 schema, line breaks between", &op, 200,
         typed("x:base64Binary\" xmlns:x=\"http://www.w3.org/1999/XMLSchema", "MDB8\r\nw5Fh bmTD\tug==\n"), "00|\xC3\x91" "and\xC3\xBA"},
        {"CR LF in the bytes stays", &op, 200, typed("xsd:base64Binary", "MDB8DQpDUiBMRiBrZXB0"), "00|\r\nCR LF kept"},
        {"empty", &op, 200, typed("xsd:base64Binary", ""), ""},
        {"nil", &op, 200, lite + "<r xsi:type=\"xsd:base64Binary\" xsi:nil=\"true\"/>" + liteEnd, ""},
        {"a multiRef typed as Base64", &op, 200,
         lite + "<r href=\"#id0\"/>" + liteEnd.substr(0, liteEnd.find("</soap:Body>")) +
             "<multiRef id=\"id0\" soapenc:root=\"0\" xsi:type=\"xsd:base64Binary\">MDB8w5FhbmTDug==</multiRef></soap:Body></soap:Envelope>",
         "00|\xC3\x91" "and\xC3\xBA"},
        {"the value's own type wins over the accessor's", &op, 200,
         lite + "<r xsi:type=\"xsd:base64Binary\" href=\"#id0\"/>" + liteEnd.substr(0, liteEnd.find("</soap:Body>")) +
             "<multiRef id=\"id0\" soapenc:root=\"0\" xsi:type=\"xsd:string\">MDB8w5FhbmTDug==</multiRef></soap:Body></soap:Envelope>",
         "MDB8w5FhbmTDug=="},
        {"wrapped document", doc.find("Echo"), 200,
         env11("<d:EchoResponse xmlns:d=\"urn:doc\" xmlns:b=\"http://www.w3.org/2001/XMLSchema\"><d:EchoResult "
               "xsi:type=\"b:base64Binary\">w5E=</d:EchoResult></d:EchoResponse>"),
         "\xC3\x91"},
        {"bare document", doc.find("Shout"), 200,
         env11("<d:ShoutOut xmlns:d=\"urn:doc\" xmlns:b=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"b:base64Binary\">w5E=</d:ShoutOut>"),
         "\xC3\x91"},
        {"a string stays as it is", &op, 200, typed("xsd:string", "MDB8w5FhbmTDug=="), "MDB8w5FhbmTDug=="},
        {"an unbound prefix is no Base64", &op, 200, typed("q:base64Binary", "MDB8w5FhbmTDug=="), "MDB8w5FhbmTDug=="},
        {"a result declared Base64 stays Base64", binary.find("GetMessage"), 200, typed("xsd:base64Binary", "MDB8w5FhbmTDug=="),
         "MDB8w5FhbmTDug=="},
        {"a result declared without a type stays as it is", untyped.find("GetMessage"), 200,
         typed("xsd:base64Binary", "MDB8w5FhbmTDug=="), "MDB8w5FhbmTDug=="},
        {"not Base64", &op, 200, typed("xsd:base64Binary", "MDB8w5Fh*mTDug=="), "error " + base64Bad + "which is not Base64"},
        {"Base64 cut short", &op, 200, typed("xsd:base64Binary", "MDB8w5F"), "error " + base64Bad + "which is not Base64"},
        {"data after the pad", &op, 200, typed("xsd:base64Binary", "MDB8w5E=w5E="), "error " + base64Bad + "which is not Base64"},
        {"three pads", &op, 200, typed("xsd:base64Binary", "MDB8w==="), "error " + base64Bad + "which is not Base64"},
        {"bytes that are not UTF-8", &op, 200, typed("xsd:base64Binary", "MDB8//4="),
         "error " + base64Bad + "whose bytes are not UTF-8 (at byte 4)"},
        {"an encoded surrogate", &op, 200, typed("xsd:base64Binary", "MDB87aCA"),
         "error " + base64Bad + "whose bytes are not UTF-8 (at byte 4)"},
        {"a character XML cannot carry", &op, 200, typed("xsd:base64Binary", "MDB8QQFC"),
         "error " + base64Bad + "whose text holds U+0001, a character XML cannot carry"},
        {"a fault is still the fault", &op, 500,
         node11 + "<faultcode>soap:Server</faultcode><faultstring xsi:type=\"xsd:base64Binary\" "
                  "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">bad</faultstring>" + node11End,
         "error " + sf + "bad [soap:Server]"},

        // Surrogate pairs by reference.
        {"a pair in hex", &op, 200, axis + "00|&#xD83D;&#xDE00; ok" + axisEnd, "00|\xF0\x9F\x98\x80 ok"},
        {"a pair in decimal, twice, among other references", &op, 200,
         axis + "&#55357;&#56832;&#xe9;&#xd834;&#xdd1e;&amp;" + axisEnd, "\xF0\x9F\x98\x80\xC3\xA9\xF0\x9D\x84\x9E&"},
        {"the last pair", &op, 200, axis + "&#xDBFF;&#xDFFF;" + axisEnd, "\xF4\x8F\xBF\xBF"},
        {"a pair and text around it, in CDATA too", &op, 200,
         axis + "a&#xD83D;&#xDE00;<![CDATA[&#xD83D;]]>b" + axisEnd, "a\xF0\x9F\x98\x80&#xD83D;b"},
        {"in a fault string", &op, 500,
         node11 + "<faultcode>soap:Server</faultcode><faultstring>no &#xD83D;&#xDE00; here</faultstring>" + node11End,
         "error " + sf + "no \xF0\x9F\x98\x80 here [soap:Server]"},
        {"a lone high half", &op, 200, axis + "00|&#xD83D; ok" + axisEnd, "error " + bad + "is not well-formed XML: it holds a reference to U+D83D"},
        {"a lone low half", &op, 200, axis + "00|&#xDE00;" + axisEnd, "error " + bad + "is not well-formed XML: it holds a reference to U+DE00"},
        {"the halves the wrong way round", &op, 200, axis + "&#xDE00;&#xD83D;" + axisEnd, "error " + bad + "is not well-formed XML: it holds a reference to U+DE00"},
        {"two high halves", &op, 200, axis + "&#xD83D;&#xD83D;&#xDE00;" + axisEnd, "error " + bad + "is not well-formed XML: it holds a reference to U+D83D"},
        {"text between the halves", &op, 200, axis + "&#xD83D; &#xDE00;" + axisEnd, "error " + bad + "is not well-formed XML: it holds a reference to U+D83D"},
        {"a high half and an entity", &op, 200, axis + "&#xD83D;&amp;" + axisEnd, "error " + bad + "is not well-formed XML: it holds a reference to U+D83D"},
        {"a high half at the end", &op, 200, axis + "&#xD83D;" + axisEnd.substr(0, 1), "error " + bad + "is not well-formed XML: it holds a reference to U+D83D"},

        // SOAP 1.2's members in a SOAP 1.1 fault, and the other way round.
        {"node-soap's fault", &op, 500,
         node11 + "<soap:Code><soap:Value>soap:Sender</soap:Value><soap:Subcode><soap:Value>rpc:BadArguments</soap:Value>"
                  "</soap:Subcode></soap:Code><soap:Reason><soap:Text>Processing Error</soap:Text></soap:Reason>" + node11End,
         "error " + sf + "Processing Error [soap:Sender / rpc:BadArguments]"},
        {"unqualified members", &op, 500,
         node11 + "<Code><Value>Server</Value></Code><Reason><Text xml:lang=\"en\">no grua</Text></Reason>" + node11End,
         "error " + sf + "no grua [Server]"},
        {"the 1.2 envelope's namespace", &op, 500,
         node11 + "<f:Reason xmlns:f=\"http://www.w3.org/2003/05/soap-envelope\"><f:Text>otra</f:Text></f:Reason>" + node11End,
         "error " + sf + "otra"},
        {"faultstring first, the code from Code", &op, 500,
         node11 + "<soap:Code><soap:Value>soap:Receiver</soap:Value></soap:Code><faultstring>cadena</faultstring>"
                  "<soap:Reason><soap:Text>razon</soap:Text></soap:Reason>" + node11End,
         "error " + sf + "cadena [soap:Receiver]"},
        {"an empty faultstring", &op, 500,
         node11 + "<faultcode>soap:Server</faultcode><faultstring> </faultstring><soap:Reason><soap:Text>razon</soap:Text>"
                  "</soap:Reason>" + node11End,
         "error " + sf + "razon [soap:Server]"},
        {"other elements are no members", &op, 500,
         node11 + "<detail><Reason><Text>deep</Text></Reason></detail><x:Reason xmlns:x=\"urn:x\"><x:Text>foreign</x:Text></x:Reason>" +
             node11End,
         "error " + sf + "(no fault string)"},
        {"SOAP 1.2 with 1.1's members", &op, 500,
         node12 + "<faultcode>e:Sender</faultcode><faultstring>vieja</faultstring>" + node12End, "error " + sf + "vieja [e:Sender]"},
        {"SOAP 1.2's own members first", &op, 500,
         node12 + "<e:Code><e:Value>e:Sender</e:Value></e:Code><e:Reason><e:Text>nueva</e:Text></e:Reason>"
                  "<faultcode>x</faultcode><faultstring>vieja</faultstring>" + node12End,
         "error " + sf + "nueva [e:Sender]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = outcomeOf(*c.op, c.status, c.body);
        // An error's description goes on past what the case names.
        EXPECT_EQ(c.want.rfind("error ", 0) == 0 ? got.substr(0, c.want.size()) : got, c.want);
    }
}

// A reply whose texts are not the UTF-8 it claims is read, each byte that
// starts no sequence as U+FFFD: in UTF-8 too, and in a long text too.
TEST(Reply, BytesThatAreNotUtf8ReadAsReplacementsEveryWay) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *rpc.find("GetMessage");
    const std::string big(100 * 1024, 'Q');
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case { const char* what; std::string body; std::string want; };
    // Each bad byte gives one replacement and not one for a run of them: E2 82 without its third
    // byte gives two, and C0 AF F5 80 gives four. The literal with FF is split because the 'b'
    // after it would be taken as a hex digit.
    const Case cases[] = {
        {"a stray byte and a cut sequence", env11("<R><r>00|a\xFF" "b\xC3</r></R>"), "00|a" + fffd + "b" + fffd},
        {"an overlong form and a lead byte past U+10FFFF", env11("<R><r>\xC0\xAF\xF5\x80</r></R>"), fffd + fffd + fffd + fffd},
        {"in a long text", env11("<R><r>" + big + "\xE2\x82" + big + "</r></R>"), big + fffd + fffd + big},
        {"valid sequences stay", env11("<R><r>\xC3\xA9\xF0\x9F\x98\x80</r></R>"), "\xC3\xA9\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // outcomeOf() adds the comparison with the readings in place, so the replacing has to be
        // the same there.
        EXPECT_EQ(outcomeOf(op, 200, c.body), c.want);
    }
}

TEST(Reply, FailuresSayWhich) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *rpc.find("GetMessage");
    struct Case { const char* what; int status; std::string body; Err err; std::vector<const char*> mentions; };
    // Shows what is looked at first. A fault is reported as a fault whatever the status. Without
    // one, a status of 404 or 500 is the error even if the body holds a result. Under status 200
    // the body decides: no envelope, no result, a broken reference, or a structure where text is
    // due. An Envelope without the SOAP namespace does not count as one.
    const Case cases[] = {
        {"fault 1.1", 500,
         env11("<s:Fault><faultcode>s:Server</faultcode><faultstring>Usuario no valido</faultstring><detail><x/></detail></s:Fault>"),
         Err::SoapFault, {"Usuario no valido", "s:Server", "http://svc"}},
        {"fault 1.1 with status 200", 200, env11("<s:Fault><faultcode>s:Client</faultcode><faultstring>bad</faultstring></s:Fault>"),
         Err::SoapFault, {"bad", "s:Client"}},
        {"fault 1.2", 500,
         "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><e:Fault><e:Code><e:Value>e:Sender</e:Value>"
         "<e:Subcode><e:Value>app:Auth</e:Value></e:Subcode></e:Code><e:Reason><e:Text xml:lang=\"en\">Denied</e:Text></e:Reason>"
         "</e:Fault></e:Body></e:Envelope>",
         Err::SoapFault, {"Denied", "e:Sender / app:Auth"}},
        {"500 without fault", 500, "<html><body>Internal error</body></html>", Err::HttpStatus, {"500", "http://svc"}},
        {"404 empty", 404, "", Err::HttpStatus, {"404"}},
        {"500 with a result", 500, env11("<R><r>x</r></R>"), Err::HttpStatus, {"500"}},
        {"not XML", 200, "00|plain text", Err::NotSoapEnvelope, {"not a SOAP envelope", "http://svc"}},
        {"other XML", 200, "<Envelope><Body><R><r>x</r></R></Body></Envelope>", Err::NotSoapEnvelope, {"not a SOAP envelope"}},
        {"empty body", 200, "", Err::NotSoapEnvelope, {"GetMessage"}},
        {"no result", 200, env11(""), Err::NotSoapEnvelope, {"no result"}},
        {"broken reference", 200, env11("<R><r href=\"#nope\"/></R>"), Err::NotSoapEnvelope, {"reference"}},
        {"structure", 200, env11("<R><r><a>1</a></r></R>"), Err::ResultNotText, {"structure"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AutomationError e = errorOf([&] { readReply(op, c.status, c.body, "http://svc"); });
        EXPECT_EQ(e.number(), errorNumber(c.err)) << describe(e);
        // The description is built for whoever reads the log, so its parts are checked one by one
        // and not its exact wording.
        for (const char* m : c.mentions) EXPECT_NE(describe(e).find(m), std::string::npos) << describe(e);
        std::string buffer = c.body;
        // The reading in place must fail with the very same description, although it works on a
        // buffer that it may change.
        EXPECT_EQ(describe(errorOf([&] { readReplyUtf8InPlace(op, c.status, buffer, "http://svc"); })), describe(e));
    }
}

TEST(Reply, OneWayOperationTakesAnEmptyAcceptance) {
    // Taking the output out of the description makes the operation one-way, which the binding
    // shows as hasOutput being false.
    std::string w = test::replaced(test::rpcEncodedWsdl(), "<output message=\"tns:GetMessageOut\"/>", "");
    BoundPort port = portOf(w, "rpcrouter");
    const BoundOperation& op = *port.find("GetMessage");
    EXPECT_FALSE(op.hasOutput);
    // For an operation with an output an empty body is an error (see FailuresSayWhich). Here
    // nothing is due, so it gives an empty text, and so does an envelope with an empty body.
    EXPECT_EQ(readReply(op, 202, "", "http://svc"), u"");
    EXPECT_EQ(readReply(op, 200, env11(""), "http://svc"), u"");
    // A one-way call still fails on an error status; only the missing result is forgiven.
    EXPECT_EQ(errorOf([&] { readReply(op, 500, "", "http://svc"); }).number(), errorNumber(Err::HttpStatus));
}

TEST(Reply, FaultTextNeverShowsASecret) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    AutomationError e = errorOf([&] {
        // The last argument lists the secrets of the call. A service may repeat the password it
        // was given, and the fault string goes into the description that the caller sees.
        readReply(*rpc.find("Authenticate"), 500,
                  env11("<s:Fault><faultcode>s:Server</faultcode><faultstring>bad password hunter2 for ana</faultstring></s:Fault>"),
                  "http://svc", {"hunter2"});
    });
    EXPECT_EQ(describe(e).find("hunter2"), std::string::npos);
    EXPECT_NE(describe(e).find("bad password ******** for ana"), std::string::npos) << describe(e);

    // Nor does the name of an encoding the reply declares, whole or cut
    // where the name is cut short, as it stands or escaped.
    const std::string filler(36, 'x');
    for (const std::string& encoding : std::vector<std::string>{"hunter2", filler + "hunter2", "a&amp;hunter2&lt;"}) {
        SCOPED_TRACE(encoding);
        // The third name is escaped in the declaration while the secret is given unescaped, so the
        // comparison has to undo the escaping first.
        const std::vector<std::string> secrets{encoding.find('&') == std::string::npos ? "hunter2" : "a&hunter2<"};
        const AutomationError f = errorOf([&] {
            readReply(*rpc.find("Authenticate"), 200,
                      "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>" + env11("<R><r>x</r></R>"), "http://svc",
                      secrets);
        });
        EXPECT_EQ(f.number(), errorNumber(Err::NotSoapEnvelope));
        // Looks for the first four letters and not the whole word, so that a secret cut short is
        // found too.
        EXPECT_EQ(describe(f).find("hunt"), std::string::npos) << describe(f);
        // The whole name gives way to the mask, also when the secret is just its end; the 36
        // letters in front do not appear.
        EXPECT_NE(describe(f).find("declares the encoding \"********\""), std::string::npos) << describe(f);
    }
    // An encoding with no secret in it is named.
    EXPECT_NE(describe(errorOf([&] {
                  // The control case: with no secret in it the name is shown, so the masking above
                  // is no blanket one.
                  readReply(*rpc.find("Authenticate"), 200,
                            "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>" + env11("<R><r>x</r></R>"), "http://svc",
                            {"hunter2"});
              })).find("\"Shift_JIS\""),
              std::string::npos);
}

TEST(Reply, HostileReplies) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *rpc.find("GetMessage");
    // A document type declaration (SOAP messages may not carry one) with an
    // external and a recursively expanding entity: refused, nothing expanded
    // or read.
    const std::string doctype =
        "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY ext SYSTEM \"file:///etc/hostname\">"
        "<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>";
    // The first entity names a local file, and the second would grow to 10 times 10 times 10
    // letters. Both replies are refused for the document type itself, before either reference
    // matters.
    for (const char* ref : {"&ext;", "&c;"}) {
        SCOPED_TRACE(ref);
        AutomationError e = errorOf([&] { readReply(op, 200, doctype + env11(std::string("<R><r>") + ref + "</r></R>"), "http://svc"); });
        EXPECT_EQ(e.number(), errorNumber(Err::NotSoapEnvelope)) << describe(e);
        EXPECT_NE(describe(e).find("document type"), std::string::npos) << describe(e);
    }
    // Deep nesting: read without running out of stack, refused as malformed
    // wherever it stands.
    std::string deep;
    // Far deeper than a reader that calls itself for each level could go on an ordinary stack.
    for (int i = 0; i < 200000; ++i) deep += "<n>";
    for (int i = 0; i < 200000; ++i) deep += "</n>";
    // The nesting stands in the result, beside the place of the result, and in another body entry
    // after a good response. It is refused in the last place too, although the result could be
    // read without looking there.
    for (const std::string& body : {env11("<R><r>" + deep + "</r></R>"), env11("<R>" + deep + "</R>"),
                                    env11("<R><r>x</r></R><tail>" + deep + "</tail>")}) {
        AutomationError e = errorOf([&] { readReply(op, 200, body, "http://svc"); });
        EXPECT_EQ(e.number(), errorNumber(Err::NotSoapEnvelope)) << describe(e);
        EXPECT_NE(describe(e).find("256 levels"), std::string::npos) << describe(e);
    }
}

// Repeats open, then inner, then close: two levels of "<n>" and "</n>" around "x" give
// <n><n>x</n></n>. An open text may hold more than one tag, as long as close ends what it leaves
// open.
std::string nested(int levels, const std::string& open, const std::string& close, const std::string& inner = "") {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += inner;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
}

TEST(Reply, NestingBoundIsExact) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *rpc.find("GetMessage");
    // Envelope, Body, wrapper and result are four levels; the result's
    // structure takes the rest.
    const std::string atBound = env11("<R><r>" + nested(252, "<n>", "</n>") + "</r></R>");
    const std::string past = env11("<R><r>" + nested(253, "<n>", "</n>") + "</r></R>");
    // 4 and 252 make 256 levels, which are read, and the reply then fails because its result is a
    // structure. One level more fails as a malformed reply, so the two error numbers show on which
    // side of the bound each lies.
    EXPECT_EQ(errorOf([&] { readReply(op, 200, atBound, "http://svc"); }).number(), errorNumber(Err::ResultNotText));
    EXPECT_EQ(errorOf([&] { readReply(op, 200, past, "http://svc"); }).number(), errorNumber(Err::NotSoapEnvelope));
}

// Shapes that made namespace look-ups walk every ancestor for every element.
TEST(Reply, PathologicalNamespaceShapes) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *rpc.find("GetMessage");
    const std::string env12 = "http://www.w3.org/2003/05/soap-envelope";

    // 30,000 nested Subcodes: refused by the depth bound.
    const std::string subcodes = nested(30000, "<e:Subcode><e:Value>app:x</e:Value>", "</e:Subcode>");
    AutomationError deep = errorOf([&] {
        readReply(op, 500,
                  "<e:Envelope xmlns:e=\"" + env12 + "\"><e:Body><e:Fault><e:Code><e:Value>e:Sender</e:Value>" + subcodes +
                      "</e:Code><e:Reason><e:Text>no</e:Text></e:Reason></e:Fault></e:Body></e:Envelope>",
                  "http://svc");
    });
    // The reply is a fault in form, but the depth is checked before the fault is read, so the
    // error is not SoapFault.
    EXPECT_EQ(deep.number(), errorNumber(Err::NotSoapEnvelope)) << describe(deep);

    // Within the bound, every Subcode declaring its own prefix: all of them
    // are read, in order.
    std::string codes, want = "e:Sender";
    // 120 Subcodes below Envelope, Body, Fault and Code stay well under 256 levels. Each declares
    // one more prefix, and the expected text grows in step: "e:Sender / p0:c / p1:c" and so on.
    for (int i = 0; i < 120; ++i) {
        codes += "<e:Subcode xmlns:p" + std::to_string(i) + "=\"urn:p\"><e:Value>p" + std::to_string(i) + ":c</e:Value>";
        want += " / p" + std::to_string(i) + ":c";
    }
    for (int i = 0; i < 120; ++i) codes += "</e:Subcode>";
    AutomationError fault = errorOf([&] {
        readReply(op, 500,
                  "<e:Envelope xmlns:e=\"" + env12 + "\"><e:Body><e:Fault><e:Code><e:Value>e:Sender</e:Value>" + codes +
                      "</e:Code><e:Reason><e:Text>Denied</e:Text></e:Reason></e:Fault></e:Body></e:Envelope>",
                  "http://svc");
    });
    EXPECT_EQ(fault.number(), errorNumber(Err::SoapFault));
    // The codes stand in brackets after the reason, from the outermost to the innermost. On
    // failure just the first 300 characters are printed.
    EXPECT_NE(describe(fault).find("Denied [" + want + "]"), std::string::npos) << describe(fault).substr(0, 300);

    // 60,000 declarations on the envelope, 60,000 header entries and body
    // entries that only stand to be referred to, then the response, whose
    // prefix is the last one declared.
    std::string decls, headers, entries;
    // Each round declares a prefix and uses it in one header and in one body entry. Looking 60,000
    // prefixes up by walking 60,000 declarations would take billions of comparisons; no time is
    // measured, but the test would crawl.
    for (int i = 0; i < 60000; ++i) {
        decls += " xmlns:n" + std::to_string(i) + "=\"urn:n" + std::to_string(i) + "\"";
        headers += "<n" + std::to_string(i) + ":h/>";
        entries += "<n" + std::to_string(i) + ":x enc:root=\"0\"/>";
    }
    // The entries marked root="0" are not the response, so the reader has to pass 60,000 of them
    // to reach n59999:R, and then follow its reference to the entry after it.
    const std::string wide = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                             "xmlns:enc=\"http://schemas.xmlsoap.org/soap/encoding/\"" + decls + "><s:Header>" + headers +
                             "</s:Header><s:Body>" + entries + "<n59999:R><r href=\"#v\"/></n59999:R><m id=\"v\" enc:root=\"0\">00|wide</m>" +
                             "</s:Body></s:Envelope>";
    EXPECT_EQ(readReply(op, 200, wide, "http://svc"), u"00|wide");
}

// A prefix declared far above where it is used, or declared again on the
// way down (after other attributes, or among many): each element reads the
// declaration nearest to it.
TEST(Reply, PrefixesDeclaredFarAboveOrAgainOnTheWay) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *rpc.find("GetMessage");
    const std::string env12 = "http://www.w3.org/2003/05/soap-envelope";
    struct Case {
        const char* what;
        int levels;       // nested Subcodes, each with its Value
        int redeclareAt;  // the Subcode that binds "e" to another namespace; -1: none
        int attrsBefore;  // plain attributes written before that declaration
        int read;         // the Subcodes read: those above it
    };
    // Where "e" is bound again, that Subcode itself already belongs to the other namespace, so it
    // and what is below it are not read. With the change at index 150 the Subcodes 0 to 149 count,
    // which makes 150. The number of attributes before the declaration may not change the outcome.
    const Case cases[] = {
        {"declared on the envelope only", 200, -1, 0, 200},
        {"bound elsewhere deep down", 200, 150, 0, 150},
        {"bound elsewhere after a few attributes", 200, 150, 3, 150},
        {"bound elsewhere among many attributes", 200, 150, 12, 150},
        {"bound elsewhere near the top", 200, 2, 12, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string codes, want = "e:Sender";
        for (int i = 0; i < c.levels; ++i) {
            codes += "<e:Subcode";
            // The plain attributes go in front, so the declaration is not the first thing found on
            // the element.
            if (i == c.redeclareAt) {
                for (int a = 0; a < c.attrsBefore; ++a) codes += " a" + std::to_string(a) + "=\"v\"";
                codes += " xmlns:e=\"urn:other\"";
            }
            // One letter a value, so that the whole code stays within what
            // the description shows.
            codes += "><e:Value>v</e:Value>";
            if (i < c.read) want += " / v";
        }
        for (int i = 0; i < c.levels; ++i) codes += "</e:Subcode>";
        AutomationError fault = errorOf([&] {
            readReply(op, 500,
                      "<e:Envelope xmlns:e=\"" + env12 + "\"><e:Body><e:Fault><e:Code><e:Value>e:Sender</e:Value>" +
                          codes + "</e:Code><e:Reason><e:Text>Denied</e:Text></e:Reason></e:Fault></e:Body></e:Envelope>",
                      "http://svc");
        });
        EXPECT_EQ(fault.number(), errorNumber(Err::SoapFault));
        // The closing bracket is part of what is looked for, so a Subcode too many fails as well
        // as one too few.
        EXPECT_NE(describe(fault).find("Denied [" + want + "]"), std::string::npos) << describe(fault).substr(0, 300);
    }

    // A value referred to from the response, 100 elements down another body
    // entry, typed with prefixes declared on the envelope, or bound to
    // another namespace on the way down.
    const std::string lite =
        "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
        "<GetMessageResponse xmlns=\"urn:tarvik\"><r href=\"#v\"/></GetMessageResponse><holder soapenc:root=\"0\">";
    // The same question for a prefix inside an attribute's value: which namespace "xsd" has at the
    // element that carries the type.
    struct Typed {
        const char* what;
        int redeclareAt;  // the level whose element binds "xsd" elsewhere; -1: none
        int attrsBefore;
        BStr want;
    };
    // With "xsd" bound to the schema, the value is Base64 and is decoded to "00|x". With the
    // prefix bound elsewhere on the way, the type is an unknown one and the text stays as it
    // stands. Level 99 is the parent of the value, level 50 lies half-way.
    const Typed typedCases[] = {
        {"declared on the envelope", -1, 0, u"00|x"},
        {"bound elsewhere half way", 50, 0, u"MDB8eA=="},
        {"bound elsewhere among many attributes", 50, 12, u"MDB8eA=="},
        {"bound elsewhere just above", 99, 3, u"MDB8eA=="},
    };
    for (const Typed& c : typedCases) {
        SCOPED_TRACE(c.what);
        std::string body = lite;
        for (int i = 0; i < 100; ++i) {
            body += "<n";
            if (i == c.redeclareAt) {
                for (int a = 0; a < c.attrsBefore; ++a) body += " a" + std::to_string(a) + "=\"v\"";
                body += " xmlns:xsd=\"urn:other\"";
            }
            body += ">";
        }
        // The element referred to stands below the 100 nested ones and declares nothing itself, so
        // its type depends on what they declare.
        body += "<m id=\"v\" xsi:type=\"xsd:base64Binary\">MDB8eA==</m>";
        for (int i = 0; i < 100; ++i) body += "</n>";
        // A prefixed id further on: the index of ids looks its prefix up
        // elsewhere before the value's type is read.
        body += "</holder><tail soapenc:root=\"0\"><t><t xsi:id=\"t\"/></t></tail></soap:Body></soap:Envelope>";
        EXPECT_EQ(readReply(op, 200, body, "http://svc"), c.want);
    }
}

TEST(Reply, ReadingCountsAgainstTheDeadline) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *rpc.find("GetMessage");
    const std::string body = env11("<R><r>00|x</r></R>");
    const auto now = std::chrono::steady_clock::now();
    // The empty braces stand for no secrets. The deadline is a point in time, not a span, so it
    // can include time already spent on the call.
    EXPECT_EQ(readReply(op, 200, body, "http://svc", {}, now + std::chrono::seconds(30)), u"00|x");
    // The reply is small and good, and the deadline passed a millisecond before the reading
    // starts. The reader has to look at the clock even for such a reply.
    AutomationError e = errorOf([&] { readReply(op, 200, body, "http://svc", {}, now - std::chrono::milliseconds(1)); });
    EXPECT_EQ(e.number(), errorNumber(Err::Timeout)) << describe(e);
    EXPECT_NE(describe(e).find("time-out"), std::string::npos) << describe(e);
}

// A transport that answers after a pause, as a slow service would.
class SlowTransport : public Transport {
public:
    // Takes the description to serve and the time to wait before each answer to a call. The
    // description is held by value, so the string given may go.
    SlowTransport(std::string wsdl, std::chrono::milliseconds pause) : wsdl_(std::move(wsdl)), pause_(pause) {}
    HttpResponse send(const HttpRequest& r, const TransportSettings&) override {
        // The description is served without a pause, so just the call itself is slow.
        if (r.method == "GET") return HttpResponse{200, "text/xml", wsdl_};
        // The settings are ignored and the pause is never cut short, so a time-out has to be
        // noticed by the client after the reply has come.
        std::this_thread::sleep_for(pause_);
        return HttpResponse{200, "text/xml", env11("<R><r>00|late</r></R>")};
    }

private:
    std::string wsdl_;
    std::chrono::milliseconds pause_;
};

TEST(Reply, TheCallsTimeOutCoversTheReading) {
    // The pause is 150 ms: 50 ms is over before the reply arrives, and 20 seconds leave ample room
    // even on a busy machine.
    for (int timeoutMs : {50, 20000}) {
        SCOPED_TRACE(timeoutMs);
        Client client(std::make_unique<SlowTransport>(test::rpcEncodedWsdl("http://svc.test/x"), std::chrono::milliseconds(150)));
        client.init(u"http://svc.test/x.wsdl", u"", u"rpcrouter", u"");
        // Set after init(), so the loading of the description is not subject to the short
        // time-out.
        client.setProperty(u"Timeout", Value(int32_t(timeoutMs)));
        if (timeoutMs < 150) {
            // The transport did deliver a good reply with status 200; the call fails all the same,
            // because its time was up by then.
            EXPECT_EQ(errorOf([&] { client.invoke(u"GetMessage", {u"t", u"e", u"1"}); }).number(), errorNumber(Err::Timeout));
        } else {
            EXPECT_EQ(client.invoke(u"GetMessage", {u"t", u"e", u"1"}), u"00|late");
        }
    }
}

// SOAP 1.2 rpc replies that name their result with rpc:result.
TEST(Reply, RpcResultNamesTheResult) {
    // Exchanging the binding's namespace is what turns the description into one for SOAP 1.2. The
    // ASSERT below makes sure that this took effect before the cases rely on it.
    const std::string w12 = test::replaced(test::rpcEncodedWsdl(), "http://schemas.xmlsoap.org/wsdl/soap/",
                                           "http://schemas.xmlsoap.org/wsdl/soap12/");
    BoundPort encoded = portOf(w12, "rpcrouter");
    BoundPort literal = portOf(test::replaced(w12, "use=\"encoded\"", "use=\"literal\""), "rpcrouter");
    ASSERT_EQ(encoded.version, SoapVersion::Soap12);
    auto env12 = [](const std::string& inner) {
        return "<E:Envelope xmlns:E=\"http://www.w3.org/2003/05/soap-envelope\"><E:Body>" + inner + "</E:Body></E:Envelope>";
    };
    const std::string rpc = " xmlns:RPC=\"http://www.w3.org/2003/05/soap-rpc\"";
    struct Case { const char* what; std::string body; BStr want; };
    // The content of rpc:result is a prefixed name, resolved where that element stands and matched
    // by namespace and local name. So prefixes may differ between the two places, blanks around
    // the name do not count, and the named element may come before or after. A name without a
    // prefix means the default namespace, or none if there is no default. Without rpc:result the
    // first child is the result.
    const Case cases[] = {
        {"as the request's sibling, other prefixes",
         env12("<zz:AuthenticateResponse xmlns:zz=\"urn:tarvik\"" + rpc + "><RPC:result>zz:return</RPC:result>"
               "<zz:return>00|TK-1</zz:return></zz:AuthenticateResponse>"), u"00|TK-1"},
        {"named element first, rpc:result after it",
         env12("<q:R xmlns:q=\"urn:tarvik\"" + rpc + "><q:other>no</q:other><q:return>00|b</q:return>"
               "<RPC:result> q:return </RPC:result></q:R>"), u"00|b"},
        {"unqualified accessor, no default namespace",
         env12("<ns1:R xmlns:ns1=\"urn:tarvik\"" + rpc + "><RPC:result>return</RPC:result><return>00|plain</return></ns1:R>"),
         u"00|plain"},
        {"default namespace",
         env12("<R xmlns=\"urn:tarvik\"" + rpc + "><RPC:result>out</RPC:result><skip>no</skip><out>00|dflt</out></R>"), u"00|dflt"},
        {"same local name, other namespace skipped",
         env12("<a:R xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"" + rpc + "><RPC:result>b:return</RPC:result>"
               "<a:return>00|wrong</a:return><b:return>00|right</b:return></a:R>"), u"00|right"},
        {"prefix declared on rpc:result itself",
         env12("<R" + rpc + "><RPC:result xmlns:k=\"urn:k\">k:v</RPC:result><k:v xmlns:k=\"urn:k\">00|k</k:v></R>"), u"00|k"},
        {"named element by reference",
         env12("<R" + rpc + " xmlns:enc=\"http://www.w3.org/2003/05/soap-encoding\"><RPC:result>return</RPC:result>"
               "<return enc:ref=\"x1\"/></R><v enc:id=\"x1\" xmlns:enc=\"http://www.w3.org/2003/05/soap-encoding\">00|ref</v>"),
         u"00|ref"},
        {"nil result", env12("<R" + rpc + " xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\"><RPC:result>return</RPC:result>"
                             "<return i:nil=\"true\"/></R>"), u""},
        {"no rpc:result: the first child", env12("<R><return>00|first</return><x>no</x></R>"), u"00|first"},
    };
    // Encoded and literal use must treat the replies alike.
    for (const BoundPort* port : {&encoded, &literal}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(readReply(*port->find("Authenticate"), 200, c.body, "http://svc"), c.want);
        }
    }
    // Once rpc:result is there, its name is binding. In two of the rows a <return> stands ready,
    // yet the reader may not fall back on it, as that could pass off another value as the result.
    const Case missing[] = {
        {"names a missing element", env12("<R" + rpc + "><RPC:result>m:return</RPC:result><m:ret xmlns:m=\"urn:tarvik\">00|x</m:ret></R>"), u""},
        {"names an unbound prefix", env12("<R" + rpc + "><RPC:result>m:return</RPC:result><return>00|x</return></R>"), u""},
        {"empty", env12("<R" + rpc + "><RPC:result/><return>00|x</return></R>"), u""},
        {"names itself", env12("<R" + rpc + "><RPC:result>RPC:result</RPC:result></R>"), u""},
    };
    for (const Case& c : missing) {
        SCOPED_TRACE(c.what);
        AutomationError e = errorOf([&] { readReply(*encoded.find("Authenticate"), 200, c.body, "http://svc"); });
        EXPECT_EQ(e.number(), errorNumber(Err::NotSoapEnvelope)) << describe(e);
        EXPECT_NE(describe(e).find("holds no result"), std::string::npos) << describe(e);
    }
    // The name it gives is shown cut short, and never with a secret in it.
    AutomationError e = errorOf([&] {
        // The name is over 5000 characters long and starts with the secret. The description has to
        // mask the one and shorten the other.
        readReply(*encoded.find("Authenticate"), 200,
                  env12("<R" + rpc + "><RPC:result>hunter2" + std::string(5000, 'x') + "</RPC:result></R>"), "http://svc",
                  {"hunter2"});
    });
    EXPECT_EQ(describe(e).find("hunter2"), std::string::npos) << describe(e);
    // The bound covers the whole description, so most of the long name has to be cut away.
    EXPECT_LT(describe(e).size(), 300u) << describe(e);
}

// Encoded replies whose response is not the first body entry.
TEST(Reply, ResponseIsTheFirstRootEntry) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    BoundPort doc = portOf(test::documentWsdl(), "DocSoap");
    const BoundOperation& op = *rpc.find("Authenticate");
    const std::string enc = " xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"";
    // A SOAP 1.1 envelope with the prefixes that the rows use; ns1 is the operation's namespace.
    auto body11 = [&](const std::string& inner) {
        return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"" + enc +
               " xmlns:ns1=\"urn:tarvik\"><soap:Body>" + inner + "</soap:Body></soap:Envelope>";
    };
    // The SOAP 1.2 form, with that version's own encoding namespace, in which the marks are
    // enc:id, enc:ref and enc:root.
    auto body12 = [](const std::string& inner) {
        return "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
               "xmlns:enc=\"http://www.w3.org/2003/05/soap-encoding\"><e:Body>" + inner + "</e:Body></e:Envelope>";
    };
    struct Case { const char* what; const BoundOperation* op; std::string body; BStr want; };
    // The response is the first body entry not marked as independent by root="0" of the encoding's
    // namespace. The prefix does not matter and blanks around the 0 are ignored, but an
    // unqualified root attribute has no effect. Passed-over entries can still be referred to: in
    // the third row the result is "no", the text of the skipped entry a. References are followed
    // from one to the next, and the response may itself be one.
    const Case cases[] = {
        {"multiRef first", &op,
         body11("<multiRef id=\"id2\" soapenc:root=\"0\">00|TK-1</multiRef>"
                "<ns1:AuthenticateResponse><AuthenticateReturn href=\"#id2\"/></ns1:AuthenticateResponse>"), u"00|TK-1"},
        {"multiRef last", &op,
         body11("<ns1:AuthenticateResponse><AuthenticateReturn href=\"#id0\"/></ns1:AuthenticateResponse>"
                "<multiRef id=\"id0\" soapenc:root=\"0\">00|last</multiRef>"), u"00|last"},
        {"several before, root=\"1\" kept", &op,
         body11("<a soapenc:root=\"0\" id=\"a\">no</a><b soapenc:root=\" 0 \">no</b>"
                "<ns1:R soapenc:root=\"1\"><r href=\"#a\"/></ns1:R>"), u"no"},
        {"nested references", &op,
         body11("<multiRef id=\"id1\" soapenc:root=\"0\" href=\"#id3\"/><ns1:R><r href=\"#id1\"/></ns1:R>"
                "<multiRef id=\"id3\" soapenc:root=\"0\">00|deep</multiRef>"), u"00|deep"},
        {"response itself by reference", &op,
         body11("<ns1:R href=\"#w\"/><ns1:W id=\"w\" soapenc:root=\"0\"><r>00|w</r></ns1:W>"), u"00|w"},
        {"root under another prefix", &op,
         body11("<x xmlns:ee=\"http://schemas.xmlsoap.org/soap/encoding/\" ee:root=\"0\">no</x><ns1:R><r>00|p</r></ns1:R>"),
         u"00|p"},
        {"unqualified root is not the encoding's", &op, body11("<x root=\"0\"><r>00|x</r></x><ns1:R><r>no</r></ns1:R>"), u"00|x"},
        {"SOAP 1.2 enc:root=false and enc:ref", &op,
         body12("<v enc:id=\"v1\" enc:root=\"false\">00|12</v><m:R xmlns:m=\"urn:tarvik\"><r enc:ref=\"v1\"/></m:R>"), u"00|12"},
        {"bare document after an independent entry", doc.find("Shout"),
         body11("<x soapenc:root=\"0\">no</x><d:ShoutOut xmlns:d=\"urn:doc\">HI</d:ShoutOut>"), u"HI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readReply(*c.op, 200, c.body, "http://svc"), c.want);
    }
    struct Bad { const char* what; std::string body; const char* mentions; };
    // With every entry marked as independent there is no response, and the first one is not taken
    // instead. A circle of references has to end with an error, which needs a limit or a memory of
    // the places visited, or the reading would go round for ever.
    const Bad bad[] = {
        {"only independent entries", body11("<multiRef id=\"id2\" soapenc:root=\"0\">00|TK-1</multiRef>"), "holds no result"},
        {"SOAP 1.2 only independent entries", body12("<v enc:root=\"false\">00|x</v>"), "holds no result"},
        {"reference to nothing", body11("<ns1:R><r href=\"#gone\"/></ns1:R>"), "broken reference"},
        {"references in a circle", body11("<ns1:R><r href=\"#a\"/></ns1:R><m id=\"a\" href=\"#b\"/><m id=\"b\" href=\"#a\"/>"),
         "circle"},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.what);
        AutomationError e = errorOf([&] { readReply(op, 200, c.body, "http://svc"); });
        EXPECT_EQ(e.number(), errorNumber(Err::NotSoapEnvelope)) << describe(e);
        EXPECT_NE(describe(e).find(c.mentions), std::string::npos) << describe(e);
    }
    // A fault after an independent entry is still the fault.
    AutomationError f = errorOf([&] {
        // The marked entry is passed over for faults as well. Looking at the first entry alone
        // would miss the fault and report the HTTP status.
        readReply(op, 500, body11("<x soapenc:root=\"0\"/><soap:Fault><faultcode>soap:Server</faultcode>"
                                  "<faultstring>down</faultstring></soap:Fault>"), "http://svc");
    });
    EXPECT_EQ(f.number(), errorNumber(Err::SoapFault)) << describe(f);
}

// Characters XML 1.0 cannot carry, by character reference or raw.
TEST(Reply, ForbiddenCharactersAreMalformed) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *rpc.find("GetMessage");
    struct Case { const char* what; std::string inner; const char* code; };
    // A reference is judged by its number, in decimal or hex; &#55296; is U+D800. The huge one has
    // more digits than 64 bits can hold and is reported as U+110000, like the first value past the
    // range, so the sum may not wrap round to an allowed character. Raw bytes are judged in
    // comments too, where a reference would be plain text.
    const Case bad[] = {
        {"&#0; cutting the payload", "<R><r>00|abc&#0;def</r></R>", "U+0000"},
        {"&#1;", "<R><r>00|a&#1;</r></R>", "U+0001"},
        {"&#x1F;", "<R><r>&#x1F;</r></R>", "U+001F"},
        {"&#xFFFE;", "<R><r>&#xFFFE;</r></R>", "U+FFFE"},
        {"&#xffff;", "<R><r>&#xffff;</r></R>", "U+FFFF"},
        {"a surrogate by reference", "<R><r>&#55296;</r></R>", "U+D800"},
        {"past U+10FFFF", "<R><r>&#x110000;</r></R>", "U+110000"},
        {"a huge reference", "<R><r>&#99999999999999999999;</r></R>", "U+110000"},
        {"in an attribute", "<R><r a=\"&#0;\">x</r></R>", "U+0000"},
        {"in a fault string", "<s:Fault><faultcode>s:Server</faultcode><faultstring>&#1;</faultstring></s:Fault>", "U+0001"},
        {"raw NUL", std::string("<R><r>00|ab") + '\0' + "cd</r></R>", "U+0000"},
        {"raw U+0001", "<R><r>00|\x01</r></R>", "U+0001"},
        {"raw U+000B", "<R><r>\x0b</r></R>", "U+000B"},
        {"raw control in a comment", "<R><!-- \x02 --><r>x</r></R>", "U+0002"},
        {"raw U+FFFE", "<R><r>\xEF\xBF\xBE</r></R>", "U+FFFE"},
        {"raw U+FFFF", "<R><r>\xEF\xBF\xBF</r></R>", "U+FFFF"},
        {"an encoded surrogate", "<R><r>\xED\xA0\x80</r></R>", "U+D800"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        // With status 500 the answer is the same: the reply is found malformed before the status
        // or a fault in it is considered.
        for (int status : {200, 500}) {
            AutomationError e = errorOf([&] { readReply(op, status, env11(c.inner), "http://svc"); });
            EXPECT_EQ(e.number(), errorNumber(Err::NotSoapEnvelope)) << describe(e);
            EXPECT_NE(describe(e).find(c.code), std::string::npos) << describe(e);
            EXPECT_NE(describe(e).find("not well-formed"), std::string::npos) << describe(e);
        }
    }
    struct Fine { const char* what; std::string inner; BStr want; };
    // The other side of the line: the last allowed characters next to each forbidden range, and
    // places where "&#0;" is no reference, namely in CDATA, in a comment, or after an escaped
    // ampersand.
    const Fine fine[] = {
        {"tab, LF, CR by reference", "<R><r>&#9;&#xA;&#13;</r></R>", u"\t\n\r"},
        {"the last characters of each range", "<R><r>&#xD7FF;&#xE000;&#xFFFD;&#x10FFFF;</r></R>", u"\xD7FF\xE000\xFFFD\xDBFF\xDFFF"},
        {"references in CDATA are text", "<R><r><![CDATA[&#0;]]></r></R>", u"&#0;"},
        {"references in a comment", "<R><!-- &#0; --><r>ok</r></R>", u"ok"},
        {"escaped ampersand", "<R><r>&amp;#0;</r></R>", u"&#0;"},
        {"not a reference", "<R><r>&amp;#x;</r></R>", u"&#x;"},
        {"raw characters near the forbidden ones", "<R><r>\xEF\xBF\xBD\xEE\x80\x80\xED\x9F\xBF</r></R>", u"\xFFFD\xE000\xD7FF"},
    };
    for (const Fine& c : fine) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readReply(op, 200, env11(c.inner), "http://svc"), c.want);
    }
}

// Replies in other encodings the parser reads: checked as what they say.
TEST(Reply, OtherEncodings) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *rpc.find("GetMessage");
    // Writes each 16-bit unit as two bytes, the high one first when big is set: 'R' becomes 00 52,
    // or 52 00 when it is not. The optional mark in front is FE FF or FF FE.
    auto utf16 = [](const std::u16string& text, bool big, bool bom) {
        std::string out;
        if (bom) out += big ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t c : text) {
            const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
            out += big ? std::string{hi, lo} : std::string{lo, hi};
        }
        return out;
    };
    const std::u16string text = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
                                u"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                                u"<R><r>00|\xE9\xD834\xDD1E</r></R></s:Body></s:Envelope>";
    // Without a byte order mark the reader has to tell the order from the bytes themselves, so
    // both orders are tried with and without one.
    for (bool big : {false, true})
        for (bool bom : {false, true}) {
            SCOPED_TRACE(std::string(big ? "big" : "little") + (bom ? ", BOM" : ""));
            EXPECT_EQ(readReply(op, 200, utf16(text, big, bom), "http://svc"), u"00|\xE9\xD834\xDD1E");
            std::string buffer = utf16(text, big, bom);
            EXPECT_EQ(readReplyUtf8InPlace(op, 200, buffer, "http://svc"), "00|\xC3\xA9\xF0\x9D\x84\x9E");
            // The payload replaced by a reference to NUL, then by an unpaired surrogate.
            for (std::u16string_view payload : {std::u16string_view(u"&#0;"), std::u16string_view(u"\xDC00", 1)}) {
                // The three units "00|" make way for the payload. The letters after them stay, so
                // apart from that the reply is as good as before.
                const size_t at = text.find(u"00|");
                std::u16string spoilt(text, 0, at);
                spoilt.append(payload);
                spoilt.append(text, at + 3);
                EXPECT_EQ(errorOf([&] { readReply(op, 200, utf16(spoilt, big, bom), "http://svc"); }).number(),
                          errorNumber(Err::NotSoapEnvelope));
            }
        }
    // In ISO-8859-1 the bytes EF BF BE are three letters, not U+FFFE.
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + env11("<R><r>\xEF\xBF\xBE</r></R>");
    // The same three bytes are refused as U+FFFE in a UTF-8 reply. So the check for forbidden
    // characters must come after the decoding, not look at the raw bytes.
    EXPECT_EQ(readReply(op, 200, latin1, "http://svc"), u"\xEF\xBF\xBE");
    std::string buffer = latin1;
    EXPECT_EQ(readReplyUtf8InPlace(op, 200, buffer, "http://svc"), toUtf8(u"\xEF\xBF\xBE"));
    // A reference to NUL is forbidden in any encoding.
    EXPECT_EQ(errorOf([&] { readReply(op, 200, test::replaced(latin1, "\xBE", "&#0;"), "http://svc"); }).number(),
              errorNumber(Err::NotSoapEnvelope));
}

// A reply is read as the encoding its declaration names, by every way of
// reading it, or refused naming an encoding that is not read here; never
// read as UTF-8 regardless, which reports replacement characters as success.
TEST(Reply, DeclaredEncodingsAreHonoured) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *rpc.find("GetMessage");
    // Puts the declaration in front of an envelope whose result is "00|" and the payload. The
    // payload's bytes are written in the encoding declared, not in UTF-8.
    const auto declaring = [](const std::string& decl, const std::string& payload) {
        return decl + env11("<R><r>00|" + payload + "</r></R>");
    };
    const std::string longAscii(100 * 1024, 'Z');  // a text the reading may leave out of the parse
    struct Case {
        const char* what;
        std::string body;
        BStr want;              // empty: fails
        std::string failure;  // what the description holds then
    };
    // The same byte can mean different things: A4 is the currency sign in ISO-8859-1 and the euro
    // sign in ISO-8859-15. A byte order mark counts for more than the declaration. UTF-16 declared
    // over single bytes cannot be true, and such a reply is read as UTF-8. In the last row the
    // escape character of the name comes out as '?', so that it cannot act on a terminal showing
    // the message.
    const Case cases[] = {
        {"Windows-1252", declaring(kCp1252, "caf\xE9 \x80"), u"00|caf\xE9 \x20AC", ""},
        {"Windows-1252 by another name, single quotes",
         declaring("<?xml version='1.0' encoding='CP1252' standalone='yes'?>", "\x8A\x9C\x93"), u"00|\x0160\x0153\x201C", ""},
        {"Windows-1252's unassigned bytes read as Windows reads them", declaring(kCp1252, "\x81\x9D"), u"00|\x0081\x009D", ""},
        {"ISO-8859-1", declaring("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "\xA4\xE9\xFF"), u"00|\xA4\xE9\xFF", ""},
        {"Latin-1 by another name", declaring("<?xml version=\"1.0\" encoding=\"latin1\"?>", "\xE9"), u"00|\xE9", ""},
        {"ISO-8859-15", declaring("<?xml version=\"1.0\" encoding=\"iso-8859-15\"?>", "\xA4\xBC\xE9"), u"00|\x20AC\x0152\xE9", ""},
        {"UTF-8 declared", declaring("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "caf\xC3\xA9 \xE2\x82\xAC"), u"00|caf\xE9 \x20AC", ""},
        {"nothing declared: UTF-8", declaring("<?xml version=\"1.0\"?>", "caf\xC3\xA9"), u"00|caf\xE9", ""},
        {"UTF-16 declared over ASCII bytes: read as UTF-8",
         declaring("<?xml version=\"1.0\" encoding=\"utf-16\"?>", "caf\xC3\xA9"), u"00|caf\xE9", ""},
        {"a UTF-8 byte order mark outweighs the declaration", "\xEF\xBB\xBF" + declaring(kCp1252, "caf\xC3\xA9"),
         u"00|caf\xE9", ""},
        {"US-ASCII", declaring("<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", "plain &#233;"), u"00|plain \xE9", ""},
        {"a long text in Windows-1252", declaring(kCp1252, longAscii + "\xE9" + longAscii),
         u"00|" + fromUtf8(longAscii) + u"\xE9" + fromUtf8(longAscii), ""},
        {"a long ASCII text declared Windows-1252", declaring(kCp1252, longAscii), u"00|" + fromUtf8(longAscii), ""},
        {"US-ASCII with a byte past 127", declaring("<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", "caf\xE9"), u"",
         "is no character of US-ASCII, the encoding it declares"},
        {"Shift_JIS", declaring("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>", "abc"), u"",
         "declares the encoding \"Shift_JIS\", which is not read here"},
        {"EBCDIC", declaring("<?xml version=\"1.0\" encoding=\"IBM037\"?>", "abc"), u"",
         "declares the encoding \"IBM037\", which is not read here"},
        {"a name that is none, shown printable", declaring("<?xml version=\"1.0\" encoding=\"x\x1b[2Jy\"?>", "abc"), u"",
         "declares the encoding \"x?[2Jy\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string a = c.body, b = c.body;
        // The failure text decides which way a row is checked; for a row that fails, want is not
        // looked at.
        if (c.failure.empty()) {
            // EXPECT_TRUE on the comparison prints no more than the expression when it fails,
            // whereas EXPECT_EQ would print two texts of 200 KiB.
            EXPECT_TRUE(readReply(op, 200, c.body, "http://svc") == c.want);
            EXPECT_TRUE(readReplyInPlace(op, 200, a, "http://svc") == c.want);
            EXPECT_EQ(readReplyUtf8InPlace(op, 200, b, "http://svc"), toUtf8(c.want));
            continue;
        }
        // The plus turns each lambda into a plain function pointer, so that the three have one
        // type and can stand in one list. Their results are dropped, as here just the error
        // counts.
        for (auto read : {+[](const BoundOperation& o, std::string& s) { readReply(o, 200, s, "http://svc"); },
                          +[](const BoundOperation& o, std::string& s) { readReplyInPlace(o, 200, s, "http://svc"); },
                          +[](const BoundOperation& o, std::string& s) { readReplyUtf8InPlace(o, 200, s, "http://svc"); }}) {
            // A fresh copy for each reader, since one of those in place may have changed the last.
            std::string body = c.body;
            const AutomationError e = errorOf([&] { read(op, body); });
            EXPECT_EQ(e.number(), errorNumber(Err::NotSoapEnvelope));
            EXPECT_NE(describe(e).find(c.failure), std::string::npos) << describe(e);
            // The description opens with the service and the operation, whichever way of reading
            // found the error.
            EXPECT_EQ(describe(e).rfind("The reply of http://svc to 'GetMessage' ", 0), 0u) << describe(e);
        }
    }
    // Refused also when the status says the call failed: the encoding is named, not the status alone.
    const AutomationError e = errorOf([&] {
        // A body without an envelope gives the HTTP status as the error under 500; here the
        // encoding comes first, because the body cannot be judged before it is decoded.
        readReply(op, 500, declaring("<?xml version=\"1.0\" encoding=\"KOI8-R\"?>", "abc"), "http://svc");
    });
    // The wording is compared in full here, so a newly supported encoding means a change to this
    // list as well.
    EXPECT_EQ(describe(e), "The reply of http://svc to 'GetMessage' declares the encoding \"KOI8-R\", which is not "
                           "read here (UTF-8, UTF-16, ISO-8859-1, ISO-8859-15, Windows-1252 and US-ASCII are) (HTTP 500)");
}

}  // namespace
}  // namespace tarvik::soap
