/*
 * Registers handlers under a method and path pattern and finds the chain that serves a request.
 * Groups add their base path and middleware to a route and pass it to the router, which files it
 * by path segment in one tree per method. A lookup walks that tree and answers a route, a redirect
 * to the same path with its final slash added or removed, or the not-found chain. A bad pattern is
 * kept as an error for RegistrationStatus. Nothing here takes a lock, so registration must be over
 * before lookups run on other threads.
 */
#include "http/router.h"

#include <fmt/format.h>

#include "base/text.h"
#include "http/url.h"

namespace http {

// A position in the tree, reached by matching whole segments. "/a" ends at the child "a", while
// "/a/" goes on to a child with empty text, so the two are separate routes.
struct Router::Node {
  struct Route {
    HandlerChain chain;
    bool non_blocking = false;
    std::string pattern;
  };
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  // A node has a single parameter child, so patterns that put a parameter here must agree on its
  // name.
  std::unique_ptr<Node> param;
  std::string param_name;
  // Holds a route instead of a child node because nothing may follow a catch-all.
  std::unique_ptr<Route> catch_all;
  std::string catch_all_name;
  // Null when the node is just a prefix of longer patterns, so a lookup tests it before accepting
  // the node.
  std::unique_ptr<Route> route;
};

struct Router::Tree {
  std::string method;
  Node root;
};

namespace {

std::string JoinPaths(std::string_view absolute, std::string_view relative) {
  if (relative.empty()) return std::string(absolute);
  std::string joined(absolute);
  joined.push_back('/');
  joined.append(relative);
  std::string final_path = base::CleanPath(joined);
  // The final slash tells two routes apart, so it is put back if cleaning dropped it.
  if (relative.back() == '/' && final_path.back() != '/') final_path.push_back('/');
  return final_path;
}

}  // namespace

// The middleware is copied: a later Use on this group does not reach the new one.
RouteGroup RouteGroup::Group(std::string_view relative_path, HandlerChain middleware) const {
  HandlerChain combined = middleware_;
  for (auto& m : middleware) combined.push_back(std::move(m));
  return RouteGroup(router_, JoinPaths(base_path_, relative_path), std::move(combined));
}

void RouteGroup::Use(Handler middleware) {
  middleware_.push_back(std::move(middleware));
  // The not-found chain starts with the router's own middleware. A subgroup's Use leaves it alone,
  // even if that group's base path is "/".
  if (static_cast<RouteGroup*>(router_) == this) router_->rebuildNotFound();
}

// The route takes the middleware as it stands now, so Use must come before Handle to affect it.
void RouteGroup::Handle(std::string_view method, std::string_view relative_path, Handler handler,
                        RouteOptions options) {
  HandlerChain chain = middleware_;
  chain.push_back(std::move(handler));
  router_->addRoute(method, JoinPaths(base_path_, relative_path), std::move(chain), options);
}

Router::Router() : RouteGroup(this, "/", {}) {}
Router::~Router() = default;

void Router::NoRoute(HandlerChain handlers) {
  no_route_ = std::move(handlers);
  rebuildNotFound();
}

void Router::rebuildNotFound() {
  not_found_chain_ = middleware_;
  for (const auto& h : no_route_) not_found_chain_.push_back(h);
}

// Keeps the first error and drops later ones; the caller can go on registering other routes.
void Router::fail(std::string message) {
  if (!error_) error_.emplace(std::move(message));
}

base::Status Router::RegistrationStatus() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

const Router::Tree* Router::treeFor(std::string_view method) const {
  for (const auto& t : trees_) {
    if (t->method == method) return t.get();
  }
  return nullptr;
}

void Router::addRoute(std::string_view method, const std::string& path, HandlerChain chain,
                      RouteOptions options) {
  if (method.empty()) return fail(fmt::format("http: empty method for path '{}'", path));
  if (path.empty() || path[0] != '/')
    return fail(fmt::format("http: path '{}' must begin with '/'", path));
  Tree* tree = const_cast<Tree*>(treeFor(method));
  if (!tree) {
    trees_.push_back(std::make_unique<Tree>());
    tree = trees_.back().get();
    tree->method = std::string(method);
  }
  // Moved into the tree once the whole pattern is accepted; a failure on the way discards it.
  auto route = std::make_unique<Node::Route>();
  route->chain = std::move(chain);
  route->non_blocking = options.non_blocking;
  route->pattern = path;

  Node* node = &tree->root;
  // Skips the leading slash. "/" then yields one empty segment, stored as a static child with
  // empty text.
  size_t pos = 1;
  while (true) {
    size_t slash = path.find('/', pos);
    std::string_view seg = std::string_view(path).substr(
        pos, slash == std::string::npos ? std::string::npos : slash - pos);
    const bool last = slash == std::string::npos;
    if (!seg.empty() && seg[0] == '*') {
      if (!last)
        return fail(fmt::format(
            "http: catch-all routes are only allowed at the end of the path in '{}'", path));
      if (seg.size() == 1) return fail(fmt::format("http: wildcards must be named in '{}'", path));
      if (node->catch_all) {
        return fail(fmt::format("http: handlers are already registered for path '{}'", path));
      }
      node->catch_all_name = std::string(seg.substr(1));
      node->catch_all = std::move(route);
      return;
    }
    Node* next = nullptr;
    if (!seg.empty() && seg[0] == ':') {
      if (seg.size() == 1) return fail(fmt::format("http: wildcards must be named in '{}'", path));
      std::string_view name = seg.substr(1);
      if (node->param) {
        if (node->param_name != name) {
          return fail(
              fmt::format("http: '{}' in new path '{}' conflicts with existing wildcard ':{}'", seg,
                          path, node->param_name));
        }
      } else {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      }
      next = node->param.get();
    } else {
      for (auto& [text, child] : node->statics) {
        if (text == seg) next = child.get();
      }
      if (!next) {
        node->statics.emplace_back(std::string(seg), std::make_unique<Node>());
        next = node->statics.back().second.get();
      }
    }
    node = next;
    if (last) break;
    pos = slash + 1;
  }
  if (node->route)
    return fail(fmt::format("http: handlers are already registered for path '{}'", path));
  node->route = std::move(route);
}

using Params = std::vector<std::pair<std::string_view, std::string_view>>;

bool Router::lookup(const Tree& tree, std::string_view path, RouteMatch& match,
                    Params& params) const {
  // Walks the tree for the segment starting at `pos` (just after a "/"),
  // preferring static segments, then the parameter, then the catch-all, and
  // backing up when a preferred branch leads nowhere.
  struct Walker {
    std::string_view path;
    Params& params;
    const Node::Route* Run(const Node& n, size_t pos) {
      size_t slash = path.find('/', pos);
      const bool last = slash == std::string_view::npos;
      std::string_view seg = path.substr(pos, last ? std::string_view::npos : slash - pos);
      // With "/users/new/edit" and "/users/:id", the path "/users/new" reaches the static "new",
      // finds no route there and falls through to the parameter with id = "new".
      for (const auto& [text, child] : n.statics) {
        if (text != seg) continue;
        if (last) {
          if (child->route) return child->route.get();
        } else if (const Node::Route* r = Run(*child, slash + 1)) {
          return r;
        }
        break;
      }
      // A parameter needs text: "/users/" does not match "/users/:id".
      if (n.param && !seg.empty()) {
        params.emplace_back(n.param_name, seg);
        if (last) {
          if (n.param->route) return n.param->route.get();
        } else if (const Node::Route* r = Run(*n.param, slash + 1)) {
          return r;
        }
        // Undoes the binding of the abandoned branch, or it would show up beside those of the
        // route found later.
        params.pop_back();
      }
      if (n.catch_all) {
        params.emplace_back(n.catch_all_name, path.substr(pos - 1));
        return n.catch_all.get();
      }
      return nullptr;
    }
  };
  if (path.empty() || path[0] != '/') return false;
  size_t mark = params.size();
  Walker walker{path, params};
  const Node::Route* route = walker.Run(tree.root, 1);
  if (!route) {
    params.resize(mark);
    return false;
  }
  match.kind = RouteMatch::Kind::kRoute;
  match.chain = &route->chain;
  match.non_blocking = route->non_blocking;
  match.method = tree.method;
  match.pattern = route->pattern;
  return true;
}

RouteMatch Router::Find(std::string_view method, std::string_view path, Params& params) const {
  RouteMatch match;
  params.clear();
  if (const Tree* tree = treeFor(method)) {
    if (lookup(*tree, path, match, params)) return match;
    // "/" is left out because removing its slash would leave an empty path.
    if (method != "CONNECT" && path != "/" && !path.empty()) {
      std::string toggled(path);
      if (toggled.back() == '/') {
        toggled.pop_back();
      } else {
        toggled.push_back('/');
      }
      // These bindings view `toggled`, which is moved away below, so they must not reach the
      // caller's `params`.
      Params scratch;
      RouteMatch probe;
      if (lookup(*tree, toggled, probe, scratch)) {
        match.kind = RouteMatch::Kind::kRedirect;
        match.redirect_path = std::move(toggled);
        return match;
      }
    }
  }
  // Also reached when the method has no tree, even if the path exists under another method.
  match.kind = RouteMatch::Kind::kNotFound;
  match.chain = &not_found_chain_;
  // Unrouted requests only run the router's middleware: it must be cheap
  // enough for the I/O thread, like the answer itself.
  match.non_blocking = true;
  return match;
}

void Router::FinishNotFound(Response& response) {
  // An answer already written by the chain is left as it is; an unwritten one with a status other
  // than 404 keeps its body.
  if (response.written) return;
  if (response.status == 404) {
    response.headers.Set("Content-Type", "text/plain");
    response.body = "404 page not found";
  }
  response.written = true;
}

void Router::WriteTrailingSlashRedirect(Context& ctx, std::string_view new_path) {
  std::string path;
  std::string prefix = base::CleanPath(ctx.Header("X-Forwarded-Prefix"));
  if (prefix != ".") {
    std::string safe;
    for (char c : prefix) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '/' || c == '-';
      if (!keep) continue;
      // Dropping characters can bring two slashes together: "/a/_/b" becomes "/a/b".
      if (c == '/' && !safe.empty() && safe.back() == '/') continue;
      safe.push_back(c);
    }
    path = std::move(safe);
    path.push_back('/');
  }
  path.append(new_path);
  // The path is decoded and needs escaping; the query is still as the client sent it, so it is
  // appended afterwards unescaped.
  std::string location = PathEscape(path);
  const std::string& query = ctx.request().raw_query;
  if (!query.empty()) location.append("?").append(query);
  // 307 makes the client repeat the same method and body, whereas after a 301 many clients turn a
  // POST into a GET.
  ctx.Redirect(ctx.Method() == "GET" ? 301 : 307, location);
}

}  // namespace http
