#include "compile.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "rules.h"
#include "vesk_config.h"

namespace vesk::compiler {

namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The other Unicode white space, in UTF-8: a text of no-break or ideographic spaces is blank too.
constexpr std::string_view WIDE_SPACES[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

bool is_blank(std::string_view text) {
  while (!text.empty()) {
    if (is_space(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
      continue;
    }
    const auto wide = std::find_if(std::begin(WIDE_SPACES), std::end(WIDE_SPACES),
                                   [&](std::string_view space) { return text.starts_with(space); });
    if (wide == std::end(WIDE_SPACES)) return false;
    text.remove_prefix(wide->size());
  }
  return true;
}

// An error is one line of text: a service's message may hold line breaks, broken
// characters, or run on and on.
std::string one_line(std::string text, std::size_t limit = 400) {
  text = to_valid_utf8(text);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  if (text.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

// One lock for every write of the output file, so two workers' writes never interleave.
std::mutex output_mutex;

}  // namespace

service build_service() {
  service svc;
  svc.url = VESK_API_URL;
  svc.model = VESK_MODEL;
  svc.ca_file = VESK_CA_FILE;
  return svc;
}

std::string read_key(const std::filesystem::path& key_file) {
  const std::string name = key_file.string();
  std::error_code ec;
  if (std::filesystem::is_directory(key_file, ec))
    throw startup_error(name + ": cannot read the key file: it is a directory");
  errno = 0;
  std::ifstream in(key_file, std::ios::binary);
  if (!in) throw startup_error(name + ": cannot open the key file: " + std::strerror(errno ? errno : ENOENT));
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw startup_error(name + ": cannot read the key file: " + std::strerror(errno ? errno : EIO));

  // Editors on Windows like to start a text file with a byte-order mark.
  if (key.rfind("\xEF\xBB\xBF", 0) == 0) key.erase(0, 3);
  std::size_t begin = 0, end = key.size();
  while (begin < end && is_space(static_cast<unsigned char>(key[begin]))) ++begin;
  while (end > begin && is_space(static_cast<unsigned char>(key[end - 1]))) --end;
  key = key.substr(begin, end - begin);
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      throw startup_error(name + ": the key holds a control character (such as a line break) inside it; "
                                 "the file must hold the key alone");
  }
  return key;
}

void save_output(const std::string& text) {
  std::lock_guard lock(output_mutex);
  QSaveFile file(QString::fromLatin1(OUTPUT_FILE));
  // Text mode writes each LF as the platform's line end: CR LF on Windows, LF elsewhere.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
    throw std::runtime_error(std::string(OUTPUT_FILE) + ": " + file.errorString().toStdString());
  const auto size = static_cast<qint64>(text.size());
  if (file.write(text.data(), size) != size || !file.commit())
    throw std::runtime_error(std::string(OUTPUT_FILE) + ": " + file.errorString().toStdString());
}

compiler_state::compiler_state(service svc, std::string key)
    : API_KEY(std::move(key)),
      API_URL(svc.url),
      chat(make_message(role::system, std::string(rules_message()))),
      service_(std::move(svc)) {}

std::shared_ptr<compiler_state> compiler_state::start_up(service svc, const std::filesystem::path& key_file) {
  std::string key = read_key(key_file);
  return std::shared_ptr<compiler_state>(new compiler_state(std::move(svc), std::move(key)));
}

void compiler_state::send(std::string text) {
  if (is_blank(text)) return;
  chat.append(make_message(role::user, std::move(text)));
  {
    std::lock_guard lock(workers_mutex_);
    ++workers_;
  }
  try {
    std::thread([self = shared_from_this()] {
      self->api();
      std::lock_guard lock(self->workers_mutex_);
      if (--self->workers_ == 0) self->workers_done_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the entry stays without an answer, as after a failed exchange.
    std::lock_guard lock(workers_mutex_);
    if (--workers_ == 0) workers_done_.notify_all();
  }
}

void compiler_state::api() {
  try {
    const std::string body = request_body(service_.model, chat.snapshot());
    const http_reply reply = post(service_, API_KEY, body, &connections_);
    auto answer = make_message(role::assistant, read_reply(reply.status, reply.body));
    const auto text = answer.content;
    chat.append(std::move(answer));
    save_output(*text);
  } catch (const std::exception& e) {
    try {
      save_output("Error: " + one_line(mask(e.what(), API_KEY)));
    } catch (const std::exception&) {
      // Nowhere left to report it; the window shows nothing either way.
    }
  }
}

void compiler_state::wait_idle() {
  std::unique_lock lock(workers_mutex_);
  workers_done_.wait(lock, [this] { return workers_ == 0; });
}

}  // namespace vesk::compiler
