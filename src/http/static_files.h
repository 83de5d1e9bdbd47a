#pragma once

#include <string>
#include <string_view>

#include "http/context.h"

namespace http {

// A handler serving the files below `root` for a route ending in a catch-all
// parameter named `param` ("/static/*filepath"), the way a standard file
// server does:
//  - the file is `root` joined with the cleaned parameter, so no request
//    path leaves the root ("..", escaped dots and slashes, absolute paths);
//    names with a NUL byte and symbolic links resolving outside the root are
//    treated as missing. A missing or unreadable file answers 404 with an
//    empty body.
//  - Content-Type from the extension, else from the first bytes;
//    "Last-Modified" with If-Modified-Since / If-Unmodified-Since; a single
//    byte range ("Range: bytes=a-b", If-Range by date) answers 206, an
//    unsatisfiable one 416; several ranges get the whole file.
//  - a directory without a final "/" is redirected (301) to one, a path
//    ending in "/index.html" to its directory; a directory serves its
//    index.html and is never listed: without one it answers 404 with an
//    empty HTML list.
// The handler reads from the disk: register it as a blocking route, for GET
// and HEAD. Files are read whole into the answer, which suits the small
// assets of a web console.
Handler StaticFiles(std::string root, std::string param = "filepath");

// The Content-Type for a file name's extension, or empty text when unknown.
std::string_view ContentTypeByExtension(std::string_view name);

}  // namespace http
