#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/context.h"

namespace http {

class Router;

// How a route's chain is run.
struct RouteOptions {
  // The chain is quick and never blocks (no password hashing, no waiting for
  // the disk): it runs on the connection's I/O thread, saving the hand-off to
  // the worker pool. Blocking chains must leave this false, or they stall
  // every connection served by that thread.
  bool non_blocking = false;
};

// A set of routes under a common path prefix with its own middleware. Routes
// registered on a group run the group's middleware (and that of the groups
// around it) before their handler, in the order it was added; middleware
// added after a route was registered does not apply to that route.
//
// Groups are cheap handles into their Router, which must outlive them.
// Registration is not thread-safe and must finish before serving starts.
class RouteGroup {
 public:
  // A group nested in this one at `relative_path`, adding `middleware`.
  RouteGroup Group(std::string_view relative_path, HandlerChain middleware = {}) const;
  // Adds middleware for routes registered on this group from now on. On the
  // Router itself it also runs for paths that match no route (the
  // trailing-slash redirect aside): add it before registering routes.
  void Use(Handler middleware);

  // Registers `handler` for `method` at `relative_path`. A segment ":name"
  // matches one non-empty path segment; a final "*name" matches the rest of
  // the path, its value starting with "/". Static segments win over a
  // parameter, a parameter over a catch-all. A bad or clashing pattern is
  // recorded and reported by Router::RegistrationStatus.
  void Handle(std::string_view method, std::string_view relative_path, Handler handler,
              RouteOptions options = {});
  void GET(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("GET", p, std::move(h), o);
  }
  void POST(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("POST", p, std::move(h), o);
  }
  void PUT(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("PUT", p, std::move(h), o);
  }
  void DELETE(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("DELETE", p, std::move(h), o);
  }
  void HEAD(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("HEAD", p, std::move(h), o);
  }

  const std::string& BasePath() const { return base_path_; }

 protected:
  RouteGroup(Router* router, std::string base_path, HandlerChain middleware)
      : router_(router), base_path_(std::move(base_path)), middleware_(std::move(middleware)) {}

  Router* router_;
  std::string base_path_;
  HandlerChain middleware_;
};

// What the router decided for one request.
struct RouteMatch {
  enum class Kind {
    // A route matched: run `chain` with `params`.
    kRoute,
    // No route, but the path with its trailing slash added or removed has one:
    // answer with a redirect to `redirect_path` (decoded) before any middleware.
    kRedirect,
    // No route: run `chain` (the router's own middleware and not-found
    // stages) with status 404 preset; see Router::FinishNotFound.
    kNotFound,
  };
  Kind kind = Kind::kNotFound;
  const HandlerChain* chain = nullptr;
  bool non_blocking = false;
  std::string redirect_path;
  // For kRoute: the route's method and its path as registered
  // ("/api/v1/queues/:name"), views into the route table. Empty otherwise.
  std::string_view method;
  std::string_view pattern;
};

// The route table: routes per method in a tree of path segments, the
// router's own middleware (which also runs for paths that match no route)
// and the answers the router gives by itself: 404 "404 page not found" for
// a path that matches no route of the request's method (there is no 405),
// and the trailing-slash redirect.
//
// Lifecycle: built once before serving, then read-only; Find is safe from
// any number of threads.
class Router : public RouteGroup {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Stages run after the router's middleware for paths that match no route.
  void NoRoute(HandlerChain handlers);

  // The first registration error, if any.
  [[nodiscard]] base::Status RegistrationStatus() const;

  // Looks up `method` and the decoded `path`, filling `params` (views into
  // `path` and into the table) for a route.
  RouteMatch Find(std::string_view method, std::string_view path,
                  std::vector<std::pair<std::string_view, std::string_view>>& params) const;

  // After a not-found chain ran: if no stage wrote an answer and the status
  // is still 404, writes "404 page not found" as "text/plain".
  static void FinishNotFound(Response& response);

  // The trailing-slash redirect for `request` to the decoded `new_path`:
  // 301 for GET, 307 otherwise; an "X-Forwarded-Prefix" header, cleaned and
  // stripped of all but letters, digits, "/" and "-", goes in front.
  static void WriteTrailingSlashRedirect(Context& ctx, std::string_view new_path);

 private:
  friend class RouteGroup;
  struct Node;
  struct Tree;

  void addRoute(std::string_view method, const std::string& path, HandlerChain chain,
                RouteOptions options);
  void rebuildNotFound();
  void fail(std::string message);
  const Tree* treeFor(std::string_view method) const;
  bool lookup(const Tree& tree, std::string_view path, RouteMatch& match,
              std::vector<std::pair<std::string_view, std::string_view>>& params) const;

  std::vector<std::unique_ptr<Tree>> trees_;
  HandlerChain no_route_;
  HandlerChain not_found_chain_;
  std::optional<base::Error> error_;
};

}  // namespace http
