/// @file
/// @brief The one exception type of the C++ API, and its non-throwing form.
#pragma once

#if __cplusplus < 202002L
#error "the tarvikws headers need C++20 (-std=c++20 or later)"
#endif

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

/// @brief The C++ API of the port community platform's web-service client.
namespace tarvikws {

/// @brief A failure of the client: a call the platform refused, a transport
/// or SOAP failure, or an argument the client cannot use.
///
/// Every failure of tarvikws::Client is one of these. It carries the same
/// number, source and description that a COM caller reads from `Err`, and
/// the number's name (errorName()): "ReplyStatus" for a reply whose status
/// is not "00", "Timeout", "ConnectionRefused", and so on.
class Error : public std::runtime_error {
public:
    /// @brief An error with the given parts; what() reads "NAME (NUMBER): DESCRIPTION".
    /// @param name the number's name, as errorName() gives it
    /// @param number the automation error number
    /// @param source where the error arose (empty when it names no source)
    /// @param description what failed, in UTF-8
    Error(std::string name, std::int32_t number, std::string source, std::string description);

    /// @brief The number's name, as errorName() gives it.
    const std::string& name() const noexcept { return name_; }
    /// @brief The automation error number: 1 to 94 for the component's own
    /// numbers, 0x80041001 and up (as a signed number) for the SOAP client's.
    std::int32_t number() const noexcept { return number_; }
    /// @brief The error's source, in UTF-8. For "ReplyStatus" the whole reply
    /// of the platform, status included; empty for most other errors.
    const std::string& source() const noexcept { return source_; }
    /// @brief What failed, in UTF-8. For "ReplyStatus" the whole reply of the
    /// platform ("10|Invalid user or password"). It never holds a password.
    const std::string& description() const noexcept { return description_; }

private:
    std::string name_;
    std::int32_t number_;
    std::string source_;
    std::string description_;
};

/// @brief The name of an error number: "ReplyStatus" (1), "ItemOutOfRange"
/// (2), "InvalidArgument" (5), "Overflow" (6), "SubscriptOutOfRange" (9),
/// "TypeMismatch" (13), "InvalidUseOfNull" (94), the SOAP client's names
/// ("WsdlUnreadable", "Timeout", ...; docs/cpp-api.md lists them all), and
/// "AutomationError" for a number that has no name of its own.
std::string_view errorName(std::int32_t number) noexcept;

/// @brief The outcome of a call made through attempt(): its value, or the
/// Error it failed with.
/// @tparam T the call's result type (void for calls without one)
template <typename T>
class [[nodiscard]] Result {
public:
    /// @brief A success holding value.
    /// @param value the call's result
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    /// @brief A failure holding error.
    /// @param error what the call failed with
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    /// @brief Whether the call succeeded.
    bool ok() const noexcept { return state_.index() == 0; }
    /// @brief Whether the call succeeded.
    explicit operator bool() const noexcept { return ok(); }
    /// @brief The result; throws the Error when the call failed.
    const T& value() const& {
        if (!ok()) throw std::get<1>(state_);
        return std::get<0>(state_);
    }
    /// @brief The result, moved out; throws the Error when the call failed.
    T&& value() && {
        if (!ok()) throw std::get<1>(state_);
        return std::get<0>(std::move(state_));
    }
    /// @brief The result, or fallback when the call failed.
    /// @param fallback what a failed call gives
    T valueOr(T fallback) const& { return ok() ? std::get<0>(state_) : std::move(fallback); }
    /// @brief The Error; only when ok() is false (std::bad_variant_access otherwise).
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

/// @brief The outcome of a call without a result: success, or the Error.
template <>
class [[nodiscard]] Result<void> {
public:
    /// @brief A success.
    Result() = default;
    /// @brief A failure holding error.
    /// @param error what the call failed with
    Result(Error error) : error_(std::in_place_index<1>, std::move(error)) {}

    /// @brief Whether the call succeeded.
    bool ok() const noexcept { return error_.index() == 0; }
    /// @brief Whether the call succeeded.
    explicit operator bool() const noexcept { return ok(); }
    /// @brief Throws the Error when the call failed; nothing otherwise.
    void value() const {
        if (!ok()) throw std::get<1>(error_);
    }
    /// @brief The Error; only when ok() is false (std::bad_variant_access otherwise).
    const Error& error() const { return std::get<1>(error_); }

private:
    std::variant<std::monostate, Error> error_;
};

/// @brief The non-throwing form of any call: runs call() and gives its result,
/// or the tarvikws::Error it threw, as a Result.
///
/// Only tarvikws::Error is caught; anything else (std::bad_alloc, say)
/// passes through.
/// @code
/// auto body = tarvikws::attempt([&] { return client.message(id); });
/// if (!body) std::cerr << id << ": " << body.error().what() << '\n';
/// @endcode
/// @param call any callable taking no argument
template <typename Call>
auto attempt(Call&& call) -> Result<std::invoke_result_t<Call>> {
    using T = std::invoke_result_t<Call>;
    try {
        if constexpr (std::is_void_v<T>) {
            std::forward<Call>(call)();
            return Result<void>();
        } else {
            return Result<T>(std::forward<Call>(call)());
        }
    } catch (const Error& e) {
        return Result<T>(e);
    }
}

}  // namespace tarvikws
