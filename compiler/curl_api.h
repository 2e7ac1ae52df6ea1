#pragma once

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace vesk::compiler {

// The libcurl entry points the client uses. Where libcurl is loaded on first use,
// start-up never pays for it and its many dependencies; the first compile does.
struct curl_api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
};

// Loads and initialises libcurl once per process; throws compile_error when it cannot.
const curl_api& curl();

}  // namespace vesk::compiler
