// Rules of the settings: how they become records, and which of them are doubted.
#include "platform/policy/rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/asn1.h"
#include "platform/params/settings.h"
#include "tests/support/temp_dir.h"

namespace {

using LPCFG::auth_ike_t;
using LPCFG::cert_t;
using LPCFG::ipsecid_t;
using settings::LoadResult;

class RulesTest : public testing::Test {
  protected:
    LoadResult Load(const std::string& content) {
        const std::string path = folder_ / "rules.toml";
        std::ofstream(path, std::ios::trunc) << content;
        return settings::Load(path);
    }
    // A rule of the given lines, which must be good.
    auth_ike_t Rule(const std::string& lines) {
        const LoadResult loaded = Load("[[rule]]\nname = \"r\"\n" + lines + "\n");
        EXPECT_TRUE(loaded.ok) << loaded.problems.front().ToString();
        return loaded.ok ? loaded.settings.rules.list.front() : auth_ike_t{};
    }
    // What is said about a rule of one further line, without place and name.
    std::vector<std::string> Said(const std::string& line) {
        std::vector<std::string> said;
        for (const settings::Problem& problem : Load("[[rule]]\nname = \"r\"\n" + line + "\n").problems) {
            said.push_back((problem.kind == settings::Problem::Kind::kError ? "error: " : "warning: ") +
                           problem.Sentence().substr(std::string("rule \"r\": ").size()));
        }
        return said;
    }

    const test_support::TempDir folder_;
};

TEST_F(RulesTest, PatternsTakeTheFormsThatCertificatesHave) {
    const auth_ike_t rule = Rule(R"(auth = "rsa"
        cert_local = [{ subject = 'c=DE; o="Example, Inc" ,CN=host' }, { subject_attrs = "2.5.4.3=host" },
                      { issuer_attrs = "O = Example", key = "ecdsa" }, {}]
        cert_remote = [{ md5 = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF" },
                       { sha1 = "00112233445566778899AABBCCDDEEFF00112233" }])");
    EXPECT_EQ(rule.authAlg, PKI_KEY_RSA);
    const std::vector<cert_t> local(rule.cert_local.begin(), rule.cert_local.end());
    ASSERT_EQ(local.size(), 4U);
    EXPECT_EQ(local[0].subject, "C=DE, O=Example\\, Inc, CN=host");
    EXPECT_TRUE(local[0].subjectExact);
    EXPECT_EQ(local[1].subject, "CN=host");
    EXPECT_FALSE(local[1].subjectExact);
    EXPECT_EQ(local[2].issuer, "O=Example");
    EXPECT_FALSE(local[2].issuerExact);
    EXPECT_EQ(local[2].keyAlg, PKI_KEY_EC);
    EXPECT_TRUE(local[3].subject.empty() && local[3].issuer.empty() && local[3].keyAlg == 0);
    EXPECT_EQ(rule.cert_remote.front().md5, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(rule.cert_remote.back().sha1, "00112233445566778899aabbccddeeff00112233");
}

TEST_F(RulesTest, SerialNumbersInAnyNotation) {
    const std::string long_serial(80, '1');  // 40 bytes: libcrypto's text breaks after 35
    const std::pair<std::string, std::string> cases[] = {
        {"1A:2b:3C", "1A2B3C"},
        {"0x00ff", "FF"},
        {"0", "00"},
        {"00 00", "00"},
        {"-0f", "-0F"},
        {"abc", "0ABC"},
        {long_serial, std::string(70, '1') + "\\\n" + std::string(10, '1')},
    };
    for (const auto& [written, compared] : cases) {
        const auth_ike_t rule = Rule("cert_trust = [{ serial = \"" + written + "\" }]");
        EXPECT_EQ(rule.cert_trust.front().serialNumber, compared);
    }
}

TEST_F(RulesTest, IdentitiesOfEveryType) {
    const auth_ike_t rule = Rule(R"(crl = "strict"
        id_local = [{ ip = "192.0.2.1" }, { fqdn = "Host.example" }, { email = "a@b" }, { dn = "C=DE,CN=h" }]
        id_remote = [{ any = "ip" }, { any = "dn" }]
        no_map_id_local = true
        no_map_id_remote = true
        crl_server = "ldap://[::1]:389")");
    const std::vector<ipsecid_t> ids(rule.id_local.begin(), rule.id_local.end());
    ASSERT_EQ(ids.size(), 4U);
    EXPECT_EQ(ids[0].value, std::string("\xc0\x00\x02\x01", 4));
    EXPECT_EQ(ids[1].type, ipsecid_t::kFqdn);
    EXPECT_EQ(ids[1].value, "Host.example");
    EXPECT_EQ(ids[2].type, ipsecid_t::kEmail);
    EXPECT_EQ(ids[3].dn, "C=DE, CN=h");
    std::string printable;
    ASSERT_TRUE(asn_dn_to_printable(ids[3].value, printable));  // what is announced when the entry is sent as written
    EXPECT_EQ(printable, ids[3].dn);
    EXPECT_EQ(rule.id_remote.back().type, ipsecid_t::kDn);
    EXPECT_TRUE(rule.id_remote.front().any != 0 && rule.id_remote.front().value.empty());
    EXPECT_TRUE(rule.no_map_id_local && rule.no_map_id_remote);
    EXPECT_EQ(rule.crlProcessing, LPARAMS::CRL_PROC_ENABLED);
    EXPECT_EQ(rule.crlServer, "ldap://[::1]:389");
}

TEST_F(RulesTest, SaysWhatIsWrongOrCanNeverMatch) {
    // A line, and how each of the problems begins.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"cert_local = [{ subject = 'nonsense' }]",
         {"error: cert_local[1].subject: \"nonsense\" is not a distinguished name; write it like"}},
        {"cert_local = [{ subject = 'CN=a', subject_attrs = 'CN=a' }]",
         {"error: cert_local[1].subject_attrs: stands beside its other form"}},
        {"cert_local = [{ serial = '12G4' }, { issuer = '' }, {}]",
         {"error: cert_local[1].serial: \"12G4\" is not hexadecimal", "error: cert_local[2].issuer: is empty"}},
        {"cert_trust = [{ sha1 = '00:11' }]", {"error: cert_trust[1].sha1: has 2 bytes, expected 20"}},
        {"auth = 'RSA with SHA-1'",
         {"error: auth: \"RSA with SHA-1\" is not a key algorithm alone; known are RSA, DSA"}},
        {"cert_local = [{ key = 'RSASSA-PSS' }]", {"warning: cert_local[1].key: can never match: no certificate"}},
        {"cert_local = [{ key = 'RSA' }, { key = 'DSA' }, { key = 'rsa' }]",
         {"warning: cert_local[3]: is never reached: entry 1 matches all of it"}},
        {"id_local = [{ ip = '192.0.2' }, { ip = '192.0.2.1', fqdn = 'x' }, {}, 4]",
         {"error: id_local[1].ip: \"192.0.2\" is not an IPv4", "error: id_local[2]: holds 2 keys, expected one",
          "error: id_local[3]: holds 0 keys, expected one", "error: id_local[4]: expected a table, found a whole"}},
        {"id_remote = [{ any = 'fqdn' }, { fqdn = 'x' }, { any = 'dns' }]",
         {"warning: id_remote[2]: is never reached: entry 1 matches all of it",
          "error: id_remote[3].any: \"dns\" is none of \"ip\", \"fqdn\", \"email\" or \"dn\"; did you mean \"dn\"?"}},
        {"id_local = [{ fqdn = '*.example' }, { email = 'nobody' }]",
         {"warning: id_local[1].fqdn: a star stands", "warning: id_local[2].email: \"nobody\" is not an e-mail"}},
        {"id_local = [{ dn = 'CN=a' }]\ncert_local = [{ subject = 'CN=b' }, { subject_attrs = 'O=c' }]",
         {"warning: can never match: no name of id_local fits a pattern of cert_local"}},
        {"id_remote = [{ dn = 'O=c, CN=a' }]\ncert_remote = [{ subject = 'CN=b' }, { subject_attrs = 'O=c' }]", {}},
        {"no_map_id_local = true", {"warning: no_map_id_local announces the first identity of id_local"}},
        {"crl_server = 'http://crl.example'", {"warning: crl_server is not used, because crl is \"off\""}},
        {"crl = 'soft'\ncrl_server = 'http://user:secret@crl.example'",
         {"error: crl_server: a text with an \"@\" is not a server; write it like \"http://crl.example:8080\""}},
        {"crl = 'soft'\ncrl_server = 'http://crl.example/path'",
         {"error: crl_server: \"http://crl.example/path\" is not a server"}},
        {"[[rule]]\nname = 'r'", {"warning: is never used: an earlier rule has the same name"}},
    };
    for (const auto& [line, beginnings] : cases) {
        const std::vector<std::string> said = Said(line);
        ASSERT_EQ(said.size(), beginnings.size()) << line << testing::PrintToString(said);
        for (std::size_t i = 0; i < said.size(); ++i) EXPECT_EQ(said[i].find(beginnings[i]), 0U) << said[i];
    }
}

TEST_F(RulesTest, RulesAreFoundByName) {
    const LoadResult loaded =
        Load("[[rule]]\nname = \"a\"\nauth = \"RSA\"\n[[rule]]\nname = \"b\"\n[[rule]]\nname = \"a\"\n");
    const LPCFG::Rules& rules = loaded.settings.rules;
    ASSERT_NE(rules.find("a"), nullptr);
    EXPECT_EQ(rules.find("a")->authAlg, PKI_KEY_RSA);
    EXPECT_EQ(rules.find("c"), nullptr);
    EXPECT_EQ(Load("[[rule]]\nauth = \"RSA\"\n").problems.front().Sentence(), "rule 1: has no \"name\"");
}

}  // namespace
