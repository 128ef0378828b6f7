// The few error kinds that domain code throws and the HTTP edge maps to
// statuses: value error -> 400, authentication -> 401, not found -> 404,
// anything else -> 500. Also the short text forms used in logs and answers.
#pragma once

#include <stdexcept>
#include <string>

namespace velmaro {

// Base of the system's own errors; kind() is the name shown before ": ".
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const noexcept { return "Error"; }
};

// Input the caller can correct (bad parameter, malformed JSON).
class ValueError : public Error {
  public:
    using Error::Error;
    const char* kind() const noexcept override { return "ValueError"; }
};

// Missing or refused credentials.
class AuthError : public Error {
  public:
    using Error::Error;
    const char* kind() const noexcept override { return "AuthError"; }
};

class NotFoundError : public Error {
  public:
    using Error::Error;
    const char* kind() const noexcept override { return "NotFoundError"; }
};

// A database statement failed (locked, constraint, I/O).
class DbError : public Error {
  public:
    DbError(const std::string& message, int code) : Error(message), code_(code) {}
    const char* kind() const noexcept override { return "DatabaseError"; }
    int code() const noexcept { return code_; }

  private:
    int code_;
};

// A failure of an outgoing HTTP exchange that carries a nested reason, so that
// exception_detail() can show the reason alone.
class NetworkError : public Error {
  public:
    enum class Reason { dns, connection, tls, http_status, timeout };
    NetworkError(Reason reason, const std::string& reason_text, const std::string& message)
        : Error(message), reason_(reason), reason_text_(reason_text) {}
    const char* kind() const noexcept override { return "NetworkError"; }
    Reason reason() const noexcept { return reason_; }
    const std::string& reason_text() const noexcept { return reason_text_; }

  private:
    Reason reason_;
    std::string reason_text_;
};

// Name of the error's kind: kind() for our own errors, "RuntimeError" for
// other runtime errors, "Error" for anything else.
std::string error_kind(const std::exception& error);

// "Kind: message", the form in which errors are stored, logged and answered.
std::string error_text(const std::exception& error);

// Short text of a network error: "DNS解析失败: " + resolver text for a failed
// name lookup, the nested reason alone for other NetworkErrors, else what().
std::string exception_detail(const std::exception& error);

} // namespace velmaro
