// This computer's name and address as the designated-host check compares
// them with setting 2108.
#pragma once

#include <string>
#include <vector>

// The computer's name, whole (Linux allows 64 characters); "" when it cannot
// be read.
std::string OwnHostName();

// The address that stands for this host, chosen from the IPv4 answers that
// the resolver gives for its own name and the IPv4 addresses of its
// interfaces (dotted decimal, each list in the order found): the first answer
// that is not loopback (127.0.0.0/8); else the first interface address that is
// not loopback; loopback only when there is nothing else (a Debian hosts file
// maps the own name to 127.0.1.1); "" when both lists are empty.
std::string ChooseHostAddress(const std::vector<std::string>& Resolved,
                              const std::vector<std::string>& Interfaces);

// The host's address by ChooseHostAddress over the resolver's answers for
// Name and the machine's interfaces; "" when the lookup found nothing.
std::string OwnHostAddress(const std::string& Name);
