#pragma once
// What every step that can fail returns, in the host and in the commands alike: its value, or an Error. Shaped
// like std::expected (which this C++ version does not have yet), so it can become an alias of it later.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace mireo {

struct Error {
    std::string text;   // what the page shows, as is
    int curl_code = 0;  // for a failed HTTP exchange: libcurl's CURLcode, for the log; 0 otherwise

    // The code is for the log only: two errors are the same when they read the same.
    bool operator==(const Error& other) const { return text == other.text; }
};

// Builds the error side of any Result: `return failure("the folder cannot be written");`
inline Error failure(std::string text, int curl_code = 0) { return Error{std::move(text), curl_code}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    // Anything a T can be made from, as std::expected allows: `Result<json> r = true;`
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    static Result success(T value) { return Result(std::move(value)); }
    static Result failure(std::string text, int curl_code = 0) { return Result(Error{std::move(text), curl_code}); }

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() & { return std::get<1>(state_); }
    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

    bool operator==(const Result&) const = default;

private:
    std::variant<T, Error> state_;
};

// A step that gives nothing back but may fail.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    static Result success() { return {}; }
    static Result failure(std::string text, int curl_code = 0) { return Result(Error{std::move(text), curl_code}); }

    bool has_value() const { return !error_; }
    explicit operator bool() const { return has_value(); }

    Error& error() & { return *error_; }
    const Error& error() const& { return *error_; }

    bool operator==(const Result&) const = default;

private:
    std::optional<Error> error_;
};

}  // namespace mireo
