/*
 * Creates a throw-away certificate set by running the openssl binary in a caller's directory: two
 * self-signed CAs, a server key and certificate signed by the first CA, and a client key encrypted
 * with KeyPassphrase that is signed by the same CA. Each helper builds an argument list and hands
 * it to openssl(), which writes the tool's output to openssl.log in that directory and throws on a
 * nonzero exit. The constructor's order matters: sign() reads ca.crt and ca.key and the .csr that
 * request() wrote, so both must already exist.
 */
#include "TestCertificates.h"

#include "MosquittoBroker.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace corvane::test {

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// Runs one openssl command through runCommand, with the log path in the same directory. Any
// nonzero exit becomes a runtime_error that names the subcommand and the log.
void openssl(const std::string& directory, std::vector<std::string> args) {
    // Putting the binary first makes args[0] the program and args[1] the subcommand (req or x509),
    // which the error message quotes.
    args.insert(args.begin(), kOpenssl);
    if (runCommand(args, directory + "/openssl.log") != 0)
        throw std::runtime_error("openssl " + args[1] + " failed; see " + directory + "/openssl.log");
}

// A P-256 key and a request for `subject`; passphrase empty: the key is stored unencrypted.
void request(const std::string& dir, const std::string& name, const std::string& subject,
             const std::string& passphrase) {
    // Makes a new EC key on the P-256 curve and writes <name>.key and <name>.csr into dir, with
    // the subject's common name set to `subject`.
    std::vector<std::string> args = {"req",
                                     "-newkey",
                                     "ec",
                                     "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1",
                                     "-keyout",
                                     dir + "/" + name + ".key",
                                     "-out",
                                     dir + "/" + name + ".csr",
                                     "-subj",
                                     "/CN=" + subject};
    // -nodes writes the key in the clear; otherwise -passout pass:<passphrase> encrypts it, so the
    // key can be read back only with that passphrase.
    if (passphrase.empty())
        args.push_back("-nodes");
    else
        args.insert(args.end(), {"-passout", "pass:" + passphrase});
    openssl(dir, args);
}

// Writes an unencrypted key and a self-signed certificate, <name>.key and <name>.crt, valid for 3
// days; used for the two CAs.
void selfSigned(const std::string& dir, const std::string& name, const std::string& subject) {
    openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt", "-days", "3",
                  "-subj", "/CN=" + subject});
}

// Signs <name>.csr with ca.crt and ca.key. The serial is given explicitly, so the server (2) and
// the client (3) get different serials.
void sign(const std::string& dir, const std::string& name, const std::string& serial,
          const std::string& extensions) {
    std::vector<std::string> args = {"x509",        "-req",
                                     "-in",         dir + "/" + name + ".csr",
                                     "-CA",         dir + "/ca.crt",
                                     "-CAkey",      dir + "/ca.key",
                                     "-set_serial", serial,
                                     "-days",       "3",
                                     "-out",        dir + "/" + name + ".crt"};
    // With an empty string no -extfile is passed. The ofstream is a temporary, so it is flushed
    // and closed at the end of its statement, before openssl reads the file.
    if (!extensions.empty()) {
        const std::string file = dir + "/" + name + ".ext";
        std::ofstream(file) << extensions << "\n";
        args.insert(args.end(), {"-extfile", file});
    }
    openssl(dir, args);
}

} // namespace

TestCertificates::TestCertificates(const std::string& dir) {
    selfSigned(dir, "ca", "corvane-test-ca");
    // Nothing is signed with this CA, so a peer that trusts only other-ca.crt can verify neither
    // the server nor the client.
    selfSigned(dir, "other-ca", "corvane-unrelated-ca");
    request(dir, "server", "127.0.0.1", "");
    sign(dir, "server", "2", "subjectAltName=IP:127.0.0.1");
    request(dir, "client", "corvane-daemon", KeyPassphrase);
    sign(dir, "client", "3", "");
    // The paths are set only after every openssl run has succeeded; if one throws, the object is
    // never constructed.
    caFile = dir + "/ca.crt";
    otherCaFile = dir + "/other-ca.crt";
    serverCertFile = dir + "/server.crt";
    serverKeyFile = dir + "/server.key";
    clientCertFile = dir + "/client.crt";
    clientKeyFile = dir + "/client.key";
}

} // namespace corvane::test
