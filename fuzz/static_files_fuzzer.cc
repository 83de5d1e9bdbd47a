// Static-path resolution: a request for "/static/*filepath" served from a
// small tree, beside a secret file that no path may reach. The first line is
// "METHOD PATH", each further line a header field "Name: value".

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "http/router.h"
#include "http/static_files.h"

namespace {

namespace fs = std::filesystem;

// Written only to the two files outside the served root, so finding it in a response body proves
// that a path got out. No file under the root may contain this text, or a proper answer would
// abort the run.
constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-ROOT";

// A temporary directory and the router serving part of it. The root lies two levels below base, so
// "../secret.html" and "../../secret.txt" name the secrets relative to it.
struct Tree {
  fs::path base;
  http::Router router;

  Tree() {
    // A writable array, since mkdtemp puts the directory's unique name over the X's in place. Each
    // process gets its own tree and can run beside others.
    char tmpl[] = "/tmp/parvox_fuzz_static_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    base = tmpl;
    const fs::path root = base / "web/static";
    fs::create_directories(root / "css");
    fs::create_directories(root / "site");
    fs::create_directories(root / "empty");
    Write(root / "app.js", "console.log(1)");
    Write(root / "css/app.css", "body{}");
    Write(root / "site/index.html", "<html>site</html>");
    Write(root / "range.txt", "0123456789");
    // The length is given because the text starts with a NUL: read as a C string it would be
    // empty.
    Write(root / "noext", std::string("\x00\x01\x02", 3));
    Write(base / "secret.txt", std::string(kSecret));
    Write(base / "web/secret.html", std::string(kSecret));
    // Two links lead out of the root, one to a file and one to a directory ("dir-out/secret.html"
    // names a secret); the third stays inside.
    fs::create_symlink(base / "secret.txt", root / "link-out");
    fs::create_symlink(base / "web", root / "dir-out");
    fs::create_symlink(root / "app.js", root / "link-in.js");
    router.GET("/static/*filepath", http::StaticFiles(root.string()));
    router.HEAD("/static/*filepath", http::StaticFiles(root.string()));
  }
  ~Tree() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the process.
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  static void Write(const fs::path& path, const std::string& content) {
    // The stream is a temporary, so the file is flushed and closed by the end of the statement.
    std::ofstream(path, std::ios::binary) << content;
  }
};

// Built on the first input and shared by later ones. A normal exit removes the directory; an abort
// runs no destructors and leaves it in place.
Tree& TheTree() {
  static Tree tree;
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tree& tree = TheTree();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view line = input.substr(0, nl);
  input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  http::Request request;
  size_t space = line.find(' ');
  // "GET /static/app.js" splits at offset 3. Without a space the whole line is the method and the
  // path falls back to "/static/", which is also what empty input gives.
  request.method = std::string(line.substr(0, space));
  request.path = space == std::string_view::npos ? "/static/" : std::string(line.substr(space + 1));
  request.target = request.path;
  while (!input.empty()) {
    nl = input.find('\n');
    std::string_view field = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    size_t colon = field.find(':');
    // The input has already moved past this line, so skipping it cannot stall the loop.
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.Add(field.substr(0, colon), value);
  }

  http::Response response;
  http::Context ctx;
  ctx.Reset(&request, &response, nullptr);
  http::RouteMatch match = tree.router.Find(request.method, request.path, ctx.params());
  if (match.kind == http::RouteMatch::Kind::kRoute) {
    ctx.SetChain(match.chain);
    ctx.Next();
  } else if (match.kind == http::RouteMatch::Kind::kRedirect) {
    http::Router::WriteTrailingSlashRedirect(ctx, match.redirect_path);
  }
  if (response.body.find(kSecret) != std::string::npos) {
    std::fprintf(stderr, "a file outside the root was served for %s\n", request.path.c_str());
    std::abort();
  }
  return 0;
}
