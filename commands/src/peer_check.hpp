#pragma once
// What the check of a server's certificate found in one of libcurl's TLS handshakes, so that a refused
// certificate can be named: libcurl itself says only that verification failed. The handshake can be watched only
// where libcurl speaks TLS through OpenSSL (as Debian's libcurl4-openssl does); elsewhere nothing is recorded and
// the failure keeps its plain wording.

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

namespace mireo::commands {

struct PeerCheck {
    std::vector<std::string> chain;  // the certificates the server sent, DER, its own first
    int error = 0;                   // OpenSSL's X509_V_ERR_* of the first fault found; 0 while there is none
};

// Whether libcurl's TLS library is one whose handshake can be watched.
bool peer_check_available();

// A CURLOPT_SSL_CTX_FUNCTION: records into `check` (a PeerCheck*, CURLOPT_SSL_CTX_DATA) what OpenSSL finds while
// it verifies the server's certificate, leaving the verification itself as libcurl set it up.
CURLcode watch_peer_check(CURL* easy, void* ssl_context, void* check);

// The words for a handshake with `host` that libcurl ended with CURLE_PEER_FAILED_VERIFICATION, or "" when
// nothing of it was recorded. libcurl compares the name after OpenSSL's check passed, so a chain found sound
// there is held against the name here.
std::string describe_peer_check(const PeerCheck& check, std::string_view host);

}  // namespace mireo::commands
