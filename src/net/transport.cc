#include "net/transport.h"

namespace qm::net {

void ApplyTransport(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 60L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // environment proxies only in "auto"
}

}  // namespace qm::net
