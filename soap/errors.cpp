#include "soap/errors.hpp"

#include <algorithm>

namespace tarvik::soap {

void fail(Err e, const BStr& description) { throw AutomationError(errorNumber(e), description); }

void fail(Err e, std::string_view utf8Description) { fail(e, fromUtf8(utf8Description)); }

std::string shownUrl(std::string_view url) {
    const size_t start = url.find("://");
    if (start == std::string_view::npos) return std::string(url);
    const size_t hostEnd = std::min(url.find_first_of("/?#", start + 3), url.size());
    const size_t at = url.substr(0, hostEnd).rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start + 3)) + std::string(url.substr(at + 1));
}

}  // namespace tarvik::soap
