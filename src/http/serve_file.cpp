// The serve-file operation: open and inspect the file, evaluate preconditions, select
// ranges, then lay out the body. The decisions are pure functions; this file only wires
// them to the file system.

#include "http/serve_file.hpp"
#include "http/conditions.hpp"
#include "http/http_date.hpp"
#include "http/media_type.hpp"
#include "http/ranges.hpp"
#include "http/syntax.hpp"

#include <algorithm>
#include <random>
#include <system_error>
#include <type_traits>

namespace http {
namespace {

using boost::beast::http::field;
using boost::beast::http::verb;

void reply_file_error(ResponseWriter& w, FileError error) {
    Response& res = w.response();
    for (std::string_view name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
        res.erase(name);
    }
    switch (error) {
    case FileError::not_found:
        w.error(404, "404 page not found");
        break;
    case FileError::access_denied:
        w.error(403, "403 Forbidden");
        break;
    default:
        w.error(500, "500 Internal Server Error");
    }
}

std::string random_boundary() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> nibble(0, 15);
    std::string boundary(32, '0');
    for (char& c : boundary) {
        c = "0123456789abcdef"[nibble(device)];
    }
    return boundary;
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A file name as one path segment of a link: unreserved bytes alone stand bare, so that neither
// a "/" nor a byte HTML reads in an attribute ("&", quotes, "<") is left in it.
std::string percent_encode_segment(std::string_view name) {
    std::string out;
    append_percent_encoded(out, name, is_unreserved);
    return out;
}

// An HTML page linking every entry of `dir`, sorted by name; false if it cannot be read.
bool list_directory(const std::filesystem::path& dir, std::string& page) {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto u8 = it->path().filename().u8string();
        std::string name(u8.begin(), u8.end());
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) {
            name += '/';
        }
        names.push_back(std::move(name));
    }
    if (ec) {
        return false;
    }
    std::sort(names.begin(), names.end());
    page = "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>Index</title></head>\n"
           "<body>\n<ul>\n";
    for (const auto& name : names) {
        bool is_dir = name.ends_with('/');
        std::string_view bare(name.data(), name.size() - (is_dir ? 1 : 0));
        // "./" keeps a name with a colon from being read as a URI scheme.
        page += "<li><a href=\"./" + percent_encode_segment(bare) + (is_dir ? "/" : "") + "\">" +
                escape_html(name) + "</a></li>\n";
    }
    page += "</ul>\n</body>\n</html>\n";
    return true;
}

// The media type for the file at `path`, read from its extension in place: on the request path,
// so no new path objects are built.
std::string_view media_type_of(const std::filesystem::path& path) {
    const auto& name = path.native();
    return media_type_for_name(name.data(), name.size());
}

// Announces `mtime` as Last-Modified, always earlier than `now`, the response's Date. A time
// not earlier than Date is too weak to tell an edit made later in the same second
// (RFC 9110 section 8.8.2.2): a client revalidating with it would never see that edit. So a
// time in the current second, or ahead of the clock, goes out as one second before Date.
void apply_last_modified(Response& res, std::optional<unix_seconds> mtime, unix_seconds now) {
    if (mtime) {
        res.set("Last-Modified",
                res.last_modified_text.format(std::min<unix_seconds>(*mtime, now - 1)));
    }
}

// Turns the response into 304 or 412 when a precondition says so; true if it did.
bool answer_preconditions(ResponseWriter& w, const Request& r, std::optional<unix_seconds> mtime) {
    if (r.fields == nullptr || r.fields->empty()) {
        return false; // no precondition was sent: as evaluate_preconditions would say, proceed
    }
    Preconditions fields{r.header(field::if_match), r.header(field::if_unmodified_since),
                         r.header(field::if_none_match), r.header(field::if_modified_since)};
    bool get_or_head = r.method == verb::get || r.method == verb::head;
    Response& res = w.response();
    switch (evaluate_preconditions(fields, get_or_head, mtime)) {
    case PreconditionResult::proceed:
        return false;
    case PreconditionResult::not_modified:
        res.status = 304;
        res.erase("Content-Type");
        res.body.set_none();
        return true;
    case PreconditionResult::failed:
        res.status = 412;
        res.body.set_text({});
        return true;
    }
    return false;
}

// The file's modification time as the validator: none when the file system keeps no time
// worth sending (zero, the Unix epoch). Preconditions are judged against this real time, so an
// edit after a response is later than any time that response announced.
std::optional<unix_seconds> validator_time(const FileInfo& info) {
    if (info.mtime == 0) {
        return std::nullopt;
    }
    return info.mtime;
}

// The listing of a directory that holds no index.html.
void serve_listing(ResponseWriter& w, const Request& r, const std::filesystem::path& path,
                   std::optional<unix_seconds> mtime) {
    Response& res = w.response();
    apply_last_modified(res, mtime, r.now);
    if (answer_preconditions(w, r, mtime)) {
        return;
    }
    std::string page;
    if (!list_directory(path, page)) {
        return reply_file_error(w, FileError::other);
    }
    res.set("Content-Type", "text/html; charset=utf-8");
    res.body.set_text(page);
}

// The body for what the Range header selects, or the 416 when it selects nothing.
void serve_selection(ResponseWriter& w, File file, std::uint64_t size, RangeSelection selection,
                     std::string_view content_type) {
    Response& res = w.response();
    switch (selection.outcome) {
    case RangeOutcome::invalid:
    case RangeOutcome::unsatisfiable:
        // Every 416 tells the current length (RFC 9110 section 15.5.17).
        res.set("Content-Range", "bytes */" + std::to_string(size));
        return w.error(416, selection.outcome == RangeOutcome::invalid
                                ? "invalid range"
                                : "invalid range: failed to overlap");
    case RangeOutcome::whole:
        return res.body.set_file(std::move(file), {0, size});
    case RangeOutcome::partial:
        res.status = 206;
        if (selection.ranges.size() == 1) {
            res.set("Content-Range", content_range(selection.ranges.front(), size));
            return res.body.set_file(std::move(file), selection.ranges.front());
        }
        const std::string boundary = random_boundary();
        res.body.set_multipart(std::move(file), selection.ranges, size, content_type, boundary);
        res.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
}

} // namespace

void serve_file(ResponseWriter& w, const Request& r, const std::filesystem::path& path) {
    Response& res = w.response();
    FileError open_error = FileError::none;
    File file = File::open(path, open_error);
    if (open_error != FileError::none) {
        return reply_file_error(w, open_error);
    }
    FileInfo info;
    if (file.stat(info) != FileError::none) {
        return reply_file_error(w, FileError::other);
    }

    bool serving_index = false; // the page path is a directory with an index.html
    if (info.is_directory) {
        FileError index_error = FileError::none;
        File index_file = File::open(path / "index.html", index_error);
        FileInfo index_info;
        if (index_error != FileError::none || index_file.stat(index_info) != FileError::none ||
            index_info.is_directory) {
            file.close();
            return serve_listing(w, r, path, validator_time(info));
        }
        file = std::move(index_file);
        info = index_info;
        serving_index = true;
    }

    const std::optional<unix_seconds> mtime = validator_time(info);
    apply_last_modified(res, mtime, r.now);
    if (answer_preconditions(w, r, mtime)) {
        return;
    }

    const std::string_view content_type =
        serving_index ? media_type_for("index.html") : media_type_of(path);
    res.set("Content-Type", content_type);
    res.set("Accept-Ranges", "bytes");

    RangeSelection selection;
    // Ranges are defined for GET alone, which HEAD mirrors (RFC 9110 section 14.2).
    auto range = r.header(field::range);
    if (range && (r.method == verb::get || r.method == verb::head)) {
        auto if_range = r.header(field::if_range);
        if (!if_range || if_range_matches(*if_range, mtime, r.now)) {
            selection = select_ranges(*range, info.size);
        }
    }
    serve_selection(w, std::move(file), info.size, std::move(selection), content_type);
}

} // namespace http
