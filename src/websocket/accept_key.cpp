// Sec-WebSocket-Accept with OpenSSL, on every system (accept_key.hpp).
#include "websocket/accept_key.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace pelmora {

std::string sha1_base64(std::string_view bytes)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);

    // 20 bytes encode to 28 characters; EVP_EncodeBlock adds a NUL.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace pelmora
