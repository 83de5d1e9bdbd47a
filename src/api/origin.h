#pragma once

#include "http/context.h"

namespace api {

// True when a browser sent this request on behalf of another site, judged
// from its header fields:
// - "Sec-Fetch-Site", when present, decides: "same-origin" and "none" (the
//   user's own navigation) pass, "same-site" and "cross-site" do not;
// - otherwise "Origin" (or, without it, "Referer") must name the host and
//   port of the "Host" field. The scheme is not compared, so that a console
//   reached through a proxy that terminates TLS ("https://mq.example.com",
//   forwarded with "Host: mq.example.com") is its own origin; a URL's
//   default port (80 for http, 443 for https) matches a Host without one.
//   "null", a value that is not a URL with a host, or one with user
//   information, is another site;
// - a request with none of these fields comes from no browser page and passes.
bool IsCrossSite(const http::Headers& headers);

}  // namespace api
