#include "chat_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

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

// The length of the UTF-8 sequence at the start of s and whether it is valid; an invalid
// one is as long as its longest prefix that could have begun a character (Unicode's
// "maximal subpart"), so each broken character becomes one U+FFFD.
std::pair<std::size_t, bool> utf8_sequence(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return {i, false};
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < low || c > high) return {i, false};
    low = 0x80;
    high = 0xBF;
  }
  return {need + 1, true};
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Builds a copy of text with some ranges replaced, copying nothing while no range is.
class rewriter {
 public:
  explicit rewriter(std::string_view text) : text_(text) {}
  void replace(std::size_t from, std::size_t to, std::string_view with) {
    if (!changed_) out_.reserve(text_.size() + 16);
    changed_ = true;
    out_.append(text_, copied_, from - copied_);
    out_ += with;
    copied_ = to;
  }
  std::optional<std::string> result() {
    if (!changed_) return std::nullopt;
    out_.append(text_, copied_);
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  std::size_t copied_ = 0;
  bool changed_ = false;
};

int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    const char lower = static_cast<char>(c | 0x20);
    if (c >= '0' && c <= '9') value = value * 16 + (c - '0');
    else if (lower >= 'a' && lower <= 'f') value = value * 16 + (lower - 'a' + 10);
    else return -1;
  }
  return value;
}

// A reply body with each byte sequence that is not UTF-8, and each \u escape of a lone
// surrogate inside a string, made U+FFFD; nothing when there is none. One broken
// character, which some services send when a token ends mid-character, must not cost
// the user the whole program: Python takes U+FFFD in strings and comments, and points
// at it anywhere else.
std::optional<std::string> repair_reply(std::string_view body) {
  rewriter out(body);
  bool in_string = false;
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c >= 0x80) {
      const auto [length, valid] = utf8_sequence(body.substr(i));
      if (!valid) out.replace(i, i + length, REPLACEMENT);
      i += length;
    } else if (c == '"') {
      in_string = !in_string;
      ++i;
    } else if (c != '\\' || !in_string) {
      ++i;
    } else if (i + 1 < body.size() && body[i + 1] == 'u') {
      const int unit = hex4(body, i + 2);
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 7 < body.size() && body[i + 6] == '\\' && body[i + 7] == 'u') {
        const int next = hex4(body, i + 8);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 12;  // a well-formed pair
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        out.replace(i, i + 6, "\\ufffd");
        i += 6;
      } else {
        i += unit < 0 ? 2 : 6;
      }
    } else {
      // Any other escape; stepping over the escaped character keeps \" inside the string.
      i += i + 1 < body.size() && static_cast<unsigned char>(body[i + 1]) < 0x80 ? 2 : 1;
    }
  }
  return out.result();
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

// Plain words for a status whose reply gives no reason of its own.
std::string status_words(long status) {
  switch (status) {
    case 400: return "the service refused the request";
    case 401: return "the service refused the key";
    case 403: return "the key may not use this service";
    case 404: return "the service or the model was not found";
    case 413: return "the program is too long for the service";
    case 429: return "too many requests for now; wait a little and compile again";
    case 500: return "the service failed";
    case 502:
    case 503:
    case 504: return "the service is unavailable; try again later";
    default: return "the service reported an error";
  }
}

const std::string* nonempty_string(const nlohmann::json& object, const char* key) {
  const auto v = object.find(key);
  if (v == object.end() || !v->is_string() || v->get_ref<const std::string&>().empty()) return nullptr;
  return &v->get_ref<const std::string&>();
}

std::string describe_service_error(const nlohmann::json& error, long status) {
  if (error.is_string() && !error.get_ref<const std::string&>().empty()) return error.get<std::string>();
  if (error.is_object()) {
    if (const auto* m = nonempty_string(error, "message")) return *m;
    for (const char* key : {"code", "type"}) {
      if (const auto* v = nonempty_string(error, key)) return status_words(status) + " (" + *v + ")";
    }
  }
  return status_words(status);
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

std::string to_valid_utf8(std::string_view text) {
  rewriter out(text);
  for (std::size_t i = 0; i < text.size();) {
    const auto [length, valid] = utf8_sequence(text.substr(i));
    if (!valid) out.replace(i, i + length, REPLACEMENT);
    i += length;
  }
  auto result = out.result();
  return result ? std::move(*result) : std::string(text);
}

std::string read_reply(long status, std::string_view raw_body) {
  const std::optional<std::string> repaired = repair_reply(raw_body);
  const std::string_view body = repaired ? std::string_view(*repaired) : raw_body;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    const auto text = trim(body);
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
      // The parser ran out of bytes: the connection carried only part of the reply.
      const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&e);
      if (syntax && syntax->byte > body.size())
        throw compile_error(status_prefix(status) + "the reply stops in the middle of its JSON after " +
                            std::to_string(body.size()) + " bytes: it was cut short on the way");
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
      throw compile_error(status_prefix(status) + describe_service_error(*error, status));
    // Some services put the reason at the top: {"object":"error","message":...} or {"detail":...}.
    if (const auto object = doc.find("object"); status >= 400 || (object != doc.end() && *object == "error")) {
      for (const char* key : {"message", "detail"}) {
        if (const auto* reason = nonempty_string(doc, key)) throw compile_error(status_prefix(status) + *reason);
      }
    }
  }
  if (status >= 400) throw compile_error(status_prefix(status) + status_words(status));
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
  CURL* handle = nullptr;
  std::string_view upload;
  std::size_t sent = 0;
  std::string body;
  std::size_t cap = 0;
  bool sized = false;
  std::size_t declared = 0;  // Content-Length, 0 when none came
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
  return std::string(text) + (d == std::chrono::seconds(1) ? " second" : " seconds");
}

// Whether the body's JSON is closed where the body ends. One cut short by a Content-Length
// smaller than what was sent leaves the rest on the connection, and libcurl, which reads no
// further than the length, would hand that connection to the next compile to read the
// leftovers as its reply. A body that is not JSON at all cannot be judged and passes.
bool json_ends_complete(std::string_view body) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return !in_string && depth == 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::size_t n = size * count;
  if (!t->sized) {
    // One allocation for a body of known length, rather than a doubling string's copies.
    t->sized = true;
    curl_off_t length = -1;
    if (curl().easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::size_t>(length) <= t->cap) {
      t->declared = static_cast<std::size_t>(length);
      t->body.reserve(t->declared);
    }
  }
  if (t->body.size() + n > t->cap) {
    t->over_cap = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  // Still inside the transfer, so the connection is closed rather than kept; libcurl
  // reads this option when the transfer is done.
  if (t->declared != 0 && t->body.size() == t->declared && !json_ends_complete(t->body))
    curl().easy_setopt(t->handle, CURLOPT_FORBID_REUSE, 1L);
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
    case CURLE_GOT_NOTHING:
      return "the service " + host + " closed the connection without an answer: " + reason;
    case CURLE_PARTIAL_FILE:
      return "the answer from " + host + " was cut off before its end: " + reason;
    case CURLE_RECV_ERROR:
      return "the connection to " + host + " broke while the answer was on its way: " + reason;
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
  t.handle = h;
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
  // A declared length past the cap is refused as soon as the headers arrive.
  api.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(svc.max_reply_bytes));
  api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (CURLSH* share = cache ? cache->get().handle() : nullptr) api.easy_setopt(h, CURLOPT_SHARE, share);

  const CURLcode code = api.easy_perform(h);
  if (t.over_cap || code == CURLE_FILESIZE_EXCEEDED)
    throw compile_error("the reply from " + host + " is larger than " + size_text(svc.max_reply_bytes) +
                        "; no real answer is that long, so it was not read further");
  if (t.stalled && t.body.empty())
    throw compile_error("the service " + host + " did not answer for " + seconds_text(svc.stall_timeout) +
                        ", so the exchange was given up; compile again later");
  if (t.stalled)
    throw compile_error("the service " + host + " stopped in the middle of its answer and sent nothing for " +
                        seconds_text(svc.stall_timeout) + ", so the exchange was given up; compile again later");
  if (code != CURLE_OK) throw compile_error(mask(describe_transport(code, detail, host), key));

  http_reply reply;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(t.body);
  return reply;
}

}  // namespace vesk::compiler
