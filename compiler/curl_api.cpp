/*
 * Supplies the libcurl function table, either bound at link time or, when VESK_LAZY_CURL is set,
 * looked up with dlopen and dlsym on first use. curl() runs load and curl_global_init once behind
 * a once_flag and keeps any failure message, so every later call throws the same error again.
 */
#include "curl_api.h"

#include <mutex>
#include <string>

#include "chat_client.h"

#if VESK_LAZY_CURL
#include <dlfcn.h>
#endif

namespace vesk::compiler {

namespace {

#if VESK_LAZY_CURL
template <typename Function>
void resolve(void* library, const char* name, Function& slot, std::string& missing) {
  slot = reinterpret_cast<Function>(dlsym(library, name));
  // Each missing name is added after a comma, so a library lacking two entry points yields one
  // error naming both, such as curl_share_init, curl_share_setopt.
  if (!slot) missing += std::string(missing.empty() ? "" : ", ") + name;
}

curl_api load() {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    throw compile_error(std::string("cannot load libcurl, which every compile needs: ") + (why ? why : "not found"));
  }
  curl_api api{};
  std::string missing;
  resolve(library, "curl_global_init", api.global_init, missing);
  resolve(library, "curl_easy_init", api.easy_init, missing);
  resolve(library, "curl_easy_cleanup", api.easy_cleanup, missing);
  resolve(library, "curl_easy_setopt", api.easy_setopt, missing);
  resolve(library, "curl_easy_perform", api.easy_perform, missing);
  resolve(library, "curl_easy_getinfo", api.easy_getinfo, missing);
  resolve(library, "curl_easy_strerror", api.easy_strerror, missing);
  resolve(library, "curl_slist_append", api.slist_append, missing);
  resolve(library, "curl_slist_free_all", api.slist_free_all, missing);
  resolve(library, "curl_share_init", api.share_init, missing);
  resolve(library, "curl_share_setopt", api.share_setopt, missing);
  resolve(library, "curl_share_cleanup", api.share_cleanup, missing);
  if (!missing.empty()) throw compile_error("the installed libcurl lacks " + missing);
  return api;  // the library stays loaded for the life of the process
}
#else
curl_api load() {
  return {::curl_global_init,   ::curl_easy_init,     ::curl_easy_cleanup, ::curl_easy_setopt,
          ::curl_easy_perform,  ::curl_easy_getinfo,  ::curl_easy_strerror, ::curl_slist_append,
          ::curl_slist_free_all, ::curl_share_init,   ::curl_share_setopt, ::curl_share_cleanup};
}
#endif

}  // namespace

const curl_api& curl() {
  static std::once_flag once;
  static curl_api api{};
  static std::string failure;
  std::call_once(once, [] {
    try {
      api = load();
      // A failed global init counts as a failure too, so no caller ever gets a table for a libcurl
      // that was never initialised.
      if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) failure = "libcurl could not be initialised";
    } catch (const compile_error& e) {
      failure = e.what();
    }
  });
  // failure stays empty only on success; after a failure, each call throws a new compile_error
  // with the stored text.
  if (!failure.empty()) throw compile_error(failure);
  return api;
}

}  // namespace vesk::compiler
