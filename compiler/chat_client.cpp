#include "chat_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "curl_api.h"
#include "vesk_config.h"

namespace vesk::compiler {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the bytes that need no escaping
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += hex_digits[c >> 4];
        out += hex_digits[c & 0xf];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

// Cut at a character boundary so a shortened line stays valid UTF-8.
std::string shorten(std::string_view text, std::size_t limit = 120) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// What a beginner can act on from a body that is not JSON: an HTML page's title, else its first line.
std::string gist_of(std::string_view body) {
  std::string lower(body.substr(0, 64 * 1024));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const auto open = lower.find("<title>"); open != std::string::npos) {
    const auto start = open + 7;
    const auto close = lower.find("</title>", start);
    if (close != std::string::npos) {
      if (const auto title = trim(body.substr(start, close - start)); !title.empty()) return shorten(title);
    }
  }
  body = trim(body);
  if (body.empty()) return "the body is empty";
  const auto end = body.find_first_of("\r\n");
  return shorten(trim(body.substr(0, end)));
}

std::string status_prefix(long status) { return "HTTP " + std::to_string(status) + ": "; }

std::string describe_service_error(const nlohmann::json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    if (const auto m = error.find("message"); m != error.end() && m->is_string() && !m->get_ref<const std::string&>().empty())
      return m->get<std::string>();
    for (const char* key : {"code", "type"}) {
      if (const auto v = error.find(key); v != error.end() && v->is_string())
        return "the service reported an error (" + v->get<std::string>() + ")";
    }
  }
  return "the service reported an error";
}

}  // namespace

std::string request_body(std::string_view model, const std::vector<message>& messages) {
  std::size_t size = model.size() + 32;
  for (const auto& m : messages) size += m.content->size() + m.content->size() / 16 + 40;
  std::string out;
  out.reserve(size);
  out += "{\"model\":";
  append_json_string(out, model);
  out += ",\"messages\":[";
  bool first = true;
  for (const auto& m : messages) {
    if (!first) out += ',';
    first = false;
    out += "{\"role\":";
    append_json_string(out, role_name(m.role));
    out += ",\"content\":";
    append_json_string(out, *m.content);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string read_reply(long status, std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    const auto text = trim(body);
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
      // Looks like JSON but is not: say what is wrong with it, without the library's prefix.
      std::string why = e.what();
      if (const auto at = why.find("] "); at != std::string::npos) why.erase(0, at + 2);
      throw compile_error(status_prefix(status) + "the reply is not valid JSON: " + shorten(why, 160));
    }
    throw compile_error(status_prefix(status) + "the reply is not JSON: " + gist_of(body));
  }

  if (doc.is_object()) {
    const auto choices = doc.find("choices");
    if (choices != doc.end() && choices->is_array() && !choices->empty()) {
      const auto& choice = choices->front();
      if (choice.is_object()) {
        const auto msg = choice.find("message");
        if (msg != choice.end() && msg->is_object()) {
          const auto content = msg->find("content");
          if (content != msg->end()) {
            if (content->is_string()) return content->get<std::string>();
            throw compile_error(status_prefix(status) + "the answer text (choices[0].message.content) is " +
                                content->type_name() + ", not text");
          }
        }
      }
    }
    if (const auto error = doc.find("error"); error != doc.end())
      throw compile_error(status_prefix(status) + describe_service_error(*error));
  }
  throw compile_error(status_prefix(status) + "the reply holds no answer text (choices[0].message.content)");
}

std::string mask(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

// --- the HTTPS exchange -------------------------------------------------------

struct connection_cache::impl {
  CURLSH* handle();

  std::once_flag made;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<connection_cache::impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
  static_cast<connection_cache::impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

struct easy_handle {
  CURL* h = curl().easy_init();
  ~easy_handle() {
    if (h) curl().easy_cleanup(h);
  }
};

struct header_list {
  curl_slist* list = nullptr;
  ~header_list() { curl().slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl().slist_append(list, line.c_str());
    if (!next) throw compile_error("out of memory while building the request");
    list = next;
  }
};

struct transfer {
  std::string_view upload;
  std::size_t sent = 0;
  std::string body;
  std::size_t cap = 0;
  bool over_cap = false;
  std::chrono::milliseconds stall_limit{0};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_total = 0;
  bool stalled = false;
};

// No byte moved either way for the stall limit ends the exchange; a slow answer that
// keeps coming is never cut off. (libcurl's low-speed check averages over a window.)
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (downloaded + uploaded != t->last_total) {
    t->last_total = downloaded + uploaded;
    t->last_activity = now;
  } else if (now - t->last_activity >= t->stall_limit) {
    t->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

std::string size_text(std::size_t bytes) {
  return bytes >= (std::size_t{1} << 20) ? std::to_string(bytes >> 20) + " MB" : std::to_string(bytes) + " bytes";
}

std::string seconds_text(std::chrono::milliseconds d) {
  const auto s = d.count() / 1000.0;
  char text[32];
  std::snprintf(text, sizeof text, s == static_cast<long long>(s) ? "%.0f" : "%.1f", s);
  return text;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > t->cap) {
    t->over_cap = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::size_t n = std::min(size * count, t->upload.size() - t->sent);
  std::memcpy(buffer, t->upload.data() + t->sent, n);
  t->sent += n;
  return n;
}

// libcurl rewinds to resend a request over a fresh connection when a reused one
// died without an answer. The service may have received it already, so refuse.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<transfer*>(user);
  if (origin == SEEK_SET && offset == 0 && t->sent == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

std::string host_of(std::string_view url) {
  auto start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const auto end = url.find_first_of("/?#", start);
  return std::string(url.substr(start, end == std::string_view::npos ? url.npos : end - start));
}

std::string describe_transport(CURLcode code, const char* detail, const std::string& host) {
  const std::string reason = detail[0] ? detail : curl().easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "cannot find the service " + host + " (is the computer online?): " + reason;
    case CURLE_COULDNT_CONNECT:
      return "cannot connect to the service " + host + ": " + reason;
    case CURLE_PEER_FAILED_VERIFICATION:
#if LIBCURL_VERSION_NUM < 0x073e00
    case CURLE_SSL_CACERT:
#endif
      return "the certificate of " + host + " is not trusted: " + reason;
    case CURLE_SSL_CACERT_BADFILE:
      return "cannot load the trusted certificates for " + host + ": " + reason;
    case CURLE_OPERATION_TIMEDOUT:
      return "the service " + host + " did not answer in time: " + reason;
    case CURLE_SEND_FAIL_REWIND:
      return "the connection to " + host + " closed before an answer came; the request was not sent again";
    default:
      return "the exchange with " + host + " failed: " + reason;
  }
}

}  // namespace

connection_cache::connection_cache() : impl_(std::make_unique<impl>()) {}

connection_cache::~connection_cache() {
  if (impl_->share) curl().share_cleanup(impl_->share);
}

CURLSH* connection_cache::impl::handle() {
  // Made on first use, so that a process that never compiles never loads libcurl.
  std::call_once(made, [this] {
    const curl_api& api = curl();
    share = api.share_init();
    if (!share) return;  // each exchange then opens its own connection
    api.share_setopt(share, CURLSHOPT_LOCKFUNC, lock_shared);
    api.share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
    api.share_setopt(share, CURLSHOPT_USERDATA, this);
    api.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    api.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    api.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  });
  return share;
}

http_reply post(const service& svc, std::string_view key, std::string_view body, connection_cache* cache) {
  const curl_api& api = curl();
  const std::string host = host_of(svc.url);
  easy_handle easy;
  if (!easy.h) throw compile_error("cannot start an exchange with " + host + ": out of memory");
  CURL* h = easy.h;

  header_list headers;
  headers.add("Authorization: Bearer " + std::string(key));
  headers.add("Content-Type: application/json");
  headers.add("Expect:");  // no 100-continue round trip before a large body

  transfer t;
  t.upload = body;
  t.cap = svc.max_reply_bytes;
  char detail[CURL_ERROR_SIZE] = {};

  t.stall_limit = svc.stall_timeout;
  const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count()); };

  api.easy_setopt(h, CURLOPT_URL, svc.url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!svc.ca_file.empty()) api.easy_setopt(h, CURLOPT_CAINFO, svc.ca_file.c_str());
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_POST, 1L);
  api.easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
  api.easy_setopt(h, CURLOPT_READDATA, &t);
  api.easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
  api.easy_setopt(h, CURLOPT_SEEKDATA, &t);
  api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  api.easy_setopt(h, CURLOPT_USERAGENT, VESK_USER_AGENT);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(svc.connect_timeout));
  api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (CURLSH* share = cache ? cache->get().handle() : nullptr) api.easy_setopt(h, CURLOPT_SHARE, share);

  const CURLcode code = api.easy_perform(h);
  if (t.over_cap)
    throw compile_error("the reply from " + host + " is larger than " + size_text(svc.max_reply_bytes) +
                        "; no real answer is that long, so it was not read further");
  if (t.stalled)
    throw compile_error("the service " + host + " sent nothing for " + seconds_text(svc.stall_timeout) +
                        " seconds, so the exchange was given up");
  if (code != CURLE_OK) throw compile_error(mask(describe_transport(code, detail, host), key));

  http_reply reply;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(t.body);
  return reply;
}

}  // namespace vesk::compiler
