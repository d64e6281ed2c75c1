#pragma once
// A self-signed certificate for the tests' TLS servers, made at start and never committed: a
// P-256 key, good from an hour ago for a day, for IP 127.0.0.1 (when `ip`) and the DNS names.

#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox_test {

struct TestCertificate {
  // PEM texts.
  std::string certificate;
  std::string key;
};

[[nodiscard]] TestCertificate make_test_certificate(std::string_view common_name, bool ip,
                                                    const std::vector<std::string>& dns_names);

}  // namespace glimmerbox_test
