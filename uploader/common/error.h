// Errors as values: one message, an optional wrapped cause, and an identity
// that callers test instead of comparing texts.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vellik {

// The identity of one named error value (errBusy, errSelectionCancelled, ...).
// Compared by address, so every named error is a distinct constant.
struct ErrorTag {
    const char* message;
};

struct Error {
    std::string message;
    const ErrorTag* tag = nullptr;   // a named error value
    int status = 0;                  // the HTTP status this error stands for
    int code = 0;                    // errno of a failed system call
    std::string op;                  // with path: a file-path error
    std::string path;
    std::shared_ptr<const Error> cause;
    std::any detail;                 // what a named error carries for its callers (a list, ...)
};

// A plain error with a message.
Error makeError(std::string message);
// The named error value for tag.
Error makeError(const ErrorTag& tag);
// message stands for "...%w..." already formatted with cause's message; the
// cause stays testable.
Error wrap(std::string message, Error cause);
// A failed system call on a path: "op path: reason".
Error pathError(std::string op, std::string path, int code);
// A failed system call without a path: "op: reason".
Error systemError(std::string op, int code);
// "status %d", comparable by code.
Error statusError(int status);

// Tests that walk the cause chain.
bool is(const Error& err, const ErrorTag& tag);
bool hasStatus(const Error& err, int status);
bool hasCode(const Error& err, int code);
bool notExist(const Error& err);
// The first HTTP status along the chain; 0 when there is none.
int statusOf(const Error& err);

// The error without file paths: a file-path error becomes "op: reason",
// still wrapping the original so that its identity survives.
Error pathless(const Error& err);

// The lower-case reason for an errno value ("no such file or directory").
std::string reason(int code);

// A text in double quotes with backslash escapes, for "%q".
std::string quote(const std::string& text);

// The value of a fallible function, or its error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// "error or none".
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *e_; }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace vellik
