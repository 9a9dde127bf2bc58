/*
 * Keeps one process-wide list of secrets behind a mutex and masks them in plain text and in JSON.
 * Each masking call first copies that list, merged with the caller's extra values, and then works
 * on the copy without the lock. Plain text and the texts and member names of a document all end in
 * the same mask_secrets_in.
 */
#include "app/common/server_text.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "app/common/logging.h"

namespace corvantis::common {

namespace {

// Below this a value would mask common words of every text.
constexpr std::size_t kShortestSecret = 6;
constexpr std::size_t kSecretsKept = 32;

struct Remembered {
  std::mutex mutex;
  std::vector<std::string> secrets;  // oldest first
};

// A function-local static is built on first use, even when several threads arrive together.
Remembered& remembered() {
  static Remembered r;
  return r;
}

std::vector<std::string> secrets_with(const std::vector<std::string>& also) {
  auto& r = remembered();
  std::vector<std::string> all;
  {
    std::lock_guard lock(r.mutex);
    all = r.secrets;
  }
  // The minimum length of remember_secret is not applied here: a short value in `also` is masked
  // too, and only empty ones are skipped.
  for (const auto& s : also)
    if (!s.empty() && std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
  // The longest first: a secret that holds another is masked whole.
  std::stable_sort(all.begin(), all.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return all;
}

template <class Json>
void mask_json(Json& document, const std::vector<std::string>& secrets) {
  if (document.is_string()) {
    document = mask_secrets_in(document.template get<std::string>(), secrets);
  } else if (document.is_array()) {
    for (auto& member : document) mask_json(member, secrets);
  } else if (document.is_object()) {
    // Member names cannot be changed in place, so the object is rebuilt; if two names mask to the
    // same text, the later value stays.
    Json masked = Json::object();
    for (auto it = document.begin(); it != document.end(); ++it) {
      Json value = std::move(it.value());
      mask_json(value, secrets);
      masked[mask_secrets_in(it.key(), secrets)] = std::move(value);
    }
    document = std::move(masked);
  }
}

}  // namespace

void remember_secret(const std::string& secret) {
  if (secret.size() < kShortestSecret) return;
  auto& r = remembered();
  std::lock_guard lock(r.mutex);
  if (std::find(r.secrets.begin(), r.secrets.end(), secret) != r.secrets.end()) return;
  if (r.secrets.size() >= kSecretsKept) r.secrets.erase(r.secrets.begin());
  r.secrets.push_back(secret);
}

std::string mask_server_text(std::string text, const std::vector<std::string>& also) {
  return mask_secrets_in(std::move(text), secrets_with(also));
}

void mask_server_json(nlohmann::json& document, const std::vector<std::string>& also) {
  mask_json(document, secrets_with(also));
}

void mask_server_json(nlohmann::ordered_json& document, const std::vector<std::string>& also) {
  mask_json(document, secrets_with(also));
}

}  // namespace corvantis::common
