#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// A request target split into what routing needs (RFC 9112 section 3.2).
struct Target {
    enum class Form { origin, absolute, authority, asterisk } form = Form::origin;
    std::string path;       // percent-decoded, without the query; empty for authority and *
    std::string_view query; // raw, without the "?"; views the target text
};

// Splits and decodes `target`; nothing when it is malformed: a fragment ("#" may not be
// sent), a bad escape in the path, or an absolute form whose authority has userinfo or an
// empty or invalid host (RFC 9110 section 4.2.1). Authority form is accepted only when
// `is_connect`.
std::optional<Target> parse_target(std::string_view target, bool is_connect);

// Whether `text` is uri-host [ ":" port ] (RFC 3986 section 3.2.2), the value a Host field
// must have (RFC 9112 section 3.2); an empty host is allowed here.
bool is_host_port(std::string_view text);

// Decodes %XX escapes; nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

// The canonical form of an absolute path: no "." or ".." segments and no repeated slashes,
// with a trailing slash kept and an empty path turned into "/".
std::string clean_path(std::string_view path);

// Whether `path` is already in that form, clean_path(path) == path, found without building it.
bool is_clean_path(std::string_view path);

// `path` with every byte that may not stand bare in a URI path percent-encoded (RFC 3986).
std::string escape_path(std::string_view path);

} // namespace http
