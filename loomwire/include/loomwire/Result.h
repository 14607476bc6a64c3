#pragma once
// Error and Result<T>: the outcome of a property access, an action or a host
// query. A Result holds either a value (Result<void>: nothing) or an Error.

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "loomwire/Export.h"

namespace loomwire {

class LOOMWIRE_API Error {
public:
    Error() = default;
    explicit Error(std::string message) : message(std::move(message)) {}
    explicit Error(const char* message) : message(message ? message : "") {}

    const std::string& getMessage() const { return message; }
    const char* what() const { return message.c_str(); }

    std::string message;
};

// Result<T>: implicitly constructible from a T (success) or an Error (failure).
// value() on a failure throws std::logic_error carrying the error message;
// error() on a success returns an Error with an empty message.
template <typename T>
class Result {
public:
    Result(const T& value) : state(std::in_place_index<0>, value) {}
    Result(T&& value) : state(std::in_place_index<0>, std::move(value)) {}
    Result(const Error& error) : state(std::in_place_index<1>, error) {}
    Result(Error&& error) : state(std::in_place_index<1>, std::move(error)) {}

    static Result success(T value) { return Result(std::move(value)); }
    static Result failure(Error error) { return Result(std::move(error)); }
    static Result failure(const std::string& message) { return Result(Error(message)); }
    static Result failure(const char* message) { return Result(Error(message)); }

    bool isOk() const { return state.index() == 0; }
    bool ok() const { return isOk(); }
    bool isError() const { return !isOk(); }
    explicit operator bool() const { return isOk(); }

    const T& value() const& {
        if (!isOk()) throw std::logic_error("Result holds an error: " + std::get<1>(state).message);
        return std::get<0>(state);
    }
    T& value() & {
        if (!isOk()) throw std::logic_error("Result holds an error: " + std::get<1>(state).message);
        return std::get<0>(state);
    }
    T value() && {
        if (!isOk()) throw std::logic_error("Result holds an error: " + std::get<1>(state).message);
        return std::move(std::get<0>(state));
    }
    const T* operator->() const { return &value(); }

    Error error() const { return isOk() ? Error() : std::get<1>(state); }

private:
    std::variant<T, Error> state;
};

template <>
class Result<void> {
public:
    Result() = default;  // success
    Result(const Error& error) : failed(true), err(error) {}
    Result(Error&& error) : failed(true), err(std::move(error)) {}

    static Result success() { return Result(); }
    static Result failure(Error error) { return Result(std::move(error)); }
    static Result failure(const std::string& message) { return Result(Error(message)); }
    static Result failure(const char* message) { return Result(Error(message)); }

    bool isOk() const { return !failed; }
    bool ok() const { return isOk(); }
    bool isError() const { return failed; }
    explicit operator bool() const { return isOk(); }

    // Throws std::logic_error when the result is an error (mirrors Result<T>).
    void value() const {
        if (failed) throw std::logic_error("Result holds an error: " + err.message);
    }
    Error error() const { return failed ? err : Error(); }

private:
    bool failed = false;
    Error err;
};

}  // namespace loomwire
