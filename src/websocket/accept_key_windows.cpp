// Windows has SHA-1 (CNG) and Base64 (CryptoAPI) of its own, so pelmora.exe
// needs no OpenSSL.
#include "websocket/accept_key.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdlib>
#include <string>

namespace pelmora {

namespace {

constexpr std::size_t SHA1_LENGTH = 20;
constexpr std::size_t ACCEPT_LENGTH = 28;

// These calls only fail on bad arguments or a broken system; a handshake that
// went on with a wrong accept value would fail in the browser in a way nobody
// could trace back, so this stops the process loudly instead.
[[noreturn]] void broken_system(const char* what)
{
    std::string text = "pelmora: ";
    text += what;
    text += " failed\n";
    DWORD ignored = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &ignored, nullptr);
    std::abort();
}

// Opened once and kept for the life of the process: a provider handle may be
// used from several threads at once, and opening one is the costly part.
BCRYPT_ALG_HANDLE sha1_provider()
{
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) {
            broken_system("BCryptOpenAlgorithmProvider");
        }
        return handle;
    }();
    return provider;
}

}  // namespace

std::string sha1_base64(std::string_view bytes)
{
    // CNG takes a non-const pointer but only reads the input.
    std::string input(bytes);
    unsigned char digest[SHA1_LENGTH];
    NTSTATUS status = ::BCryptHash(sha1_provider(), nullptr, 0, reinterpret_cast<PUCHAR>(input.data()),
                                   static_cast<ULONG>(input.size()), digest, sizeof digest);
    if (!BCRYPT_SUCCESS(status)) broken_system("BCryptHash");

    // The length asked for counts the terminating NUL; the length given back
    // does not.
    char encoded[ACCEPT_LENGTH + 1];
    DWORD length = sizeof encoded;
    if (!::CryptBinaryToStringA(digest, sizeof digest, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, encoded,
                                &length) ||
        length != ACCEPT_LENGTH) {
        broken_system("CryptBinaryToStringA");
    }
    return std::string(encoded, length);
}

}  // namespace pelmora
