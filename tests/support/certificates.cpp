/*
 * Makes throwaway certificates for tests by running the openssl command line tool. A certificate
 * authority gets its own temporary directory with a self-signed certificate and key; each
 * certificate it issues is made there in two runs, a signing request with a new key and then the
 * signature. The files last as long as the authority object, so it must outlive whatever reads
 * them. A failed openssl run throws with the tool's error output.
 */
#include "support/certificates.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/process.h"

namespace testsupport {
namespace {

constexpr std::chrono::seconds kOpensslBound{30};

// Runs openssl with `arguments` and a new key written to `keyFile`.
void opensslWithNewKey(std::vector<std::string> arguments, const std::filesystem::path& keyFile) {
    // Puts the program name first, which moves the subcommand to index 1, where the error text
    // below picks it up.
    arguments.insert(arguments.begin(), "openssl");
    // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
    arguments.insert(arguments.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes", "-keyout", keyFile.string()});
    const auto result = runProcess(arguments, {}, kOpensslBound);
    if (result.exit.code != 0) {
        throw std::runtime_error("openssl " + arguments[1] + " failed: " + result.err);
    }
}

}  // namespace

CertificateAuthority::CertificateAuthority(const std::string& name) {
    // mkdtemp replaces the six X characters in place, so the string must be modifiable and holds
    // the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "certificates-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    certificate_ = directory_ / "ca.pem";
    key_ = directory_ / "ca.key";
    // A constructor that throws gets no destructor call, so the directory has to be removed here.
    try {
        opensslWithNewKey(
            {"req", "-x509", "-days", "2", "-subj", "/CN=" + name, "-out", certificate_.string()},
            key_);
    } catch (...) {
        std::filesystem::remove_all(directory_);
        throw;
    }
}

CertificateAuthority::~CertificateAuthority() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

IssuedCertificate CertificateAuthority::issueForAddress(const std::string& address) {
    // Clients that connect by address compare it with the IP entry here, not with the common name.
    return issue(address, "subjectAltName=IP:" + address, 2);
}

IssuedCertificate CertificateAuthority::issueForClient(const std::string& name, bool expired) {
    // A lifetime of -1 days puts the end date in the past.
    return issue(name, "", expired ? -1 : 2);
}

IssuedCertificate CertificateAuthority::issue(const std::string& subject,
                                              const std::string& extensions, int days) {
    // The counter keeps file names apart even when one subject is issued twice.
    const std::string stem = (directory_ / ("issued-" + std::to_string(++issued_))).string();
    IssuedCertificate issued{stem + ".pem", stem + ".key"};
    opensslWithNewKey({"req", "-subj", "/CN=" + subject, "-out", stem + ".csr"}, issued.key);
    std::vector<std::string> arguments{"openssl",
                                       "x509",
                                       "-req",
                                       "-in",
                                       stem + ".csr",
                                       "-CA",
                                       certificate_.string(),
                                       "-CAkey",
                                       key_.string(),
                                       "-CAcreateserial",
                                       "-days",
                                       std::to_string(days),
                                       "-out",
                                       issued.certificate.string()};
    if (!extensions.empty()) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // openssl reads it.
        std::ofstream(stem + ".ext") << extensions << "\n";
        arguments.insert(arguments.end(), {"-extfile", stem + ".ext"});
    }
    const auto signedBy = runProcess(arguments, {}, kOpensslBound);
    if (signedBy.exit.code != 0) throw std::runtime_error("openssl x509 failed: " + signedBy.err);
    return issued;
}

}  // namespace testsupport
