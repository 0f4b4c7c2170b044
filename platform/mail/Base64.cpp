/*
 * Encodes bytes as padded base64 through OpenSSL's EVP_EncodeBlock.
 */
#include "platform/mail/Base64.h"

#include <openssl/evp.h>

std::string Base64Encode(const std::string& bytes)
{
    // For 5 bytes: (5+2)/3*4+1 = 9, which is 8 characters plus the zero the call writes; resize
    // drops it.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}
