// The web console's pieces: its page, script and style (built in), and the
// helpers its JSON API is written with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::sim::console {

const char* pageHtml();
const char* scriptJs();
const char* styleCss();

// Appends text as a JSON string: quotes, backslashes and control characters
// escaped, bytes that are not UTF-8 as U+FFFD.
void appendJson(std::string& out, std::string_view text);
std::string json(std::string_view text);

// The bytes as Windows-1252 text, in UTF-8; false (and out empty) when they
// are not text: a control character other than tab and line breaks, or a
// byte the code page leaves undefined.
bool windows1252Text(std::string_view bytes, std::string& out);
// The bytes as space-separated hex pairs.
std::string hex(std::string_view bytes);

}  // namespace tarvik::sim::console
