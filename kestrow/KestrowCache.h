#pragma once
// What libKestrow.so keeps between calls: the last settings read and the key
// with the values it decrypted, so that a service asking for every mail costs
// two stat calls instead of reading, parsing and decrypting again.
//
// A kept answer is used only while its file shows the same device, inode,
// size, modification time and change time as when it was read: an edit, a
// file replaced by rename, a permission or owner change (change time) are
// each seen at the next call. A file changed within the last two seconds
// before it was read is read again at every call until it has settled, since
// a file system's time stamps may not tell apart two changes that close.
// Failures are never kept: they are met (and reported) as without the cache.

#include <string>

#include "kestrow/KestrowConfig.h"

namespace kestrow {

// LoadConfig(config, error), answered from the last read while the file is
// unchanged.
bool CachedConfig(Config& config, std::string& error);

// DecryptWithKeyFile(keyFile, encoded, plain, why), with the key and the
// values it decrypted kept while the key file is unchanged.
bool CachedDecrypt(const std::string& keyFile, const std::string& encoded, std::string& plain, std::string& why);

} // namespace kestrow
