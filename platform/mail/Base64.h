#pragma once
// Base64 (RFC 4648, with padding, no line breaks), for encoded header words and
// the SMTP login. The encoding is OpenSSL's, as everywhere in the project.

#include <string>

std::string Base64Encode(const std::string& bytes);
