// The reference of the idle figures: a program that links the same OpenSSL
// and libcurl as the agents, initialises both, and does nothing until it is
// told to stop (SIGTERM or SIGINT).
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <signal.h>

int main() {
  if (OPENSSL_init_ssl(0, nullptr) != 1) return 1;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return 1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return 1;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  SSL_CTX_free(ctx);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return 0;
}
