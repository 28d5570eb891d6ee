// The executable in a folder whose name has non-ASCII letters: what lies beside it is served,
// and its name and arguments keep their letters in what it prints.

#include "harness.hpp"

#include <gtest/gtest.h>

namespace {

class InstallFolder : public ::testing::Test {
protected:
    const std::string folder_name = "Папка ü 日本";
    e2e::TempDir root;
    std::filesystem::path folder = root.path() / folder_name;
    e2e::ServerBinary binary = [this] {
        std::filesystem::create_directory(folder);
        return e2e::ServerBinary::install_into(folder);
    }();
};

TEST_F(InstallFolder, ServesTheIndexBesideTheExecutable) {
    const std::string page = "<!DOCTYPE html><title>t</title>страница\n";
    e2e::write_file(folder / "index.html", page);
    auto port = e2e::free_port();
    // Started from the folder above, so only the executable's own location leads there.
    e2e::ServerProcess server(binary, {"-port", std::to_string(port)}, root.path());
    ASSERT_TRUE(server.wait_listening(port)) << server.err();
    auto res = e2e::request(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, page);
}

TEST_F(InstallFolder, ProgramNameAndArgumentsKeepTheirLetters) {
    auto result = e2e::run_to_exit(binary, {"-порт=1"}, root.path());
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.starts_with("flag provided but not defined: -порт\nUsage of "))
        << result.err;
    // Under a launcher the name is the system's own form of the path, but the folder is there.
    EXPECT_NE(result.err.find(folder_name), std::string::npos) << result.err;
}

} // namespace
