#pragma once
// Texts that come back from a server (a refusal's description, an error, a
// record shown in a view) are masked for the program's secrets before they
// are logged or shown: a proxy's error page may echo the request path, which
// holds the bot token, and a server may echo the key it was sent.
//
// The secrets are those of this run: every credential that travels in a
// request is remembered by the HTTP layer, and the clients remember theirs
// when they are made, so that a view that holds none (the updater) masks
// them too. A secret shows as mask_secrets_in masks it: whole, percent-
// encoded, or twelve or more of its characters in a row.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvantis::common {

// Remembers a secret of this run (the last few dozen are kept). Empty and
// very short values are no secrets that a text could be masked for.
void remember_secret(const std::string& secret);

// The server's text with every remembered secret and each of `also` masked.
std::string mask_server_text(std::string text, const std::vector<std::string>& also = {});

// The same for every text of a document from a server (member names too),
// in place.
void mask_server_json(nlohmann::json& document, const std::vector<std::string>& also = {});
void mask_server_json(nlohmann::ordered_json& document, const std::vector<std::string>& also = {});

}  // namespace corvantis::common
