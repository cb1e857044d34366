// A small JSON writer for the command's --json output: objects, arrays,
// strings, integers, booleans and null, written compactly on one line.
// Strings are UTF-8; quotes, backslashes and control characters are escaped,
// and invalid UTF-8 is replaced so that the output is always valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::cli {

class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    // The name of the next member of the current object.
    JsonWriter& key(std::string_view name);
    JsonWriter& value(std::string_view utf8);
    JsonWriter& value(const char* utf8) { return value(std::string_view(utf8)); }
    JsonWriter& value(int64_t number);
    JsonWriter& value(int32_t number) { return value(static_cast<int64_t>(number)); }
    JsonWriter& value(bool b);
    JsonWriter& null();
    // A value that is a complete JSON text already (another writer's str()).
    JsonWriter& raw(std::string_view json);

    const std::string& str() const { return out_; }

private:
    void beforeValue();
    JsonWriter& open(char bracket);
    JsonWriter& close(char bracket);

    std::string out_;
    // One entry per open container: whether it already holds a value.
    std::vector<bool> hasValue_;
    bool afterKey_ = false;
};

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool isValidUtf8(std::string_view s);

// The JSON string literal of a UTF-8 text, quotes included.
std::string jsonQuote(std::string_view utf8);

}  // namespace tarvik::cli
