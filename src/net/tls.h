#pragma once

// TLS set-up of the outgoing client (internal to the http module).

#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "net/client.h"
#include "net/url.h"

namespace kovra::net::detail {

// A client context: TLS 1.2 or later, peer verification on, trust anchors from `options` (the
// system's default verify paths when it names none). Throws kovra::Error when they cannot be
// loaded.
boost::asio::ssl::context make_tls_context(const ClientOptions& options);

// Prepares one connection's TLS session for `url`: SNI for a host name, and verification of the
// certificate against the host name or, for an IP literal, the IP address. Throws kovra::Error
// when OpenSSL refuses the settings.
void prepare_tls_session(SSL* ssl, const Url& url);

// A readable reason for a failed handshake: the certificate verification failure when there was
// one, else the error's own text.
std::string tls_failure_reason(SSL* ssl, const boost::system::error_code& error);

}  // namespace kovra::net::detail
