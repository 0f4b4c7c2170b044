/*
 * Collects this computer's IPv4 addresses as dotted text from two sources, the resolver's answers
 * for its host name and the interfaces' own addresses, and picks one through ChooseHostAddress.
 * OwnHostName reads the name with gethostname. A lookup that fails yields an empty list rather
 * than an error.
 */
#include "dbmanager/HostAddress.h"

#include <climits>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool IsLoopback(const std::string& Address) {
  in_addr a{};
  return ::inet_pton(AF_INET, Address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string DottedText(const sockaddr* Address) {
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(Address);
  // A failed conversion leaves an empty entry, which both passes of ChooseHostAddress skip.
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) return "";
  return text;
}

std::vector<std::string> ResolvedAddresses(const std::string& Name) {
  std::vector<std::string> found;
  if (Name.empty()) return found;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
  addrinfo* list = nullptr;
  if (::getaddrinfo(Name.c_str(), nullptr, &hints, &list) != 0) return found;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) found.push_back(DottedText(a->ai_addr));
  ::freeaddrinfo(list);
  return found;
}

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) found.push_back(DottedText(i->ifa_addr));
  ::freeifaddrs(list);
  return found;
}

}  // namespace

std::string OwnHostName() {
  // Room for the longest name and its terminating null.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof(buffer)) != 0) return "";
  // POSIX leaves a truncated name unterminated, so the last byte is forced to null.
  buffer[HOST_NAME_MAX] = '\0';
  return buffer;
}

std::string ChooseHostAddress(const std::vector<std::string>& Resolved,
                              const std::vector<std::string>& Interfaces) {
  for (const auto* list : {&Resolved, &Interfaces})
    for (const std::string& a : *list)
      if (!a.empty() && !IsLoopback(a)) return a;
  for (const auto* list : {&Resolved, &Interfaces})
    for (const std::string& a : *list)
      if (!a.empty()) return a;
  return "";
}

std::string OwnHostAddress(const std::string& Name) {
  return ChooseHostAddress(ResolvedAddresses(Name), InterfaceAddresses());
}
