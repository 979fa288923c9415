/*
 * Makes a P-256 key and a certificate signed with that same key, writes both as PEM files and
 * prints the key's pin. RunCertCreate fills in the certificate field by field, has AddNames attach
 * the extensions, and signs only after that, since the signature covers everything set before it.
 * WritePem then stores the key first and the certificate second, and the pin is printed only when
 * both are written.
 */
#include "relay/CertCommand.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "common/RelayEntryTls.h"

namespace tarnwix::relay {

namespace {

// The free function is a template argument, so the deleter holds no state and every early return
// releases the key and certificate.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

bool IsAddress(const std::string& name) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

bool AddNames(X509* cert, const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        if (!list.empty()) list += ",";
        list += (IsAddress(name) ? "IP:" : "DNS:") + name;
    }
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, list}, std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                                     std::pair{NID_ext_key_usage, std::string("serverAuth")}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (!extension) return false;
        const bool added = X509_add_ext(cert, extension, -1) == 1;
        // X509_add_ext stores a copy, so the extension is freed whether or not it was added.
        X509_EXTENSION_free(extension);
        if (!added) return false;
    }
    return true;
}

// Writes with the given mode; an existing file is replaced.
bool WritePem(const std::string& path, mode_t mode, const std::function<bool(FILE*)>& write) {
    ::unlink(path.c_str());
    // The mode counts only when open creates the file, so O_EXCL insists on a new one after the
    // unlink.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    FILE* file = ::fdopen(fd, "w");
    if (!file) {
        ::close(fd);
        return false;
    }
    const bool written = write(file);
    // fclose stands first so that it runs even after a failed write; its result also reveals
    // buffered data that could not be flushed.
    return std::fclose(file) == 0 && written;
}

}  // namespace

int RunCertCreate(const std::string& certFile, const std::string& keyFile, std::vector<std::string> names, int days,
                  std::ostream& out, std::ostream& err) {
    if (names.empty()) names = {"localhost", "127.0.0.1"};
    KeyPtr key(EVP_EC_gen("P-256"));
    CertPtr cert(X509_new());
    if (!key || !cert) {
        err << "cert create: cannot make a key\n";
        return 1;
    }
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit (0x9C becomes 0x1C) spares the DER integer a leading zero byte, so the
    // serial fits in 16 bytes.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    // Validity starts an hour ago, so a client whose clock runs slightly behind accepts the
    // certificate at once.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0);
    // The issuer is a copy of the subject, so this must follow the adding of the common name.
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());
    if (!AddNames(cert.get(), names) || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        err << "cert create: cannot make the certificate for these names\n";
        return 1;
    }
    if (!WritePem(keyFile, 0600, [&](FILE* f) {
            return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        })) {
        err << "cert create: cannot write " << keyFile << "\n";
        return 1;
    }
    if (!WritePem(certFile, 0644, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; })) {
        err << "cert create: cannot write " << certFile << "\n";
        return 1;
    }
    const std::string pin = KeyPinOf(cert.get());
    out << "pin: " << pin << "\n"
        << "relay list entry: tls = true, pin = \"" << pin << "\"\n";
    return 0;
}

}  // namespace tarnwix::relay
