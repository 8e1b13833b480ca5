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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "certmgr/cert_crlfetch.h"
#include "tests/revocation/revocation_fixture.h"
#include "tests/support/sockets.h"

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
        test_support::Listen(listener_.fd, 16);
        thread_ = std::thread([this] {
            for (int socket = 0; (socket = accept(listener_.fd, nullptr, nullptr)) >= 0; close(socket)) handle_(socket);
        });
    }
    ~RawServer() {
        shutdown(listener_.fd, SHUT_RDWR);
        thread_.join();
        close(listener_.fd);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string Uri(const std::string& scheme, const std::string& path) const {
        return test_support::LoopbackUri(scheme, listener_.port, path);
    }

  private:
    const std::function<void(int socket)> handle_;
    const test_support::BoundSocket listener_ = test_support::BindLoopback();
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
    EXPECT_TRUE(result.received);
    EXPECT_EQ(result.data, "before " + std::string("\0\n\tcrl", 6));
    EXPECT_EQ(result.content_type, "application/x");
    EXPECT_EQ(result.note, "");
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
    server_.Set("/endless", HostileServer::Endless());
    EXPECT_EQ(FetchPath("/endless").note, "more than 100000 bytes");
    EXPECT_TRUE(server_.WaitForIdle());
    EXPECT_LT(server_.counts().bytes_sent, 64U << 20U) << "hung up, not read to the end";
}

/// Sends a beginning, then one block again and again until the peer hangs up or a gigabyte is gone.
class Flood {
  public:
    void Send(int socket, std::string_view beginning, const std::string& block) {
        std::uint64_t sent = 0;
        bool open = test_support::SendAll(socket, beginning);
        for (; open && sent < 1U << 30U; sent += block.size()) open = test_support::SendAll(socket, block);
        sent_.Update([sent](std::optional<std::uint64_t>& value) { value = sent; });
    }
    /// Given to the kernel in all.
    std::uint64_t Sent() {
        EXPECT_TRUE(sent_.WaitUntil([](const std::optional<std::uint64_t>& value) { return value.has_value(); }));
        return sent_.Get().value_or(0);
    }

  private:
    test_support::Watched<std::optional<std::uint64_t>> sent_;
};

constexpr std::uint64_t kFarBelowTheFlood = 64U << 20U;

TEST_F(TransferTest, HeadersWithoutEndAreNotCollected) {
    SetParams([](LPARAMS::CertParams& params) { params.crl_max_bytes = 100'000; });
    Flood flood;
    RawServer server([&flood](int socket) {
        test_support::ReadUntil(socket, "\r\n\r\n", 10'000);
        flood.Send(socket, "HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'x') + "\r\n");
    });
    EXPECT_FALSE(Fetch(server.Uri("http", "/a")).received);
    EXPECT_LT(flood.Sent(), kFarBelowTheFlood);
}

TEST_F(TransferTest, TheTimeOutHoldsForTheWholeTransfer) {
    server_.Set("/silent", {.silent = true});
    server_.Set("/slow", {.body = std::string(1000, 'x'), .byte_interval = std::chrono::milliseconds(50)});
    // Two that each take more than half of it.
    server_.Set("/end", {.body = std::string(300, 'x'), .byte_interval = std::chrono::milliseconds(2)});
    HostileServer::Answer moved = HostileServer::Redirect("/end");
    moved.byte_interval = std::chrono::milliseconds(6);
    server_.Set("/moved", moved);
    const test_support::SaturatedPort saturated;
    for (const std::string& uri :
         {server_.Uri("/silent"), server_.Uri("/slow"), server_.Uri("/moved"), saturated.Uri("http", "/a"),
          server_.Uri("/a", "https"), server_.Uri("/a", "ldaps")}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Fetch(uri, 1).note, "Timeout was reached") << uri;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << uri;
    }
}

// --- LDAP by hand ---

constexpr std::string_view kBindAnswer("\x30\x0c\x02\x01\x01\x61\x07\x0a\x01\x00\x04\x00\x04\x00", 14);

/// Reads one request of a directory's client: each fits into one read here.
void ReadRequest(int socket) {
    char bytes[4096];
    [[maybe_unused]] const ssize_t length = recv(socket, bytes, sizeof bytes, 0);
}

TEST_F(TransferTest, ADirectorysEndlessAnswerIsNotCollected) {
    SetParams([](LPARAMS::CertParams& params) { params.crl_max_bytes = 100'000; });
    Flood flood;
    RawServer server([&flood](int socket) {
        ReadRequest(socket);
        test_support::SendAll(socket, kBindAnswer);
        ReadRequest(socket);
        // An entry of one gigabyte.
        const std::string_view entry("\x30\x84\x40\x00\x00\x00\x02\x01\x02\x64\x84\x3f\xff\xff\xf0", 15);
        flood.Send(socket, entry, std::string(65'536, '\0'));
    });
    EXPECT_EQ(Fetch(server.Uri("ldap", "/cn=crl?crl")).note, "more than 100000 bytes");
    EXPECT_LT(flood.Sent(), kFarBelowTheFlood);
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
        for (int i = 0; i < 2; ++i) EXPECT_FALSE(Fetch(server.Uri("ldap", "/cn=crl?crl")).received);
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
