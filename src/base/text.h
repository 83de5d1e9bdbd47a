#pragma once

#include <string>
#include <string_view>

namespace base {

// Text helpers shared by subsystems that know nothing of each other (the
// HTTP layer, the stores, the template engine, the JSON readers).

// The shortest path equal to `path` by purely lexical processing: runs of "/"
// become one, "." elements go, ".." removes the element before it (and is
// dropped at the root of a rooted path). A rooted path stays rooted; an
// empty result is ".". The trailing slash is not kept.
std::string CleanPath(std::string_view path);

}  // namespace base
