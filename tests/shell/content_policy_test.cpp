// The content security policy sent with every interface file, directive by directive and in order.
#include "shell/content_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(ContentSecurityPolicy, GrantsOnlyTheOwnOriginAndTheRelay) {
    const std::string policy = korvane::shell::content_security_policy();
    std::vector<std::pair<std::string, std::string>> directives;
    for (std::size_t start = 0; start <= policy.size();) {
        std::size_t end = policy.find("; ", start);
        if (end == std::string::npos) end = policy.size();
        const std::string part = policy.substr(start, end - start);
        const std::size_t space = part.find(' ');
        directives.emplace_back(part.substr(0, space), space == std::string::npos ? "" : part.substr(space + 1));
        start = end + 2;
    }
    const std::vector<std::pair<std::string, std::string>> expected{
        {"default-src", "'self'"},
        {"script-src", "'self'"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"img-src", "'self' data:"},
        {"font-src", "'self'"},
        {"connect-src", ""},  // checked below: the relay origin is a build setting
        {"object-src", "'none'"},
        {"base-uri", "'self'"},
        {"form-action", "'none'"},
        {"frame-src", "'none'"},
    };
    ASSERT_EQ(directives.size(), expected.size()) << policy;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(directives[i].first, expected[i].first) << policy;
        if (expected[i].first != "connect-src") {
            EXPECT_EQ(directives[i].second, expected[i].second) << policy;
        }
    }
    // The bridge is no network request: connect-src is the own origin plus one HTTPS origin.
    const std::string connect = directives[5].second;
    EXPECT_EQ(connect.rfind("'self' https://", 0), 0u) << connect;
    EXPECT_EQ(connect.find(' ', 7), std::string::npos) << connect;
}

}  // namespace
