/*
 * Pins down the exact text of the command's JSON output and the masking of secrets. Quoting and
 * redaction run over tables of input and expected text, and each input is put in the failure trace
 * to identify its row. The writer is checked through one nested document compared as a whole.
 */
#include <gtest/gtest.h>

#include "cli/json.hpp"
#include "cli/redact.hpp"

namespace tarvik::cli {
namespace {

TEST(JsonQuote, EscapesWhatJsonRequires) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {"/", "\"/\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\xa2", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\xa2\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
        // Invalid UTF-8: a lone continuation byte, a truncated sequence, an
        // overlong form, an encoded surrogate.
        {"a\x80z", "\"a\\ufffdz\""},
        {"\xc3", "\"\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(jsonQuote(in), out);
    }
}

TEST(JsonWriter, NestsObjectsAndArraysWithCommas) {
    JsonWriter w;
    w.beginObject().key("count").value(int32_t{2}).key("entries").beginArray();
    w.beginObject().key("a").value("x").key("b").null().endObject();
    w.beginObject().key("ok").value(true).endObject();
    // An empty array straight after a number shows that opening a container also writes the
    // separating comma: "-2147483648,[]".
    w.value(int64_t{-2147483648LL}).beginArray().endArray();
    w.endArray().key("k\"ey").value("v").endObject();
    EXPECT_EQ(w.str(),
              "{\"count\":2,\"entries\":[{\"a\":\"x\",\"b\":null},{\"ok\":true},-2147483648,[]],\"k\\\"ey\":\"v\"}");
}

TEST(Redactor, MasksEveryFormOfEverySecret) {
    Redactor r;
    r.add("");  // ignored
    EXPECT_EQ(r.apply("unchanged"), "unchanged");
    r.add("a<b\"");
    r.add("zz");
    // A secret is matched raw, XML-escaped with or without the quote escaped, and JSON-escaped.
    // The mask is eight asterisks whatever the secret's length, and neighbouring masks are not
    // merged: the last row ends in sixteen. In "zzz" the first two characters match and one z
    // stays.
    const std::pair<std::string, std::string> cases[] = {
        {"a<b\"", "********"},
        {"x a&lt;b\" y", "x ******** y"},
        {"a&lt;b&quot;", "********"},
        {"\"a<b\\\"\"", "\"********\""},
        {"zzz", "********z"},
        {"a<b", "a<b"},
        {"zz a<b\"zz", "******** ****************"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(r.apply(in), out);
    }
    // Just the raw secrets are listed, in the order added, without their escaped forms or the
    // ignored empty one.
    EXPECT_EQ(r.secrets(), (std::vector<std::string>{"a<b\"", "zz"}));
}

}  // namespace
}  // namespace tarvik::cli
