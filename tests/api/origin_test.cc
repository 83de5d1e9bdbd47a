/*
 * Feeds a table of request headers to IsCrossSite and compares its verdict with the one each row
 * expects. A row carries nothing but header fields, so the verdict has to come from those alone.
 * The rows go from requests without any origin information, through those where Sec-Fetch-Site
 * settles the matter, to those where Origin or Referer is compared with Host. Rows are independent
 * of each other, so new ones can go anywhere in the table.
 */
#include "api/origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace api {
namespace {

TEST(IsCrossSiteTest, JudgesTheRequestsHeader) {
  struct Case {
    // Header fields as "Name: value" lines.
    std::vector<std::pair<std::string, std::string>> fields;
    // The expected verdict, true when the request counts as coming from another site. Fields with
    // neither Sec-Fetch-Site, Origin nor Referer expect false, while an Origin without a Host to
    // compare it with expects true.
    bool cross_site;
  };
  const Case cases[] = {
      // No browser page behind it.
      {{{"Host", "mq.example.com"}}, false},
      {{}, false},
      // Sec-Fetch-Site decides when the browser sends it, whatever the origin says.
      {{{"Host", "mq.example.com"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Host", "mq.example.com"}, {"Sec-Fetch-Site", "none"}}, false},
      {{{"Host", "mq.example.com"}, {"Sec-Fetch-Site", "Same-Origin"}}, false},
      {{{"Host", "mq.example.com"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", "https://evil.example"}},
       false},
      {{{"Host", "mq.example.com"}, {"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Host", "mq.example.com"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Host", "mq.example.com"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Origin", "https://mq.example.com"}},
       true},
      {{{"Host", "mq.example.com"},
        {"Sec-Fetch-Site", "odd"},
        {"Origin", "https://mq.example.com"}},
       false},
      {{{"Host", "mq.example.com"}, {"Sec-Fetch-Site", "odd"}, {"Origin", "https://evil.example"}},
       true},
      // Behind a proxy that terminates TLS: the scheme is not compared.
      {{{"Host", "mq.example.com"}, {"Origin", "https://mq.example.com"}}, false},
      {{{"Host", "mq.example.com"}, {"Origin", "http://mq.example.com"}}, false},
      {{{"Host", "MQ.example.com"}, {"Origin", "HTTPS://mq.EXAMPLE.com"}}, false},
      {{{"Host", "mq.example.com"}, {"Referer", "https://mq.example.com/queues?x=1"}}, false},
      // Default ports, written or not.
      {{{"Host", "mq.example.com:443"}, {"Origin", "https://mq.example.com"}}, false},
      {{{"Host", "mq.example.com:80"}, {"Origin", "http://mq.example.com"}}, false},
      {{{"Host", "mq.example.com"}, {"Origin", "https://mq.example.com:443"}}, false},
      {{{"Host", "localhost:9700"}, {"Origin", "http://localhost:9700"}}, false},
      {{{"Host", "[::1]:9700"}, {"Origin", "http://[::1]:9700"}}, false},
      {{{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1"}}, false},
      // Other hosts and ports are other origins.
      {{{"Host", "mq.example.com"}, {"Origin", "https://evil.example"}}, true},
      {{{"Host", "mq.example.com"}, {"Origin", "https://mq.example.com.evil.example"}}, true},
      {{{"Host", "mq.example.com"}, {"Referer", "https://evil.example/mq.example.com"}}, true},
      {{{"Host", "mq.example.com"}, {"Origin", "https://mq.example.com:8443"}}, true},
      {{{"Host", "localhost:9700"}, {"Origin", "http://localhost:9701"}}, true},
      {{{"Host", "localhost:9700"}, {"Origin", "http://localhost"}}, true},
      {{{"Host", "mq.example.com:443"}, {"Origin", "http://mq.example.com"}}, true},
      {{{"Host", "[::1]:9700"}, {"Origin", "http://[::2]:9700"}}, true},
      // Values that are no origin.
      {{{"Host", "mq.example.com"}, {"Origin", "null"}}, true},
      {{{"Host", "mq.example.com"}, {"Origin", "mq.example.com"}}, true},
      {{{"Host", "mq.example.com"}, {"Origin", "https://user@mq.example.com"}}, true},
      {{{"Host", "mq.example.com"}, {"Origin", "https://mq.example.com:99999"}}, true},
      {{{"Host", "mq.example.com"}, {"Origin", "https://mq.example.com:"}}, true},
      {{{"Host", "mq.example.com"}, {"Origin", "https://"}}, true},
      {{{"Origin", "https://mq.example.com"}}, true},
      {{{"Host", "mq.example.com:x"}, {"Origin", "https://mq.example.com"}}, true},
  };
  for (const Case& c : cases) {
    // Built anew for each row, as fields added for an earlier row would otherwise decide later
    // ones.
    http::Headers headers;
    std::string trace;
    for (const auto& [name, value] : c.fields) {
      headers.Add(name, value);
      trace += name + ": " + value + "; ";
    }
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the joined
    // fields tell which row failed.
    EXPECT_EQ(IsCrossSite(headers), c.cross_site) << trace;
  }
}

}  // namespace
}  // namespace api
