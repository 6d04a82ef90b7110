#include "control/scheduler/url_display.h"

namespace kovra::control::scheduler {
namespace {

struct UrlParts {
  std::string_view userinfo;  // without the "@"
  std::string_view query;     // without the "?", up to the fragment
  std::string_view fragment;  // without the "#"
};

UrlParts secret_parts(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view authority_and_path = rest.substr(scheme_end + 3);
    const std::string_view authority = authority_and_path.substr(0, authority_and_path.find('/'));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      parts.userinfo = authority.substr(0, at);
    }
  }
  return parts;
}

void replace_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedactedText.size())) {
    text.replace(at, secret.size(), kRedactedText);
  }
}

}  // namespace

std::string display_url(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return std::string(rest);
  const std::size_t host_start = scheme_end + 3;
  const std::size_t authority_end = rest.find('/', host_start);
  const std::string_view authority = rest.substr(host_start, authority_end - host_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(rest);
  std::string shown(rest.substr(0, host_start));
  shown += rest.substr(host_start + at + 1);
  return shown;
}

std::string scrub_url_secrets(std::string_view text, std::string_view url) {
  const UrlParts parts = secret_parts(url);
  std::string scrubbed(text);
  replace_all(scrubbed, parts.userinfo);
  replace_all(scrubbed, parts.query);
  replace_all(scrubbed, parts.fragment);
  return scrubbed;
}

}  // namespace kovra::control::scheduler
