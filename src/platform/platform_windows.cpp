// platform.hpp on Windows.
#include "platform/platform.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlwapi.h>

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "text/percent_encoding.hpp"

namespace pelmora::platform {

namespace {

std::error_code last_error()
{
    DWORD code = ::GetLastError();
    return {static_cast<int>(code != 0 ? code : ERROR_GEN_FAILURE), std::system_category()};
}

// Text that is not valid UTF-8 (it never is, in practice: every line is built
// from valid UTF-8) is shown with replacement characters rather than dropped.
std::wstring widen(std::string_view text)
{
    if (text.empty()) return {};
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
    int size = static_cast<int>(text.size());
    int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

// Unlike widen, strict: a name with a lone surrogate is not a name at all.
bool narrow(std::wstring_view text, std::string& out)
{
    out.clear();
    if (text.empty()) return true;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    int size = static_cast<int>(text.size());
    int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return false;
    out.assign(static_cast<std::size_t>(length), '\0');
    return ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), length, nullptr,
                                 nullptr) == length;
}

// Writes all of `text`, at most `most` characters at a time, with
// `write_chunk(data, count, &written)`, a WriteConsoleW or WriteFile call.
template <class Char, class WriteChunk>
std::error_code write_all(std::basic_string_view<Char> text, std::size_t most, WriteChunk write_chunk)
{
    while (!text.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), most));
        DWORD written = 0;
        if (!write_chunk(text.data(), chunk, &written)) return last_error();
        if (written == 0) return std::make_error_code(std::errc::io_error);
        text.remove_prefix(written);
    }
    return {};
}

// A console window shows UTF-16 whatever its code page; a file or pipe gets
// the UTF-8 bytes as they are, so that redirected output stays UTF-8.
std::error_code write_to(DWORD which, std::string_view text)
{
    HANDLE handle = ::GetStdHandle(which);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    if (handle == nullptr) return {ERROR_INVALID_HANDLE, std::system_category()};
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        return write_all(std::wstring_view(widen(text)), 16 * 1024,
                         [handle](const wchar_t* data, DWORD n, DWORD* written) {
                             return ::WriteConsoleW(handle, data, n, written, nullptr);
                         });
    }
    return write_all(text, 1u << 30, [handle](const char* data, DWORD n, DWORD* written) {
        return ::WriteFile(handle, data, n, written, nullptr);
    });
}

std::error_code from_hresult(HRESULT result)
{
    if (HRESULT_FACILITY(result) == FACILITY_WIN32) {
        return {static_cast<int>(HRESULT_CODE(result)), std::system_category()};
    }
    // FormatMessageW knows most HRESULTs too; keep the whole value.
    return {static_cast<int>(result), std::system_category()};
}

// The start URL lands on a command line: a blank or a double quote would cut
// it into several arguments there. Such bytes, controls and non-ASCII are
// percent-encoded as a browser's URL parser would; everything else, "%"
// included, passes unchanged.
std::string escape_for_command_line(std::string_view url)
{
    return percent_encode_if(url, [](unsigned char byte) {
        return byte <= 0x20 || byte >= 0x7F || byte == '"' || byte == '<' || byte == '>' || byte == '`';
    });
}

// Registered commands name their argument as %1 (or %L, the long-name form);
// "%*" stands for further arguments, of which there are none. A command
// without a placeholder gets the URL as one more, quoted, argument.
std::wstring command_for(std::wstring_view registered, std::wstring_view url)
{
    std::wstring command;
    command.reserve(registered.size() + url.size() + 3);
    bool placed = false;
    for (std::size_t i = 0; i < registered.size(); ++i) {
        wchar_t c = registered[i];
        if (c == L'%' && i + 1 < registered.size()) {
            wchar_t next = registered[i + 1];
            if (next == L'1' || next == L'L' || next == L'l') {
                command.append(url);
                placed = true;
                ++i;
                continue;
            }
            if (next == L'*') {
                ++i;
                continue;
            }
        }
        command.push_back(c);
    }
    if (!placed) {
        command.append(L" \"").append(url).append(L"\"");
    }
    return command;
}

struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle()
    {
        if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
    }
};

std::error_code start_detached(std::wstring command)
{
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr));
    if (null_device.value == INVALID_HANDLE_VALUE) return last_error();

    // Only the null device is handed down, not whatever else of ours happens
    // to be inheritable.
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::string list_storage(list_size, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) return last_error();
    HANDLE inherited[] = {null_device.value};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr)) {
        auto error = last_error();
        ::DeleteProcThreadAttributeList(attributes);
        return error;
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device.value;
    startup.StartupInfo.hStdOutput = null_device.value;
    startup.StartupInfo.hStdError = null_device.value;
    startup.lpAttributeList = attributes;

    PROCESS_INFORMATION process{};
    // DETACHED_PROCESS: a console helper in the registered command must not
    // write into our console window behind the redirected handles' back.
    BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                    EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS, nullptr, nullptr,
                                    &startup.StartupInfo, &process);
    auto error = started ? std::error_code() : last_error();
    ::DeleteProcThreadAttributeList(attributes);
    if (!started) return error;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return {};
}

// The account the process runs as, from its token; empty when the token
// cannot be read.
std::vector<unsigned char> current_user_sid()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) return {};
    PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    std::vector<unsigned char> copy(::GetLengthSid(sid));
    if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
    return copy;
}

// "DOMAIN\name" (or "name" for the well-known ones without a domain, such as
// Everyone), else the SID as text.
std::string account_name(PSID sid)
{
    wchar_t name[256], domain[256];
    DWORD name_length = 256, domain_length = 256;
    SID_NAME_USE use{};
    std::string text;
    if (::LookupAccountSidW(nullptr, sid, name, &name_length, domain, &domain_length, &use)) {
        std::wstring wide = domain_length > 0 ? std::wstring(domain, domain_length) + L"\\" : std::wstring();
        wide.append(name, name_length);
        if (narrow(wide, text)) return text;
    }
    wchar_t* string_sid = nullptr;
    if (::ConvertSidToStringSidW(sid, &string_sid)) {
        if (!narrow(string_sid, text)) text.clear();
        ::LocalFree(string_sid);
    }
    return text.empty() ? "an unknown account" : text;
}

// SYSTEM and the Administrators can read any file whatever its access list
// says (by their privileges, taking ownership at worst), as root can on POSIX.
bool reads_every_file(PSID sid)
{
    return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

}  // namespace

void prepare_process()
{
    // Nothing to do: Winsock is started by Asio, console text goes through
    // WriteConsoleW (so the console code page does not matter), and writes
    // to a closed pipe fail with an error instead of ending the process.
}

std::error_code write_standard(StandardStream stream, std::string_view text)
{
    return write_to(stream == StandardStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, text);
}

std::vector<std::string> preferred_ui_languages()
{
    ULONG count = 0;
    ULONG length = 0;
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length) || length == 0) return {};
    std::wstring buffer(length, L'\0');
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &length)) return {};
    buffer.resize(std::min<std::size_t>(length, buffer.size()));

    std::vector<std::string> names;
    std::wstring_view rest = buffer;
    while (!rest.empty()) {
        std::size_t end = rest.find(L'\0');
        std::wstring_view name = rest.substr(0, end);
        std::string utf8;
        if (!name.empty() && narrow(name, utf8)) names.push_back(std::move(utf8));
        if (end == std::wstring_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return names;
}

std::error_code open_url(std::string_view url)
{
    DWORD length = 0;
    HRESULT result = ::AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_COMMAND, L"http", L"open", nullptr, &length);
    if (result != S_FALSE && FAILED(result)) return from_hresult(result);
    if (length == 0) return {ERROR_NO_ASSOCIATION, std::system_category()};
    std::wstring registered(length, L'\0');
    result = ::AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_COMMAND, L"http", L"open", registered.data(), &length);
    if (FAILED(result)) return from_hresult(result);
    registered.resize(registered.find(L'\0') == std::wstring::npos ? registered.size() : registered.find(L'\0'));
    if (registered.empty()) return {ERROR_NO_ASSOCIATION, std::system_category()};

    return start_detached(command_for(registered, widen(escape_for_command_line(url))));
}

std::string describe_os_error(const std::error_code& error)
{
    std::string text;
    // Asio's errors come through Boost's own stand-in for the system category
    // (MinGW's std::system_category is errno-based), so the category is
    // recognised by name. Both carry Windows and Winsock error numbers.
    if (std::string_view(error.category().name()) == "system") {
        wchar_t* message = nullptr;
        DWORD length = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
            static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
        if (length > 0 && message != nullptr) {
            std::wstring_view view(message, length);
            // The system's texts end in a line break.
            while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ')) {
                view.remove_suffix(1);
            }
            if (!narrow(view, text)) text.clear();
        }
        if (message != nullptr) ::LocalFree(message);
        if (text.empty()) text = "unknown error";
    } else {
        text = error.message();
    }
    return text + " (os error " + std::to_string(error.value()) + ")";
}

std::error_code enable_tcp_keep_alive(std::uintptr_t socket, int idle_seconds, int interval_seconds, int)
{
    // Windows probes ten times before it gives up; the count is not ours to set.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idle_seconds) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(interval_seconds) * 1000;
    DWORD returned = 0;
    if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                   nullptr, nullptr) != 0) {
        return {::WSAGetLastError(), std::system_category()};
    }
    return {};
}

#ifndef TCP_MAXRT
// MinGW-w64's headers lack it; this is its value in the Windows SDK's ws2ipdef.h.
#define TCP_MAXRT 5
#endif

std::error_code limit_unacknowledged_time(std::uintptr_t socket, int seconds)
{
    // Whole seconds; Windows counts only retransmissions against it, not a
    // receive window that stays shut.
    DWORD value = static_cast<DWORD>(seconds);
    if (::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&value),
                     sizeof value) != 0) {
        return {::WSAGetLastError(), std::system_category()};
    }
    return {};
}

std::optional<SendProgress> send_progress(std::uintptr_t)
{
    return std::nullopt;
}

std::error_code pending_socket_error(std::uintptr_t socket)
{
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
        return {::WSAGetLastError(), std::system_category()};
    }
    return {error, std::system_category()};
}

void release_free_memory()
{
    // The C runtime's heap: its free blocks are given back to the system.
    (void)::_heapmin();
}

void* allocate_pages(std::size_t bytes)
{
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void free_pages(void* block, std::size_t)
{
    if (block != nullptr) ::VirtualFree(block, 0, MEM_RELEASE);
}

bool listener_may_reuse_address()
{
    return false;
}

std::vector<std::string> own_host_names()
{
    std::vector<std::string> names;
    for (COMPUTER_NAME_FORMAT format : {ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
        // The first call fails with ERROR_MORE_DATA and gives the size with the NUL.
        DWORD length = 0;
        ::GetComputerNameExW(format, nullptr, &length);
        if (length == 0) continue;
        std::wstring buffer(length, L'\0');
        if (!::GetComputerNameExW(format, buffer.data(), &length)) continue;
        buffer.resize(std::min<std::size_t>(length, buffer.size()));
        std::string name;
        if (buffer.empty() || !narrow(buffer, name)) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> interface_addresses()
{
    std::vector<std::string> addresses;
    constexpr ULONG FLAGS = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // Microsoft's advice: start with 15 KB; the call says how much more it
    // needs when adapters come and go in between.
    ULONG size = 15 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = ::GetAdaptersAddresses(AF_UNSPEC, FLAGS, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) return addresses;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (address == nullptr) continue;
            char text[INET6_ADDRSTRLEN] = {};
            const void* bytes = nullptr;
            if (address->sa_family == AF_INET) {
                bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
            } else if (address->sa_family == AF_INET6) {
                bytes = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
            } else {
                continue;
            }
            if (::inet_ntop(address->sa_family, bytes, text, sizeof text) == nullptr) continue;
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
        }
    }
    return addresses;
}

std::error_code write_new_private_file(const std::filesystem::path& file, std::string_view bytes)
{
    // One entry, for the current user, and protected: without the flag the
    // entries the folder hands down would be merged into it. All rights but
    // running it, which a key file has no use for.
    std::vector<unsigned char> user = current_user_sid();
    if (user.empty()) return last_error();
    DWORD acl_size = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + user.size());
    std::vector<unsigned char> acl_storage(acl_size);
    auto* acl = reinterpret_cast<ACL*>(acl_storage.data());
    SECURITY_DESCRIPTOR descriptor{};
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS & ~FILE_EXECUTE, user.data()) ||
        !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return last_error();
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;

    HANDLE handle =
        ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    std::error_code error;
    while (!bytes.empty() && !error) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
            error = last_error();
        } else if (written == 0) {
            error = std::make_error_code(std::errc::io_error);
        }
        bytes.remove_prefix(written);
    }
    if (!::CloseHandle(handle) && !error) error = last_error();
    return error;
}

std::optional<OtherReaders> other_readers(const std::filesystem::path& file, std::string_view shown_name)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
    std::vector<unsigned char> user = current_user_sid();

    std::vector<std::string> readers;
    auto add = [&readers](std::string name) {
        if (std::find(readers.begin(), readers.end(), name) == readers.end()) readers.push_back(std::move(name));
    };
    if (dacl == nullptr) {
        add("Everyone");  // no access list: no limit on anyone
    } else {
        // Allowing entries only: a deny entry in front of one could take
        // back what it allows, so this may name an account too many, never
        // one too few.
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* entry = nullptr;
            if (!::GetAce(dacl, i, &entry)) continue;
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for what the folder holds, not this file
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
                continue;
            }
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            if ((allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) == 0) continue;
            PSID sid = &allowed->SidStart;
            if ((owner != nullptr && ::EqualSid(sid, owner)) || (!user.empty() && ::EqualSid(sid, user.data())) ||
                reads_every_file(sid)) {
                continue;
            }
            add(account_name(sid));
        }
    }
    if (readers.empty()) return std::nullopt;

    OtherReaders others;
    for (const auto& name : readers) others.who.append(others.who.empty() ? "" : ", ").append(name);
    std::string me = user.empty() ? std::string("%USERNAME%") : account_name(user.data());
    others.remedy = "icacls \"" + std::string(shown_name) + "\" /inheritance:r /grant:r \"" + me + ":F\"";
    return others;
}

}  // namespace pelmora::platform
