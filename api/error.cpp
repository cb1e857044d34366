// tarvikws::Error and the names of the error numbers (soap/errors.hpp
// names them, for the DLL's trace as well).
#include "tarvikws/error.hpp"

#include <utility>

#include "soap/errors.hpp"
#include "util/automation.hpp"

namespace tarvikws {

namespace {


// The number is written in signed decimal, and an empty description leaves out the colon too:
// ("Name", -5, "no reply") gives "Name (-5): no reply", while ("Name", -5, "") gives "Name (-5)".
std::string whatOf(std::string_view name, std::int32_t number, std::string_view description) {
    std::string out(name);
    out += " (";
    out += std::to_string(number);
    out += ")";
    if (!description.empty()) {
        out += ": ";
        out += description;
    }
    return out;
}

}  // namespace

// The base class is initialised before the members, so whatOf reads name and description while
// they are still whole; the moves below empty them only afterwards.
Error::Error(std::string name, std::int32_t number, std::string source, std::string description)
    : std::runtime_error(whatOf(name, number, description)),
      name_(std::move(name)),
      number_(number),
      source_(std::move(source)),
      description_(std::move(description)) {}

std::string_view errorName(std::int32_t number) noexcept { return tarvik::soap::errorName(number); }

namespace detail {

Error toError(const tarvik::AutomationError& e) {
    // Without a source of its own the error gets an empty one.
    return Error(std::string(errorName(e.number())), e.number(), e.hasSource() ? tarvik::toUtf8(e.source()) : std::string(),
                 tarvik::toUtf8(e.description()));
}

}  // namespace detail

}  // namespace tarvikws
