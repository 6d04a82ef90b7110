#pragma once

// AWS Signature Version 4 (the "AWS4-HMAC-SHA256" Authorization header) for requests to AWS
// services, from AWS's public description of the signing process.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/secrets/aws_config.h"
#include "net/client.h"
#include "util/time.h"

namespace kovra::config::secrets {

struct SigV4Request {
  std::string method;
  std::string path = "/";  // as sent on the wire (already percent-encoded)
  std::vector<std::pair<std::string, std::string>> query{};  // decoded names and values
  net::Headers headers{};  // every header to sign; Host and X-Amz-Date among them
  std::string payload{};
};

// "YYYYMMDDTHHMMSSZ" in UTC: the X-Amz-Date value.
std::string amz_date(util::Micros time);

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// The canonical request: method, canonical path (each segment percent-encoded once more, as
// every service but S3 expects), canonical query (sorted, encoded), canonical headers (names
// lower-cased, values trimmed with inner runs of blanks collapsed, sorted by name), the signed
// header names and the payload's hash, joined by line ends.
std::string sigv4_canonical_request(const SigV4Request& request);

// The string to sign for `canonical_request` made at `amz_date` within `scope`
// ("YYYYMMDD/region/service/aws4_request").
std::string sigv4_string_to_sign(std::string_view amz_date, std::string_view scope,
                                 std::string_view canonical_request);

// The key derived from the secret access key for one day, region and service (raw bytes).
std::string sigv4_signing_key(std::string_view secret_access_key, std::string_view date,
                              std::string_view region, std::string_view service);

// The Authorization header value for `request`, whose X-Amz-Date header must be `amz_date`.
std::string sigv4_authorization(const SigV4Request& request, const AwsCredentials& credentials,
                                std::string_view region, std::string_view service,
                                std::string_view amz_date);

}  // namespace kovra::config::secrets
