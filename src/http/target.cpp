#include "http/target.hpp"

#include <vector>

namespace http {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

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

} // namespace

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
    if (target == "*") {
        result.form = Target::Form::asterisk;
        return result;
    }
    std::string_view path_and_query;
    if (!target.empty() && target[0] == '/') {
        path_and_query = target;
    } else if (std::size_t prefix = scheme_prefix(target); prefix != 0) {
        result.form = Target::Form::absolute;
        std::string_view rest = target.substr(prefix);
        std::size_t authority_end = rest.find_first_of("/?");
        if (authority_end == std::string_view::npos) {
            authority_end = rest.size();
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
    constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        bool bare = is_alpha(ch) || is_digit(ch) ||
                    std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos;
        if (bare && c != 0) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace http
