// CRLs from real servers, nginx and slapd, and what of their addresses is logged.
#include <gtest/gtest.h>

#include <string>

#include "tests/revocation/revocation_fixture.h"
#include "tests/support/der.h"

namespace revocation_test {
namespace {

class RealServersTest : public RevocationTest {
  protected:
    /// Longer than any piece in which a value arrives; the certificate stands at its end.
    std::string LongCrl(const std::string& serial) const {
        CrlSpec spec;
        for (int i = 0; i < 4000; ++i) spec.entries.push_back({.serial = "\x01serial" + std::to_string(i)});
        spec.entries.push_back({.serial = serial, .reason = 1});
        return Crl(spec);
    }
    void ExpectUsed(const std::string& address) const {
        SCOPED_TRACE(address);
        vendor_host::ClearMessages();
        EXPECT_TRUE(Passes(Leaf({address})));
        EXPECT_EQ(Outcomes(), Strings{"CRL downloaded"});
        test_pki::CertSpec spec = Spec({address});
        spec.serial = kListed;
        EXPECT_FALSE(Passes(MakeCert(spec, &ca_), kSoft));
        EXPECT_EQ(vendor_host::FindMessages(kMsgCertRevoked).size(), 1U);
    }

    static inline const std::string kListed = "\x77listed";
    const test_support::TempDir dir_;
};

TEST_F(RealServersTest, OverHttp) {
    const test_support::NginxServer nginx;
    nginx.Put("ca.crl", LongCrl(kListed));
    nginx.Put("ca.pem", test_pki::ToPem("X509 CRL", LongCrl(kListed)));
    ExpectUsed(nginx.Uri("ca.crl"));
    ExpectUsed(nginx.Uri("ca.pem"));
    EXPECT_FALSE(Passes(Leaf({nginx.Uri("none.crl")})));
    EXPECT_TRUE(vendor_host::Logged("HTTP status 404", kMsgCrlTransfer));
}

TEST_F(RealServersTest, OverLdap) {
    const test_support::SlapdServer slapd(
        {{"short", Crl({.entries = {{.serial = kListed}}})}, {"long", LongCrl(kListed)}});
    ExpectUsed(slapd.Uri("short"));
    ExpectUsed(slapd.Uri("long"));
    ExpectUsed("LDAP" + slapd.Uri("long").substr(4));
    ExpectUsed(slapd.Uri("long", "certificateRevocationList"));
    EXPECT_FALSE(Passes(Leaf({slapd.Uri("none")})));
    EXPECT_FALSE(Passes(Leaf({slapd.Uri("short", "")}))) << "all attributes: the name comes first";
    EXPECT_FALSE(Passes(Leaf({slapd.Uri("short", "cn")}))) << "an attribute, but no CRL";
    EXPECT_TRUE(vendor_host::Logged("data malformed, X509 ASN.1 expected", kMsgCrlTransfer));
}

TEST_F(RealServersTest, OverTlsWhenTheAuthorityIsTrusted) {
    const Cert server = MakeCert({.subject = "CN=localhost", .eku = {"serverAuth"}, .san = {"IP:127.0.0.1"}}, &root_);
    const test_support::NginxServer nginx(&server);
    const test_support::SlapdServer slapd({{"ca", LongCrl(kListed)}}, &server);
    nginx.Put("ca.crl", LongCrl(kListed));
    dir_.Write("ca.pem", root_.Pem());
    for (const std::string& address : {nginx.TlsUri("ca.crl"), slapd.TlsUri("ca")}) {
        SetParams([](LPARAMS::CertParams& params) { params.crl_tls_ca_file.clear(); });
        EXPECT_FALSE(Passes(Leaf({address}))) << address;
        EXPECT_EQ(Outcomes(), Strings{"no data: SSL peer certificate or SSH remote key was not OK"}) << address;
        SetParams([this](LPARAMS::CertParams& params) { params.crl_tls_ca_file = dir_ / "ca.pem"; });
        ExpectUsed(address);
    }
}

TEST_F(RealServersTest, CredentialsReachTheServerAndNoLog) {
    const auto with_credentials = [](std::string uri) {
        return uri.insert(uri.find("://") + 3, "walter:sword%66ish@");
    };
    const std::string crl = Crl();
    const test_support::SlapdServer slapd({{"ca", crl}});
    SetDetails();
    server_.Set("/html", {.content_type = "text/html", .body = "<html></html>"});
    server_.Set("/cut", {.body = crl, .close_after = 0});
    server_.Set("/moved", HostileServer::Redirect(with_credentials(server_.Uri("/html"))));
    Serve("/good", crl);
    Serve("/completed", crl);
    const std::string elsewhere = test_pki::GeneralName("URI:" + with_credentials("http://elsewhere.example/a.crl"));
    Serve("/shard", Crl({.issuing_distribution_point = der::Sequence(der::Explicit(0, der::Explicit(0, elsewhere)))}));
    for (const std::string& uri :
         {server_.Uri("/html"), server_.Uri("/cut"), server_.Uri("/moved"), slapd.Uri("ca"), server_.Uri("/shard"),
          test_support::ReservedPort().Uri("http", "/"), std::string("ftp://127.0.0.1/"), server_.Uri("/good")}) {
        Passes(Leaf({with_credentials(uri)}));
        Passes(Leaf({with_credentials(uri)}));  // what failed is told again
    }
    EXPECT_NE(server_.counts().last_head.find("Authorization: Basic d2FsdGVyOnN3b3JkZmlzaA=="), std::string::npos);
    EXPECT_TRUE(vendor_host::Logged("From: " + server_.Uri("/good"), kMsgCrlUsed));
    EXPECT_TRUE(vendor_host::Logged("http://elsewhere.example/a.crl", kMsgCrlOutOfScope));
    Passes(Leaf({"http:///completed"}), kStrict, with_credentials(server_.Uri("")));
    const std::string log = vendor_host::AllText();
    EXPECT_NE(log.find(server_.Uri("/completed") + "(modified)"), std::string::npos) << log;
    for (const char* secret : {"walter", "sword", "fish"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

}  // namespace
}  // namespace revocation_test
