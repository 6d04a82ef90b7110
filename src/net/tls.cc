#include "net/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "util/error.h"

namespace kovra::net::detail {

namespace ssl = boost::asio::ssl;

boost::asio::ssl::context make_tls_context(const ClientOptions& options) {
  ssl::context context(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
    throw Error("cannot set up TLS: the minimum protocol version was refused");
  }
  context.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  context.set_verify_mode(ssl::verify_peer);

  boost::system::error_code error;
  if (!options.ca_file.empty()) {
    context.load_verify_file(options.ca_file, error);
    if (error) throw Error("cannot load the CA bundle {}: {}", options.ca_file, error.message());
  }
  if (!options.ca_pem.empty()) {
    context.add_certificate_authority(
        boost::asio::buffer(options.ca_pem.data(), options.ca_pem.size()), error);
    if (error) throw Error("cannot load the CA certificates given as PEM: {}", error.message());
  }
  if (options.ca_file.empty() && options.ca_pem.empty()) {
    context.set_default_verify_paths(error);
    if (error) throw Error("cannot load the system's trusted certificates: {}", error.message());
  }
  return context;
}

void prepare_tls_session(SSL* ssl, const Url& url) {
  if (url.host_is_ip()) {
    // RFC 6066 allows no IP literal in SNI; the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
      throw Error("cannot set up TLS for {}: the address was refused", url.host);
    }
    return;
  }
  if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) {
    throw Error("cannot set up TLS for {}: the server name was refused", url.host);
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, url.host.c_str()) != 1) {
    throw Error("cannot set up TLS for {}: the host name was refused", url.host);
  }
}

std::string tls_failure_reason(SSL* ssl, const boost::system::error_code& error) {
  const long verify_result = SSL_get_verify_result(ssl);
  if (verify_result != X509_V_OK) {
    return std::string("certificate verify failed: ") +
           X509_verify_cert_error_string(verify_result);
  }
  return error.message();
}

}  // namespace kovra::net::detail
