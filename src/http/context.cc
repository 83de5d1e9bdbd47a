/*
 * Implements the state that the stages of one request share: header storage, the hand-over of
 * deferred answers, request lookups, the chain position and the response helpers. Reset must come
 * first, since it installs the request, response and chain pointers that the other methods
 * dereference without a check. Next then walks the chain by advancing index_, and Abort ends that
 * walk by moving the same index past the end. An answer put off through Defer returns as a Finish
 * given to RunFinish, and faulted_ decides whether it and the on-finish hooks still run.
 */
#include "http/context.h"

#include <stdexcept>

#include "base/text.h"
#include "http/url.h"

namespace http {

const base::Error ErrBodyTooLarge("http: request body too large");

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Space and comma pass; the bound at 0x7f shuts out DEL and the bytes of multi-byte UTF-8 text.
bool ValidCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

}  // namespace

const std::string* Headers::Get(std::string_view name) const {
  for (size_t i = 0; i < size_; ++i) {
    if (base::EqualFoldAscii(fields_[i].name, name)) return &fields_[i].value;
  }
  return nullptr;
}

std::string_view Headers::Value(std::string_view name) const {
  const std::string* v = Get(name);
  return v ? std::string_view(*v) : std::string_view();
}

void Headers::Set(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < size_; ++i) {
    if (base::EqualFoldAscii(fields_[i].name, name)) {
      fields_[i].value.assign(value);
      // Drop any later field of the same name.
      size_t out = i + 1;
      // Swapping moves dropped fields into the spare tail with their buffers intact. Setting A on
      // A, B, A, C keeps B in slot 1, swaps C into slot 2 and leaves size_ at 3.
      for (size_t j = i + 1; j < size_; ++j) {
        if (!base::EqualFoldAscii(fields_[j].name, name)) {
          if (out != j) std::swap(fields_[out], fields_[j]);
          ++out;
        }
      }
      size_ = out;
      return;
    }
  }
  Add(name, value);
}

// Growing the vector may move the fields, so pointers from Get and views from Value must not be
// held across an Add.
void Headers::Add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) fields_.emplace_back();
  fields_[size_].name.assign(name);
  fields_[size_].value.assign(value);
  ++size_;
}

void Headers::Remove(std::string_view name) {
  size_t out = 0;
  for (size_t j = 0; j < size_; ++j) {
    if (!base::EqualFoldAscii(fields_[j].name, name)) {
      if (out != j) std::swap(fields_[out], fields_[j]);
      ++out;
    }
  }
  size_ = out;
}

Deferred& Deferred::operator=(Deferred&& other) noexcept {
  if (this != &other) {
    // A deferral this handle still holds is answered before the new one replaces it; otherwise its
    // client would be left without the 500.
    drop();
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Deferred::~Deferred() { drop(); }

void Deferred::Complete(Finish finish) {
  if (!sink_) return;
  // Emptying sink_ before Deliver means a repeated Complete, or the destructor, finds nothing to
  // deliver even if Deliver throws.
  auto sink = std::move(sink_);
  sink->Deliver(std::move(finish));
}

// Runs from the destructor and the noexcept move assignment, where an escaping exception would
// terminate the process. The empty Finish is what RunFinish turns into a 500.
void Deferred::drop() noexcept {
  if (!sink_) return;
  auto sink = std::move(sink_);
  try {
    sink->Deliver(Finish());
  } catch (...) {
    // Out of memory while handing over: the sink's own destructor still
    // releases the connection.
  }
}

// Leaves deferrer_ as it is, so it carries over between requests. Route, parameters and the
// body-size flag are cleared, so they have to be set after this call.
void Context::Reset(Request* request, Response* response, const HandlerChain* chain) {
  request_ = request;
  response_ = response;
  chain_ = chain;
  index_ = SIZE_MAX;
  params_.clear();
  decoded_params_.clear();
  route_method_ = {};
  route_pattern_ = {};
  values_.clear();
  body_too_large_ = false;
  close_connection_ = false;
  send_nothing_ = false;
  deferred_ = false;
  faulted_ = false;
  on_finish_.clear();
  finish_guard_.clear();
  on_gone_.clear();
}

Deferred Context::Defer() {
  if (deferrer_ == nullptr) throw std::logic_error("http: Defer on a context no server runs");
  if (deferred_) throw std::logic_error("http: the answer was already deferred");
  Deferred handle(deferrer_->BeginDeferral());
  // Set after BeginDeferral returns, so a throw there does not leave the context marked as
  // deferred.
  deferred_ = true;
  return handle;
}

void Context::OnFinish(std::move_only_function<void(Context&)> hook) {
  on_finish_.push_back(std::move(hook));
}

void Context::OnClientGone(std::move_only_function<void()> hook) {
  on_gone_.push_back(std::move(hook));
}

void Context::OnFinishFault(std::move_only_function<void(Context&, std::exception_ptr)> guard) {
  if (finish_guard_.empty()) finish_guard_.push_back(std::move(guard));
}

void Context::RunFinish(Deferred::Finish& finish) {
  if (faulted_) return;
  if (!finish) {
    // A dropped handle: nothing said what to answer.
    response_->status = 500;
    response_->body.clear();
    response_->written = true;
    return;
  }
  try {
    finish(*this);
  } catch (...) {
    // Set before the guard runs, so RunFinishHooks skips the hooks however the guard ends.
    faulted_ = true;
    if (!finish_guard_.empty()) {
      try {
        finish_guard_.front()(*this, std::current_exception());
        return;
      } catch (...) {
      }
    }
    // Reached without a guard or when the guard threw too; replaces whatever status and body the
    // failed finish left, while headers stay.
    response_->status = 500;
    response_->body.clear();
    response_->written = true;
  }
}

void Context::RunFinishHooks() {
  if (faulted_) {
    on_finish_.clear();
    return;
  }
  // A hook may add another; indexes stay valid as the vector grows.
  for (size_t i = 0; i < on_finish_.size(); ++i) {
    // The hook runs from a local because an OnFinish call inside it may reallocate the vector.
    auto hook = std::move(on_finish_[i]);
    try {
      if (hook) hook(*this);
    } catch (...) {
    }
  }
  on_finish_.clear();
}

// Call at most once per match: the clear destroys the strings that params_ points to after a
// successful run. On false, earlier parameters are already decoded and the rest are still raw.
bool Context::DecodeParams() {
  decoded_params_.clear();
  decoded_params_.reserve(params_.size());  // the views below stay valid
  for (auto& [name, value] : params_) {
    auto decoded = PathUnescape(value);
    if (!decoded) return false;
    decoded_params_.push_back(std::move(*decoded));
    value = decoded_params_.back();
  }
  return true;
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Context::GetQuery(std::string_view name) const {
  // Queries are small and usually read once or twice: parsing on demand
  // costs less than keeping a parsed copy per request.
  for (auto& [key, value] : ParseQuery(request_->raw_query)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

std::string Context::Query(std::string_view name) const {
  auto v = GetQuery(name);
  return v ? std::move(*v) : std::string();
}

// A pair with a forbidden byte in its value is skipped and the search goes on, through later
// Cookie fields as well. Cookie names, unlike header names, must match in case.
std::optional<std::string> Context::Cookie(std::string_view name) const {
  for (const auto& field : request_->headers) {
    if (!base::EqualFoldAscii(field.name, "Cookie")) continue;
    std::string_view line = Trim(field.value);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The size test keeps a lone quote from serving as both ends; it then fails the byte check.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (unsigned char c : value) valid = valid && ValidCookieValueByte(c);
      if (!valid) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

base::Result<std::string_view> Context::ReadBody() const {
  if (body_too_large_) return std::unexpected(ErrBodyTooLarge);
  return std::string_view(request_->body);
}

void Context::Set(std::string_view key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(key), std::move(value));
}

// The pointer leads into values_, so a Set that adds a key may invalidate it.
const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Nested calls share index_. With three stages where stage 0 calls Next, the inner loop runs 1 and
// 2 and stops at 3; the outer loop then steps to 4 and ends, so nothing runs twice.
void Context::Next() {
  ++index_;
  while (index_ < chain_->size()) {
    (*chain_)[index_](*this);
    ++index_;
  }
}

// Loops still unwinding keep incrementing index_; starting at half the range leaves room before it
// could wrap to 0.
void Context::Abort() { index_ = kAborted; }

bool Context::IsAborted() const { return index_ >= kAborted && index_ != SIZE_MAX; }

void Context::AbortWithStatus(int status) {
  response_->status = status;
  response_->written = true;
  Abort();
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  response_->status = status;
  if (!response_->headers.Has("Content-Type")) response_->headers.Set("Content-Type", content_type);
  response_->body = std::move(body);
  response_->written = true;
}

void Context::Redirect(int status, std::string_view location) {
  std::string url(location);
  const bool has_scheme_or_host = [&] {
    if (url.starts_with("//")) return true;
    size_t colon = url.find(':');
    size_t slash = url.find('/');
    return colon != std::string::npos && (slash == std::string::npos || colon < slash);
  }();
  if (!has_scheme_or_host) {
    if (url.empty() || url[0] != '/') {
      std::string_view old_path = request_->path.empty() ? "/" : std::string_view(request_->path);
      // With request path "/a/b", the target "c" becomes "/a/c".
      url.insert(0, old_path.substr(0, old_path.rfind('/') + 1));
    }
    // The query is cut off first so that cleaning the path cannot alter slashes or dots inside it.
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    const bool trailing = url.ends_with('/');
    url = base::CleanPath(url);
    if (trailing && !url.ends_with('/')) url.push_back('/');
    url += query;
  }
  // Read before Content-Type is set below, because it also decides whether the HTML body is
  // written.
  const bool had_type = response_->headers.Has("Content-Type");
  response_->headers.Set("Location", HexEscapeNonAscii(url));
  const std::string_view method = request_->method;
  if (!had_type && (method == "GET" || method == "HEAD")) {
    response_->headers.Set("Content-Type", "text/html; charset=utf-8");
  }
  response_->status = status;
  response_->body.clear();
  if (!had_type && method == "GET") {
    response_->body.append("<a href=\"").append(base::HtmlEscape(url)).append("\">");
    response_->body.append(StatusText(status)).append("</a>.\n\n");
  }
  response_->written = true;
}

}  // namespace http
