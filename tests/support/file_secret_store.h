#pragma once
// Secrets kept in a JSON file: what the desktop's secret store keeps across
// runs of the program, for tests whose runs are processes of their own.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/common/json_file.h"
#include "platform/secrets/secret_store.h"

namespace corvantis::testsupport {

class FileSecretStore final : public secrets::SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}
  bool store(const std::string& k, const std::string& v) override {
    return common::update_json_file(file_, [&](common::OrderedJson& doc) {
      if (!doc.is_object()) doc = common::OrderedJson::object();
      doc[k] = v;
      return true;
    });
  }
  std::optional<std::string> lookup(const std::string& k) override {
    const auto doc = common::load_json_or(file_, common::OrderedJson::object());
    if (!doc.is_object() || !doc.contains(k)) return std::nullopt;
    return doc[k].get<std::string>();
  }
  bool remove(const std::string& k) override {
    return common::update_json_file(file_,
                                    [&](common::OrderedJson& doc) { return doc.is_object() && doc.erase(k) > 0; });
  }
  bool persistent() const override { return true; }
  std::string backend_name() const override { return "file"; }

 private:
  std::filesystem::path file_;
};

}  // namespace corvantis::testsupport
