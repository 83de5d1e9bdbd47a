#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// An error value: a text that reaches logs and HTTP answers, and optionally the
// error that caused it. Errors are cheap to copy (one shared pointer) and are
// compared by identity: a copy of an error `Is` the original, a new error with
// the same text is not. Shared errors (storage::ErrQueueNotFound and the like)
// are made once and handed out as copies.
class Error {
 public:
  explicit Error(std::string message);
  // An error with its own text that keeps `cause` for `Is` and `Cause`.
  Error(std::string message, const Error& cause);

  // "context: cause text", keeping `cause`.
  static Error Wrap(std::string_view context, const Error& cause);

  const std::string& Message() const { return rep_->message; }
  // The error this one was made from, or null.
  const Error* Cause() const { return rep_->cause.get(); }
  // True when this error or one of its causes is `target` (or a copy of it).
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& error) { return std::unexpected(error); }

}  // namespace base
