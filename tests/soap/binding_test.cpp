#include "soap/binding.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "fixtures.hpp"
#include "soap/xml_text.hpp"

namespace tarvik::soap {
namespace {

using test::describe;
using test::errorOf;

BoundPort portOf(const std::string& text, const std::string& port) {
    DocumentLoader loader = [&](const std::string&) { return text; };
    return resolvePort(parseWsdl("mem.wsdl", loader), "", port, "mem.wsdl");
}

// A parsed request, with namespace look-ups by prefix as written.
struct Parsed {
    pugi::xml_document doc;
    explicit Parsed(const std::string& xml) {
        pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
        EXPECT_TRUE(r) << r.description() << "\n" << xml;
    }
    static std::string ns(pugi::xml_node n, std::string_view qname) {
        const size_t c = qname.find(':');
        std::string attr = c == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(qname.substr(0, c));
        for (; n; n = n.parent())
            if (pugi::xml_attribute a = n.attribute(attr.c_str())) return a.value();
        return "";
    }
    static std::string local(std::string_view qname) {
        const size_t c = qname.find(':');
        return std::string(c == std::string_view::npos ? qname : qname.substr(c + 1));
    }
    static pugi::xml_node first(pugi::xml_node n) {
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element) return c;
        return {};
    }
    pugi::xml_node body() const {
        pugi::xml_node env = doc.document_element();
        return first(env);
    }
};

TEST(Envelope, RpcEncodedCarriesTypesAndEncodingStyle) {
    BoundPort port = portOf(test::rpcEncodedWsdl(), "rpcrouter");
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
    for (pugi::xml_node c = Parsed::first(call); c; c = c.next_sibling(), ++i) {
        ASSERT_LT(i, 3u);
        EXPECT_EQ(std::string(c.name()), want[i][0]);  // accessors are unqualified
        EXPECT_STREQ(c.text().get(), want[i][1]);
        std::string type;
        for (pugi::xml_attribute a : c.attributes())
            if (Parsed::local(a.name()) == "type" && Parsed::ns(c, a.name()) == kNsXsi) type = a.value();
        EXPECT_EQ(Parsed::local(type), "string");
        EXPECT_EQ(Parsed::ns(c, type), kNsXsd);
    }
    EXPECT_EQ(i, 3u);
    auto headers = requestHeaders(*port.find("Authenticate"));
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"urn:tarvik#Authenticate\""}}));
}

TEST(Envelope, RpcLiteralHasNoTypesOrEncodingStyle) {
    std::string w = test::replaced(test::rpcEncodedWsdl(), "use=\"encoded\"", "use=\"literal\"");
    BoundPort port = portOf(w, "rpcrouter");
    const std::string xml = buildEnvelope(*port.find("GetMessage"), {u"t", u"e", u"42"});
    EXPECT_EQ(xml.find("encodingStyle"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("xsi:type"), std::string::npos) << xml;
    Parsed p(xml);
    pugi::xml_node call = Parsed::first(p.body());
    EXPECT_EQ(Parsed::ns(call, call.name()), "urn:tarvik");
    EXPECT_STREQ(call.child("trkId").text().get(), "42");
}

TEST(Envelope, DocumentWrappedAndBareInBothVersions) {
    for (bool soap12 : {false, true}) {
        SCOPED_TRACE(soap12 ? "1.2" : "1.1");
        BoundPort port = portOf(test::documentWsdl(soap12), "DocSoap");
        Parsed wrapped(buildEnvelope(*port.find("Echo"), {u"one", u"two"}));
        pugi::xml_node env = wrapped.doc.document_element();
        EXPECT_EQ(Parsed::ns(env, env.name()), soap12 ? kNsSoapEnv12 : kNsSoapEnv11);
        pugi::xml_node w = Parsed::first(wrapped.body());
        EXPECT_EQ(Parsed::local(w.name()), "Echo");
        EXPECT_EQ(Parsed::ns(w, w.name()), "urn:doc");
        pugi::xml_node first = Parsed::first(w);
        EXPECT_EQ(Parsed::local(first.name()), "first");
        EXPECT_EQ(Parsed::ns(first, first.name()), "urn:doc");
        EXPECT_STREQ(first.text().get(), "one");
        pugi::xml_node second = first.next_sibling();
        EXPECT_EQ(std::string(second.name()), "second");
        EXPECT_EQ(Parsed::ns(second, second.name()), "");
        EXPECT_STREQ(second.text().get(), "two");

        Parsed bare(buildEnvelope(*port.find("Shout"), {u"hey"}));
        pugi::xml_node b = Parsed::first(bare.body());
        EXPECT_EQ(Parsed::local(b.name()), "ShoutIn");
        EXPECT_EQ(Parsed::ns(b, b.name()), "urn:doc");
        EXPECT_STREQ(b.text().get(), "hey");
        EXPECT_FALSE(Parsed::first(b));

        auto headers = requestHeaders(*port.find("Echo"));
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
    const BStr tricky = u"a&b<c>d\"e'f\r\ng\th é €𝄞 ]]> &amp;";
    const std::string xml = buildEnvelope(*port.find("GetMessage"), {tricky, u"", u"  spaced  "});
    EXPECT_NE(xml.find("&#13;"), std::string::npos);  // a raw CR would reach the service as LF
    EXPECT_EQ(xml.find('\r'), std::string::npos);
    Parsed p(xml);
    pugi::xml_node call = Parsed::first(p.body());
    EXPECT_EQ(fromUtf8(call.child("token").text().get()), tricky);
    EXPECT_STREQ(call.child("esnif").text().get(), "");
    EXPECT_STREQ(call.child("trkId").text().get(), "  spaced  ");
}

TEST(Envelope, RefusesWhatXmlCannotCarry) {
    BoundPort port = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *port.find("GetMessage");
    struct Case { BStr text; const char* unit; };
    const Case cases[] = {
        {BStr(u"a\0b", 3), "U+0000"}, {u"\x01", "U+0001"}, {u"ok\x1F", "U+001F"}, {u"\xD800", "U+D800"},
        {u"x\xDC00y", "U+DC00"},      {u"\xD83D" u"a", "U+D83D"}, {u"\xFFFE", "U+FFFE"}, {u"\xFFFF", "U+FFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        AutomationError e = errorOf([&] { buildEnvelope(op, {u"t", u"e", c.text}); });
        EXPECT_EQ(e.number(), errorNumber(Err::InvalidXmlCharacter));
        EXPECT_NE(describe(e).find(c.unit), std::string::npos) << describe(e);
        EXPECT_NE(describe(e).find("Argument 3"), std::string::npos) << describe(e);
    }
    for (BStr fine : {BStr(u"\t\n\r"), BStr(u"\xD834\xDD1E"), BStr(u"\xFFFD"), BStr(u"\xE000")})
        EXPECT_NO_THROW(buildEnvelope(op, {u"t", u"e", fine}));
}

TEST(Envelope, WrongArgumentCount) {
    BoundPort port = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    for (size_t n : {0u, 2u, 4u}) {
        AutomationError e = errorOf([&] { buildEnvelope(*port.find("GetMessage"), std::vector<BStr>(n, u"x")); });
        EXPECT_EQ(e.number(), errorNumber(Err::WrongArgumentCount));
        EXPECT_NE(describe(e).find("takes 3 arguments, " + std::to_string(n) + " given"), std::string::npos);
    }
}

TEST(XmlText, MaskSecrets) {
    const std::vector<std::string> secrets{"pw&amp;1", "tok"};
    EXPECT_EQ(maskSecrets("<a>pw&amp;1</a><b>tok</b>", secrets), "<a>********</a><b>********</b>");
    // Only whole element contents are masked.
    EXPECT_EQ(maskSecrets("<a>xtok</a><b>tokx</b><c attr=\"tok\"/>", secrets), "<a>xtok</a><b>tokx</b><c attr=\"tok\"/>");
    EXPECT_EQ(maskSecrets("<p:x xmlns:p=\"u\">tok</p:x>tok", secrets), "<p:x xmlns:p=\"u\">********</p:x>tok");
    EXPECT_EQ(maskSecrets("<a>tok</a>", {""}), "<a>tok</a>");
}

// Replies -----------------------------------------------------------------

const char* kEnv11 = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><s:Body>";
const char* kEnd11 = "</s:Body></s:Envelope>";

std::string env11(const std::string& inner) { return kEnv11 + inner + kEnd11; }

TEST(Reply, ResultsAsText) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    BoundPort doc = portOf(test::documentWsdl(), "DocSoap");
    const BoundOperation& getMessage = *rpc.find("GetMessage");
    struct Case { const char* what; const BoundOperation* op; std::string body; BStr want; };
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
        EXPECT_EQ(readReply(*c.op, 200, c.body, "http://svc"), c.want);
    }
}

TEST(Reply, FailuresSayWhich) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    const BoundOperation& op = *rpc.find("GetMessage");
    struct Case { const char* what; int status; std::string body; Err err; std::vector<const char*> mentions; };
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
        for (const char* m : c.mentions) EXPECT_NE(describe(e).find(m), std::string::npos) << describe(e);
    }
}

TEST(Reply, OneWayOperationTakesAnEmptyAcceptance) {
    std::string w = test::replaced(test::rpcEncodedWsdl(), "<output message=\"tns:GetMessageOut\"/>", "");
    BoundPort port = portOf(w, "rpcrouter");
    const BoundOperation& op = *port.find("GetMessage");
    EXPECT_FALSE(op.hasOutput);
    EXPECT_EQ(readReply(op, 202, "", "http://svc"), u"");
    EXPECT_EQ(readReply(op, 200, env11(""), "http://svc"), u"");
    EXPECT_EQ(errorOf([&] { readReply(op, 500, "", "http://svc"); }).number(), errorNumber(Err::HttpStatus));
}

TEST(Reply, FaultTextNeverShowsASecret) {
    BoundPort rpc = portOf(test::rpcEncodedWsdl(), "rpcrouter");
    AutomationError e = errorOf([&] {
        readReply(*rpc.find("Authenticate"), 500,
                  env11("<s:Fault><faultcode>s:Server</faultcode><faultstring>bad password hunter2 for ana</faultstring></s:Fault>"),
                  "http://svc", {"hunter2"});
    });
    EXPECT_EQ(describe(e).find("hunter2"), std::string::npos);
    EXPECT_NE(describe(e).find("bad password ******** for ana"), std::string::npos) << describe(e);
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
    for (const char* ref : {"&ext;", "&c;"}) {
        SCOPED_TRACE(ref);
        AutomationError e = errorOf([&] { readReply(op, 200, doctype + env11(std::string("<R><r>") + ref + "</r></R>"), "http://svc"); });
        EXPECT_EQ(e.number(), errorNumber(Err::NotSoapEnvelope)) << describe(e);
        EXPECT_NE(describe(e).find("document type"), std::string::npos) << describe(e);
    }
    // Deep nesting: read without running out of stack, refused as a structure.
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<n>";
    for (int i = 0; i < 200000; ++i) deep += "</n>";
    EXPECT_EQ(errorOf([&] { readReply(op, 200, env11("<R><r>" + deep + "</r></R>"), "http://svc"); }).number(),
              errorNumber(Err::ResultNotText));
    EXPECT_EQ(errorOf([&] { readReply(op, 200, env11("<R>" + deep + "</R>"), "http://svc"); }).number(),
              errorNumber(Err::ResultNotText));
}

}  // namespace
}  // namespace tarvik::soap
