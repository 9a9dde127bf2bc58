#pragma once
// Text pieces shared by the chat-bot client's messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/common/time.h"

namespace corvantis::trading::chat_text {

// "[+]" for zero or more, "[-]" below zero.
const char* sign_marker(double amount);
// "$" and the amount with two decimals, the minus after the dollar: "$-2.50".
std::string money(double amount);
// The same with thousands separators: "$1,234,567.00".
std::string money_grouped(double amount);
// "HH:MM:SS" of the local time.
std::string clock_text(common::TimePoint t);
// A whole number in decimal: optional sign and digits, blanks around allowed.
std::optional<std::int64_t> parse_whole(std::string_view text);
// A finite decimal number: optional sign, digits with an optional point, an
// optional exponent; blanks around allowed. No "inf", "nan", "_" or hex.
std::optional<double> parse_decimal(std::string_view text);
// A JSON value as the text a ticket or an id is compared by: a text as it
// is, an integer in decimal, anything else as Python prints it.
std::string value_text(const nlohmann::json& v);
std::string upper(std::string s);
std::string lower(std::string s);

}  // namespace corvantis::trading::chat_text
