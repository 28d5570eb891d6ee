// How many heap allocations the server's own connection code makes, counted over whole
// conversations on the in-memory stream: none may depend on how many requests a keep-alive
// connection carries. Every allocation of this process goes through the counting functions
// below, which hand the work to the C library's own allocator.

#include "server.hpp"
#include "support/memory_stream.hpp"
#include "support/page_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// The count has to be reachable from malloc itself, which takes no context.
std::atomic<std::size_t> allocations{0};

void* counted(void* pointer) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return pointer;
}

} // namespace

extern "C" {
void* malloc(std::size_t size) {
    return counted(__libc_malloc(size));
}
void* calloc(std::size_t count, std::size_t size) {
    return counted(__libc_calloc(count, size));
}
void* realloc(void* pointer, std::size_t size) {
    return counted(__libc_realloc(pointer, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return counted(__libc_memalign(alignment, size));
}
void* memalign(std::size_t alignment, std::size_t size) {
    return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* pointer = counted(__libc_memalign(alignment, size));
    if (pointer == nullptr) {
        return ENOMEM;
    }
    *out = pointer;
    return 0;
}
void free(void* pointer) {
    __libc_free(pointer);
}
}

namespace {

struct PageDir : support::PageDir {
    PageDir() : support::PageDir("allocation-test", "<!DOCTYPE html><title>t</title>\n") {}
};

// The allocations made while `worker` serves one connection whose client sends `request`
// `count` times in pieces of `read_size` bytes and then closes; what it writes goes to room
// set aside before. Each request must be answered with a 200.
std::size_t allocations_serving(http::Worker& worker, const std::string& request, std::size_t count,
                                std::size_t read_size) {
    std::string input;
    for (std::size_t i = 0; i < count; ++i) {
        input += request;
    }
    support::Wire wire;
    wire.pieces = support::pieces_of(input, read_size);
    wire.out.reserve(input.size() * 20);
    const std::size_t before = allocations.load();
    const auto served = support::converse(worker, std::move(wire));
    const std::size_t made = allocations.load() - before;
    EXPECT_TRUE(served->closed);
    std::size_t answered = 0;
    for (std::size_t at = served->out.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
         at = served->out.find("HTTP/1.1 200 OK\r\n", at + 1)) {
        ++answered;
    }
    EXPECT_EQ(answered, count);
    return made;
}

TEST(Allocations, NoneDependsOnHowManyRequestsAConnectionCarries) {
    PageDir dir;
    const http::Handler handler = RootPageHandler(dir.index());
    http::Worker worker(handler);
    // The requests a benchmark client sends, and a browser's revalidation, which carries
    // fields the server keeps, pipelined and read in pieces that cut heads anywhere. (A range
    // request allocates its list of ranges.)
    const std::string plain =
        "GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: bench/1.0\r\nAccept: */*\r\n\r\n";
    const std::string revalidation =
        "GET / HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"a\"\r\nIf-None-Match: \"b\"\r\n"
        "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
    for (const std::string& request : {plain, revalidation}) {
        for (std::size_t read_size : {std::size_t{4096}, std::size_t{7}}) {
            // The first conversation sizes the buffers the worker keeps. Each one runs the
            // loop anew, which starts its handler caches empty, so both that are compared take
            // more than one read and wait in the same places.
            allocations_serving(worker, request, 1110, read_size);
            const std::size_t few = allocations_serving(worker, request, 110, read_size);
            const std::size_t many = allocations_serving(worker, request, 1110, read_size);
            EXPECT_EQ(many, few) << "1,000 more requests, read " << read_size
                                 << " bytes at a time, of:\n"
                                 << request;
        }
    }
}

// The allocations made while `worker` serves `count` connections at once, each of one request.
std::size_t allocations_serving_connections(http::Worker& worker, std::size_t count) {
    std::vector<std::shared_ptr<support::Wire>> wires;
    for (std::size_t i = 0; i < count; ++i) {
        wires.push_back(std::make_shared<support::Wire>());
        wires.back()->pieces = {"GET / HTTP/1.0\r\nHost: x\r\n\r\n"};
        wires.back()->out.reserve(4096);
    }
    const std::size_t before = allocations.load();
    for (const auto& wire : wires) {
        http::serve(worker, support::MemoryStream(worker, wire));
    }
    worker.restart();
    worker.run();
    return allocations.load() - before;
}

// A connection's record (its socket and the buffer its first bytes land in) is kept when it
// closes and serves a later connection on the same loop, so on a warm loop a connection
// allocates only the operation of its pending read, which Asio takes from a small per-thread
// cache when one is free; here ten connections wait at once, more than the cache holds. The
// conversation that answers it comes from the worker's pool.
TEST(Allocations, ANewConnectionOnAWarmLoopMakesOneItsPendingRead) {
    PageDir dir;
    const http::Handler handler = RootPageHandler(dir.index());
    http::Worker worker(handler);
    allocations_serving_connections(worker, 20);
    const std::size_t ten = allocations_serving_connections(worker, 10);
    const std::size_t twenty = allocations_serving_connections(worker, 20);
    EXPECT_EQ(twenty - ten, 10u) << ten << " allocations for 10 connections, " << twenty
                                 << " for 20";
}

} // namespace
