/*
 * Checks how service descriptions are read and turned into bound ports, by running fixture or
 * generated texts through parseWsdl and then resolvePort. The parser asks a loader callback for
 * the first document and for its imports; MemoryLoader answers from a map and records what was
 * asked, so tests can check the order and number of reads. The load helper does both steps for a
 * single document and hands back the port whose operations are then inspected. Failures are caught
 * with errorOf and compared by error number and by words the message must contain. Each test
 * builds its own texts and loaders, so their order does not matter.
 */
#include "soap/binding.hpp"
#include "soap/wsdl.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace tarvik::soap {
namespace {

using test::describe;
using test::errorOf;
using test::replaced;

// Serves documents from memory; anything else is unreadable.
struct MemoryLoader {
    // Keyed by the location exactly as the parser asks for it, after it has been resolved against
    // the importing document.
    std::map<std::string, std::string> docs;
    // Locations in the order of asking, including those that could not be served.
    std::vector<std::string> asked;
    // The returned callback holds a pointer to this object, so the MemoryLoader must stay alive
    // and in place for as long as the callback may be called.
    DocumentLoader loader() {
        return [this](const std::string& where) {
            // Recorded before the look-up, so that a request that fails is in the list as well.
            asked.push_back(where);
            auto it = docs.find(where);
            // Has to leave by an exception: were it to return, the next line would dereference the
            // end iterator.
            if (it == docs.end()) fail(Err::WsdlUnreadable, "cannot read " + where);
            return it->second;
        };
    }
};

// Runs a single document through both steps. An empty service name leaves the choice to
// resolvePort, and the default port name is the one the RPC fixture uses. An import in the text
// fails unless it leads back to main.wsdl, because nothing else is served.
BoundPort load(const std::string& text, const std::string& service = "", const std::string& port = "rpcrouter") {
    MemoryLoader m;
    m.docs["main.wsdl"] = text;
    // The definitions are a temporary that is gone once this statement ends, as is the loader on
    // return, so the port handed back must not depend on either. The last argument is the name
    // that messages use for the description, which the failure tests look for.
    return resolvePort(parseWsdl("main.wsdl", m.loader()), service, port, "main.wsdl");
}

// Local names only, in parameter order; a test that cares about a parameter's namespace compares
// the whole QName instead.
std::vector<std::string> names(const BoundOperation& op) {
    std::vector<std::string> out;
    for (const Param& p : op.params) out.push_back(p.name.local);
    return out;
}

// Covers the order of parameters, the details taken from the binding, and the rules for choosing a
// port and looking up an operation.
TEST(Wsdl, RpcEncodedPortFollowsParameterOrder) {
    BoundPort port = load(test::rpcEncodedWsdl("http://host:81/x"));
    EXPECT_EQ(port.service, "TarvikService");
    EXPECT_EQ(port.address, "http://host:81/x");
    ASSERT_EQ(port.operations.size(), 2u);
    const BoundOperation* auth = port.find("Authenticate");
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->style, Style::Rpc);
    EXPECT_EQ(auth->inputUse, Use::Encoded);
    EXPECT_EQ(auth->soapAction, "urn:tarvik#Authenticate");
    EXPECT_EQ(auth->encodingStyle, kNsSoapEnc11);
    // For an RPC call the wrapper is named after the operation itself, in the namespace
    // urn:tarvik.
    EXPECT_EQ(auth->wrapper, (QName{"urn:tarvik", "Authenticate"}));
    EXPECT_EQ(names(*auth), (std::vector<std::string>{"user", "pass", "esnif"}));
    EXPECT_EQ(auth->params[0].type, (QName{kNsXsd, "string"}));
    // Without parameterOrder the message's order holds.
    EXPECT_EQ(names(*port.find("GetMessage")), (std::vector<std::string>{"token", "esnif", "trkId"}));
    EXPECT_EQ(load(test::rpcEncodedWsdl(), "TarvikService", "").port, "rpcrouter");  // empty: the first port
    // Look-up is exact first, then regardless of case.
    EXPECT_EQ(port.find("getmessage"), port.find("GetMessage"));
    // An unknown name gives a null pointer and not an error, so callers have to test the result.
    EXPECT_EQ(port.find("Nothing"), nullptr);
}

// The same expectations hold for both SOAP versions; only the version reported by the port
// differs.
TEST(Wsdl, DocumentLiteralWrappedAndBare) {
    for (bool soap12 : {false, true}) {
        SCOPED_TRACE(soap12 ? "SOAP 1.2" : "SOAP 1.1");
        BoundPort port = load(test::documentWsdl(soap12), "DocService", "DocSoap");
        EXPECT_EQ(port.version, soap12 ? SoapVersion::Soap12 : SoapVersion::Soap11);
        const BoundOperation* echo = port.find("Echo");
        ASSERT_NE(echo, nullptr);
        EXPECT_EQ(echo->style, Style::Document);
        EXPECT_TRUE(echo->wrapped);
        EXPECT_TRUE(echo->outputWrapped);
        EXPECT_EQ(echo->wrapper, (QName{"urn:doc", "Echo"}));
        // In the wrapped form the parameters are the children of the Echo element, so there are
        // two of them although the message has a single part.
        ASSERT_EQ(echo->params.size(), 2u);
        EXPECT_EQ(echo->params[0].name, (QName{"urn:doc", "first"}));
        EXPECT_EQ(echo->params[1].name, (QName{"", "second"}));  // form="unqualified"
        const BoundOperation* shout = port.find("Shout");
        ASSERT_NE(shout, nullptr);
        EXPECT_FALSE(shout->wrapped);
        EXPECT_FALSE(shout->outputWrapped);
        // In the bare form the part's element is itself the one parameter, and so it carries the
        // element's qualified name.
        ASSERT_EQ(shout->params.size(), 1u);
        EXPECT_EQ(shout->params[0].name, (QName{"urn:doc", "ShoutIn"}));
    }
}

// Splits the one-piece fixture into three documents in two folders and expects the same operation
// as from the whole. It relies on the fixture having its types first, then the abstract part, then
// the binding and the rest.
TEST(Wsdl, ImportsAreResolvedAgainstTheirReferrer) {
    // The abstract part lives in an imported document (relative location),
    // which itself imports a schema from a sibling folder.
    const std::string full = test::documentWsdl();
    // The 13 is the length of the closing types tag, so typesEnd is the position just after it.
    const size_t typesStart = full.find("<wsdl:types>"), typesEnd = full.find("</wsdl:types>") + 13;
    const size_t bindingStart = full.find("<wsdl:binding");
    const std::string head = full.substr(0, full.find("<wsdl:types>"));
    // Takes what lies between the types tags: it starts after the 12 characters of the opening
    // tag, and the length leaves out both tags, 12 + 13 = 25.
    std::string schema = full.substr(typesStart + 12, typesEnd - typesStart - 25);
    // Cut out of the description, the schema no longer inherits the prefixes declared on the
    // definitions element, so it has to declare xs and d itself.
    schema = replaced(schema, "<xs:schema ", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:d=\"urn:doc\" ");
    // The head with its opening definitions tag, a types section that only points to the schema
    // file, everything from the end of the old types up to the binding, and a closing tag of its
    // own.
    const std::string abstract = head +
                                 "<wsdl:types><xs:schema targetNamespace=\"urn:doc\"><xs:import namespace=\"urn:doc\" "
                                 "schemaLocation=\"../xsd/doc.xsd\"/></xs:schema></wsdl:types>" +
                                 full.substr(typesEnd, bindingStart - typesEnd) + "</wsdl:definitions>";
    // The same head, an import in place of the types and the abstract part, then the binding up to
    // the end of the fixture, which brings the closing tag along.
    const std::string concrete = head + "<wsdl:import namespace=\"urn:doc\" location=\"abstract.wsdl\"/>" +
                                 full.substr(bindingStart);
    MemoryLoader m;
    m.docs["http://h/svc/wsdl/main.wsdl"] = concrete;
    m.docs["http://h/svc/wsdl/abstract.wsdl"] = abstract;
    m.docs["http://h/svc/xsd/doc.xsd"] = "<?xml version=\"1.0\"?>" + schema;
    BoundPort port = resolvePort(parseWsdl("http://h/svc/wsdl/main.wsdl", m.loader()), "", "DocSoap", "main");
    // Each location is resolved against the document that names it: "../xsd/doc.xsd" inside
    // /svc/wsdl/abstract.wsdl becomes /svc/xsd/doc.xsd. Had it been resolved wrongly, the loader
    // would have failed on an unknown key.
    EXPECT_EQ(m.asked, (std::vector<std::string>{"http://h/svc/wsdl/main.wsdl", "http://h/svc/wsdl/abstract.wsdl",
                                                 "http://h/svc/xsd/doc.xsd"}));
    // The binding is in the first document, the message in the second and the Echo element in the
    // third, so a wrapped operation with two parameters shows that all three were joined.
    ASSERT_NE(port.find("Echo"), nullptr);
    EXPECT_TRUE(port.find("Echo")->wrapped);
    EXPECT_EQ(port.find("Echo")->params.size(), 2u);
}

TEST(Wsdl, ImportCyclesAreReadOnce) {
    std::string w = test::rpcEncodedWsdl();
    // The document imports itself: "main.wsdl" resolved against "main.wsdl" is the same location,
    // which has already been read.
    w = replaced(w, "<message name=\"AuthenticateIn\">", "<import namespace=\"urn:tarvik:wsdl\" location=\"main.wsdl\"/><message name=\"AuthenticateIn\">");
    MemoryLoader m;
    m.docs["main.wsdl"] = w;
    parseWsdl("main.wsdl", m.loader());
    // Without a record of the locations already read, the loader would be asked for main.wsdl
    // again and again.
    EXPECT_EQ(m.asked.size(), 1u);
}

// Remembering what was read does not help here, since no location comes up twice; only a limit on
// the imports ends the reading.
TEST(Wsdl, EndlessImportChainsAreCutShort) {
    // A service that makes up a new document for every import it is asked
    // for: each imports the next, or two more.
    for (int fanOut : {1, 2}) {
        SCOPED_TRACE(fanOut);
        // Captured by reference below, so the count is still there after parseWsdl has thrown.
        int asked = 0;
        DocumentLoader load = [&](const std::string& location) {
            ++asked;
            std::string imports;
            for (int i = 0; i < fanOut; ++i)
                imports += "<import namespace=\"urn:x\" location=\"" + location.substr(location.rfind('/') + 1) + "_" +
                           std::to_string(i) + "\"/>";
            return "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\">" + imports + "</definitions>";
        };
        AutomationError e = errorOf([&] { parseWsdl("http://h/d", load); });
        EXPECT_EQ(e.number(), errorNumber(Err::WsdlMalformed)) << describe(e);
        EXPECT_NE(describe(e).find("import"), std::string::npos) << describe(e);
        // A loose bound on purpose: it does not fix the reader's own limit, only that the reader
        // gives up within 300 documents in either shape.
        EXPECT_LE(asked, 300);
    }
}

// A relative location replaces what follows the base's last separator, a backslash included, and a
// query goes with it: "/a/b/main?wsdl" and "t.xsd" give "/a/b/t.xsd". A leading slash keeps only
// the scheme and host of a network base, ".." drops one folder more, and a host without a path
// gains the missing slash.
TEST(Wsdl, ResolveLocation) {
    struct Case { const char* base; const char* rel; const char* want; };
    const Case cases[] = {
        {"dir/main.wsdl", "types.xsd", "dir/types.xsd"},
        {"main.wsdl", "types.xsd", "types.xsd"},
        {"/abs/main.wsdl", "/other/t.xsd", "/other/t.xsd"},
        {"C:\\svc\\main.wsdl", "t.xsd", "C:\\svc\\t.xsd"},
        {"http://h:8/a/b/main?wsdl", "t.xsd", "http://h:8/a/b/t.xsd"},
        {"http://h/a/b/main.wsdl", "../c/t.xsd", "http://h/a/c/t.xsd"},
        {"http://h/a/b/main.wsdl", "./t.xsd", "http://h/a/b/t.xsd"},
        {"http://h/a/main.wsdl", "/root.xsd", "http://h/root.xsd"},
        {"http://h", "t.xsd", "http://h/t.xsd"},
        {"http://h/a/main.wsdl", "https://other/t.xsd", "https://other/t.xsd"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolveLocation(c.base, c.rel), c.want) << c.base << " + " << c.rel;
}

// Most cases take the working RPC description and spoil one thing, so that the failure can have
// only that cause.
TEST(Wsdl, FailuresSayWhatAndWhere) {
    const std::string good = test::rpcEncodedWsdl();
    struct Case {
        const char* what;
        std::string text, service, port;
        Err err;
        // Text the message must contain, usually the offending name, so that the reader of the
        // error can find the place.
        const char* mentions;
    };
    // In the soapAction case the line break is written as character references, because a literal
    // one in an attribute would be turned into spaces by the XML rules, while a referenced one
    // reaches the value as it is.
    const Case cases[] = {
        {"not XML", "<definitions", "", "rpcrouter", Err::WsdlMalformed, "main.wsdl"},
        {"empty", "", "", "rpcrouter", Err::WsdlMalformed, "main.wsdl"},
        {"not WSDL", "<html><body/></html>", "", "rpcrouter", Err::WsdlMalformed, "html"},
        {"undeclared prefix", replaced(good, "tns:AuthenticateIn", "zz:AuthenticateIn"), "", "rpcrouter",
         Err::WsdlMalformed, "zz"},
        {"no such service", good, "Other", "rpcrouter", Err::ServiceNotFound, "Other"},
        {"no service at all", good.substr(0, good.find("<service")) + "</definitions>", "", "rpcrouter",
         Err::ServiceNotFound, "main.wsdl"},
        {"no such port", good, "", "soapPort", Err::PortNotFound, "soapPort"},
        {"no address", replaced(good, "<soap:address location=\"http://127.0.0.1:9/soap/rpcrouter\"/>", ""), "",
         "rpcrouter", Err::PortUnusable, "no SOAP address"},
        {"not a SOAP binding", replaced(good, "<soap:binding style=\"rpc\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>", ""),
         "", "rpcrouter", Err::PortUnusable, "no SOAP binding"},
        {"missing binding", replaced(good, "binding=\"tns:TarvikBinding\"", "binding=\"tns:Gone\""), "", "rpcrouter",
         Err::PortUnusable, "Gone"},
        {"missing message", replaced(good, "message=\"tns:GetMessageIn\"", "message=\"tns:Lost\""), "", "rpcrouter",
         Err::PortUnusable, "Lost"},
        // The soapAction goes into an HTTP header: a line break would add
        // headers of the document's choosing, a quote would end the value.
        {"line break in a soapAction",
         replaced(good, "soapAction=\"urn:tarvik#GetMessage\"", "soapAction=\"urn:x&#13;&#10;X-Extra: 1\""), "",
         "rpcrouter", Err::WsdlMalformed, "GetMessage"},
        {"quote in a soapAction", replaced(good, "soapAction=\"urn:tarvik#GetMessage\"", "soapAction='urn:\"x'"), "",
         "rpcrouter", Err::WsdlMalformed, "soapAction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both steps run inside errorOf, as some of these faults show only when the port is
        // resolved, such as an unknown service.
        AutomationError e = errorOf([&] { load(c.text, c.service, c.port); });
        EXPECT_EQ(e.number(), errorNumber(c.err));
        EXPECT_NE(describe(e).find(c.mentions), std::string::npos) << describe(e);
    }
}

// Names that end up as element or type names in a request must be XML names.
TEST(Wsdl, NamesMustBeXmlNames) {
    // The RPC fixture covers operations, messages and parts, and the document fixture covers
    // schema elements and the references to them.
    const std::string rpc = test::rpcEncodedWsdl();
    const std::string doc = test::documentWsdl();
    struct Case { const char* what; std::string text; const char* port; const char* mentions; };
    // The spoiled names are written with entities and come out decoded, so the message is searched
    // for "Get<Message" where the text has "Get&lt;Message". In the message name case the
    // definition and the reference are changed together, so that a dangling reference is not what
    // gets reported.
    const Case bad[] = {
        {"operation name with <", replaced(rpc, "name=\"GetMessage\"", "name=\"Get&lt;Message\""), "rpcrouter", "Get<Message"},
        {"operation name with >", replaced(rpc, "name=\"GetMessage\"", "name=\"Get&gt;\""), "rpcrouter", "Get>"},
        {"empty operation name", replaced(rpc, "name=\"GetMessage\"", "name=\"\""), "rpcrouter", "operation name"},
        {"part name with a space", replaced(rpc, "name=\"trkId\"", "name=\"trk Id\""), "rpcrouter", "trk Id"},
        {"part name with a colon", replaced(rpc, "name=\"trkId\"", "name=\"a:trkId\""), "rpcrouter", "a:trkId"},
        {"part name starting with a digit", replaced(rpc, "name=\"trkId\"", "name=\"1trk\""), "rpcrouter", "1trk"},
        {"part name with a quote", replaced(rpc, "name=\"trkId\"", "name='t\"k'"), "rpcrouter", "t\"k"},
        {"message name", replaced(replaced(rpc, "\"GetMessageIn\"", "\"Get&lt;In\""), "tns:GetMessageIn", "tns:Get&lt;In"),
         "rpcrouter", "message name"},
        {"part type", replaced(rpc, "name=\"trkId\" type=\"xsd:string\"", "name=\"trkId\" type=\"xsd:str&gt;ing\""), "rpcrouter",
         "str>ing"},
        {"schema element name", replaced(doc, "name=\"first\"", "name=\"fi&lt;rst\""), "DocSoap", "fi<rst"},
        {"schema element type", replaced(doc, "name=\"first\" type=\"xs:string\"", "name=\"first\" type=\"xs:a b\""), "DocSoap",
         "a b"},
        {"top-level element name", replaced(doc, "name=\"ShoutIn\"", "name=\"Shout&gt;In\""), "DocSoap", "Shout>In"},
        {"part element", replaced(doc, "element=\"d:ShoutIn\"", "element=\"d:Sh&lt;\""), "DocSoap", "Sh<"},
        {"element reference", replaced(doc, "<xs:element name=\"first\" type=\"xs:string\"/>", "<xs:element ref=\"d:x&lt;y\"/>"),
         "DocSoap", "x<y"},
        {"child element without a name", replaced(doc, "<xs:element name=\"first\" type=\"xs:string\"/>", "<xs:element type=\"xs:string\"/>"),
         "DocSoap", "element name"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        AutomationError e = errorOf([&] { load(c.text, "", c.port); });
        EXPECT_EQ(e.number(), errorNumber(Err::WsdlMalformed)) << describe(e);
        EXPECT_NE(describe(e).find(c.mentions), std::string::npos) << describe(e);
        // The number alone would also fit an undeclared prefix or broken XML; this phrase shows
        // that it was the name check that refused the text.
        EXPECT_NE(describe(e).find("not an XML name"), std::string::npos) << describe(e);
    }
    // A document-style part names no element itself: a name token will do.
    BoundPort bare = load(replaced(doc, "<wsdl:part name=\"text\" element=\"d:ShoutIn\"/>",
                                   "<wsdl:part name=\"1.text\" element=\"d:ShoutIn\"/>"), "", "DocSoap");
    // "1.text" starts with a digit and so is no XML name, but the parameter takes its name from
    // the element ShoutIn and the part's name does not reach the request.
    EXPECT_EQ(bare.find("Shout")->params.at(0).name.local, "ShoutIn");
    // The looser rule still has a limit: a space is allowed in no name token.
    EXPECT_EQ(errorOf([&] { load(replaced(doc, "<wsdl:part name=\"text\" element=\"d:ShoutIn\"/>",
                                          "<wsdl:part name=\"te xt\" element=\"d:ShoutIn\"/>"), "", "DocSoap"); }).number(),
              errorNumber(Err::WsdlMalformed));
    // Letters of any script, digits after the first, and - . _ are fine.
    for (const char* name : {"_x", "a-b.c", "\xC3\xA9t\xC3\xA9", "\xCE\xA9" "9", "x\xC2\xB7y", "T\xE4\xB8\xAD"}) {
        // The string literals above are split where a hexadecimal digit follows an escape, since
        // "\xA9" directly followed by 9 would be read as one longer escape.
        SCOPED_TRACE(name);
        // The same name serves as a part name and, with "Op" added, as an operation name, so both
        // checks see it.
        BoundPort port = load(replaced(replaced(rpc, "name=\"trkId\"", std::string("name=\"") + name + "\""), "name=\"GetMessage\"",
                                       std::string("name=\"") + name + "Op\""));
        const BoundOperation* op = port.find(std::string(name) + "Op");
        ASSERT_NE(op, nullptr);
        // The part that was renamed, trkId, is the last of the message, hence back().
        EXPECT_EQ(op->params.back().name.local, name);
    }
}

// Descriptions large enough that reading them in more than linear time
// would show as minutes.
TEST(Wsdl, LargeDescriptionsAreIndexedByName) {
    // With the operations in opposite orders, searching the port type from the front for each
    // binding operation would take about n * n / 2 = 450 million comparisons.
    const int n = 30000;
    // The port type lists the operations in reverse, so that every binding
    // operation is far from its port type entry.
    std::string messages, ops, bops, decls;
    // Counts down, so Op29999 comes first here while the binding starts with Op0.
    for (int i = n - 1; i >= 0; --i)
        ops += "<operation name=\"Op" + std::to_string(i) + "\"><input message=\"tns:In" + std::to_string(i) +
               "\"/><output message=\"tns:Out\"/></operation>";
    for (int i = 0; i < n; ++i) {
        // Each operation has its own message, part name and soapAction, all with the same number,
        // so a wrong pairing cannot go unnoticed.
        const std::string k = std::to_string(i);
        messages += "<message name=\"In" + k + "\"><part name=\"a" + k + "\" type=\"xsd:string\"/></message>";
        bops += "<operation name=\"Op" + k + "\"><soap:operation soapAction=\"a" + k +
                "\"/><input><soap:body use=\"literal\" namespace=\"urn:t\"/></input></operation>";
        // Adds 15000 prefixes to the root element that nothing uses, which makes it costly to walk
        // the declarations for every prefix resolved.
        if (i % 2 == 0) decls += " xmlns:x" + k + "=\"urn:x" + k + "\"";
    }
    std::string parts, order;
    for (int i = 0; i < n; ++i) parts += "<part name=\"p" + std::to_string(i) + "\" type=\"xsd:string\"/>";
    // Builds "p29999 p29998 ... p0"; the space is left out after the last name.
    for (int i = n - 1; i >= 0; --i) {
        order += 'p';
        order += std::to_string(i);
        if (i) order += ' ';
    }
    const std::string w = "<definitions targetNamespace=\"urn:t\" xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
                          "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:tns=\"urn:t\" "
                          "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"" + decls + ">" + messages +
                          "<message name=\"Out\"><part name=\"return\" type=\"xsd:string\"/></message>"
                          "<message name=\"Wide\">" + parts + "</message>"
                          "<portType name=\"P\">" + ops + "<operation name=\"Wide\" parameterOrder=\"" + order +
                          "\"><input message=\"tns:Wide\"/></operation></portType>"
                          "<binding name=\"B\" type=\"tns:P\"><soap:binding style=\"rpc\"/>" + bops +
                          "<operation name=\"Wide\"><input><soap:body use=\"literal\"/></input></operation></binding>"
                          "<service name=\"S\"><port name=\"rpcrouter\" binding=\"tns:B\"><soap:address location=\"http://h/\"/>"
                          "</port></service></definitions>";
    BoundPort port = load(w);
    // The numbered operations and Wide.
    ASSERT_EQ(port.operations.size(), static_cast<size_t>(n + 1));
    for (int i : {0, 1, n / 2, n - 1}) {
        // Asked for in lower case, so the exact look-up fails and the one regardless of case is
        // exercised at this size too.
        const BoundOperation* op = port.find("op" + std::to_string(i));
        ASSERT_NE(op, nullptr) << i;
        EXPECT_EQ(op->name, "Op" + std::to_string(i));
        EXPECT_EQ(op->soapAction, "a" + std::to_string(i));
        ASSERT_EQ(op->params.size(), 1u);
        EXPECT_EQ(op->params[0].name.local, "a" + std::to_string(i));
        // The binding operation lists only an input, so this can come only from the port type,
        // where the output is declared.
        EXPECT_TRUE(op->hasOutput);
    }
    // parameterOrder reverses the message's parts.
    const BoundOperation* wide = port.find("Wide");
    ASSERT_NE(wide, nullptr);
    ASSERT_EQ(wide->params.size(), static_cast<size_t>(n));
    // First in parameterOrder, last in the message.
    EXPECT_EQ(wide->params.front().name.local, "p" + std::to_string(n - 1));
    EXPECT_EQ(wide->params.back().name.local, "p0");
    // Wide has an input and no output in its port type.
    EXPECT_FALSE(wide->hasOutput);
}

// The definitions name what they read by views into the documents' text:
// they stay true once the reading is over and the definitions have moved,
// whether the text was read as it came, recoded by the reader or by the
// parser, and in the imported documents as in the first.
TEST(Wsdl, DefinitionsOutliveTheirReading) {
    // Little-endian UTF-16 with its byte order mark. Putting a zero byte after each character is
    // right for ASCII only, which is all that the callers pass.
    const auto utf16 = [](const std::string& ascii) {
        std::string out = "\xFF\xFE";
        // Appended as a list of two characters, because a C string would end at the zero and lose
        // it.
        for (const char c : ascii) out += {c, '\0'};
        return out;
    };
    // An XML declaration may stand only at the very start of a document, so the plain one is taken
    // out before the new one is put in front.
    const auto declaring = [](const std::string& encoding, const std::string& text) {
        return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>" + replaced(text, "<?xml version=\"1.0\"?>", "");
    };
    // The schema in a document of its own, which the description imports.
    const std::string full = test::documentWsdl();
    const size_t typesStart = full.find("<wsdl:types>"), typesEnd = full.find("</wsdl:types>") + 13;
    // The text between the types tags, without the 12 and 13 characters of the tags themselves.
    std::string schema = full.substr(typesStart + 12, typesEnd - typesStart - 25);
    schema = replaced(schema, "<xs:schema ", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:d=\"urn:doc\" ");
    // The import takes the place of the whole types section, so the Echo element can be found only
    // through the second document.
    const std::string main = full.substr(0, typesStart) + "<wsdl:import namespace=\"urn:doc\" location=\"doc.xsd\"/>" +
                             full.substr(typesEnd);
    struct Case {
        const char* what;
        std::string main, schema;
    };
    // Each case has its text prepared in a different way before it is parsed, and so possibly kept
    // in a different buffer.
    const Case cases[] = {
        {"UTF-8", main, schema},
        {"UTF-16, recoded by the parser", utf16(declaring("UTF-16", main)), utf16(declaring("UTF-16", schema))},
        {"windows-1252, recoded by the reader", declaring("windows-1252", main), declaring("windows-1252", schema)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared outside the block below, so that it outlives both the loader and the object it
        // is moved from.
        Definitions defs;
        {
            MemoryLoader m;
            m.docs["main.wsdl"] = c.main;
            m.docs["doc.xsd"] = c.schema;
            Definitions read = parseWsdl("main.wsdl", m.loader());
            // After the move the block ends, which destroys the loader's documents and the first
            // object; a view into either would now dangle.
            defs = std::move(read);
        }
        // Other text where the loader's was.
        std::vector<std::string> noise(64, std::string(4096, '#'));
        // Looking a message up compares the views kept as keys, so a dangling one may already show
        // as a name not found.
        const Message* in = defs.messages.find(QNameView{"urn:doc", "EchoIn"});
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(in->parts.size(), 1u);
        EXPECT_EQ(in->parts[0].name, "parameters");
        EXPECT_EQ(in->parts[0].element, (QNameView{"urn:doc", "Echo"}));
        // Resolving follows the names once more, from the service through the binding and port
        // type to the elements of the imported schema.
        const BoundPort port = resolvePort(defs, "", "DocSoap", "main.wsdl");
        const BoundOperation* echo = port.find("Echo");
        ASSERT_NE(echo, nullptr);
        EXPECT_EQ(echo->soapAction, "urn:doc/Echo");
        EXPECT_EQ(echo->wrapper, (QName{"urn:doc", "Echo"}));
        ASSERT_EQ(echo->params.size(), 2u);
        EXPECT_EQ(echo->params[0].name, (QName{"urn:doc", "first"}));
        EXPECT_EQ(echo->params[0].type, (QName{kNsXsd, "string"}));
        EXPECT_EQ(echo->params[1].name, (QName{"", "second"}));
        EXPECT_TRUE(echo->textResult);
    }
}

// A name defined twice: the later definition is the one used, whether
// the two stand side by side or many other definitions come between.
TEST(Wsdl, ALaterDefinitionReplacesAnEarlierOne) {
    // Both messages of Authenticate again, with other part names and types than the fixture's, so
    // that it is plain which definition was used.
    const std::string again = "<message name=\"AuthenticateIn\"><part name=\"only\" type=\"xsd:int\"/></message>"
                              "<message name=\"AuthenticateOut\"><part name=\"return\" type=\"xsd:int\"/></message>";
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += "<message name=\"M" + std::to_string(i) + "\"><part name=\"p\" type=\"xsd:string\"/></message>";
    // Covers both few and many entries, in case the index treats them differently.
    for (const std::string& between : {std::string(), many}) {
        SCOPED_TRACE(between.empty() ? "side by side" : "100 messages between");
        // Inserted just before the port type, that is after the original messages, which makes
        // these the later definitions.
        const BoundPort port = load(replaced(test::rpcEncodedWsdl(), "<portType", between + again + "<portType"));
        const BoundOperation* auth = port.find("Authenticate");
        ASSERT_NE(auth, nullptr);
        // The earlier message is replaced as a whole; its parts are not merged with the new one.
        EXPECT_EQ(names(*auth), (std::vector<std::string>{"only"}));
        EXPECT_EQ(auth->params[0].type, (QName{kNsXsd, "int"}));
        // The later output message returns xsd:int, so the result no longer counts as text.
        EXPECT_FALSE(auth->textResult);
        EXPECT_EQ(names(*port.find("GetMessage")), (std::vector<std::string>{"token", "esnif", "trkId"}));
    }
}

// An operation is found by its exact name first (the first of equal
// names), then regardless of ASCII case (the first of the names that differ
// only in case), in a port and in a copy of it.
TEST(Wsdl, OperationsAreFoundByExactNameThenRegardlessOfCase) {
    std::string ops, bops;
    // Numbers the operations through their soapAction, "a0" to "a4", as their names alone cannot
    // tell the two called Ping apart.
    int action = 0;
    for (const char* name : {"Ping", "ping", "PING", "Ping", "Stra\xC3\x9F" "e"}) {
        ops += std::string("<operation name=\"") + name + "\"><input message=\"tns:In\"/></operation>";
        bops += std::string("<operation name=\"") + name + "\"><soap:operation soapAction=\"a" +
                std::to_string(action++) + "\"/><input><soap:body use=\"literal\" namespace=\"urn:t\"/></input></operation>";
    }
    const std::string w = "<definitions targetNamespace=\"urn:t\" xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
                          "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:tns=\"urn:t\">"
                          "<message name=\"In\"/><portType name=\"P\">" + ops + "</portType>"
                          "<binding name=\"B\" type=\"tns:P\"><soap:binding style=\"rpc\"/>" + bops + "</binding>"
                          "<service name=\"S\"><port name=\"rpcrouter\" binding=\"tns:B\"><soap:address location=\"http://h/\"/>"
                          "</port></service></definitions>";
    const BoundPort port = load(w);
    // Made before any look-up and searched in the same way, to show that an index comes through
    // copying in working order.
    const BoundPort copy = port;
    struct Case {
        const char* asked;
        const char* action;  // of the operation found; null: none
    };
    // "Ping" is there as a0 and a3, and the first one wins. "pINg" matches none exactly, so it
    // gets the first that differs only in case, a0 again. Folding covers ASCII letters alone:
    // "STRA\xC3\x9FE" matches because the two bytes of the letter in the middle are the same in
    // both. The beginning of a name is not a match.
    const Case cases[] = {
        {"Ping", "a0"}, {"ping", "a1"}, {"PING", "a2"}, {"pINg", "a0"},
        {"Stra\xC3\x9F" "e", "a4"}, {"STRA\xC3\x9F" "E", "a4"}, {"Stra\xC3\x9F", nullptr}, {"", nullptr}, {"Pin", nullptr},
    };
    for (const BoundPort* p : {&port, &copy}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p == &port ? "port: " : "copy: ") + c.asked);
            const BoundOperation* op = p->find(c.asked);
            if (!c.action) {
                EXPECT_EQ(op, nullptr);
                continue;
            }
            ASSERT_NE(op, nullptr);
            EXPECT_EQ(op->soapAction, c.action);
            // The result must lie within this port's own vector. An index made of pointers would,
            // once copied, still lead into the original's operations and pass the soapAction
            // check.
            EXPECT_GE(op, p->operations.data());
            EXPECT_LT(op, p->operations.data() + p->operations.size());
        }
    }
}

// Prefixes are resolved alike whether every declaration stands on the root
// element or some stand below it, bind a prefix again, or change the
// default namespace on the way down.
TEST(Wsdl, NamespacesDeclaredOnTheRootOrBelow) {
    // Builds one small description with room for extra declarations on the root, the message, the
    // part and the port type. The last argument is the prefix of the port type's elements: "w:",
    // or empty when a default namespace is to cover them.
    const auto description = [](const std::string& rootDecls, const std::string& messageDecls,
                                const std::string& partDecls, const std::string& portTypeDecls, const std::string& pt) {
        return "<w:definitions targetNamespace=\"urn:t\" xmlns:w=\"http://schemas.xmlsoap.org/wsdl/\" "
               "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:tns=\"urn:t\"" + rootDecls + ">"
               "<w:message name=\"In\"" + messageDecls + "><w:part name=\"a\" type=\"x:string\"" + partDecls +
               "/></w:message>"
               "<" + pt + "portType name=\"P\"" + portTypeDecls + "><" + pt + "operation name=\"Op\"><" + pt +
               "input message=\"tns:In\"/></" + pt + "operation></" + pt + "portType>"
               "<w:binding name=\"B\" type=\"tns:P\"><soap:binding style=\"rpc\"/><w:operation name=\"Op\">"
               "<w:input><soap:body use=\"literal\" namespace=\"urn:t\"/></w:input></w:operation></w:binding>"
               "<w:service name=\"S\"><w:port name=\"rpcrouter\" binding=\"tns:B\"><soap:address location=\"http://h/\"/>"
               "</w:port></w:service></w:definitions>";
    };
    const std::string xsd = " xmlns:x=\"http://www.w3.org/2001/XMLSchema\"";
    const std::string wsdlDefault = " xmlns=\"http://schemas.xmlsoap.org/wsdl/\"";
    struct Case {
        const char* what;
        std::string text;
        std::string typeNs;  // of the parameter; empty: refused
    };
    // The declaration nearest to the element decides: the part's own, then the message's, then the
    // root's. Of two on the root the first holds, yet one further down still overrides it. A
    // declaration on the port type does not reach the message beside it.
    const Case cases[] = {
        {"all on the root", description(xsd, "", "", "", "w:"), kNsXsd},
        {"on the message", description("", xsd, "", "", "w:"), kNsXsd},
        {"on the part", description("", "", xsd, "", "w:"), kNsXsd},
        {"bound again on the part", description(xsd, "", " xmlns:x=\"urn:other\"", "", "w:"), "urn:other"},
        {"declared twice on the root: the first", description(xsd + " xmlns:x=\"urn:second\"", "", "", "", "w:"), kNsXsd},
        {"declared twice on the root and again on the message",
         description(xsd + " xmlns:x=\"urn:second\"", " xmlns:x=\"urn:other\"", "", "", "w:"), "urn:other"},
        {"the default namespace set on the port type", description(xsd, "", "", wsdlDefault, ""), kNsXsd},
        {"the default namespace on the root", description(xsd + wsdlDefault, "", "", "", ""), kNsXsd},
        {"declared on a sibling only", description("", "", "", xsd, "w:"), ""},
        {"declared nowhere", description("", "", "", "", "w:"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.typeNs.empty()) {
            const AutomationError e = errorOf([&] { load(c.text); });
            EXPECT_EQ(e.number(), errorNumber(Err::WsdlMalformed));
            // The message gives both the prefix and the whole name it was found in.
            EXPECT_NE(describe(e).find("the prefix 'x' of 'x:string' is not declared"), std::string::npos) << describe(e);
            continue;
        }
        const BoundPort port = load(c.text);
        const BoundOperation* op = port.find("Op");
        ASSERT_NE(op, nullptr);
        ASSERT_EQ(op->params.size(), 1u);
        // Compares the namespace the prefix stands for, not the prefix as written.
        EXPECT_EQ(op->params[0].type, (QName{c.typeNs, "string"}));
    }
}

// An error raised by the loader for an imported document comes out of parseWsdl with its own
// number, and is not turned into a malformed description.
TEST(Wsdl, UnreadableImportFails) {
    std::string w = replaced(test::rpcEncodedWsdl(), "<message name=\"AuthenticateIn\">",
                             "<import namespace=\"x\" location=\"gone.wsdl\"/><message name=\"AuthenticateIn\">");
    AutomationError e = errorOf([&] { load(w); });
    EXPECT_EQ(e.number(), errorNumber(Err::WsdlUnreadable));
    EXPECT_NE(describe(e).find("gone.wsdl"), std::string::npos);
}

TEST(Wsdl, NetworkDocumentsCannotImportLocalFiles) {
    // A description fetched over http may pull in other network documents,
    // never a file of this machine, however the location is written.
    struct Case {
        std::string location;
        std::string fetched;  // empty: refused before anything is read
    };
    for (const Case& c : std::vector<Case>{{"file:///etc/passwd", ""},
                                           {"FILE:/etc/passwd", ""},
                                           {"/etc/passwd", "http://h/etc/passwd"},
                                           {"C:\\secret.xml", "http://h/C:\\secret.xml"}}) {
        std::string w = replaced(test::rpcEncodedWsdl(), "<message name=\"AuthenticateIn\">",
                                 "<import namespace=\"x\" location=\"" + c.location +
                                     "\"/><message name=\"AuthenticateIn\">");
        MemoryLoader m;
        m.docs["http://h/main.wsdl"] = w;
        // An error is expected in all four cases: two are refused by the parser, and for the other
        // two the loader has no such document.
        AutomationError e = errorOf([&] { parseWsdl("http://h/main.wsdl", m.loader()); });
        std::vector<std::string> asked{"http://h/main.wsdl"};
        if (c.fetched.empty()) {
            EXPECT_EQ(e.number(), errorNumber(Err::WsdlMalformed)) << c.location;
        } else {
            asked.push_back(c.fetched);
        }
        // The list of requests is what matters here: for a refused location it holds the first
        // document alone, so the loader was not even asked.
        EXPECT_EQ(m.asked, asked) << c.location;
    }
    // A local description may import local files and network documents.
    std::string w = replaced(test::rpcEncodedWsdl(), "<message name=\"AuthenticateIn\">",
                             "<import namespace=\"x\" location=\"more.wsdl\"/><message name=\"AuthenticateIn\">");
    MemoryLoader m;
    m.docs["dir/main.wsdl"] = w;
    // A root element with nothing in it is enough for an import that is only meant to be read.
    m.docs["dir/more.wsdl"] = "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\"/>";
    parseWsdl("dir/main.wsdl", m.loader());
    EXPECT_EQ(m.asked, (std::vector<std::string>{"dir/main.wsdl", "dir/more.wsdl"}));
}

// A description and each document it imports are read as the encoding each
// declares; one that declares an encoding not read here is refused by name.
TEST(Wsdl, DeclaredEncodingsAreHonoured) {
    const auto declaring = [](const std::string& encoding, std::string text) {
        text = replaced(text, "<?xml version=\"1.0\"?>", "");
        return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>" + text;
    };
    // The service's name in the document's own encoding; the imported
    // schema's element in another.
    const std::string main = replaced(test::documentWsdl(), "<wsdl:types>",
                                      "<wsdl:import namespace=\"urn:x\" location=\"more.xsd\"/><wsdl:types>");
    // The names are raw bytes in the declared encoding, and what is expected is the same text in
    // UTF-8.
    struct Case {
        const char* what;
        std::string encoding;
        std::string name;   // the service's name, in that encoding
        std::string utf8;   // the same in UTF-8; empty: refused
        std::string failure;
    };
    // The euro sign tells the single-byte encodings apart: it is 0x80 in windows-1252 and 0xA4 in
    // ISO-8859-15. The Shift_JIS case has a plain ASCII name, so it is the declaration that is
    // refused and not a byte.
    const Case cases[] = {
        {"Windows-1252", "windows-1252", "Servi\xE7o \x80", "Servi\xC3\xA7o \xE2\x82\xAC", ""},
        {"ISO-8859-1", "ISO-8859-1", "Servi\xE7o", "Servi\xC3\xA7o", ""},
        {"ISO-8859-15", "ISO-8859-15", "\xA4", "\xE2\x82\xAC", ""},
        {"UTF-8", "UTF-8", "Servi\xC3\xA7o", "Servi\xC3\xA7o", ""},
        {"Shift_JIS", "Shift_JIS", "abc", "", "declares the encoding \"Shift_JIS\", which is not read here"},
        {"US-ASCII with a byte past 127", "US-ASCII", "Servi\xE7o", "", "is no character of US-ASCII"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryLoader m;
        std::string text = declaring(c.encoding, main);
        // The name is put in as raw bytes once the text is complete, replacing what stands between
        // the quotes of the service's name attribute.
        const size_t service = text.find("<wsdl:service name=\"");
        ASSERT_NE(service, std::string::npos);
        const size_t at = service + std::string("<wsdl:service name=\"").size();
        text.replace(at, text.find('"', at) - at, c.name);
        m.docs["main.wsdl"] = text;
        // This document is windows-1252 in every case, whatever the main one declares, so the
        // parser cannot simply carry the first encoding over to the import.
        m.docs["more.xsd"] = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><definitions "
                             "xmlns=\"http://schemas.xmlsoap.org/wsdl/\"><types><xsd:schema "
                             "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"urn:x\">"
                             "<xsd:element name=\"caf\xE9\" type=\"xsd:string\"/></xsd:schema></types></definitions>";
        if (c.utf8.empty()) {
            const AutomationError e = errorOf([&] { parseWsdl("main.wsdl", m.loader()); });
            EXPECT_EQ(e.number(), errorNumber(Err::WsdlMalformed));
            // The message has to name the document at fault, since a description may be made up of
            // several.
            EXPECT_NE(describe(e).find("The service description main.wsdl "), std::string::npos) << describe(e);
            EXPECT_NE(describe(e).find(c.failure), std::string::npos) << describe(e);
            continue;
        }
        const Definitions defs = parseWsdl("main.wsdl", m.loader());
        ASSERT_EQ(defs.services.size(), 1u);
        EXPECT_EQ(defs.services[0].name, c.utf8);
        // The byte 0xE9 of the imported document has become the two bytes C3 A9, and the element
        // is found under its UTF-8 name.
        EXPECT_EQ(defs.elements.count(QNameView{"urn:x", "caf\xC3\xA9"}), 1u);
    }
}

}  // namespace
}  // namespace tarvik::soap
