#include "http/target.hpp"
#include "http/syntax.hpp"

#include <algorithm>
#include <vector>

namespace http {
namespace {

// Length of "scheme://" at the start of `target` (RFC 3986 section 3.1), or 0.
std::size_t scheme_prefix(std::string_view target) {
    if (target.empty() || !is_alpha(target[0])) {
        return 0;
    }
    std::size_t i = 1;
    while (i < target.size() && (is_alpha(target[i]) || is_digit(target[i]) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.')) {
        ++i;
    }
    return target.substr(i).starts_with("://") ? i + 3 : 0;
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool is_ipv4(std::string_view text) {
    for (int octet = 0; octet < 4; ++octet) {
        const std::size_t dot = octet < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) {
            return false;
        }
        // Without a leading zero, a number of more than three digits is past 255 too.
        const std::string_view digits = text.substr(0, dot);
        const auto value = parse_decimal<unsigned>(digits);
        if (!value || *value > 255 || (digits.size() > 1 && digits[0] == '0')) {
            return false;
        }
        text.remove_prefix(std::min(dot + 1, text.size()));
    }
    return true;
}

// IPv6address: up to eight groups of one to four hex digits, one "::" standing for one or
// more zero groups, and an IPv4 address in place of the last two groups.
bool is_ipv6(std::string_view text) {
    int groups = 0;
    bool compressed = false;
    std::size_t i = 0;
    if (text.starts_with("::")) {
        compressed = true;
        i = 2;
    } else if (text.starts_with(":")) {
        return false;
    }
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && hex_value(text[end]) >= 0 && end - i < 5) {
            ++end;
        }
        if (end < text.size() && text[end] == '.') {
            if (!is_ipv4(text.substr(i))) {
                return false;
            }
            groups += 2;
            break;
        }
        if (end == i || end - i > 4) {
            return false;
        }
        ++groups;
        i = end;
        if (i == text.size()) {
            break;
        }
        if (text[i] != ':' || i + 1 == text.size()) {
            return false;
        }
        ++i;
        if (text[i] == ':') {
            if (compressed) {
                return false;
            }
            compressed = true;
            ++i;
        }
    }
    return compressed ? groups < 8 : groups == 8;
}

// IP-literal, the text between the brackets: IPv6address or IPvFuture.
bool is_ip_literal(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) {
        const std::size_t dot = text.find('.');
        if (dot == std::string_view::npos || dot == 1 || dot + 1 == text.size()) {
            return false;
        }
        const auto hex = text.substr(1, dot - 1);
        const auto rest = text.substr(dot + 1);
        return std::all_of(hex.begin(), hex.end(), [](char c) { return hex_value(c) >= 0; }) &&
               std::all_of(rest.begin(), rest.end(),
                           [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
    }
    return is_ipv6(text);
}

// An origin-form target that is its own path, built in the optional that is returned.
std::optional<Target> plain_origin(std::string_view target) {
    std::optional<Target> result(std::in_place);
    result->path.assign(target);
    return result;
}

} // namespace

bool is_host_port(std::string_view text) {
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || !is_ip_literal(text.substr(1, close - 1))) {
            return false;
        }
        const std::string_view port = text.substr(close + 1);
        return port.empty() ||
               (port[0] == ':' && std::all_of(port.begin() + 1, port.end(), is_digit));
    }
    // One pass, as this checks every request's Host: the reg-name and its escapes up to the
    // first ":", then digits. An escape cut short by the ":" fails as ":" is no hex digit.
    const std::size_t size = text.size();
    std::size_t i = 0;
    for (; i < size; ++i) {
        const char c = text[i];
        if (is_unreserved(c) || is_sub_delim(c)) {
            continue;
        }
        if (c != '%') {
            break;
        }
        if (i + 2 >= size || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) {
            return false;
        }
        i += 2;
    }
    if (i == size) {
        return true;
    }
    if (text[i] != ':') {
        return false;
    }
    for (++i; i < size; ++i) {
        if (!is_digit(text[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        int hi = hex_value(text[i + 1]);
        int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<Target> parse_target(std::string_view target, bool is_connect) {
    Target result;
    // The common case, "/" among them: an origin form with no query, fragment or escape is
    // its own path, taken in one pass with nothing to split or decode.
    if (!target.empty() && target[0] == '/') {
        bool plain = true;
        for (const char c : target) {
            if (c == '%' || c == '?' || c == '#') {
                plain = false;
                break;
            }
        }
        if (plain) {
            return plain_origin(target);
        }
    }
    if (target == "*") {
        result.form = Target::Form::asterisk;
        return result;
    }
    // A fragment is for the client alone (RFC 9112 section 3.2).
    if (target.find('#') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view path_and_query;
    if (!target.empty() && target[0] == '/') {
        path_and_query = target;
    } else if (std::size_t prefix = scheme_prefix(target); prefix != 0) {
        result.form = Target::Form::absolute;
        std::string_view rest = target.substr(prefix);
        const std::size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
        const std::string_view authority = rest.substr(0, authority_end);
        if (authority.empty() || authority[0] == ':' || !is_host_port(authority)) {
            return std::nullopt;
        }
        path_and_query = rest.substr(authority_end);
    } else if (is_connect && !target.empty()) {
        result.form = Target::Form::authority;
        return result;
    } else {
        return std::nullopt;
    }

    std::string_view raw_path = path_and_query;
    if (std::size_t q = path_and_query.find('?'); q != std::string_view::npos) {
        raw_path = path_and_query.substr(0, q);
        result.query = path_and_query.substr(q + 1);
    }
    if (raw_path.empty()) {
        raw_path = "/"; // an absolute URI with no path names the root (RFC 9112 section 3.2.1)
    }
    auto decoded = percent_decode(raw_path);
    if (!decoded) {
        return std::nullopt;
    }
    result.path = std::move(*decoded);
    return result;
}

bool is_clean_path(std::string_view path) {
    if (path.empty() || path[0] != '/') {
        return false;
    }
    const std::size_t size = path.size();
    // i is where a segment starts, just after a slash.
    for (std::size_t i = 1; i < size;) {
        if (path[i] == '/') {
            return false; // an empty segment: a repeated slash
        }
        if (path[i] == '.') {
            const std::size_t next = i + 1;
            if (next == size || path[next] == '/') {
                return false; // "."
            }
            if (path[next] == '.' && (next + 1 == size || path[next + 1] == '/')) {
                return false; // ".."
            }
        }
        while (i < size && path[i] != '/') {
            ++i;
        }
        ++i;
    }
    return true;
}

std::string clean_path(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        std::string_view segment = path.substr(pos, slash - pos);
        if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        pos = slash + 1;
    }
    std::string out;
    out.reserve(path.size() + 1);
    for (std::string_view segment : segments) {
        out += '/';
        out += segment;
    }
    if (out.empty()) {
        return "/";
    }
    if (path.ends_with('/')) {
        out += '/';
    }
    return out;
}

std::string escape_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    // pchar and "/", what an absolute path holds bare (RFC 3986 section 3.3).
    append_percent_encoded(out, path, [](char c) {
        return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/';
    });
    return out;
}

} // namespace http
