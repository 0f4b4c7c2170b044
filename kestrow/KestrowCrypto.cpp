/*
 * Keeps the 32-byte key in a file with strict type and mode checks, and seals single values with
 * AES-256-GCM through OpenSSL. EncryptValue lays out nonce, cipher text and tag in one buffer and
 * base64-encodes it. DecryptValue reads the text with a strict base64 reader, splits the same
 * layout back and lets the tag decide.
 */
#include "kestrow/KestrowCrypto.h"
#include "platform/service/ServiceUser.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>


namespace kestrow {

namespace {

constexpr std::size_t NonceSize = 12;
constexpr std::size_t TagSize = 16;

// Base64 is OpenSSL's, as everywhere in the project.
std::string Base64Encode(const unsigned char* data, std::size_t size) {
  // Four characters for each started group of three bytes, plus room for the NUL that
  // EVP_EncodeBlock writes; e.g. 44 bytes give 15 groups, 60 characters, 61 allocated.
  std::string out((size + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(size));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

bool IsBase64Alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict base64: only the alphabet, padding optional but only at the end.
// OpenSSL's decoder would also pass blanks around the text, so the alphabet
// is checked here first.
bool Base64Decode(const std::string& text, std::string& out) {
  std::size_t len = text.size();
  std::size_t pad = 0;
  // At most two '=' are taken as padding; a third stays in the text and fails the alphabet check
  // below.
  while (len > 0 && text[len - 1] == '=' && pad < 2) {
    --len;
    ++pad;
  }
  if (pad > 0 && (len + pad) % 4 != 0) return false;
  // A single leftover character cannot carry a whole byte, so a length of 4k+1 is refused.
  if (len % 4 == 1) return false;
  for (std::size_t i = 0; i < len; ++i)
    if (!IsBase64Alphabet(text[i])) return false;
  // Example: 22 characters without padding give missing = 2, so 24 are decoded into 18 bytes and
  // the two padding bytes are dropped, leaving 16.
  const std::size_t missing = (4 - len % 4) % 4;
  const std::string padded = text.substr(0, len) + std::string(missing, '=');
  out.assign(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) return false;
  // The decoder counts each padding character as a zero byte.
  out.resize(static_cast<std::size_t>(n) - missing);
  return true;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The services run as their own user and read the key through their group:
// group read is allowed for that group alone.
bool ReadByServiceGroupOnly(const struct stat& st) {
  // 037 covers group write and execute and every bit for others, so only group read can remain;
  // e.g. 0640 passes here, 0660 does not.
  if ((st.st_mode & 037) != 0) return false;
  const group* g = ::getgrnam(ServiceGroupName);
  return g != nullptr && g->gr_gid == st.st_gid;
}

} // namespace

bool ReadKeyFile(const std::string& path, Key& key, std::string& error) {
  if (path.empty()) {
    error = "no key file is configured";
    return false;
  }
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the open
  // from waiting on a FIFO, which the regular-file check then rejects.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open key file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = false;
  // The checks run on the opened descriptor, so they judge the same file that is then read.
  if (::fstat(fd, &st) != 0) {
    error = "cannot read key file " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "key file " + path + " is not a regular file";
  } else if ((st.st_mode & 077) != 0 && !ReadByServiceGroupOnly(st)) {
    error = "key file " + path + " is open to group or others (mode must be 0600 or stricter, or 0640 with group " +
            ServiceGroupName + ")";
  } else if (st.st_size != static_cast<off_t>(key.size())) {
    error = "key file " + path + " must hold exactly 32 bytes";
  } else {
    std::size_t got = 0;
    while (got < key.size()) {
      const ssize_t r = ::read(fd, key.data() + got, key.size() - got);
      // Interrupted reads are retried; end of file or an error stops the loop short, and the count
      // then reports it.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    ok = got == key.size();
    if (!ok) error = "cannot read key file " + path;
  }
  ::close(fd);
  if (!ok) key.fill(0);
  return ok;
}

bool GenerateKeyFile(const std::string& path, std::string& error) {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    error = "no random bytes available";
    return false;
  }
  // With O_CREAT, O_EXCL makes creation fail on any existing name, a symbolic link included, so an
  // old key is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST) {
    error = path + " exists: the values encrypted with it need it; remove it first to make a new key";
    key.fill(0);
    return false;
  }
  if (fd < 0) {
    error = "cannot create key file " + path + ": " + std::strerror(errno);
    key.fill(0);
    return false;
  }
  // The creation mode is subject to the umask; make sure of 0600 in any case.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < key.size()) {
    const ssize_t w = ::write(fd, key.data() + done, key.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  key.fill(0);
  // fsync is part of success: a key that did not reach the disk is removed rather than left half
  // written.
  const bool ok = done == key.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    error = "cannot write key file " + path;
    ::unlink(path.c_str());
  }
  return ok;
}

std::string EncryptValue(const Key& key, const std::string& plain) {
  // Layout: 12-byte nonce, cipher text as long as the plain text (GCM adds no padding), 16-byte
  // tag; e.g. a 16-byte value gives 44 bytes, 60 base64 characters.
  std::string blob(NonceSize + plain.size() + TagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(&blob[0]);
  // The nonce is random per call, written straight into the blob and used as the IV below; every
  // failure returns an empty string.
  if (RAND_bytes(out, NonceSize) != 1) return {};
  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), out) != 1)
    return {};
  // An empty plain text skips the update; final and the tag still run, giving a 28-byte blob.
  if (!plain.empty() &&
      EVP_EncryptUpdate(c.ctx, out + NonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return {};
  int fin = 0;
  if (EVP_EncryptFinal_ex(c.ctx, out + NonceSize + len, &fin) != 1) return {};
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TagSize, out + NonceSize + plain.size()) != 1)
    return {};
  return Base64Encode(out, blob.size());
}

bool DecryptValue(const Key& key, const std::string& encoded, std::string& plain) {
  std::string why;
  return DecryptValue(key, encoded, plain, why);
}

bool DecryptValue(const Key& key, const std::string& encoded, std::string& plain, std::string& why) {
  plain.clear();
  std::string blob;
  if (encoded.empty()) {
    why = "the value is empty";
    return false;
  }
  if (!Base64Decode(encoded, blob)) {
    why = "the value is not base64 text";
    return false;
  }
  if (blob.size() < NonceSize + TagSize) {
    why = "the value is too short to be an encrypted value";
    return false;
  }
  // Set ahead of the cipher steps, so any failure from here on reports a key mismatch.
  why = "the key does not match the value";
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t ctLen = blob.size() - NonceSize - TagSize;
  std::string out(ctLen + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(&out[0]);
  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), in) != 1)
    return false;
  if (ctLen > 0 && EVP_DecryptUpdate(c.ctx, o, &len, in + NonceSize, static_cast<int>(ctLen)) != 1)
    return false;
  std::string tag(blob, NonceSize + ctLen, TagSize);
  // The expected tag must be set before EVP_DecryptFinal_ex, which fails when the computed tag
  // differs.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TagSize, &tag[0]) != 1) return false;
  int fin = 0;
  if (EVP_DecryptFinal_ex(c.ctx, o + len, &fin) != 1) {
    // Text decrypted from a value that failed authentication is zeroed and never returned.
    std::fill(out.begin(), out.end(), '\0');
    return false;
  }
  out.resize(static_cast<std::size_t>(len + fin));
  plain.swap(out);
  return true;
}

void Wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

} // namespace kestrow
