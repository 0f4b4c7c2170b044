#pragma once
// The connection string of the settings as the services get it: each value
// written "ENC:<base64>" (at the start, or right after '=' or '/', blanks
// allowed between) replaced by its decrypted value. Shared by the library and
// the services' check switch, which must judge exactly what the services get.

#include <string>
#include <vector>

#include "kestrow/KestrowConfig.h"

namespace kestrow {

// Decrypts one value with the key in keyFile; false with the reason (the key
// file's fault, or DecryptValue's).
bool DecryptWithKeyFile(const std::string& keyFile, const std::string& encoded, std::string& plain,
                        std::string& why);

// The connection of config with its encrypted values decrypted. False when one
// does not decrypt, with out empty and error "cannot decrypt the password of
// the connection (<path>:<line>) with the key <key file>: <why>". plainValues,
// when given, receives each decrypted value (the caller wipes them).
bool DecryptConnection(const Config& config, std::string& out, std::string& error,
                       std::vector<std::string>* plainValues = nullptr);

} // namespace kestrow
