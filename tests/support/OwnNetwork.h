#pragma once
// Running part of a test in a network of its own: a child process with its
// own user and network namespaces (loopback up), where it may listen on any
// port, ports below 1024 included, without being root.

#include <functional>
#include <optional>
#include <string>

// Runs work in such a child and answers what it answered (by convention the
// text of its failures, empty when there were none; an exception's message
// counts as a failure). std::nullopt when the system gives no namespaces.
// Work must not use the test framework's assertions: they would stay in the
// child.
std::optional<std::string> RunInOwnNetwork(const std::function<std::string()>& work);
