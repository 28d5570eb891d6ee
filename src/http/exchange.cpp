/*
 * Turns one parsed request head into a filled-in Response, doing no reading or writing of its own.
 * The checks run from framing to target to route, and the first that fails ends the exchange
 * through refuse(), so a handler runs only for a request that passed them all. The request_body
 * value left in the Response tells the conversation whether to read past a body before it sends
 * the answer.
 */
#include "http/exchange.hpp"
#include "http/router.hpp"
#include "http/syntax.hpp"
#include "http/target.hpp"

namespace http {

namespace bhttp = boost::beast::http;

void refuse(Response& out, unsigned status, std::string_view text) {
    // These two describe the request rather than the answer, so they are carried across the reset;
    // without them a refused HEAD could be sent a body.
    const bool send_body = out.send_body;
    const unsigned version = out.request_version;
    out.reset();
    out.send_body = send_body;
    out.request_version = version;
    ResponseWriter(out).error(status, text);
    out.keep_alive = false;
    out.request_body = RequestBody::leave;
}

void exchange(const RequestHead& head, const Handler& handler, unix_seconds now, Response& out) {
    out.reset();
    out.request_version = head.version;
    out.keep_alive = head.keep_alive;
    out.send_body = head.method != bhttp::verb::head;
    // Provisional: the end of this function turns skip into leave when the connection is to close
    // anyway.
    out.request_body = has_body(head) ? RequestBody::skip : RequestBody::none;

    // Comes before routing because a body with unclear framing has no known end, so no later
    // request could be found behind it.
    if (const Framing framing = check_framing(head); framing != Framing::ok) {
        return framing == Framing::not_implemented ? refuse(out, 501, "501 Not Implemented")
                                                   : refuse(out, 400, "400 Bad Request");
    }
    const bool is_connect = head.method == bhttp::verb::connect;
    std::optional<Target> target = parse_target(head.target, is_connect);
    if (!target) {
        return refuse(out, 400, "400 Bad Request");
    }
    Route route = route_request(*target, is_connect, head.method == bhttp::verb::options);
    switch (route.kind) {
    case Route::Kind::options_asterisk:
        out.body.set_text({});
        break;
    case Route::Kind::bad_asterisk:
        return refuse(out, 400, "400 Bad Request");
    case Route::Kind::redirect:
        out.status = 301;
        out.set("Location", route.location);
        out.body.set_text({});
        break;
    case Route::Kind::handler: {
        Request r;
        r.method = head.method;
        r.method_text = head.method_text;
        r.version = head.version;
        r.path = std::move(target->path);
        r.query = target->query;
        r.fields = &head.fields;
        r.now = now;
        ResponseWriter w(out);
        handler(w, r);
        break;
    }
    }

    // A client waiting for 100 Continue gets the final answer instead and may never send the
    // body; which it does cannot be known, so the connection ends without reading it.
    const auto expects_continue = [&head] {
        const auto expect = head.fields.find(bhttp::field::expect);
        return expect && list_contains(*expect, "100-continue");
    };
    // A request without a body keeps its connection even if it sent Expect, since nothing unread
    // would follow it.
    if (out.request_body == RequestBody::skip && (!out.keep_alive || expects_continue())) {
        out.keep_alive = false;
        out.request_body = RequestBody::leave;
    }
}

} // namespace http
