// Transfers: what is fetched, from where, how much and how long, and what of it is logged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "certmgr/cert_crlfetch.h"
#include "tests/revocation/revocation_fixture.h"

namespace revocation_test {
namespace {

// What the finder of values in a directory's answer and the completion of addresses do: fuzz/ldap.cpp and fuzz/uri.cpp.

TEST(CrlAddress, IsShownWithoutCredentials) {
    const std::string hidden = "(address with credentials)";
    const struct {
        std::string uri;
        std::string shown;
    } cases[] = {
        {"http://crl.example/a@b.crl", "http://crl.example/a@b.crl"},
        {"http://user:secret@crl.example/a.crl", "http://crl.example/a.crl"},
        {"http://secret@more@crl.example?a", "http://crl.example?a"},
        {"http:/user:secret@crl.example/a.crl", hidden},
        {"http:///user:secret@crl.example/a.crl", hidden},
        {"http:\\\\user:secret@crl.example\\a.crl", hidden},
        {"http://user:secret/more@crl.example/a.crl", hidden},
        {"user:secret@crl.example/a.crl", hidden},
        {"secret@x://crl.example", hidden},
    };
    for (const auto& test : cases) EXPECT_EQ(CM::PrintableUri(test.uri), test.shown) << test.uri;
}

TEST(CrlTransferLog, ShowsTheEndsOfTheData) {
    const std::string all = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\xAB";
    std::string text;
    EXPECT_EQ(CM::log_data_(text, all), ", data[11]: 0102030405060708090AAB");
    text.clear();
    EXPECT_EQ(CM::log_data_(text, all + "\xFF"), ", data[12]: 010203040506...0708090AABFF");
}

/// A TCP server on 127.0.0.1 whose connections are handled by a function, one at a time.
class RawServer {
  public:
    /// The connection is closed when `handle` returns. It must return when the peer is gone.
    explicit RawServer(std::function<void(int socket)> handle) : handle_(std::move(handle)) {
        port_.Listen();
        thread_ = std::thread([this] {
            for (int peer = 0; (peer = accept(port_.socket(), nullptr, nullptr)) >= 0; close(peer)) handle_(peer);
        });
    }
    ~RawServer() {
        shutdown(port_.socket(), SHUT_RDWR);
        thread_.join();
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string Uri(const std::string& scheme) const { return port_.Uri(scheme, "/cn=crl?crl"); }

  private:
    const std::function<void(int socket)> handle_;
    const test_support::ReservedPort port_;
    std::thread thread_;
};

class TransferTest : public RevocationTest {
  protected:
    struct Result {
        bool received;
        std::string data;
        std::string content_type;
        std::string note;
    };
    static Result Fetch(const std::string& uri, unsigned seconds = 30) {
        Result result{.data = "before ", .content_type = "before"};
        result.received = download_data_from_uri(uri.c_str(), result.data, result.content_type, seconds, &result.note);
        return result;
    }
    Result FetchPath(const std::string& path, unsigned seconds = 30) { return Fetch(server_.Uri(path), seconds); }
};

TEST_F(TransferTest, AppendsTheDataAndTellsItsType) {
    server_.Set("/a", {.content_type = "application/x", .body = std::string("\0\n\tcrl", 6)});
    const Result result = FetchPath("/a");
    EXPECT_EQ(result.data, "before " + std::string("\0\n\tcrl", 6));
    EXPECT_EQ(result.content_type + result.note, "application/x");
    server_.Set("/b", {.status = 500, .content_type = "text/html", .body = "sorry"});
    EXPECT_TRUE(FetchPath("/b").received);
    EXPECT_EQ(FetchPath("/b").note, "HTTP status 500");
}

TEST_F(TransferTest, FollowsThreeRedirectsToHttpAlone) {
    Serve("/end", "crl");
    server_.Set("/1", HostileServer::Redirect(server_.Uri("/end")));
    server_.Set("/2", HostileServer::Redirect("/1"));
    server_.Set("/3", HostileServer::Redirect("/2"));
    server_.Set("/4", HostileServer::Redirect("/3"));
    EXPECT_EQ(FetchPath("/3").data, "before crl");
    EXPECT_EQ(FetchPath("/4").note, "Number of redirects hit maximum amount");
    for (const std::string& target : {std::string("FILE:///etc/hostname"), std::string("ftp://127.0.0.1/"),
                                      server_.Uri("/end", "ldap"), server_.Uri("/end", "gopher")}) {
        server_.Set("/away", HostileServer::Redirect(target));
        const Result result = FetchPath("/away");
        EXPECT_FALSE(result.received) << target;
        EXPECT_EQ(result.note, "Unsupported protocol") << target;
    }
}

TEST_F(TransferTest, OtherProtocolsAreNotSpoken) {
    for (const char* scheme : {"ftp", "gopher", "dict", "tftp"}) {
        EXPECT_EQ(Fetch(server_.Uri("/a", scheme), 1).note, "Unsupported protocol") << scheme;
    }
    EXPECT_EQ(Fetch("file:///etc/hostname").note, "Unsupported protocol");
    EXPECT_EQ(server_.counts().connections, 0U);
}

TEST_F(TransferTest, TheEnvironmentNamesNoProxyAndTheSettingsDo) {
    Serve("/a", "crl");
    const std::string proxy = server_.Uri("");
    const test_support::ReservedPort closed;
    setenv("http_proxy", closed.Uri("http", "").c_str(), 1);
    setenv("ALL_PROXY", closed.Uri("http", "").c_str(), 1);
    EXPECT_EQ(FetchPath("/a").data, "before crl");
    unsetenv("http_proxy");
    unsetenv("ALL_PROXY");
    SetParams([&](LPARAMS::CertParams& params) { params.crl_proxy = proxy; });
    setenv("no_proxy", "*", 1);
    Fetch("http://crl.example/a.crl");
    unsetenv("no_proxy");
    Fetch(closed.Uri("ldap", "/cn=ca"));  // asked directly
    EXPECT_EQ(server_.counts().last_head.find("GET http://crl.example/a.crl HTTP/1.1"), 0U)
        << server_.counts().last_head;
}

TEST_F(TransferTest, StopsAtTheLimit) {
    SetParams([](LPARAMS::CertParams& params) { params.crl_max_bytes = 100'000; });
    Serve("/fits", std::string(100'000 - 7, 'x'));  // beside what was there before
    EXPECT_TRUE(FetchPath("/fits").received);
    Serve("/large", std::string(100'000 - 6, 'x'));
    EXPECT_EQ(FetchPath("/large").note, "more than 100000 bytes");
}

TEST_F(TransferTest, TheTimeOutHoldsForTheWholeTransfer) {
    server_.Set("/silent", {.silent = true});
    server_.Set("/slow", {.body = std::string(1000, 'x'), .byte_interval = std::chrono::milliseconds(50)});
    // Two that each take more than half of it.
    server_.Set("/end", {.body = std::string(300, 'x'), .byte_interval = std::chrono::milliseconds(2)});
    HostileServer::Answer moved = HostileServer::Redirect("/end");
    moved.byte_interval = std::chrono::milliseconds(6);
    server_.Set("/moved", moved);
    for (const std::string& uri : {server_.Uri("/silent"), server_.Uri("/slow"), server_.Uri("/moved"),
                                   server_.Uri("/a", "https"), server_.Uri("/a", "ldaps")}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Fetch(uri, 1).note, "Timeout was reached") << uri;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << uri;
    }
}

// --- Servers by hand ---

constexpr std::string_view kBindAnswer("\x30\x0c\x02\x01\x01\x61\x07\x0a\x01\x00\x04\x00\x04\x00", 14);

/// The beginning of one of a gigabyte.
constexpr std::string_view kLargeEntry("\x30\x84\x40\x00\x00\x00\x02\x01\x02\x64\x84\x3f\xff\xff\xf0", 15);

/// Reads one request: each fits into one read here.
void ReadRequest(int socket) {
    std::string ignored;
    test_support::Receive(socket, ignored);
}

TEST_F(TransferTest, WhatComesWithoutEndIsNotCollected) {
    SetParams([](LPARAMS::CertParams& params) { params.crl_max_bytes = 100'000; });
    const struct {
        const char* scheme;
        std::vector<std::string_view> answers;
        std::string block;  // then sent until the peer hangs up or a gigabyte is gone
    } cases[] = {
        // Few and long: libcurl has limits of its own.
        {"http", {"HTTP/1.1 200 OK\r\n"}, "X-Filler: " + std::string(99'000, 'x') + "\r\n"},
        {"http", {"HTTP/1.1 200 OK\r\n\r\n"}, std::string(65'536, '\0')},
        {"ldap", {kBindAnswer, kLargeEntry}, std::string(65'536, '\0')},
    };
    for (const auto& c : cases) {
        std::uint64_t sent = 0;
        {
            RawServer server([&](int socket) {
                for (const std::string_view answer : c.answers) {
                    ReadRequest(socket);
                    test_support::SendAll(socket, answer);
                }
                bool open = true;
                for (; open && sent < 1U << 30U; sent += c.block.size()) open = test_support::SendAll(socket, c.block);
            });
            EXPECT_EQ(Fetch(server.Uri(c.scheme)).note, "more than 100000 bytes") << c.answers.back();
        }
        EXPECT_LT(sent, 64U << 20U) << c.answers.back();
    }
}

TEST_F(TransferTest, ADirectoryThatHangsUpHurtsNobody) {
    // SIGPIPE would end the process.
    ASSERT_NE(std::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    for (const bool answers : {false, true}) {
        RawServer server([answers](int socket) {
            ReadRequest(socket);
            if (answers) test_support::SendAll(socket, kBindAnswer);
            const linger at_once{.l_onoff = 1, .l_linger = 0};
            setsockopt(socket, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
        });
        for (int i = 0; i < 2; ++i) EXPECT_FALSE(Fetch(server.Uri("ldap")).received);
    }
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    EXPECT_EQ(sigismember(&blocked, SIGPIPE), 0);
}

// libldap and libcurl both close a connection: by then the descriptor may be somebody else's.
TEST(TransferSocket, LeavesADescriptorThatIsNoLongerItsOwn) {
    CM::TransferSocket socket;
    ASSERT_TRUE(socket.Open(AF_INET, SOCK_STREAM, 0));
    const int fd = socket.fd();
    EXPECT_EQ(socket.Close(), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    ASSERT_TRUE(socket.Open(AF_INET, SOCK_STREAM, 0));
    for (const int others : {::socket(AF_INET, SOCK_STREAM, 0), dup(STDERR_FILENO)}) {
        ASSERT_EQ(dup2(others, socket.fd()), socket.fd());
        CM::TransferSocket copy = socket;
        EXPECT_EQ(copy.BytesReceived(), 0U);
        EXPECT_EQ(copy.Close(), 0);
        EXPECT_NE(fcntl(socket.fd(), F_GETFD), -1) << "closed a descriptor of others";
        close(others);
    }
    close(socket.fd());
}

}  // namespace
}  // namespace revocation_test
