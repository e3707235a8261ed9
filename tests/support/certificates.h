// Certificates for tests of TLS, made with the openssl command in a temporary directory of
// their own, removed with the authority.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

struct IssuedCertificate {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM, unencrypted
};

// A certificate authority of its own (EC P-256 keys, valid two days). Throws
// std::runtime_error when openssl fails.
class CertificateAuthority {
public:
    explicit CertificateAuthority(const std::string& name);
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    // The authority's own certificate, the trust anchor for what it issues.
    const std::filesystem::path& certificate() const { return certificate_; }
    // A server certificate whose only subject alternative name is the IP address `address`.
    IssuedCertificate issueForAddress(const std::string& address);
    // A client certificate for `name`; an expired one ended yesterday.
    IssuedCertificate issueForClient(const std::string& name, bool expired = false);

private:
    // Signs a new key's certificate for `subject`, with the extensions of `extensions` (a
    // line of openssl's configuration, or none), valid `days` from now.
    IssuedCertificate issue(const std::string& subject, const std::string& extensions, int days);

    std::filesystem::path directory_;
    std::filesystem::path certificate_;
    std::filesystem::path key_;
    int issued_ = 0;
};

}  // namespace testsupport
