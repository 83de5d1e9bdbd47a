/*
 * Builds error values as shared immutable records linked through their causes, and matches them by
 * comparing record pointers along that chain.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : rep_(std::make_shared<const Rep>(
          Rep{std::move(message), std::make_shared<const Error>(cause)})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Message();
  return Error(std::move(text), cause);
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Copies share one record, so pointer equality finds them even several causes deep.
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

}  // namespace base
