#include "soap/errors.hpp"

namespace tarvik::soap {

void fail(Err e, const BStr& description) { throw AutomationError(errorNumber(e), description); }

void fail(Err e, std::string_view utf8Description) { fail(e, fromUtf8(utf8Description)); }

}  // namespace tarvik::soap
