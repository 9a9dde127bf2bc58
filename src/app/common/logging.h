#pragma once
// Named loggers writing to standard output as
// "2026-12-17 05:58:18,123 - CorvantisPro - INFO - message".
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace corvantis::common {

// The logger of that name, created on first use with the shared stdout sink,
// the program's pattern and the current level.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// The logger of that name writing to standard error instead of standard
// output, at level INFO (lines captured by tests still reach their sinks).
// Calling it again changes nothing but the level.
std::shared_ptr<spdlog::logger> get_stderr_logger(const std::string& name);

// Sets the level of every logger: DEBUG when CORVANTIS_DEBUG is "1", "true"
// or "yes" (any case) or in a development build, else INFO.
void configure_logging();
spdlog::level::level_enum default_log_level();
void set_log_level(spdlog::level::level_enum level);

// Tests capture what is logged: every logger also writes to this sink.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The readable type name of an exception ("std::out_of_range"), for the
// debug line that stands in for a stack trace.
std::string exception_type_name(const std::exception& e);

// "abcd****" for a long secret, "****" for a short or empty one: enough to
// tell two secrets apart, never enough to use one.
std::string mask_secret(const std::string& secret);
// The text with every occurrence of each non-empty secret masked.
std::string mask_secrets_in(std::string text, const std::vector<std::string>& secrets);

}  // namespace corvantis::common
