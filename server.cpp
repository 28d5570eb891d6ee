// The page server: publishes the index.html that lies beside this executable at "/" and
// answers 404 everywhere else.

#include "server.hpp"

#include "handed_sockets.hpp"
#include "http/http_server.hpp"
#include "http/serve_file.hpp"
#include "log.hpp"
#include "options.hpp"
#include "platform/command_line.hpp"
#include "platform/console.hpp"
#include "platform/exec_path.hpp"
#include "platform/process.hpp"
#include "platform/stop_signals.hpp"

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

RootPageHandler::RootPageHandler(std::filesystem::path indexPath)
    : indexPath_(std::move(indexPath)) {}

void RootPageHandler::operator()(http::ResponseWriter& w, const http::Request& r) const {
    if (r.path == "/") {
        http::serve_file(w, r, indexPath_);
    } else {
        w.error(404, "404 page not found");
    }
}

// Tests and fuzzers build this file without its entry point to drive the handler above.
#ifndef PAGESERVER_NO_MAIN

int main(int argc, char** argv) {
    end_on_stop_signals();
    const std::vector<std::string> words = command_line_arguments(argc, argv);
    std::string_view program = words.empty() ? std::string_view("server") : words.front();
    std::vector<std::string_view> args(words.begin() + (words.empty() ? 0 : 1), words.end());
    auto parsed = parse_options(args);
    if (std::holds_alternative<HelpRequested>(parsed)) {
        write_stderr(usage_text(program));
        return 0;
    }
    if (auto* error = std::get_if<OptionError>(&parsed)) {
        write_stderr(error->message + "\n" + usage_text(program));
        return exit_usage;
    }
    const std::string port = std::get<PortOption>(parsed).port;

    auto exec = executable_path();
    if (auto* error = std::get_if<std::string>(&exec)) {
        log_fatal("Не удалось определить путь к исполняемому файлу: " + *error);
    }
    const std::filesystem::path execPath = std::get<std::filesystem::path>(exec);
    const std::filesystem::path indexPath =
        (execPath.parent_path().lexically_normal() / "index.html").lexically_normal();

    RootPageHandler handler(indexPath);

    // A service manager that opened the listening sockets itself hands them over; the port
    // given on the command line is then not the one served, so the start line names theirs.
    auto handed = take_handed_listeners();
    if (auto* error = std::get_if<std::string>(&handed)) {
        log_fatal("Ошибка запуска сервера: " + *error);
    }
    auto& listeners = std::get<std::vector<HandedListener>>(handed);
    const std::string served_port = listeners.empty() ? port : handed_ports(listeners);

    write_stdout("Сервер запущен на порту " + served_port + ". Ожидание подключений...\n");

    prepare_process();
    http::Server server = listeners.empty() ? http::Server(":" + port, handler)
                                            : http::Server(std::move(listeners), handler);
    log_fatal("Ошибка запуска сервера: " + server.listen_and_serve());
}

#endif
