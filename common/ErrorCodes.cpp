/*
 * Translates failures of the socket and host lookup calls into one platform-neutral set of numbers
 * and gives each number a text in English or Chinese. A failing call's errno goes through
 * SaveSocketErrno, which maps it and keeps the result for the calling thread until something
 * overwrites it. Results of getaddrinfo are mapped by a function of their own, which falls back on
 * errno for system errors. The text lookup is separate from both and works on the number alone, so
 * it also serves codes that never came from errno.
 */
#include "common/ErrorCodes.h"

#include <netdb.h>

#include <cerrno>
#include <unordered_map>

#include "common/MessageTable.h"

namespace tarnwix {

namespace {

// Both texts are stored without a trailing full stop, because an error line shows them inside
// parentheses.
struct ErrorTexts {
    std::string english;
    std::string chinese;
};

// The one number -> text table of every positive code the system can raise,
// in English and in Chinese for the Chinese user interface.
const std::unordered_map<std::int32_t, ErrorTexts>& TextTable() {
    // Built on the first call and not changed afterwards, so threads can search it without a lock.
    // Every positive number the two mapping functions below return has a row here; a new number
    // needs one too, or its error line loses the part in parentheses. Keys must be unique: of two
    // rows with the same number, an unordered_map keeps just one.
    static const std::unordered_map<std::int32_t, ErrorTexts> table = {
        {13, {"The data is invalid", "数据无效"}},
        {119, {"The system does not support the command requested", "系统不支持所请求的命令"}},
        {1223, {"The operation was cancelled by the user", "操作已被用户取消"}},
        {10004, {"A blocking operation was interrupted", "阻塞操作被中断"}},
        {10009, {"The socket handle is not valid", "套接字句柄无效"}},
        {10013, {"Access to the socket was denied by its access permissions", "套接字的访问权限不允许此操作"}},
        {10014, {"An invalid pointer address was passed to a socket call", "套接字调用得到了无效的指针地址"}},
        {10022, {"An invalid argument was supplied", "提供了无效的参数"}},
        {10024, {"Too many open sockets", "打开的套接字过多"}},
        {10035, {"A non-blocking socket operation could not be completed immediately", "非阻塞套接字操作无法立即完成"}},
        {10036, {"A blocking operation is currently executing", "一个阻塞操作正在执行"}},
        {10037, {"An operation is already in progress on this socket", "此套接字上已有操作在进行"}},
        {10038, {"An operation was attempted on something that is not a socket", "操作对象不是套接字"}},
        {10039, {"A required destination address was omitted", "套接字操作缺少目标地址"}},
        {10040, {"The message is too long", "消息过长"}},
        {10041, {"The protocol does not suit the socket type", "协议与套接字类型不符"}},
        {10042, {"An unknown or unsupported socket option was given", "套接字选项未知或不受支持"}},
        {10043, {"The protocol is not supported", "不支持该协议"}},
        {10044, {"The socket type is not supported in this address family", "此地址族不支持该套接字类型"}},
        {10045, {"The operation is not supported on this socket", "此套接字不支持该操作"}},
        {10046, {"The protocol family is not supported", "不支持该协议族"}},
        {10047, {"The address family is not supported by the protocol", "协议不支持该地址族"}},
        {10048, {"The address is already in use", "地址已被使用"}},
        {10049, {"The requested address is not valid in its context", "请求的地址在其上下文中无效"}},
        {10050, {"The network is down", "网络已断开"}},
        {10051, {"The network is unreachable", "网络不可达"}},
        {10052, {"The connection was reset by the network", "连接被网络重置"}},
        {10053, {"The connection was aborted by this host", "连接被本机中止"}},
        {10054, {"The connection was reset by the remote host", "连接被远程主机重置"}},
        {10055, {"No buffer space is available", "缓冲区空间不足"}},
        {10056, {"The socket is already connected", "套接字已连接"}},
        {10057, {"The socket is not connected", "套接字未连接"}},
        {10058, {"The socket has been shut down", "套接字已关闭"}},
        {10059, {"Too many references to a kernel object", "内核对象的引用过多"}},
        {10060, {"The connection attempt timed out", "连接尝试超时"}},
        {10061, {"The connection was refused by the target machine", "目标主机拒绝连接"}},
        {10062, {"Too many levels of symbolic links", "符号链接层次过多"}},
        {10063, {"The name is too long", "名称过长"}},
        {10064, {"The destination host is down", "目标主机已关机"}},
        {10065, {"The destination host is unreachable", "目标主机不可达"}},
        {11001, {"No such host is known", "不知道这样的主机"}},
        {11002, {"The host name lookup failed for now; try again later", "主机名查询暂时失败，请稍后重试"}},
        {11003, {"A non-recoverable error occurred during the host name lookup", "主机名查询时发生不可恢复的错误"}},
        {11004, {"The name is valid but has no address of the requested kind", "名称有效，但没有所请求类型的地址"}},
        {12002, {"The operation timed out", "操作超时"}},
        {12004, {"An internal error occurred in the HTTP client", "HTTP 客户端发生内部错误"}},
        {12005, {"The URL is invalid", "URL 无效"}},
        {12007, {"The server name or address could not be resolved", "无法解析服务器名称或地址"}},
        {12029, {"A connection with the server could not be established", "无法与服务器建立连接"}},
        {12030, {"The connection with the server was terminated abnormally", "与服务器的连接异常终止"}},
        {12152, {"The server returned an invalid or unrecognized response", "服务器返回了无效或无法识别的响应"}},
        {12171, {"The operation failed because of a security check", "操作因安全检查而失败"}},
        {13001, {"The secure connection to the relay could not be set up", "无法与中转服务器建立安全连接"}},
        {13002, {"The relay's certificate is not trusted", "中转服务器的证书不受信任"}},
        {13003, {"The relay's certificate is for another name", "中转服务器的证书属于其他名称"}},
        {13004, {"The relay's certificate does not match the pinned key", "中转服务器的证书与固定的密钥不符"}},
        {13005, {"The relay's certificate has expired or is not yet valid", "中转服务器的证书已过期或尚未生效"}},
        {13006, {"The relay offers no TLS version of 1.2 or newer", "中转服务器不支持 TLS 1.2 或更新的版本"}},
    };
    return table;
}

// Each thread has its own copy, starting at 0, so a failure on one thread can't replace the number
// another is about to read. No mapping of a successful call resets it, so it means something only
// straight after a failure.
thread_local std::int32_t t_lastSocketError = 0;

}  // namespace

std::string SystemErrorText(std::int32_t number) {
    // The language is looked up on each call, so a change of language affects the next text asked
    // for, while lines already in the log keep the language they were written in.
    const auto& table = TextTable();
    const auto found = table.find(number);
    if (found == table.end()) return {};
    return MessageLanguage() == LanguageChinesePRC ? found->second.chinese : found->second.english;
}

// Several errno values may share one number where Windows has no finer distinction, so the mapping
// can't be reversed: EMFILE and ENFILE both give 10024. Each value may appear only once as a case
// label, which matters for names that are aliases on some platforms.
std::int32_t SocketErrorFromErrno(int errnoValue) {
    switch (errnoValue) {
        case EINTR: return 10004;
        case EBADF: return 10009;
        case EACCES:
        case EPERM: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE:
        case ENFILE: return 10024;
        case EAGAIN: return 10035;  // EWOULDBLOCK is the same number on Linux
        // A non-blocking connect that is still under way reports EINPROGRESS on POSIX systems, so
        // it shows up as 10036 and not as the 10035 that Winsock would give.
        case EINPROGRESS: return 10036;
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return 10045;
        case EPFNOSUPPORT: return 10046;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        case ECONNRESET:
        // Writing to a connection the other side has closed gives EPIPE; it counts as a reset by
        // the remote host, like ECONNRESET.
        case EPIPE: return 10054;
        case ENOBUFS:
        case ENOMEM: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ESHUTDOWN: return 10058;
        case ETOOMANYREFS: return 10059;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case ELOOP: return 10062;
        case ENAMETOOLONG: return 10063;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        // Also the answer for errno 0. The value equals code::OperationFailed, so an unmapped
        // errno still gets a general message in the error line.
        default: return -1;
    }
}

// Lookup failures that have a socket counterpart, such as a lack of memory, take the socket
// number; the others use the 11001 to 11004 range.
std::int32_t SocketErrorFromLookup(int gaiResult) {
    switch (gaiResult) {
        // Success maps to code::None, for which no message is shown.
        case 0: return 0;
        case EAI_NONAME: return 11001;
        case EAI_AGAIN: return 11002;
        case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
        // Not every netdb.h defines this constant or EAI_ADDRFAMILY, hence the guards. Both mean
        // that the name exists but has no address of the requested kind.
        case EAI_NODATA: return 11004;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return 11004;
#endif
        case EAI_FAMILY: return 10047;
        case EAI_MEMORY: return 10055;
        // The real cause is in errno here, so nothing that could change errno may run between
        // getaddrinfo and this call. The result can then be any socket number, or -1.
        case EAI_SYSTEM: return SocketErrorFromErrno(errno);
        default: return 11003;
    }
}

std::int32_t LastSocketError() { return t_lastSocketError; }

void SetLastSocketError(std::int32_t number) { t_lastSocketError = number; }

// Call it directly after the failing socket call: a close or another library call in between may
// overwrite errno. For example, ECONNREFUSED stores and returns 10061, which LastSocketError then
// gives on the same thread.
std::int32_t SaveSocketErrno() {
    t_lastSocketError = SocketErrorFromErrno(errno);
    return t_lastSocketError;
}

}  // namespace tarnwix
