#include "TlsProbe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

struct ContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct AddressFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

class Socket {
public:
    explicit Socket(int fd) : mFd(fd) {}
    ~Socket() {
        if (mFd >= 0)
            ::close(mFd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return mFd; }

private:
    int mFd;
};

// The oldest error OpenSSL queued on this thread, in words; the queue is emptied.
std::string sslError(const char* fallback) {
    // Only the oldest code is put into words. ERR_clear_error discards the rest, so a later call
    // does not report an earlier failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : fallback;
}

int passphrase(char* buffer, int size, int, void* userData) {
    // userData is the keyPassword string that probeTls registers.
    const auto* text = static_cast<const std::string*>(userData);
    if (!text || size <= 0)
        return 0;
    // At most size bytes are copied, with no terminating NUL, because OpenSSL takes the returned
    // length. A passphrase longer than the buffer is cut to size.
    const int length = static_cast<int>(std::min<std::size_t>(text->size(), static_cast<std::size_t>(size)));
    std::memcpy(buffer, text->data(), static_cast<std::size_t>(length));
    return length;
}

bool isIpAddress(const std::string& host) {
    // An in6_addr is large enough for either family, so one scratch buffer serves both tests.
    in6_addr scratch{};
    return inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

} // namespace

bool splitHostPort(const std::string& url, std::string& host, int& port) {
    std::string rest = url;
    if (const auto scheme = rest.find("://"); scheme != std::string::npos)
        rest.erase(0, scheme + 3);
    if (const auto path = rest.find('/'); path != std::string::npos)
        rest.erase(path);
    std::string portText;
    // A bracketed host requires "]:" right after it: "[::1]:1883" gives host "::1", while "[::1]"
    // has no port and fails.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return false;
        host = rest.substr(1, close - 1);
        portText = rest.substr(close + 2);
    } else {
        // The last colon separates the port.
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
    }
    // Because the port has at most five digits, stoi cannot overflow. "0" and "99999" still fail
    // the range check.
    if (host.empty() || portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(portText);
    return port > 0 && port <= 65535;
}

std::string probeTls(const std::string& host, int port, const TlsSettings& settings,
                     std::chrono::milliseconds limit) {
    // Clears errors left by earlier OpenSSL calls on this thread, so sslError reports only this
    // probe's failures.
    ERR_clear_error();
    // The objects are freed in the reverse order of their declaration: the SSL session, then the
    // socket, then the addresses, and the context last. The session is therefore gone before its
    // descriptor is closed.
    std::unique_ptr<SSL_CTX, ContextFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx)
        return "TLS library unavailable: " + sslError("no context");
    if (settings.caFile.empty()) {
        SSL_CTX_set_default_verify_paths(ctx.get());
    } else if (SSL_CTX_load_verify_locations(ctx.get(), settings.caFile.c_str(), nullptr) != 1) {
        return "CA file \"" + settings.caFile + "\" holds no usable certificate: " + sslError("unreadable");
    }
    if (!settings.certFile.empty() &&
        SSL_CTX_use_certificate_chain_file(ctx.get(), settings.certFile.c_str()) != 1)
        return "certificate file \"" + settings.certFile + "\" is not usable: " + sslError("unreadable");
    if (!settings.keyFile.empty()) {
        SSL_CTX_set_default_passwd_cb(ctx.get(), passphrase);
        // The callback gets the address of settings.keyPassword and only reads it. The settings
        // must outlive the context, which they do, since the context is freed on return.
        SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), const_cast<std::string*>(&settings.keyPassword));
        if (SSL_CTX_use_PrivateKey_file(ctx.get(), settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            return "key file \"" + settings.keyFile +
                   "\" cannot be loaded (wrong keyPassword?): " + sslError("unreadable");
        if (!settings.certFile.empty() && SSL_CTX_check_private_key(ctx.get()) != 1)
            return "key file \"" + settings.keyFile +
                   "\" does not belong to the certificate: " + sslError("mismatch");
    }
    // Without verify, the chain is not checked, and no host or IP name is set below.
    SSL_CTX_set_verify(ctx.get(), settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
        return "broker host \"" + host + "\" not found: " + gai_strerror(rc);
    std::unique_ptr<addrinfo, AddressFree> addresses(found);
    // Only the first resolved address is tried.
    const Socket socket(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
    if (socket.fd() < 0)
        return std::string("no socket: ") + std::strerror(errno);
    // Bounds the connect and every read and write of the handshake.
    timeval timeout{};
    // Example: a limit of 2500 ms gives tv_sec 2 and tv_usec 500000.
    timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(socket.fd(), found->ai_addr, found->ai_addrlen) != 0)
        return "broker not reachable: " + std::string(std::strerror(errno));

    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket.fd()) != 1)
        return "TLS library unavailable: " + sslError("no session");
    // SNI is sent only for a host name. An IP literal is instead matched against the certificate's
    // IP entries, and only when verifying.
    if (isIpAddress(host)) {
        if (settings.verify)
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        if (settings.verify)
            SSL_set1_host(ssl.get(), host.c_str());
    }
    if (SSL_connect(ssl.get()) != 1) {
        // A failed verification is reported with its X509 reason. Any other failure is put into
        // words from the error queue.
        const long verdict = SSL_get_verify_result(ssl.get());
        if (verdict != X509_V_OK)
            return std::string("broker certificate not accepted: ") + X509_verify_cert_error_string(verdict);
        return "TLS handshake failed: " + sslError("the broker closed the connection (no TLS on that port?)");
    }
    // The broker may still refuse the client certificate after the handshake: its alert arrives with
    // the first read.
    constexpr long kAlertWaitMs = 300;
    // The short read wait applies only when the limit is longer than 300 ms; otherwise the full
    // limit stays in force.
    if (limit.count() > kAlertWaitMs) {
        timeout.tv_sec = 0;
        timeout.tv_usec = kAlertWaitMs * 1000;
        setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    char byte = 0;
    const int read = SSL_read(ssl.get(), &byte, 1);
    // Only a protocol error counts as refusal. A time-out, a clean close or data without an alert
    // all leave the probe successful.
    if (read <= 0) {
        const int error = SSL_get_error(ssl.get(), read);
        if (error == SSL_ERROR_SSL)
            return "TLS connection refused by the broker: " + sslError("alert");
    }
    SSL_shutdown(ssl.get());
    // Errors from the read or the shutdown must not reach the next OpenSSL user on this thread.
    ERR_clear_error();
    return {};
}
