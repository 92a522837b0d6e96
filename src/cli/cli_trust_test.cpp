// Signed catalogues end to end: keys made by cvpm-repo keygen, an index
// signed by cvpm-repo build --sign and served by cvpm-server, keys trusted
// with cvpm trust, and what a server (or mirror) that changes the index gets.
#include <sys/stat.h>

#include "cli/cli_test_fixture.h"

namespace fs = std::filesystem;
using namespace cli_testing;

namespace {

class trust_test : public cli_test {
protected:
    fs::path keys = home.root() / "keys";
    fs::path index_file() const { return repo.published_dir() / "package" / "index.json"; }
    fs::path signature_file() const { return repo.published_dir() / "package" / "index.json.sig"; }

    void SetUp() override {
        cli_test::SetUp();
        fs::create_directories(keys);
    }
    static program_result repo_tool(std::vector<std::string> args) {
        args.insert(args.begin(), repo_binary().string());
        return run_program(args);
    }
    // A new key pair KEYS/NAME and KEYS/NAME.pub; the key's id.
    std::string keygen(const std::string& name) {
        const auto r = repo_tool({"keygen", (keys / name).string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto line = read_file(keys / (name + ".pub"));
        return line.substr(13, 16);
    }
    // The fixture's repository built again, signed with KEYS/NAME.
    void sign_with(const std::string& name) {
        const auto r = repo_tool({"build", (home.root() / "work" / "sources").string(), repo.repo_dir().string(),
                                  "--sign", (keys / name).string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // What openssl makes of these bytes with KEYS/NAME: a signature file's text.
    std::string openssl_signature(const std::string& bytes, const std::string& name) {
        write_file(home.root() / "to-sign", bytes);
        const auto r = run_program({"sh", "-c",
                                    "openssl pkeyutl -sign -rawin -inkey \"$0\" -in \"$1\" | base64 -w0",
                                    (keys / name).string(), (home.root() / "to-sign").string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out + "\n";
    }
};

}  // namespace

TEST_F(trust_test, KeygenWritesAPrivateKeyOnlyItsOwnerReadsAndNeverOverwritesOne) {
    const auto id = keygen("publisher");
    struct stat st {};
    ASSERT_EQ(stat((keys / "publisher").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(keys / "publisher").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    const auto line = read_file(keys / "publisher.pub");
    EXPECT_TRUE(line.starts_with("cvpm-ed25519 " + id + " ")) << line;
    EXPECT_EQ(line.size(), 13 + 16 + 1 + 44 + 1u) << line;

    const auto before = read_file(keys / "publisher");
    const auto again = repo_tool({"keygen", (keys / "publisher").string()});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("never overwritten"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(keys / "publisher"), before);
    // The signature verifies with OpenSSL's own tool, over the index's exact bytes.
    sign_with("publisher");
    const auto verified = run_program(
        {"sh", "-c",
         "base64 -d \"$0\" > \"$2.bin\" && openssl pkey -in \"$1\" -pubout -out \"$2.pem\" && "
         "openssl pkeyutl -verify -pubin -inkey \"$2.pem\" -rawin -in \"$3\" -sigfile \"$2.bin\"",
         signature_file().string(), (keys / "publisher").string(), (home.root() / "check").string(),
         index_file().string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
}

TEST_F(trust_test, WithATrustedKeyEveryIndexNotSignedByOneIsRefusedAndTheSavedCatalogueKept) {
    const auto id = keygen("publisher");
    keygen("stranger");
    sign_with("publisher");
    const auto added = cvpm({"trust", "add", (keys / "publisher.pub").string()});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_NE(added.err.find("cvpm: key " + id + " is trusted"), std::string::npos) << added.err;
    const auto first = cvpm({"update"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const auto saved = disk();
    const auto signed_index = read_file(index_file());
    const auto good_signature = read_file(signature_file());

    std::string tampered = signed_index;
    const auto at = tampered.find("\"1.2.0\"");
    ASSERT_NE(at, std::string::npos);
    tampered.replace(at, 7, "\"9.9.9\"");
    struct {
        const char* what;
        std::string index;
        std::optional<std::string> signature;  // nothing: no signature file
        const char* reason;
    } cases[] = {
        {"index changed, signature kept", tampered, good_signature, "was not made by a trusted key"},
        {"one byte added at the end", signed_index + " ", good_signature, "was not made by a trusted key"},
        {"no signature", tampered, std::nullopt, "the catalogue is not signed"},
        {"signed by a key that is not trusted", tampered, openssl_signature(tampered, "stranger"),
         "was not made by a trusted key"},
        {"a signature that is not one", tampered, "<html>moved</html>\n", "is not an Ed25519 signature"},
        {"signature of another index", tampered, openssl_signature(signed_index + "\n", "publisher"),
         "was not made by a trusted key"},
    };
    for (const auto& c : cases) {
        write_file(index_file(), c.index);
        fs::remove(signature_file());
        if (c.signature) write_file(signature_file(), *c.signature);
        const auto r = cvpm({"update"});
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(disk(), saved) << c.what;
    }

    // The publisher's own signature of a new index passes again.
    write_file(index_file(), tampered);
    write_file(signature_file(), openssl_signature(tampered, "publisher"));
    const auto fresh = cvpm({"update"});
    EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
    EXPECT_NE(cvpm({"info", "mathkit", "--json"}).out.find("\"9.9.9\""), std::string::npos);
}

TEST_F(trust_test, WithoutATrustedKeyNoSignatureIsAskedForAndRefreshesWorkAsBefore) {
    server.reset();
    const fs::path log = home.root() / "access.log";
    server = std::make_unique<test_server>(server_options{.root = repo.repo_dir(), .access_log = log});
    ASSERT_EQ(cvpm({"config", "set", "server", server->base_url()}).exit_code, 0);
    keygen("publisher");
    sign_with("publisher");
    write_file(index_file(), read_file(index_file()) + " ");  // no longer matches
    const auto r = cvpm({"update"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(log).find(".sig"), std::string::npos) << read_file(log);

    // A trusted key's folder that holds only an unusable file still demands
    // a signature: a damaged key never turns the check off.
    write_file(home.user_trust_dir() / "broken.pub", "cvpm-ed25519 0 0\n");
    const auto refused = cvpm({"update"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("broken.pub"), std::string::npos) << refused.err;
    EXPECT_NE(read_file(log).find("/package/index.json.sig"), std::string::npos);
}

TEST_F(trust_test, SeveralKeysLetThePublisherRotateAndOnlyUserKeysCanBeRemoved) {
    const auto old_id = keygen("old");
    const auto new_id = keygen("new");
    // The administrator trusts the old key for every user; this user adds the new one.
    fs::create_directories(home.system_trust_dir());
    fs::copy_file(keys / "old.pub", home.system_trust_dir() / "site-old.pub");
    ASSERT_EQ(cvpm({"trust", "add", (keys / "new.pub").string()}).exit_code, 0);
    const auto list = cvpm({"trust", "list"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_EQ(list.out, old_id + "  system  " + (home.system_trust_dir() / "site-old.pub").string() + "\n" + new_id +
                            "  user    " + (home.user_trust_dir() / (new_id + ".pub")).string() + "\n");

    for (const char* key : {"old", "new"}) {
        sign_with(key);
        const auto r = cvpm({"update"});
        EXPECT_EQ(r.exit_code, 0) << key << ": " << r.err;
    }
    const auto system_removal = cvpm({"trust", "remove", old_id});
    EXPECT_EQ(system_removal.exit_code, 1);
    EXPECT_NE(system_removal.err.find("system folder"), std::string::npos) << system_removal.err;
    ASSERT_EQ(cvpm({"trust", "remove", new_id}).exit_code, 0);
    // Signed by the new key, which is no longer trusted: refused.
    const auto r = cvpm({"update"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("(trusted: " + old_id + ")"), std::string::npos) << r.err;
}
