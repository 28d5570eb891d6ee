/*
 * Checks the listening side of the server over real loopback TCP: reading a port text, opening one
 * listening socket and sharing it among event loops, adopting a socket opened elsewhere, and
 * accepting connections. Listeners are opened on port 0 and the port is read back, so no fixed
 * port has to be free. Clients mostly connect from the thread that later accepts, which works
 * because the kernel completes the handshake and queues the connection by itself. The Linux part
 * runs each loop in a thread and connects only when /proc shows all of them waiting.
 */
#include "http/listener.hpp"
#include "platform/accepting.hpp"
#include "platform/listening.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

// Accepts into `socket` a connection waiting on the non-blocking `acceptor`, trying for up to
// `limit`; would_block if none was handed over by then.
boost::system::error_code accept_within(boost::asio::ip::tcp::acceptor& acceptor,
                                        http::ConnectionSocket& socket,
                                        std::chrono::milliseconds limit) {
    // The steady clock is not moved by changes to the wall clock, so the limit holds.
    const auto until = std::chrono::steady_clock::now() + limit;
    boost::system::error_code ec;
    for (;;) {
        // The clock is read only after a try, so there is at least one try even with a limit of
        // zero. Success and errors other than would_block return at once.
        accept_connection(acceptor, socket, ec);
        if (ec != boost::asio::error::would_block || std::chrono::steady_clock::now() >= until) {
            return ec;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST(Listener, ResolvesPortTexts) {
    boost::asio::io_context io;
    // Variants are equal only if they hold the same alternative, so port 0 cannot pass for an
    // error. Leading zeros do not count against the range, and the last text would wrap to the
    // valid port 65535 in 64 bits, so overflow has to be noticed while reading digits.
    const std::vector<std::pair<std::string, std::variant<unsigned short, std::string>>> cases = {
        {"", static_cast<unsigned short>(0)},
        {"8888", static_cast<unsigned short>(8888)},
        {"0", static_cast<unsigned short>(0)},
        {"65535", static_cast<unsigned short>(65535)},
        {"065535", static_cast<unsigned short>(65535)},
        {"65536", std::string("invalid port")},
        {"99999999999999999999", std::string("invalid port")},
        {"0000000000000000000000000065535", static_cast<unsigned short>(65535)},
        {"4294967296", std::string("invalid port")},           // 2^32, 0 once wrapped
        {"18446744073709617151", std::string("invalid port")}, // 2^64 + 65535
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(http::resolve_port(io, text), expected) << text;
    }
    // Only the kind of result is checked here, not the wording of the message.
    EXPECT_TRUE(std::holds_alternative<std::string>(http::resolve_port(io, "no-such-service-x")));
}

TEST(Listener, ListensOnEveryInterface) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    // The result is an error code, so false means the listener is open.
    ASSERT_FALSE(http::open_listener(acceptor, 0));
    const auto local = acceptor.local_endpoint();
    EXPECT_NE(local.port(), 0);
    EXPECT_TRUE(local.address().is_unspecified());
}

// Both ways a connection is taken: directly while connections wait, and by the event loop.
TEST(Listener, AcceptedConnectionsSendAtOnceDoNotBlockAndCloseCleanly) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    ASSERT_FALSE(http::open_listener(acceptor, 0));
    // Without this the first accept below, made before there is a client, would wait forever
    // instead of giving would_block.
    acceptor.non_blocking(true);
    // The listener's own address is the unspecified one, so the client is given loopback with the
    // listener's port.
    const boost::asio::ip::tcp::endpoint to{boost::asio::ip::address_v4::loopback(),
                                            acceptor.local_endpoint().port()};
    // Both rounds share the acceptor. Each takes the one connection it makes, so the queue is
    // empty again when the next round expects would_block.
    for (const bool by_the_loop : {false, true}) {
        SCOPED_TRACE(by_the_loop ? "accepted by the event loop" : "accepted directly");
        boost::system::error_code ec;
        http::ConnectionSocket accepted(io);
        accept_connection(acceptor, accepted, ec);
        EXPECT_EQ(ec, boost::asio::error::would_block) << "nobody has connected yet";
        boost::asio::ip::tcp::socket client(io);
        client.connect(to);
        client.send(boost::asio::buffer("h", 1));
        if (by_the_loop) {
            // The completion handler puts the coroutine's result in `ec`, where the direct way
            // leaves its own, so the checks after the branch serve both.
            boost::asio::co_spawn(io, accept_connection_waiting(acceptor, accepted),
                                  [&](std::exception_ptr, boost::system::error_code e) { ec = e; });
            // A stopped context would return from run at once, hence the restart. run then returns
            // when the coroutine has finished and no work is left.
            io.restart();
            io.run();
        } else {
            // Starts the next accept from a closed socket, whatever the failed try left behind.
            accepted.close();
            ec = accept_within(acceptor, accepted, std::chrono::seconds(5));
        }
        ASSERT_FALSE(ec) << ec.message();
        http::configure_connection(accepted);
        boost::asio::ip::tcp::no_delay no_delay;
        accepted.get_option(no_delay);
        EXPECT_TRUE(no_delay.value()); // responses are never held back by Nagle's algorithm
        EXPECT_TRUE(accepted.non_blocking());
        std::array<char, 8> bytes{};
        // The characters are copied only after both arguments are evaluated, so `got` sees what
        // the read stored in `bytes`.
        std::string got(bytes.data(), accepted.read_some(boost::asio::buffer(bytes), ec));
        EXPECT_EQ(got, "h");
        // The one byte sent is already taken and the client is still open, so the answer must be
        // would_block, neither data nor eof.
        accepted.read_some(boost::asio::buffer(bytes), ec);
        EXPECT_EQ(ec, boost::asio::error::would_block) << "a read waited for the client";

        client.send(boost::asio::buffer("i", 1));
        client.shutdown(boost::asio::socket_base::shutdown_send);
        // `ec` still holds would_block on entry, so at least one read is made. A failed read
        // returns 0 bytes and appends nothing, and the bound makes a lost eof fail the test rather
        // than hang it.
        for (int spins = 0; spins < 1000 && ec != boost::asio::error::eof; ++spins) {
            const std::size_t n = accepted.read_some(boost::asio::buffer(bytes), ec);
            got.append(bytes.data(), n);
        }
        EXPECT_EQ(got, "hi");
        // Everything was read up to eof first: closing with unread bytes can send a reset, and the
        // client would then see an error other than eof.
        accepted.close();
        EXPECT_EQ(client.read_some(boost::asio::buffer(bytes), ec), 0u);
        EXPECT_EQ(ec, boost::asio::error::eof) << "the client sees the server's close";
    }
}

// Every loop serves the one listening socket, through a descriptor of its own where the system
// can make one: the loops take from one queue of connections, and a second server is refused
// the port.
TEST(Listener, EveryLoopServesOneSocketStillRefusedToASecondServer) {
    // An io_context cannot be moved, and a deque leaves its elements in place as it grows, so the
    // pointers stay valid.
    std::deque<boost::asio::io_context> contexts;
    std::vector<boost::asio::io_context*> pointers;
    for (int i = 0; i < 3; ++i) {
        pointers.push_back(&contexts.emplace_back());
    }
    auto opened = http::open_listeners(pointers, 0);
    ASSERT_TRUE(std::holds_alternative<std::vector<boost::asio::ip::tcp::acceptor>>(opened));
    auto& acceptors = std::get<std::vector<boost::asio::ip::tcp::acceptor>>(opened);
#ifdef _WIN32
    ASSERT_EQ(acceptors.size(), 1u) << "the first loop accepts for all";
#else
    ASSERT_EQ(acceptors.size(), pointers.size());
    std::vector<const boost::asio::execution_context*> loops_served;
    for (auto& acceptor : acceptors) {
        loops_served.push_back(&acceptor.get_executor().context());
        struct stat first {};
        struct stat other {};
        ASSERT_EQ(::fstat(acceptors.front().native_handle(), &first), 0);
        ASSERT_EQ(::fstat(acceptor.native_handle(), &other), 0);
        // Duplicated descriptors of one socket report the same inode, while separate sockets bound
        // to the same port would each have their own.
        EXPECT_EQ(first.st_ino, other.st_ino) << "one socket";
    }
    // Sorted on both sides, because which acceptor belongs to which loop is not part of what is
    // promised.
    std::sort(loops_served.begin(), loops_served.end());
    std::vector<const boost::asio::execution_context*> loops(pointers.begin(), pointers.end());
    std::sort(loops.begin(), loops.end());
    EXPECT_EQ(loops_served, loops) << "a descriptor for each loop";
#endif
    const unsigned short port = acceptors.front().local_endpoint().port();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor other(io);
    // Here a true value is wanted: the error code of a refused bind.
    EXPECT_TRUE(http::open_listener(other, port)) << "a second server bound port " << port;

    // Kept in a vector so that the connections stay open until they are accepted.
    std::vector<boost::asio::ip::tcp::socket> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back(io).connect({boost::asio::ip::address_v4::loopback(), port});
        clients.back().send(boost::asio::buffer("x", 1));
    }
    // Only one descriptor accepts. If each had a queue of its own, the kernel would spread the 8
    // connections among them and this one would not get them all.
    auto& last = acceptors.back();
    last.non_blocking(true);
    int taken = 0;
    // Only a failed try sleeps, so 2500 tries of 2 ms wait about 5 seconds before giving up.
    for (int tries = 0; tries < 2500 && taken < 8; ++tries) {
        boost::system::error_code ec;
        auto accepted = last.accept(ec);
        if (ec) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else {
            ++taken;
        }
    }
    EXPECT_EQ(taken, 8) << "every connection waits in the one queue";
}

// A connection is handed over as soon as it is made, whether or not the client has said
// anything yet: connections waiting for their first bytes would fill the system's queue of
// half-open connections, past which it answers with SYN cookies.
TEST(Listener, HandsAConnectionOverAsSoonAsItIsMade) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    ASSERT_FALSE(http::open_listener(acceptor, 0));
    acceptor.non_blocking(true);
    boost::asio::ip::tcp::socket silent(io);
    silent.connect({boost::asio::ip::address_v4::loopback(), acceptor.local_endpoint().port()});
    http::ConnectionSocket quiet(io);
    const auto taken = accept_within(acceptor, quiet, std::chrono::milliseconds(500));
    ASSERT_FALSE(taken) << "a client that has said nothing yet was held back: " << taken.message();
    std::array<char, 64> bytes{};
    boost::system::error_code ec;
    quiet.read_some(boost::asio::buffer(bytes), ec);
    // would_block rather than eof shows that the connection is open and simply has no bytes yet.
    EXPECT_EQ(ec, boost::asio::error::would_block);
}

} // namespace

#ifdef __linux__
// Whether thread `tid` of this process is waiting in epoll_wait, as the kernel reports it.
bool waiting_for_events(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // Stays -1 if the file cannot be opened and turns 0 if it begins with a word, as for a running
    // thread; neither is the number of an epoll wait.
    long number = -1;
    in >> number;
#ifdef SYS_epoll_wait
    // Some architectures have only epoll_pwait, so this number is compared only where it is
    // defined.
    if (number == SYS_epoll_wait) {
        return true;
    }
#endif
    return number == SYS_epoll_pwait;
}

// Every loop waits on the one listening socket, the server's own or one handed to the process,
// and a new connection wakes one of them, not all.
void expect_one_loop_woken(bool handed_over) {
    constexpr std::size_t loops = 4;
    std::deque<boost::asio::io_context> contexts;
    std::vector<boost::asio::io_context*> pointers;
    for (std::size_t i = 0; i < loops; ++i) {
        pointers.push_back(&contexts.emplace_back());
    }
    std::variant<std::vector<boost::asio::ip::tcp::acceptor>, boost::system::error_code> listening;
    if (handed_over) {
        boost::asio::ip::tcp::acceptor opened(*pointers.front());
        ASSERT_FALSE(http::open_listener(opened, 0));
        // Read before release, after which the acceptor no longer has the socket. Releasing also
        // keeps its destructor from closing the descriptor handed on.
        const auto local = opened.local_endpoint();
        const HandedListener handed{opened.release(), local, "web"};
        listening = http::adopt_listeners(pointers, std::span(&handed, 1));
    } else {
        listening = http::open_listeners(pointers, 0);
    }
    ASSERT_TRUE(std::holds_alternative<std::vector<boost::asio::ip::tcp::acceptor>>(listening));
    auto& acceptors = std::get<std::vector<boost::asio::ip::tcp::acceptor>>(listening);
    ASSERT_EQ(acceptors.size(), loops);
    const unsigned short port = acceptors.front().local_endpoint().port();

    std::atomic<int> woken{0};
    for (auto& acceptor : acceptors) {
        // The wait accepts nothing, so the connection stays queued to the end and any further loop
        // that wakes for it is counted too. A wait that ends in an error adds 0.
        acceptor.async_wait(boost::asio::socket_base::wait_read,
                            [&](boost::system::error_code ec) { woken += ec ? 0 : 1; });
    }
    // 0 means that the thread has not yet stored its id.
    std::vector<std::atomic<pid_t>> tids(loops);
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < loops; ++i) {
        threads.emplace_back([&, i] {
            // The kernel's thread id, since that is what names the directories under
            // /proc/self/task.
            tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
            pointers[i]->run();
        });
    }
    // Locals are destroyed in reverse order, so being declared after `threads` makes this stop the
    // loops first. Otherwise a failed assertion would leave the jthreads joining loops that never
    // return.
    struct StopLoops {
        std::vector<boost::asio::io_context*>& loops;
        ~StopLoops() {
            for (auto* context : loops) {
                context->stop();
            }
        }
    } stop_loops{pointers}; // before the threads are joined, however the test ends
    // A loop that is not waiting at that moment finds the connection when it next waits, so
    // the connection comes only once every loop waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::size_t i = 0; i < loops; ++i) {
        // One deadline is shared by all loops and by the wait for the wakeup below, so the delays
        // do not add up.
        while ((tids[i] == 0 || !waiting_for_events(tids[i])) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(waiting_for_events(tids[i])) << "loop " << i << " never waited";
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    client.connect({boost::asio::ip::address_v4::loopback(), port});
    client.send(boost::asio::buffer("G", 1)); // handed over at once, not a second later
    while (woken == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Others woken would have been by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(woken, 1);
}

TEST(Listener, OneWaitingLoopIsWokenPerConnection) {
    for (const bool handed_over : {false, true}) {
        SCOPED_TRACE(handed_over ? "a handed socket" : "the server's own socket");
        // A failed assertion in the helper returns only from the helper, so the second kind of
        // socket is still tried.
        expect_one_loop_woken(handed_over);
    }
}
#endif

// A handed socket is set up by whoever opened it; it hands connections over as the server's
// own do all the same.
TEST(Listener, ConnectionsOnAHandedSocketSendAtOnce) {
    boost::asio::io_context io;
    // This constructor opens, binds and listens by itself, so the socket has not been through
    // open_listener.
    boost::asio::ip::tcp::acceptor opened(io, {boost::asio::ip::address_v4::loopback(), 0});
    const auto local = opened.local_endpoint();
    const HandedListener handed{opened.release(), local, ""};
    std::vector<boost::asio::io_context*> contexts{&io};
    auto adopted = http::adopt_listeners(contexts, std::span(&handed, 1));
    ASSERT_TRUE(std::holds_alternative<std::vector<boost::asio::ip::tcp::acceptor>>(adopted));
    // Refers into `adopted`, which therefore has to outlive its use.
    auto& acceptor = std::get<std::vector<boost::asio::ip::tcp::acceptor>>(adopted).front();
    boost::asio::ip::tcp::socket client(io);
    client.connect(local);
    client.send(boost::asio::buffer("G", 1));
    http::ConnectionSocket accepted(io);
    boost::system::error_code ec;
    // connect has returned, so the connection is already queued and one try is enough.
    accept_connection(acceptor, accepted, ec);
    ASSERT_FALSE(ec) << ec.message();
    http::configure_connection(accepted);
    boost::asio::ip::tcp::no_delay no_delay;
    accepted.get_option(no_delay);
    EXPECT_TRUE(no_delay.value());
}
