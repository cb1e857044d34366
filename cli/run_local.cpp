// The local commands: the date texts of Util (encode and decode are in
// stream_codec.cpp).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/files.hpp"
#include "cli/json.hpp"
#include "util/ansi.hpp"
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
