// The address that stands for this host in the designated-host check.
#include "dbmanager/HostAddress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ChooseHostAddress, PrefersTheResolverThenTheInterfacesAndLoopbackLast) {
  using List = std::vector<std::string>;
  struct Case {
    const char* what;
    // The lists are in the order the resolver and the interfaces report them, and that order
    // decides ties.
    List resolved, interfaces;
    // Empty only when both lists are empty.
    std::string identity;
  } cases[] = {
      {"a real answer for the name", {"192.0.2.7"}, {"127.0.0.1", "198.51.100.4"}, "192.0.2.7"},
      {"the first real answer, after loopback ones", {"127.0.1.1", "192.0.2.7", "192.0.2.8"},
       {"198.51.100.4"}, "192.0.2.7"},
      {"a Debian hosts file: the name on 127.0.1.1", {"127.0.1.1"}, {"127.0.0.1", "198.51.100.4", "198.51.100.5"},
       "198.51.100.4"},
      {"any address in 127.0.0.0/8 is loopback", {"127.255.255.254"}, {"198.51.100.4"}, "198.51.100.4"},
      {"128.0.0.1 is not loopback", {"128.0.0.1"}, {"198.51.100.4"}, "128.0.0.1"},
      {"the name does not resolve", {}, {"127.0.0.1", "198.51.100.4"}, "198.51.100.4"},
      {"loopback only: the resolver's answer", {"127.0.1.1"}, {"127.0.0.1"}, "127.0.1.1"},
      {"loopback only, the name unresolved", {}, {"127.0.0.1"}, "127.0.0.1"},
      {"nothing at all: the lookup failed", {}, {}, ""},
  };
  // c.what names the failing row.
  for (const Case& c : cases) EXPECT_EQ(ChooseHostAddress(c.resolved, c.interfaces), c.identity) << c.what;
}

}  // namespace
