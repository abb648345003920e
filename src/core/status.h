#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kelvra {

// The kind of a failure. The message is what the user sees, exactly as it will
// be shown; the code lets callers tell cancellation and deadline expiry apart
// from other failures after the message has been wrapped.
enum class Code : uint8_t {
  kOk,
  kInvalidArgument,
  kNotFound,
  kUnauthenticated,
  kPermissionDenied,
  kCancelled,
  kDeadlineExceeded,
  kUnavailable,
  kInternal,
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // OK

  static Status InvalidArgument(std::string msg) { return {Code::kInvalidArgument, std::move(msg)}; }
  static Status NotFound(std::string msg) { return {Code::kNotFound, std::move(msg)}; }
  static Status Unauthenticated(std::string msg) { return {Code::kUnauthenticated, std::move(msg)}; }
  static Status PermissionDenied(std::string msg) { return {Code::kPermissionDenied, std::move(msg)}; }
  static Status Cancelled(std::string msg) { return {Code::kCancelled, std::move(msg)}; }
  static Status DeadlineExceeded(std::string msg) { return {Code::kDeadlineExceeded, std::move(msg)}; }
  static Status Unavailable(std::string msg) { return {Code::kUnavailable, std::move(msg)}; }
  static Status Internal(std::string msg) { return {Code::kInternal, std::move(msg)}; }
  static Status FromCode(Code code, std::string msg) { return {code, std::move(msg)}; }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

  // A status of the same code whose message is `msg`: the %w of a wrapping
  // message. Wrapping keeps the code, so a wrapped cancellation is still one.
  Status WithMessage(std::string msg) const { return {code_, std::move(msg)}; }

  bool operator==(const Status&) const = default;

 private:
  Status(Code code, std::string msg) : code_(code), message_(std::move(msg)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

// The texts a context reports when it ends.
inline constexpr std::string_view kCancelledText = "context canceled";
inline constexpr std::string_view kDeadlineText = "context deadline exceeded";

}  // namespace kelvra

#define KELVRA_RETURN_IF_ERROR(expr) KELVRA_RETURN_IF_ERROR_IMPL(KELVRA_STATUS_CONCAT(_kelvra_st_, __COUNTER__), expr)
#define KELVRA_STATUS_CONCAT_INNER(a, b) a##b
#define KELVRA_STATUS_CONCAT(a, b) KELVRA_STATUS_CONCAT_INNER(a, b)
// A name of its own per use, so that a use inside another's expression (a
// lambda) shadows nothing.
#define KELVRA_RETURN_IF_ERROR_IMPL(st, expr) \
  do {                                        \
    ::kelvra::Status st = (expr);             \
    if (!st.ok()) return st;                  \
  } while (0)

#define KELVRA_CONCAT_INNER(a, b) a##b
#define KELVRA_CONCAT(a, b) KELVRA_CONCAT_INNER(a, b)
#define KELVRA_ASSIGN_OR_RETURN(lhs, expr) \
  KELVRA_ASSIGN_OR_RETURN_IMPL(KELVRA_CONCAT(_kelvra_res_, __LINE__), lhs, expr)
#define KELVRA_ASSIGN_OR_RETURN_IMPL(res, lhs, expr) \
  auto res = (expr);                                 \
  if (!res.ok()) return res.status();                \
  lhs = std::move(res).value()
