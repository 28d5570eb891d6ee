#include "http/media_type.hpp"

namespace http {
namespace {

constexpr std::uint64_t key_of(std::string_view extension) {
    std::uint64_t key = std::uint64_t{extension.size()} << 56;
    for (std::size_t i = 0; i < extension.size(); ++i) {
        key |= detail::lower_ascii(static_cast<unsigned char>(extension[i])) << (8 * i);
    }
    return key;
}

} // namespace

std::string_view media_type_for(std::string_view file_name) {
    return media_type_for_name(file_name.data(), file_name.size());
}

std::string_view detail::media_type_for_key(std::uint64_t key) {
    switch (key) {
    case key_of(".html"):
    case key_of(".htm"):
        return "text/html; charset=utf-8";
    case key_of(".css"):
        return "text/css; charset=utf-8";
    case key_of(".js"):
    case key_of(".mjs"):
        return "text/javascript; charset=utf-8";
    case key_of(".json"):
        return "application/json";
    case key_of(".txt"):
        return "text/plain; charset=utf-8";
    case key_of(".xml"):
        return "text/xml; charset=utf-8";
    case key_of(".svg"):
        return "image/svg+xml";
    case key_of(".png"):
        return "image/png";
    case key_of(".jpg"):
    case key_of(".jpeg"):
        return "image/jpeg";
    case key_of(".gif"):
        return "image/gif";
    case key_of(".webp"):
        return "image/webp";
    case key_of(".avif"):
        return "image/avif";
    case key_of(".ico"):
        return "image/x-icon";
    case key_of(".pdf"):
        return "application/pdf";
    case key_of(".wasm"):
        return "application/wasm";
    default:
        return "application/octet-stream";
    }
}

} // namespace http
