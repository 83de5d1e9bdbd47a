#include "base/text.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(TextTest, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},    {"a/../..", ".."},    {"../a/..", ".."},   {"a/b/../../..", ".."},
      {"/a/b/..", "/a"},  {"./", "."},          {"abc", "abc"},      {"/a/..", "/"},
      {"./data", "data"}, {".", "."},           {"data/", "data"},   {"a//b/./c/..", "a/b"},
      {"/../x", "/x"},    {"../a/../..", "../.."}, {"/var//lib/./db/", "/var/lib/db"},
      {"...", "..."},     {"a/.../..", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::CleanPath(in), want) << "'" << in << "'";
}

}  // namespace
