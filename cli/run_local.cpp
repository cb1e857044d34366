// The local commands: the Util helpers on files and standard input.
#include "cli/files.hpp"
#include "cli/output.hpp"
#include "cli/runners.hpp"
#include "util/util.hpp"
#include "util/value.hpp"

namespace tarvik::cli {

namespace {

// The value alone as text with a line break, or {key: value}.
void emit(Context& ctx, const char* key, const std::string& value) {
    if (ctx.output.json()) ctx.output.jsonValue(key, value);
    else ctx.output.line("", value);
}

}  // namespace

void runEncode(Context& ctx) {
    Util util;
    const Value result = util.Encode64(Value(bodyFromBytes(readInput(ctx.o.args, 0, ctx.in), ctx.o.has("--raw"))));
    emit(ctx, "base64", toUtf8(result.toText()));
}

void runDecode(Context& ctx) {
    Util util;
    const Value result = util.Base64Decode(Value(fromUtf8(readInput(ctx.o.args, 0, ctx.in))));
    const BStr text = result.toText();
    if (ctx.output.json()) ctx.output.jsonValue("text", toUtf8(text));
    else ctx.output.write(bodyToBytes(ctx.output.cleanBody(text), ctx.o.has("--raw")));
}

void runDateText(Context& ctx) {
    const std::string& text = ctx.o.args[0];
    const auto date = parseIsoDateTime(text);
    if (!date)
        throw AutomationError(errnum::kTypeMismatch,
                              fromUtf8("not an ISO 8601 date-time (2011-03-14T16:30:45): " + text));
    emit(ctx, "dateText", toUtf8(Util().DateToString(*date)));
}

void runTextDate(Context& ctx) {
    double date = 0;
    try {
        date = Util().StrToDate(fromUtf8(ctx.o.args[0]));
    } catch (const AutomationError& e) {
        throw AutomationError(e.number(), fromUtf8(toUtf8(e.description()) +
                                                   ": expected a 14-digit date text, yyyymmddhhmmss, such as "
                                                   "20110314163045"));
    }
    emit(ctx, "date", formatIsoDateTime(date));
}

}  // namespace tarvik::cli
