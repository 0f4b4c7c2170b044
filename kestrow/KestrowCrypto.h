#pragma once
// Key handling and the value encryption of libKestrow.so, shared with the
// admin tool (kestrow-tool) and the test fixture.
//
// Encrypted value: base64 (padding optional on reading) of a 12-byte nonce,
// the AES-256-GCM cipher text and the 16-byte tag.

#include <array>
#include <string>

namespace kestrow {

using Key = std::array<unsigned char, 32>;

// Reads a key file: a regular file of exactly 32 bytes, with no access for
// others, and for its group only read access by the services' group (0640,
// group quorin). False with a reason otherwise.
bool ReadKeyFile(const std::string& path, Key& key, std::string& error);

// Writes a new random key to path with mode 0600; never replaces a file (the
// values encrypted with the old key would be lost).
bool GenerateKeyFile(const std::string& path, std::string& error);

// Encrypts plain text with a fresh random nonce; base64 with padding.
std::string EncryptValue(const Key& key, const std::string& plain);

// Decrypts what EncryptValue made; false when the text is not base64, is too
// short, or fails authentication.
bool DecryptValue(const Key& key, const std::string& encoded, std::string& plain);
// The same; when false, why says which: "the value is empty", "the value is
// not base64 text", "the value is too short to be an encrypted value" or
// "the key does not match the value".
bool DecryptValue(const Key& key, const std::string& encoded, std::string& plain, std::string& why);

// Overwrites a secret held in a string before letting it go.
void Wipe(std::string& secret);

} // namespace kestrow
