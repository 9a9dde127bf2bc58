#pragma once
// Numbers and values as text, in the exact forms the program's messages and
// stored files use (they follow Python's conventions: "1.0", "1e-05", "True",
// "['a', 'b']", "$10,250.50", banker's rounding on the exact binary value).
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvantis::common {

// Shortest text that reads back to the same double: "1.0", "0.1", "1e-05",
// "75.0", "1e+16", "-0.0", "inf", "nan".
std::string float_repr(double x);
// The same text appended to `out`, with no allocation of its own.
void append_float_repr(std::string& out, double x);

// round(x, ndigits): half to even on the exact binary value, so 0.125 -> 0.12
// and 2.675 -> 2.67 (2.675 is stored as 2.67499999...).
double py_round(double x, int ndigits);
// round(x) to a whole number, half to even: 2.5 -> 2, 3.5 -> 4.
long long py_round_int(double x);

// "{:.Nf}": fixed with N decimals, correctly rounded.
std::string format_fixed(double x, int decimals);
// "{:,.Nf}": fixed with thousands separators, "-1,234.50".
std::string format_thousands(double x, int decimals);
// "${:,.Nf}": "$10,250.50", "$-12.50", "$12,346".
std::string format_money(double x, int decimals = 2);
// The money of every view: "$10,250.50", "-$12.50" (the sign before the
// dollar), "$0.00" for an amount that rounds to zero.
std::string money_text(double x, int decimals = 2);
// The same with the sign always written: "+$10,250.50", "-$12.50", "+$0.00".
std::string signed_money_text(double x, int decimals = 2);
// The digits of a currency pair's quotes: a tenth of its pip, so 3 for a
// yen pair (pip 0.01) and 5 for the others (pip 0.0001).
int price_digits(const std::string& symbol);
// A price as its pair is quoted: "1.08542", "148.512".
std::string price_text(const std::string& symbol, double price);
// A count with its noun, singular for one: "1 position", "3 positions".
std::string count_text(long long n, const std::string& singular);
// "{:.N%}": the fraction times 100 with N decimals and a percent sign.
std::string format_percent(double fraction, int decimals);

std::string py_bool(bool b);   // "True" / "False"
inline const char* py_none() { return "None"; }
// repr of a text: 'abc', with the quotes Python would choose.
std::string py_repr(const std::string& s);
// repr of a list of texts: ['a', 'b']; [] when empty.
std::string py_list(const std::vector<std::string>& items);

// str() and repr() of a JSON value as Python prints the same value: integers
// in decimal, floats as float_repr ("5.0"), True/False/None, texts bare for
// str() and quoted for repr(), lists and objects as "['a', 1]" and "{'k': 2.0}".
std::string py_str(const nlohmann::json& v);
std::string py_str(const nlohmann::ordered_json& v);
std::string py_value_repr(const nlohmann::json& v);
std::string py_value_repr(const nlohmann::ordered_json& v);

// Python truthiness of a JSON value: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const nlohmann::json& v);
bool truthy(const nlohmann::ordered_json& v);

}  // namespace corvantis::common
