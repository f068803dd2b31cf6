// SPDX-License-Identifier: MIT
// The platform layer on Windows (Winsock 2, WSARecvMsg/WSASendMsg, BCryptGenRandom); socket
// addresses and name lookup, the same on both systems, are in ../socket_address.cpp.
#include "../platform.h"
#include "../platform_texts.h"
#include "../socket_address.h"
#include "folder_rule.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaduv::platform {
namespace {

// Started once, never cleaned up: a WSACleanup at unload could pull the network from under a
// receiver thread the process has not stopped, and the system releases it with the process.
bool winsockReady()
{
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

SOCKET sock(Handle h)
{
    return SOCKET(h);
}

Handle openRaw(int family)
{
    if (!winsockReady())
        return -1;
    // Overlapped, or SO_RCVTIMEO is ignored on a socket made by WSASocket; not inherited by
    // child processes, like SOCK_CLOEXEC.
    const SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return -1;
    if (family == AF_INET6) {
        const DWORD off = 0;
        if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&off),
                         sizeof off) != 0) {
            ::closesocket(s);
            return -1;
        }
    }
    // Without this, an ICMP "port unreachable" for an earlier send makes the next receive
    // fail with WSAECONNRESET, over and over for a listener answering a departed peer.
    BOOL report = FALSE;
    DWORD unused = 0;
    (void)::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr,
                     nullptr);
    return Handle(s);
}

// Whether this system gives us dual-stack IPv6 sockets; asked once.
bool dualStack()
{
    static const bool v6 = [] {
        const Handle h = openRaw(AF_INET6);
        if (h == -1)
            return false;
        ::closesocket(sock(h));
        return true;
    }();
    return v6;
}

// WSARecvMsg is reached through the socket provider, not exported by ws2_32.
LPFN_WSARECVMSG recvMsgFunction(SOCKET s)
{
    static std::atomic<LPFN_WSARECVMSG> fn{nullptr};
    LPFN_WSARECVMSG f = fn.load();
    if (!f) {
        GUID id = WSAID_WSARECVMSG;
        DWORD got = 0;
        if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &f, sizeof f, &got,
                       nullptr, nullptr) != 0)
            return nullptr;
        fn.store(f);
    }
    return f;
}

IoStatus sendStatus(int err)
{
    switch (err) {
    case WSAEWOULDBLOCK:
    case WSAENOBUFS:
        return IoStatus::Timeout; // a full buffer loses the datagram; retransmission covers it
    case WSAEINTR:
    case WSAECONNRESET: // an ICMP error for an earlier send
        return IoStatus::Retry;
    case WSAEACCES: // broadcast without SO_BROADCAST
    case WSAEINVAL:
    case WSAEAFNOSUPPORT:
    case WSAEADDRNOTAVAIL:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
        return IoStatus::BadAddress;
    default:
        return IoStatus::Failed;
    }
}

IoStatus receiveStatus(int err)
{
    switch (err) {
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
        return IoStatus::Timeout;
    case WSAEINTR:
    case WSAECONNRESET: // an ICMP error for an earlier send, reported on this socket
    case WSAENETRESET:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
        return IoStatus::Retry;
    default:
        return IoStatus::Failed;
    }
}

bool setReceiveTimeout(SOCKET s, long long ms)
{
    const DWORD value = DWORD(std::clamp<long long>(ms, 1, LONG_MAX));
    return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&value),
                        sizeof value) == 0;
}

void readEnvelope(const WSAMSG &msg, const sockaddr_storage &from, Received &got)
{
    got.from = fromSockaddr(from);
    got.to = {};
    // WSA_CMSG_NXTHDR takes a non-const message.
    WSAMSG &m = const_cast<WSAMSG &>(msg);
    for (WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(&m); c; c = WSA_CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO in;
            std::memcpy(&in, WSA_CMSG_DATA(c), sizeof in);
            std::array<std::uint8_t, 4> v4;
            std::memcpy(v4.data(), &in.ipi_addr, 4);
            got.to.ip = fromV4(v4, 0).ip;
            got.to.interfaceIndex = std::uint32_t(in.ipi_ifindex);
            got.to.known = true;
            return;
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            IN6_PKTINFO in6;
            std::memcpy(&in6, WSA_CMSG_DATA(c), sizeof in6);
            std::memcpy(got.to.ip.data(), &in6.ipi6_addr, 16);
            got.to.interfaceIndex = std::uint32_t(in6.ipi6_ifindex);
            got.to.known = true;
            return;
        }
    }
}

} // namespace

bool socketsReady()
{
    return winsockReady();
}

std::string hostsFilePath()
{
    char dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryA(dir, MAX_PATH);
    const std::string system = n > 0 && n < MAX_PATH ? std::string(dir, n) : "C:\\Windows\\System32";
    return system + "\\drivers\\etc\\hosts";
}

bool reachesIPv6()
{
    return dualStack();
}

void preferLargePages(void *, std::size_t)
{
    // Large pages on Windows need a privilege a service seldom holds: the usual pages it is.
}

std::int64_t bootTimeUs()
{
    // The performance counter keeps counting through sleep and is never set.
    static const long long frequency = [] {
        LARGE_INTEGER f{};
        ::QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? f.QuadPart : 1;
    }();
    LARGE_INTEGER c{};
    ::QueryPerformanceCounter(&c);
    const long long whole = c.QuadPart / frequency, part = c.QuadPart % frequency;
    return std::int64_t(whole * 1'000'000 + part * 1'000'000 / frequency);
}

bool randomBytes(std::span<std::uint8_t> out)
{
    std::size_t got = 0;
    while (got < out.size()) {
        const ULONG chunk = ULONG(std::min<std::size_t>(out.size() - got, ULONG_MAX));
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + got, chunk,
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        got += chunk;
    }
    return true;
}

namespace {

// This process's user, for comparing with a file's owner; empty when the system cannot say.
std::vector<std::uint8_t> processUser()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::vector<std::uint8_t> user;
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size >= sizeof(TOKEN_USER)) {
        user.resize(size);
        if (!::GetTokenInformation(token, TokenUser, user.data(), size, &size))
            user.clear();
    }
    ::CloseHandle(token);
    return user;
}

// Ok when the file is the owner's alone, in Windows terms, since Windows has no group/others
// bits: it belongs to this user, to SYSTEM or to Administrators (an installer's files belong to
// Administrators), and its access list grants nothing to anyone but the owner, SYSTEM and
// Administrators. Any other owner could rewrite the list; any other grant is "others". Fails
// closed: no access list (open to all), one we cannot read, or a granting entry of a kind
// not looked into here refuses the file. Denying entries take nothing away from this.
FileStatus ownersAlone(HANDLE file)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return FileStatus::NotPrivate;
    struct Freer {
        PSECURITY_DESCRIPTOR sd;
        ~Freer() { ::LocalFree(sd); }
    } freer{sd};
    if (!owner || !dacl)
        return FileStatus::NotPrivate;
    const auto administrative = [](PSID sid) {
        return ::IsWellKnownSid(sid, WinLocalSystemSid)
            || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    };
    const std::vector<std::uint8_t> user = processUser();
    const bool ownedByUser
        = !user.empty() && ::EqualSid(owner, reinterpret_cast<const TOKEN_USER *>(user.data())->User.Sid);
    if (!ownedByUser && !administrative(owner))
        return FileStatus::NotOwned;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!::GetAce(dacl, i, &ace))
            return FileStatus::NotPrivate;
        const auto *header = static_cast<const ACE_HEADER *>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue; // applies to objects made inside it, not to this one
        switch (header->AceType) {
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_DENIED_OBJECT_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        case SYSTEM_AUDIT_ACE_TYPE:
        case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
            continue; // grant nothing
        case ACCESS_ALLOWED_ACE_TYPE:
            break;
        default:
            return FileStatus::NotPrivate;
        }
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(ace);
        PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        if (allowed->Mask == 0 || ::EqualSid(sid, owner) || ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid)
            || administrative(sid))
            continue;
        return FileStatus::NotPrivate;
    }
    return FileStatus::Ok;
}

struct LocalFreer {
    void operator()(void *p) const { ::LocalFree(p); }
};

// This process's user as SID text ("S-1-5-21-..."); empty when the system cannot say.
std::wstring processUserText()
{
    const std::vector<std::uint8_t> user = processUser();
    LPWSTR text = nullptr;
    if (user.empty()
        || !::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER *>(user.data())->User.Sid, &text))
        return {};
    const std::unique_ptr<wchar_t, LocalFreer> owned(text);
    return text;
}

// A folder's owner and access list as SDDL text; nullopt when they cannot be read.
std::optional<std::wstring> folderSddl(const std::wstring &folder)
{
    const HANDLE h = ::CreateFileW(folder.c_str(), READ_CONTROL,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD got = ::GetSecurityInfo(h, SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &sd);
    ::CloseHandle(h);
    if (got != ERROR_SUCCESS)
        return std::nullopt;
    const std::unique_ptr<void, LocalFreer> ownedSd(sd);
    LPWSTR text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr))
        return std::nullopt;
    const std::unique_ptr<wchar_t, LocalFreer> ownedText(text);
    return std::wstring(text);
}

// Where a final path's root ends: "\\?\C:\" or "\\?\UNC\server\share\".
std::size_t rootLength(const std::wstring &path)
{
    static constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
    if (path.starts_with(unc)) {
        const std::size_t server = path.find(L'\\', unc.size());
        const std::size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
        return share == std::wstring::npos ? path.size() : share + 1;
    }
    return std::min<std::size_t>(path.size(), 7); // "\\?\C:\"
}

// The folders of a final path, from the file's own up to the root (which keeps its backslash).
std::vector<std::wstring> foldersOf(const std::wstring &path)
{
    const std::size_t root = rootLength(path);
    std::vector<std::wstring> folders;
    for (std::size_t end = path.rfind(L'\\'); end != std::wstring::npos && end >= root;
         end = path.rfind(L'\\', end - 1))
        folders.push_back(path.substr(0, end));
    folders.push_back(path.substr(0, root));
    return folders;
}

struct FolderFault {
    std::wstring folder; // the final path's form ("\\?\C:\...")
    folder::Verdict verdict;
};

// The first folder, from the file's own up to the root of its drive or share, that breaks the
// folder rule; nullopt when none does. The file's final path is walked (links and junctions
// resolved), as the system reaches it.
std::optional<FolderFault> unsafeFolder(HANDLE file)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(file, path.data(), DWORD(path.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return FolderFault{L"", {}};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(n);
    }
    const std::wstring user = processUserText();
    folder::Place place = folder::Place::Own;
    for (const std::wstring &f : foldersOf(path)) {
        const auto sddl = folderSddl(f);
        const folder::Verdict verdict = sddl ? folder::judge(*sddl, user, place) : folder::Verdict{};
        if (verdict.kind != folder::Verdict::Kind::Safe)
            return FolderFault{f, verdict};
        place = folder::Place::Above;
    }
    return std::nullopt;
}

} // namespace

FileStatus readPrivateFile(const char *path, std::span<char> buffer, std::size_t &size)
{
    size = 0;
    // Backup semantics open a directory too, so that it is refused as not a file rather than
    // reported missing.
    const HANDLE file = ::CreateFileA(path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FileStatus::Missing;
    struct Closer {
        HANDLE h;
        ~Closer() { ::CloseHandle(h); }
    } closer{file};
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return FileStatus::NotPrivate;
    if (const FileStatus alone = ownersAlone(file); alone != FileStatus::Ok)
        return alone;
    if (unsafeFolder(file))
        return FileStatus::UnsafeDirectory;
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, buffer.data() + size, DWORD(buffer.size() - size), &n, nullptr))
            return FileStatus::Missing;
        if (n == 0)
            return FileStatus::Ok;
        size += n;
        if (size == buffer.size()) {
            size = std::size_t((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
            return FileStatus::TooLarge;
        }
    }
}

namespace {

// Wide text in the ANSI code page, as the paths the library is given.
std::string narrow(const std::wstring &wide)
{
    const int n = ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), int(wide.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(std::size_t(std::max(n, 0)), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), int(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// "\\?\C:\dir" as a user writes it: "C:\dir"; "\\?\UNC\server\share" as "\\server\share".
std::string shownPath(const std::wstring &final)
{
    static constexpr std::wstring_view unc = L"\\\\?\\UNC\\", local = L"\\\\?\\";
    if (final.starts_with(unc))
        return "\\\\" + narrow(final.substr(unc.size()));
    return narrow(final.starts_with(local) ? final.substr(local.size()) : final);
}

// An account as Windows names it ("BUILTIN\Users"), or its SID text when it has no name.
std::string accountName(const std::wstring &sidText)
{
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(sidText.c_str(), &sid))
        return narrow(sidText);
    const std::unique_ptr<void, LocalFreer> owned(sid);
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (!::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return narrow(sidText);
    return narrow(domainSize ? std::wstring(domain) + L"\\" + name : std::wstring(name));
}

std::string quotedPath(std::string_view path)
{
    return "\"" + std::string(path) + "\"";
}

// Which folder on path's way breaks the rule (quoted, as a user types it), and why.
struct ShownFault {
    std::string folder;
    std::string why;
};
std::optional<ShownFault> folderFault(const char *path)
{
    const HANDLE file = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    const auto fault = unsafeFolder(file);
    ::CloseHandle(file);
    if (!fault || fault->folder.empty())
        return std::nullopt;
    const std::string shown = quotedPath(shownPath(fault->folder));
    switch (fault->verdict.kind) {
    case folder::Verdict::Kind::OthersMayChange:
        return ShownFault{shown, shown + " lets " + accountName(fault->verdict.who) + " change names in it"};
    case folder::Verdict::Kind::OwnerUntrusted:
        return ShownFault{shown, shown + " belongs to " + accountName(fault->verdict.who)
                                      + " (takeown /f " + shown + " first)"};
    default: return ShownFault{shown, "the access list of " + shown + " could not be read"};
    }
}

} // namespace

std::string refusalFix(FileStatus status, const char *path)
{
    switch (status) {
    case FileStatus::NotPrivate: return withPath(kTexts.privateFileFix, "FILE", quotedPath(path));
    case FileStatus::NotOwned: return withPath(kTexts.ownedFileFix, "FILE", quotedPath(path));
    case FileStatus::UnsafeDirectory: break;
    default: return "";
    }
    const auto fault = folderFault(path);
    if (!fault)
        return kTexts.safeFolderFix;
    return fault->why + "; " + withPath(kTexts.safeFolderFix, "FOLDER", fault->folder);
}

void nameThisThread(const char *name)
{
    // SetThreadDescription came with Windows 10 1607: looked up, so older systems still load
    // the library (an unnamed thread works the same).
    using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set)
        return;
    std::wstring wide;
    for (const char *p = name; *p; ++p)
        wide.push_back(wchar_t(static_cast<unsigned char>(*p))); // our names are ASCII
    (void)set(::GetCurrentThread(), wide.c_str());
}

void lowerThisThreadPriority()
{
    (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_LOWEST);
}

void onForkChild(void (*)())
{
    // Windows has no fork: a child process never shares our state.
}

void atProcessExit(void (*stop)())
{
    HMODULE self = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                                 | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(&atProcessExit), &self)
        && self == ::GetModuleHandleW(nullptr)) {
        std::atexit(stop); // linked into the program: exit() runs it, as on Linux
        return;
    }
    // In the DLL: pinned, so FreeLibrary never unloads us under a running receiver and no exit
    // function of ours runs from DllMain; ExitProcess ends the receiver with the other threads.
    (void)::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                               reinterpret_cast<LPCWSTR>(&atProcessExit), &self);
}

// Keys of winpthreads (the thread library the C++ runtime uses here): their destructors run
// when any thread ends, one the library started or one of the host's.
std::size_t newThreadSlot(void (*release)(void *))
{
    pthread_key_t key{};
    if (::pthread_key_create(&key, release) != 0)
        std::abort(); // only with every key in use: nothing per thread could work
    return std::size_t(key);
}

void *threadSlot(std::size_t slot)
{
    return ::pthread_getspecific(pthread_key_t(slot));
}

void setThreadSlot(std::size_t slot, void *value)
{
    if (::pthread_setspecific(pthread_key_t(slot), value) != 0)
        std::abort();
}

// ---- Waker ----

Waker &Waker::operator=(Waker &&o) noexcept
{
    if (this != &o) {
        close();
        m_h = std::exchange(o.m_h, -1);
    }
    return *this;
}

Waker Waker::open(std::uint16_t port)
{
    UdpSocket s = UdpSocket::open();
    if (!s)
        return Waker();
    const bool v6 = dualStack();
    sockaddr_storage to;
    int len = 0;
    toSockaddr(fromV4({127, 0, 0, 1}, port), v6, to, len);
    const Handle h = s.m_h;
    if (::connect(sock(h), reinterpret_cast<const sockaddr *>(&to), len) != 0)
        return Waker();
    s.m_h = -1;
    return Waker(h);
}

void Waker::wake() const
{
    if (m_h == -1)
        return;
    // An empty datagram; should it be lost, the receiver's own timeout ends its wait.
    char none = 0;
    (void)::send(sock(m_h), &none, 0, 0);
}

void Waker::close()
{
    if (m_h != -1)
        ::closesocket(sock(std::exchange(m_h, -1)));
}

// ---- UdpSocket ----

UdpSocket &UdpSocket::operator=(UdpSocket &&o) noexcept
{
    if (this != &o) {
        close();
        m_h = std::exchange(o.m_h, -1);
        m_timeoutMs = o.m_timeoutMs;
        m_v6 = o.m_v6;
        m_bound = o.m_bound; // no fork here: kept only so that a move carries everything
    }
    return *this;
}

UdpSocket UdpSocket::open()
{
    const bool v6 = dualStack();
    const Handle h = openRaw(v6 ? AF_INET6 : AF_INET);
    return h == -1 ? UdpSocket() : UdpSocket(h, v6);
}

void UdpSocket::close()
{
    if (m_h != -1)
        ::closesocket(sock(std::exchange(m_h, -1)));
}

IoStatus UdpSocket::bind(std::uint16_t port)
{
    const SOCKET s = sock(m_h);
    const DWORD on = 1;
    const auto opt = reinterpret_cast<const char *>(&on);
    // IP_PKTINFO also reports IPv4 datagrams arriving on a dual-stack socket. Without them
    // (a stack that refuses one) replies leave from the address the system picks, as they
    // would from a plain socket: no reason to refuse to listen. The receive timeout is only a
    // safety net should a Waker's datagram be lost. The port is ours alone: no other socket
    // may bind it with SO_REUSEADDR and take our datagrams.
    (void)::setsockopt(s, IPPROTO_IP, IP_PKTINFO, opt, sizeof on);
    if (m_v6)
        (void)::setsockopt(s, IPPROTO_IPV6, IPV6_PKTINFO, opt, sizeof on);
    if (!setReceiveTimeout(s, 500)
        || ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, opt, sizeof on) != 0
        || !recvMsgFunction(s))
        return IoStatus::Failed;
    m_timeoutMs = 500;
    Address any = m_v6 ? Address{} : fromV4({0, 0, 0, 0}, 0);
    any.port = port;
    sockaddr_storage a;
    int len = 0;
    toSockaddr(any, m_v6, a, len);
    if (::bind(s, reinterpret_cast<const sockaddr *>(&a), len) != 0) {
        switch (::WSAGetLastError()) {
        case WSAEADDRINUSE: return IoStatus::InUse;
        case WSAEACCES: return IoStatus::Denied;
        default: return IoStatus::Failed;
        }
    }
    return IoStatus::Ok;
}

std::uint16_t UdpSocket::localPort() const
{
    sockaddr_storage s{};
    int len = sizeof s;
    if (m_h == -1 || ::getsockname(sock(m_h), reinterpret_cast<sockaddr *>(&s), &len) != 0)
        return 0;
    return fromSockaddr(s).port;
}

IoStatus UdpSocket::sendTo(const Address &to, std::span<const std::uint8_t> bytes)
{
    sockaddr_storage s;
    int len = 0;
    if (!toSockaddr(to, m_v6, s, len))
        return IoStatus::BadAddress;
    // A blocking UDP send on Windows returns once the stack has the datagram; it does not wait
    // for the wire.
    const int n = ::sendto(sock(m_h), reinterpret_cast<const char *>(bytes.data()),
                           int(bytes.size()), 0, reinterpret_cast<const sockaddr *>(&s), len);
    return n == SOCKET_ERROR ? sendStatus(::WSAGetLastError()) : IoStatus::Ok;
}

IoStatus UdpSocket::receiveFrom(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                                Received &got)
{
    const SOCKET s = sock(m_h);
    const long long ms = std::max<long long>(timeout.count(), 1);
    if (ms != m_timeoutMs) {
        if (!setReceiveTimeout(s, ms))
            return IoStatus::Failed;
        m_timeoutMs = ms;
    }
    for (int attempt = 0;; ++attempt) {
        sockaddr_storage from{};
        int fromLen = sizeof from;
        const int n = ::recvfrom(s, reinterpret_cast<char *>(buffer.data()), int(buffer.size()), 0,
                                 reinterpret_cast<sockaddr *>(&from), &fromLen);
        got.to = {};
        if (n != SOCKET_ERROR) {
            got.size = std::size_t(n);
            got.length = got.size;
            got.from = fromSockaddr(from);
            got.truncated = false;
            return IoStatus::Ok;
        }
        const int err = ::WSAGetLastError();
        if (err == WSAEMSGSIZE) { // the buffer holds the datagram's head; its size is unknown
            got.size = buffer.size();
            got.length = 0;
            got.from = fromSockaddr(from);
            got.truncated = true;
            return IoStatus::Ok;
        }
        // Windows refuses to receive on a socket that has not sent yet (none bound it):
        // give it a port, as a send would have.
        if (err == WSAEINVAL && attempt == 0) {
            sockaddr_storage any;
            int len = 0;
            toSockaddr(m_v6 ? Address{} : fromV4({0, 0, 0, 0}, 0), m_v6, any, len);
            if (::bind(s, reinterpret_cast<const sockaddr *>(&any), len) == 0)
                continue;
        }
        return receiveStatus(err);
    }
}

IoStatus UdpSocket::receive(std::span<std::uint8_t> buffer, Received &got)
{
    const SOCKET s = sock(m_h);
    const LPFN_WSARECVMSG recvMsg = recvMsgFunction(s);
    if (!recvMsg)
        return IoStatus::Failed;
    // One blocking receive; the Waker's empty datagram or the timeout ends it.
    alignas(WSACMSGHDR) std::array<char, 256> control;
    sockaddr_storage from{};
    WSABUF data{ULONG(buffer.size()), reinterpret_cast<char *>(buffer.data())};
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr *>(&from);
    msg.namelen = sizeof from;
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control = WSABUF{ULONG(control.size()), control.data()};
    DWORD n = 0;
    if (recvMsg(s, &msg, &n, nullptr, nullptr) != 0) {
        const int err = ::WSAGetLastError();
        if (err != WSAEMSGSIZE)
            return receiveStatus(err);
        n = DWORD(buffer.size()); // the buffer holds the datagram's head
        msg.dwFlags |= MSG_TRUNC;
    }
    if (n == 0 && !(msg.dwFlags & MSG_TRUNC))
        return IoStatus::Woken;
    got.size = std::size_t(n);
    got.truncated = (msg.dwFlags & MSG_TRUNC) != 0;
    got.length = got.truncated ? 0 : got.size; // Winsock does not tell a truncated one's size
    readEnvelope(msg, from, got);
    return IoStatus::Ok;
}

IoStatus UdpSocket::replyTo(const Received &request, std::span<const std::uint8_t> bytes)
{
    sockaddr_storage to;
    int toLen = 0;
    if (!toSockaddr(request.from, m_v6, to, toLen))
        return IoStatus::BadAddress;
    alignas(WSACMSGHDR) std::array<char, WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))> control{};
    ULONG controlLen = 0;
    if (request.to.known) {
        auto *c = reinterpret_cast<WSACMSGHDR *>(control.data());
        Address local;
        local.ip = request.to.ip;
        if (local.isV4()) {
            IN_PKTINFO info{};
            std::memcpy(&info.ipi_addr, local.ip.data() + 12, 4);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = WSA_CMSG_LEN(sizeof info);
            std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
            controlLen = WSA_CMSG_SPACE(sizeof info);
        } else {
            IN6_PKTINFO info{};
            std::memcpy(&info.ipi6_addr, local.ip.data(), 16);
            info.ipi6_ifindex = request.to.interfaceIndex;
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = WSA_CMSG_LEN(sizeof info);
            std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
            controlLen = WSA_CMSG_SPACE(sizeof info);
        }
    }
    WSABUF data{ULONG(bytes.size()), reinterpret_cast<char *>(const_cast<std::uint8_t *>(bytes.data()))};
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr *>(&to);
    msg.namelen = toLen;
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control = WSABUF{controlLen, controlLen ? control.data() : nullptr};
    DWORD sent = 0;
    if (::WSASendMsg(sock(m_h), &msg, 0, &sent, nullptr, nullptr) == 0)
        return IoStatus::Ok;
    if (!controlLen)
        return sendStatus(::WSAGetLastError());
    // e.g. the request went to a broadcast address we cannot answer from: let the system
    // choose the source.
    msg.Control = WSABUF{0, nullptr};
    return ::WSASendMsg(sock(m_h), &msg, 0, &sent, nullptr, nullptr) == 0
        ? IoStatus::Ok
        : sendStatus(::WSAGetLastError());
}

// Winsock has no call for several datagrams at once: one at a time.
IoStatus UdpSocket::receiveMany(std::span<const std::span<std::uint8_t>> slots,
                                std::span<Received> got, std::size_t &count)
{
    count = 0;
    if (slots.empty() || got.empty())
        return IoStatus::Failed;
    const IoStatus status = receive(slots[0], got[0]);
    if (status == IoStatus::Ok)
        count = 1;
    return status;
}

void UdpSocket::replyMany(std::span<const Reply> replies, std::span<IoStatus> status)
{
    for (std::size_t i = 0; i < replies.size(); ++i)
        status[i] = replyTo(*replies[i].request, replies[i].bytes);
}

} // namespace vaduv::platform
