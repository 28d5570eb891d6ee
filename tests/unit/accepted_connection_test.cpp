#include "platform/accepting.hpp"

#include "http/connection.hpp"
#include "http/spread.hpp"
#include "server.hpp"
#include "support/page_dir.hpp"

#include <gtest/gtest.h>

#ifdef __linux__

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// accept_connection tells Asio that a connection needs neither a switch to non-blocking mode
// nor, on close, its removal from the event loop's epoll set, and enters it in that set only
// when make_waitable asks. These tests watch for those system calls through the kernel, with a
// connection accepted by Asio itself beside it to show that the calls would be seen; they
// never read the record accept_connection writes, so they fail when a Boost upgrade changes
// what the record means to Asio.

namespace {

using boost::asio::ip::tcp;

struct Connected {
    explicit Connected(boost::asio::io_context& io)
        : acceptor(io, {boost::asio::ip::address_v4::loopback(), 0}), client(io), accepted(io) {
        client.connect(acceptor.local_endpoint());
    }
    tcp::acceptor acceptor;
    tcp::socket client;
    ConnectionSocket accepted;
};

boost::system::error_code accept(Connected& c, bool by_accept_connection) {
    boost::system::error_code ec;
    if (by_accept_connection) {
        accept_connection(c.acceptor, c.accepted, ec);
    } else {
        c.acceptor.accept(c.accepted, ec);
    }
    return ec;
}

bool descriptor_non_blocking(int descriptor) {
    return (::fcntl(descriptor, F_GETFL) & O_NONBLOCK) != 0;
}

// The epoll descriptors of this process whose set holds `descriptor`, from the kernel's
// listing of each set in /proc/self/fdinfo.
std::vector<int> epoll_sets_holding(int descriptor) {
    std::vector<int> sets;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec) != "anon_inode:[eventpoll]") {
            continue;
        }
        const int set = std::stoi(entry.path().filename().string());
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(set));
        for (std::string line; std::getline(info, line);) {
            std::istringstream fields(line);
            std::string key;
            int target = -1;
            if (fields >> key >> target && key == "tfd:" && target == descriptor) {
                sets.push_back(set);
            }
        }
    }
    return sets;
}

// Asio switches a descriptor it does not know to be non-blocking when the first asynchronous
// operation starts on it. The descriptor is made blocking behind Asio's back, so that a switch
// shows in its flags. The client's byte is waiting, so no read blocks meanwhile.
TEST(AcceptedConnection, AsioMakesNoModeSwitchForAConnectionAcceptedNonBlocking) {
    struct Case {
        bool by_accept_connection;
        bool writes;
        bool non_blocking; // as accepted, both as Asio reports it and in the descriptor's flags
    };
    for (const Case& c : {Case{true, false, true}, Case{true, true, true},
                          Case{false, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(std::string(c.by_accept_connection ? "accept_connection" : "Asio's accept") +
                     (c.writes ? ", writing" : ", reading"));
        boost::asio::io_context io;
        Connected connected(io);
        ASSERT_FALSE(accept(connected, c.by_accept_connection));
        ConnectionSocket& accepted = connected.accepted;
        const int descriptor = accepted.native_handle();
        EXPECT_EQ(accepted.non_blocking(), c.non_blocking);
        EXPECT_EQ(descriptor_non_blocking(descriptor), c.non_blocking);

        ASSERT_TRUE(make_waitable(accepted));
        ASSERT_EQ(::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK), 0);
        connected.client.send(boost::asio::buffer("x", 1));
        ASSERT_EQ(accepted.available(), 1u);
        std::array<char, 1> byte{};
        boost::system::error_code ec = boost::asio::error::would_block;
        std::size_t done = 0;
        const auto finished = [&](boost::system::error_code e, std::size_t n) {
            ec = e;
            done = n;
        };
        if (c.writes) {
            accepted.async_write_some(boost::asio::buffer(byte), finished);
        } else {
            accepted.async_read_some(boost::asio::buffer(byte), finished);
        }
        EXPECT_EQ(descriptor_non_blocking(descriptor), !c.by_accept_connection)
            << "whether Asio switched the mode";
        io.run();
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(done, 1u);
    }
}

// A connection that accept_connection took is in no epoll set while it is only read and
// written without waiting, and enters the event loop's set once when it is made ready to wait,
// however often that is asked. Closing a socket removes it from an epoll set only once no
// descriptor refers to the connection any more, so with the kernel's removal alone a second
// descriptor keeps it in the set; Asio's own removal, an epoll_ctl(EPOLL_CTL_DEL), takes it out
// regardless. The test makes such a second descriptor, which the server never does, and reads
// the set after Asio's close.
TEST(AcceptedConnection, EntersTheEpollSetToWaitAndLeavesItWithTheKernel) {
    struct Case {
        bool by_accept_connection;
        std::size_t sets_before_waiting;
        bool removed_by_asio;
    };
    for (const Case& c : {Case{true, 0, false}, Case{false, 1, true}}) {
        SCOPED_TRACE(c.by_accept_connection ? "accept_connection" : "Asio's accept");
        boost::asio::io_context io;
        Connected connected(io);
        ASSERT_FALSE(accept(connected, c.by_accept_connection));
        ConnectionSocket& accepted = connected.accepted;
        const int descriptor = accepted.native_handle();

        connected.client.send(boost::asio::buffer("x", 1));
        std::array<char, 1> byte{};
        boost::system::error_code ec;
        while (accepted.read_some(boost::asio::buffer(byte), ec) == 0 &&
               ec == boost::asio::error::would_block) {
        }
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(accepted.write_some(boost::asio::buffer(byte), ec), 1u) << ec.message();
        EXPECT_EQ(epoll_sets_holding(descriptor).size(), c.sets_before_waiting)
            << "read and written without waiting";

        ASSERT_TRUE(make_waitable(accepted));
        // A second entry would fail: a set holds a descriptor once.
        ASSERT_TRUE(make_waitable(accepted));
        const std::vector<int> sets = epoll_sets_holding(descriptor);
        ASSERT_EQ(sets.size(), 1u) << "the event loop's set holds the connection";

        const int second = ::dup(descriptor);
        ASSERT_GE(second, 0);
        accepted.close();
        EXPECT_EQ(epoll_sets_holding(descriptor), c.removed_by_asio ? std::vector<int>{} : sets);
        // Nothing runs the event loop before the entry, left to the kernel, goes.
        ::close(second);
        EXPECT_TRUE(epoll_sets_holding(descriptor).empty())
            << "closing the last descriptor removes the connection from the set";
    }
}

// A read started just after the connection enters the epoll set is not tried at once (a read
// has just found the socket empty), so it completes only through the system's report: of the
// bytes already there as the socket entered the set, or of those that come later.
TEST(AcceptedConnection, AReadStartedAsTheSocketEntersTheSetCompletesWhenTheBytesCame) {
    for (const bool bytes_first : {true, false}) {
        SCOPED_TRACE(bytes_first ? "bytes there before the socket entered the set"
                                 : "bytes sent once the read waits");
        boost::asio::io_context io;
        Connected connected(io);
        ASSERT_FALSE(accept(connected, true));
        std::array<char, 4> bytes{};
        boost::system::error_code ec;
        EXPECT_EQ(connected.accepted.read_some(boost::asio::buffer(bytes), ec), 0u);
        EXPECT_EQ(ec, boost::asio::error::would_block);
        if (bytes_first) {
            connected.client.send(boost::asio::buffer("abc", 3));
            pollfd ready{connected.accepted.native_handle(), POLLIN, 0};
            ASSERT_EQ(::poll(&ready, 1, 1000), 1);
        }
        ASSERT_TRUE(make_waitable(connected.accepted));
        std::size_t done = 0;
        ec = boost::asio::error::would_block;
        connected.accepted.async_read_some(boost::asio::buffer(bytes),
                                           [&](boost::system::error_code e, std::size_t n) {
                                               ec = e;
                                               done = n;
                                           });
        if (!bytes_first) {
            io.poll();
            EXPECT_EQ(done, 0u) << "nothing to read yet";
            io.restart();
            connected.client.send(boost::asio::buffer("abc", 3));
        }
        io.run_for(std::chrono::seconds(2));
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(done, 3u);
    }
}

// A connection moved to another loop leaves the first loop's epoll set, if it waited there,
// enters the second loop's only once it waits there, and is read there as it was before: no
// part of the first loop's record goes with it.
TEST(AcceptedConnection, MovesToAnotherLoopAndWaitsOnlyThere) {
    for (const bool waited_first : {true, false}) {
        SCOPED_TRACE(waited_first ? "waited on its first loop" : "never waited there");
        boost::asio::io_context first;
        boost::asio::io_context second;
        Connected connected(first);
        ASSERT_FALSE(accept(connected, true));
        const int descriptor = connected.accepted.native_handle();
        std::vector<int> first_sets;
        if (waited_first) {
            ASSERT_TRUE(make_waitable(connected.accepted));
            first_sets = epoll_sets_holding(descriptor);
            ASSERT_EQ(first_sets.size(), 1u);
        }

        DetachedConnection detached;
        ASSERT_TRUE(detach_connection(connected.accepted, detached));
        EXPECT_FALSE(connected.accepted.is_open());
        EXPECT_TRUE(epoll_sets_holding(descriptor).empty()) << "detached";

        ConnectionSocket moved(second);
        adopt_connection(std::move(detached), moved);
        ASSERT_TRUE(moved.is_open());
        EXPECT_EQ(moved.native_handle(), descriptor);
        EXPECT_TRUE(moved.non_blocking());
        EXPECT_TRUE(descriptor_non_blocking(descriptor));
        EXPECT_TRUE(epoll_sets_holding(descriptor).empty()) << "adopted, not waiting yet";
        ASSERT_TRUE(make_waitable(moved));
        const std::vector<int> second_sets = epoll_sets_holding(descriptor);
        ASSERT_EQ(second_sets.size(), 1u);
        EXPECT_NE(second_sets, first_sets);

        std::array<char, 1> byte{};
        boost::system::error_code ec = boost::asio::error::would_block;
        std::size_t done = 0;
        moved.async_read_some(boost::asio::buffer(byte),
                              [&](boost::system::error_code e, std::size_t n) {
                                  ec = e;
                                  done = n;
                              });
        connected.client.send(boost::asio::buffer("y", 1));
        second.run();
        EXPECT_FALSE(ec) << ec.message();
        ASSERT_EQ(done, 1u);
        EXPECT_EQ(byte[0], 'y');
    }
}

// Whether the client's end has seen the connection close within a second.
bool client_sees_close(tcp::socket& client) {
    pollfd ready{client.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 1000) != 1) {
        return false;
    }
    std::array<char, 1> byte{};
    boost::system::error_code ec;
    client.read_some(boost::asio::buffer(byte), ec);
    return ec == boost::asio::error::eof;
}

TEST(AcceptedConnection, ADetachedConnectionNoLoopAdoptsCloses) {
    boost::asio::io_context io;
    Connected connected(io);
    ASSERT_FALSE(accept(connected, true));
    {
        DetachedConnection detached;
        ASSERT_TRUE(detach_connection(connected.accepted, detached));
        EXPECT_FALSE(client_sees_close(connected.client)) << "while detached";
    }
    EXPECT_TRUE(client_sees_close(connected.client));
}

constexpr std::string_view moving_page = "<p>moving</p>";

// Runs both loops and reads from `client` until a whole response to a GET of the page has come.
bool read_page_response(tcp::socket& client, http::Worker& a, http::Worker& b) {
    std::string received;
    for (int round = 0; round < 1000; ++round) {
        a.poll();
        b.poll();
        a.restart();
        b.restart();
        std::array<char, 512> chunk{};
        boost::system::error_code ec;
        pollfd ready{client.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, 1) == 1) {
            received.append(chunk.data(), client.read_some(boost::asio::buffer(chunk), ec));
        }
        const std::size_t head_end = received.find("\r\n\r\n");
        if (head_end != std::string::npos && received.size() >= head_end + 4 + moving_page.size()) {
            return received.starts_with("HTTP/1.1 200 ") &&
                   received.substr(head_end + 4) == moving_page;
        }
    }
    return false;
}

// A loop that holds clearly more connections than another that accepts from the same socket
// answers each new connection itself, and only a connection kept alive moves, once answered,
// to wait for its next request on the loop that holds fewer. A connection that closes after
// its response is never handed to another loop.
TEST(AcceptedConnection, OnlyAConnectionKeptAliveMovesToWaitWhereFewerAre) {
    const support::PageDir dir("moving-connection", moving_page);
    const http::Handler handler = RootPageHandler(dir.index());
    http::Worker busy(handler);
    http::Worker light(handler);
    std::vector<http::Answer> busy_answers;
    std::vector<http::Answer> light_answers;
    busy.answers = &busy_answers;
    light.answers = &light_answers;
    http::share_connections({&busy, &light});
    busy.count_connections(+50); // connections of its own, long ago

    tcp::acceptor acceptor(busy, {boost::asio::ip::address_v4::loopback(), 0});
    const auto connect_and_serve = [&](std::string_view request) {
        auto client = std::make_unique<tcp::socket>(busy);
        client->connect(acceptor.local_endpoint());
        client->send(boost::asio::buffer(request));
        auto record =
            http::connection_record<ConnectionSocket>(busy, [&] { return ConnectionSocket(busy); });
        boost::system::error_code ec;
        accept_connection(acceptor, record->stream, ec);
        EXPECT_FALSE(ec) << ec.message();
        http::serve(std::move(record));
        return client;
    };

    // What the loops still have to do once the response is in: the half-close and the close.
    const auto settle = [&] {
        for (int i = 0; i < 10; ++i) {
            busy.poll();
            light.poll();
            busy.restart();
            light.restart();
        }
    };
    const auto closing =
        connect_and_serve("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(read_page_response(*closing, busy, light));
    settle();
    ASSERT_TRUE(client_sees_close(*closing));
    closing->close(); // a connection lingers until its client is gone too
    settle();
    EXPECT_EQ(busy_answers.size(), 1u);
    EXPECT_EQ(busy.connections.load(), 50u);
    EXPECT_EQ(light.connections.load(), 0u) << "a closing connection stays where it was accepted";

    const std::string_view again = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto kept = connect_and_serve(again);
    ASSERT_TRUE(read_page_response(*kept, busy, light));
    settle();
    EXPECT_EQ(busy_answers.size(), 2u) << "answered where it was accepted";
    EXPECT_EQ(busy.connections.load(), 50u);
    EXPECT_EQ(light.connections.load(), 1u) << "and moved to wait where fewer are";
    kept->send(boost::asio::buffer(again));
    ASSERT_TRUE(read_page_response(*kept, busy, light));
    EXPECT_EQ(busy_answers.size(), 2u);
    EXPECT_EQ(light_answers.size(), 1u) << "its next request is answered where it waited";
    busy.count_connections(-50);
}

} // namespace

#endif
