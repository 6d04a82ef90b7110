#pragma once

// Certificates made on the spot for TLS tests (test executables only): a CA and server
// certificates it signs, as PEM text, so that no key material is ever committed.

#include <string>
#include <vector>

namespace kovra::net::testing {

struct KeyPair {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCertificateAuthority {
 public:
  // A self-signed CA (P-256 key) named `common_name`, valid from an hour ago for a day.
  explicit TestCertificateAuthority(const std::string& common_name = "Kovra Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  const std::string& certificate_pem() const { return ca_.certificate_pem; }

  // A server certificate signed by this CA whose subject alternative names are `names`, each
  // "DNS:<name>" or "IP:<address>".
  KeyPair issue(const std::vector<std::string>& names) const;

 private:
  KeyPair ca_;
  struct Native;
  Native* native_;
};

}  // namespace kovra::net::testing
