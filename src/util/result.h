/*
 * Carries either a value or an Error through one return, with Status as the form that holds no
 * value. Result<T> keeps the two in one std::variant, the value at index 0 and the Error at index
 * 1. The class is nodiscard, so a caller that drops a returned Result gets a compiler warning.
 */
#pragma once
// Expected failures travel as values; "the process stops" conditions throw Fatal (fatal.h).

#include <string>
#include <utility>
#include <variant>

namespace zarn {

enum class ErrorKind {
    NotFound,
    Unreachable,
    Timeout,
    Corrupt,
    Io,
    Database,
    Invalid,
    Refused,
    Other,
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
};

inline Error make_error(ErrorKind kind, std::string message) {
    return Error{kind, std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
  public:
    // Both constructors are implicit, so a function returning Result<T> can return a T or a
    // make_error result directly.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // value(), * and -> go through std::get, which throws std::bad_variant_access when the Result
    // holds an Error; check ok() first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Likewise error() and kind() throw when the Result holds a value.
    const Error& error() const { return std::get<1>(v_); }
    ErrorKind kind() const { return error().kind; }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    // A default-constructed Status is success; its error() then returns a default Error that
    // stands for no failure, so read it only after ok() is false.
    Result() = default;
    Result(Error error) : err_(std::move(error)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const { return err_; }
    ErrorKind kind() const { return err_.kind; }

  private:
    Error err_;
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace zarn
