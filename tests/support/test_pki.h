// Certificates for the TLS tests, made with the openssl command in a test's directory:
// CAs, and certificates they sign for 127.0.0.1 and localhost.
#pragma once
#include <fstream>
#include <string>

#include "run_command.h"

namespace trelmon::testing {

class TestPki {
 public:
  explicit TestPki(std::string dir) : dir_(std::move(dir)) {}

  // A self-signed CA: NAME.pem and NAME.key. "" when made, otherwise what failed.
  std::string makeCa(const std::string& name) {
    return run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                key(name), "-out", cert(name), "-days", "2", "-subj", "/CN=" + name},
               name);
  }
  // A certificate for 127.0.0.1 and localhost signed by the CA ca: NAME.pem and NAME.key.
  std::string makeSigned(const std::string& name, const std::string& ca) {
    const std::string csr = dir_ + "/" + name + ".csr";
    const std::string ext = dir_ + "/" + name + ".ext";
    if (std::string why = run({kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                               "-keyout", key(name), "-out", csr, "-subj", "/CN=" + name},
                              name);
        !why.empty())
      return why;
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    return run({kOpenssl, "x509", "-req", "-in", csr, "-CA", cert(ca), "-CAkey", key(ca), "-CAcreateserial", "-out",
                cert(name), "-days", "2", "-extfile", ext},
               name);
  }
  std::string cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

  static constexpr const char* kOpenssl = "/usr/bin/openssl";

 private:
  std::string run(const std::vector<std::string>& argv, const std::string& name) {
    const std::string out = dir_ + "/" + name + ".out";
    if (runCommand(argv, out) == 0) return "";
    return argv[0] + " failed making " + name + " (see " + out + ")";
  }
  std::string dir_;
};

}  // namespace trelmon::testing
