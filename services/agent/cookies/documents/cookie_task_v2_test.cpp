// The sealed documents of version 2 cookie tasks: the fixed labels (golden digests: these bytes
// must never change for a data root), the input's parse and canonical form, the credential, the
// plan's selection rules, the backup binding and the commit receipt, each opened again from
// what was sealed.
#include "cookies/documents/cookie_task_v2.h"

#include <gtest/gtest.h>

#include <map>

#include "cookies/documents/cookie_task_v2_labels.h"
#include "internal/platform/env_test_support.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// The five ids are all different, because a publication id equal to the snapshot, job, profile or
// request key must be refused and a test tries each of them.
const std::string kProfile(32, 'a');
const std::string kKey(32, 'b');
const std::string kJob(32, 'c');
const std::string kSnapshot(32, 'd');
const std::string kPublication(32, 'e');
// kHexA stands for the state before the import and kHexB for the candidate's, since a candidate
// with the same cookie or tree digest as the backup is refused.
const std::string kHexA(64, '1');
const std::string kHexB(64, '2');

// The index goes into domain, name and value, so a test can tell which record came out. The
// default expiry is the start of 2100 in UTC. Values begin with "secret-", which later tests
// search for to show that a sealed document carries no cookie value.
std::string record(int i, int64_t expires = 4102444800) {
  return R"({"domain":"site)" + std::to_string(i) + R"(.test","includeSubdomains":false,"path":"/","secure":true,)"
         R"("httpOnly":false,"expiresUnix":)" + std::to_string(expires) + R"(,"name":"n)" + std::to_string(i) +
         R"(","value":"secret-)" + std::to_string(i) + R"(","sameSite":"Lax"})";
}

// The cookieCount follows the number of records given, so the source agrees with itself for any
// list.
std::string sourceOf(const std::vector<std::string>& records) {
  std::string cookies;
  for (const auto& r : records) cookies += (cookies.empty() ? "" : ",") + r;
  return R"({"format":"halvestra.cookies","version":2,"scope":"selected-json-file","sourceFormat":"halvestra-json",)"
         R"("partitioned":false,"cookieCount":)" + std::to_string(records.size()) +
         R"(,"duplicateCount":0,"cookies":[)" + cookies + "]}";
}

// The nine members with one replaced (by name) or added; canonical order.
std::string body(std::map<std::string, std::string> over = {}, int records = 1) {
  std::vector<std::string> rs;
  for (int i = 0; i < records; ++i) rs.push_back(record(i));
  // A vector keeps the members in canonical order, where a map would sort them by name. Values are
  // raw JSON text, so a string replacement must bring its own quotes.
  std::vector<std::pair<std::string, std::string>> m = {
      {"version", "1"},
      {"profileId", "\"" + kProfile + "\""},
      {"requestKey", "\"" + kKey + "\""},
      {"expectedUpdatedAt", "\"2026-01-02T03:04:05.5Z\""},
      {"expectedBrowserVersion", "\"156.0.7000.1\""},
      {"expectedCookieSHA256", "\"" + kHexA + "\""},
      {"confirm", "true"},
      {"source", sourceOf(rs)},
      {"conflictPolicy", "\"reject\""}};
  std::string out = "{";
  for (auto& [k, v] : m) {
    if (auto it = over.find(k); it != over.end()) {
      v = it->second;
      // Names that matched are removed, so what remains in the map after this loop are the members
      // to add.
      over.erase(it);
    }
    if (v.empty()) continue;  // an empty replacement drops the member
    // A length above 1 means that something already follows the opening brace, so a comma is due
    // even if earlier members were dropped.
    out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  }
  for (auto& [k, v] : over) out += ",\"" + k + "\":" + v;
  return out + "}";
}

// Parses with reference time 0. A refusal is recorded as a test failure and a default input
// returned, so the caller runs on instead of reading an empty result.
cookieTaskV2Input parsed(const std::string& text) {
  auto in = parseCookieTaskV2Input(text, 0);
  EXPECT_TRUE(in) << text.substr(0, 120);
  return in ? *in : cookieTaskV2Input{};
}

// Builds the identity that matches the input under kJob. The internal scope has to be asked for
// with an empty string, not with its scope word.
cookieTaskV2Identity identityOf(const cookieTaskV2Input& in, std::string scope = "local_api_v2") {
  return {kJob, in.profileId, in.requestKey, in.conflictPolicy, static_cast<int64_t>(in.source.cookies.size()), scope};
}

// Reads a sealed document straight through the secret store, without the size limits and decoders
// under test, so that a test can compare its exact bytes.
std::string openText(const std::vector<uint8_t>& sealed) {
  auto plain = secretstore::Unprotect(sealed);
  EXPECT_TRUE(plain);
  return plain ? std::string(plain->view()) : std::string();
}

// Seals any text, so a test can hand the openers a document that the protect functions would not
// write.
std::vector<uint8_t> sealText(std::string_view text) {
  auto s = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(s);
  return s ? *s : std::vector<uint8_t>{};
}

// Status, code and the full message must all match, so a change of wording fails here as well.
bool isTaskError(const Error& e) {
  const apiError* a = findApiError(e);
  return a && a->Status == 422 && a->Code == "cookie_task_v2_invalid" &&
         a->Message == "Cookie v2 任务输入或凭据无效，请保留原数据";
}

// Runs each test with a temporary directory as HOME, so that whatever is placed below it stays out
// of the real one. The directory is declared first because homeVar reads its path, and as members
// are destroyed in reverse order it also outlives both variable guards.
class CookieTaskV2Test : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv homeVar{"HOME", home.path()};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};

  // A task of n records under the policy, planned with the positions and backed up with a
  // binding the test may edit first.
  struct Task {
    cookieTaskV2Input input;
    cookieTaskV2Identity identity;
    // Creation puts the sealed input in first and the sealed credential in second.
    cookieTaskV2Sealed created;
    // Planning puts the credential in first and the plan in second, so the credential sits on the
    // other side than in created.
    cookieTaskV2Sealed planned;
  };
  // Both pairs are sealed from the same input, and planning takes nothing from created. The
  // positions must suit the policy: "reject" needs all n of them.
  Task task(int n, const std::string& policy, const std::vector<int64_t>& positions) {
    Task t;
    t.input = parsed(body({{"conflictPolicy", "\"" + policy + "\""}}, n));
    t.identity = identityOf(t.input);
    auto created = protectCookieTaskV2InputScope(kJob, "local_api_v2", t.input);
    EXPECT_TRUE(created);
    if (created) t.created = std::move(*created);
    auto planned = protectCookieTaskV2PlanScope(kJob, positions, "local_api_v2", t.input);
    EXPECT_TRUE(planned);
    if (planned) t.planned = std::move(*planned);
    return t;
  }
  // Makes a binding that passes every rule when the counts fit the identity. Its selectionDigest
  // is simply kHexA, not the digest of a real plan, and wrapping a planned credential with it
  // still succeeds.
  static cookieTaskV2BackupBinding binding(int64_t candidates, int64_t skipped) {
    cookieTaskV2BackupBinding b;
    b.snapshotId = kSnapshot;
    b.manifestSHA256 = b.archiveSHA256 = b.originalTreeSHA256 = b.profileSHA256 = b.runtimeSHA256 = kHexA;
    b.browserProduct = "chrome";
    b.browserVersion = b.lastVersion = "156.0.7000.1";
    b.expectedUpdatedAt = "2026-01-02T03:04:05.5Z";
    b.targetCookieLocation = "Default/Cookies";
    b.targetCookieSHA256 = kHexA;
    b.createdAt = "2026-01-02T04:00:00Z";
    b.selectionDigest = kHexA;
    b.dataFormatVersion = 1;
    b.candidateCount = candidates;
    b.skippedCount = skipped;
    return b;
  }
  // The creation time equals the backup's, which is the earliest that is accepted; one second less
  // fails in a case below.
  static cookieTaskV2PublicationBinding publication(const std::string& backupDigest) {
    return {kPublication, "Default/Cookies", kHexB, kHexB, backupDigest, "2026-01-02T04:00:00Z"};
  }
};

// The hashed text is the same "abc" for each label, so a digest that differs points at the label's
// bytes or length. The expected values must not be updated to fit changed code, since they stand
// for documents already written.
TEST(CookieTaskV2Labels, GoldenDigests) {
  const struct {
    std::string_view label;
    const char* digest;
  } cases[] = {
      {cookieTaskV2InputLabel, "87fad5c69eb1119c81db0ad16f58fc9031f4e85d531cead7c9c605d982522eae"},
      {cookieTaskV2PlanLabel, "8f3826cbd0e024dbf22430a5965bfb7b740ff931f50a960730419bc48b288580"},
      {cookieTaskV2SelectionLabel, "96f258b1ff2aba07d4a62936b15be2ace27f618b50fa9e08d8f4addfbc0cc422"},
      {cookieTaskV2BackupLabel, "96b59e97ba1eb2163df2b74003eeab4990c870bd84e993e5564bb79a759f6218"},
      {cookieTaskV2PreparedLabel, "fae8a1bcec454a8158d7f53dfeb6a14dfdf70bb2a359839ffd54d428e9672c7c"},
      {cookieImportV2AuthorityLabel, "14e12bf44adbcade4ffe7245f4ac5d2c870f3b70238e86435609af17a405f1a3"},
  };
  for (const auto& c : cases) EXPECT_EQ(cookieTaskV2Digest(c.label, "abc"), c.digest) << c.label;
  // A named kind is hashed as the shared prefix, the kind's name and one NUL, followed by the
  // value.
  EXPECT_EQ(cookieImportBackupV2RawDigest("profile", "abc"),
            "2f22b6e69299bce1f29eb9f3d470d7ab21d6697fe035cea273133d1517f04a91");
  // A map hashes with its members sorted, whatever order they went in.
  std::map<std::string, std::string> sorted = {{"b", "2"}, {"a", "1"}};
  auto d = cookieImportBackupV2Digest("tree", sorted);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "22ceb63a110d73e83f11c1a20ee7321f4ea2377d1472280b04f630134c7258b8");
}

// Each row differs from a valid body in one respect, so a refusal can be traced to a single rule.
// An expected cookie digest may be the empty string but not null, and an unknown, missing or
// repeated member fails.
TEST_F(CookieTaskV2Test, InputParseRules) {
  // Has the right length and only hex letters, so its case alone is what can be refused.
  const std::string upper(32, 'B');
  // The near misses sit right beside the accepted form: a digest of 63 characters, one of 64 in
  // upper case, and a browser version with three parts where four are needed.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {body(), true},
      {body({{"expectedCookieSHA256", "\"\""}}), true},
      {"  " + body() + "\n", true},
      {body({{"extra", "1"}}), false},
      {body({{"confirm", ""}}), false},
      {body() + "{}", false},
      {"{\"version\":1," + body().substr(1), false},  // a repeated member name
      {body({{"expectedCookieSHA256", "null"}}), false},
      {body({{"version", "2"}}), false},
      {body({{"confirm", "false"}}), false},
      {body({{"requestKey", "\"" + upper + "\""}}), false},
      {body({{"conflictPolicy", "\"merge\""}}), false},
      {body({{"expectedUpdatedAt", "\"" + std::string(65, '1') + "\""}}), false},
      {body({{"expectedUpdatedAt", "\"a\\tb\""}}), false},
      {body({{"expectedCookieSHA256", "\"" + std::string(63, 'a') + "\""}}), false},
      {body({{"expectedCookieSHA256", "\"" + std::string(64, 'A') + "\""}}), false},
      {body({{"expectedBrowserVersion", "\"156.0.7000\""}}), false},
  };
  for (const auto& c : cases) {
    auto r = parseCookieTaskV2Input(c.text, 0);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text.substr(0, 200);
    // Whatever rule refused the text, the caller sees the same error and learns nothing about
    // which one it was.
    if (!r) {
      EXPECT_TRUE(isTaskError(r.error()));
    }
  }
  // A negative reference time is refused even for a body that is otherwise valid.
  EXPECT_FALSE(parseCookieTaskV2Input(body(), -1));
  // A record that expires at the reference time fails then, and passes where only form matters.
  const std::string expiring = body({{"source", sourceOf({record(0, 2000000000)})}});
  EXPECT_TRUE(parseCookieTaskV2Input(expiring, 0));
  EXPECT_FALSE(parseCookieTaskV2Input(expiring, 2000000000));
}

// Follows one input from shuffled text to its sealed pair and back, then tries the same pair with
// identities and texts that differ slightly.
TEST_F(CookieTaskV2Test, SealsTheCanonicalFormAndOpensOnlyForItsIdentity) {
  // Members out of order, with white space: the sealed input is the canonical text.
  const std::string canonical = body();
  // Moves conflictPolicy, the last member, to the front: substr takes what lies between the
  // opening brace and the comma before that member, and rfind gives the comma's place.
  const std::string shuffled =
      "{ \"conflictPolicy\" : \"reject\", " + canonical.substr(1, canonical.rfind(",\"conflictPolicy\"") - 1) + " }";
  cookieTaskV2Input in = parsed(shuffled);
  auto sealed = protectCookieTaskV2InputScope(kJob, "local_api_v2", in);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(openText(sealed->first), canonical);
  const std::string credential = openText(sealed->second);
  // The whole text is compared, which pins the member order as well as the values. At creation
  // planDigest is present but empty.
  EXPECT_EQ(credential, R"({"format":"halvestra.cookie-task-credential","version":1,"scope":"local_api_v2",)"
                        R"("conflictPolicy":"reject","inputDigest":")" +
                            cookieTaskV2Digest(cookieTaskV2InputLabel, canonical) + R"(","jobId":")" + kJob +
                            R"(","profileId":")" + kProfile + R"(","requestKey":")" + kKey +
                            R"(","sourceCount":1,"planDigest":""})");
  // The credential carries no cookie value.
  EXPECT_EQ(credential.find("secret-"), std::string::npos);

  const cookieTaskV2Identity id = identityOf(in);
  auto opened = unprotectCookieTaskV2Input(sealed->first, sealed->second, 0, id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->source.cookies.at(0).record.value, "secret-0");

  // Each call edits a fresh copy of the right identity, so the cases below do not build on one
  // another.
  auto other = [&](auto edit) {
    cookieTaskV2Identity i = id;
    edit(i);
    return unprotectCookieTaskV2Input(sealed->first, sealed->second, 0, i).has_value();
  };
  // The input holds one cookie, so a count of 2 contradicts it.
  EXPECT_FALSE(other([](auto& i) { i.sourceCount = 2; }));
  EXPECT_FALSE(other([](auto& i) { i.scope = ""; }));
  // The scope word belongs in the document; an identity for the internal scope must hold the empty
  // string instead.
  EXPECT_FALSE(other([](auto& i) { i.scope = "internal_v2"; }));
  EXPECT_FALSE(other([](auto& i) { i.jobId = std::string(32, 'f'); }));
  EXPECT_FALSE(other([](auto& i) { i.conflictPolicy = "skip_existing"; }));
  // A stored input differing from its canonical form only in white space fails, though its
  // digest is carried by the credential.
  const std::string spaced = canonical + " ";
  // The credential is made over the spaced text so that its digest matches, which leaves the
  // canonical form as the reason for the refusal.
  cookieTaskV2Credential c = cookieTaskV2CredentialFor(kJob, spaced, in);
  c.scope = "local_api_v2";
  EXPECT_FALSE(unprotectCookieTaskV2Input(sealText(spaced), sealText(json::write(json::toValue(c))), 0, id));

  // The internal scope word writes "internal_v2" and opens only for an empty identity scope.
  auto internal = protectCookieTaskV2InputScope(kJob, "internal_v2", in);
  ASSERT_TRUE(internal);
  EXPECT_NE(openText(internal->second).find(R"("scope":"internal_v2")"), std::string::npos);
  EXPECT_TRUE(unprotectCookieTaskV2Input(internal->first, internal->second, 0, identityOf(in, "")));
  EXPECT_FALSE(unprotectCookieTaskV2Input(internal->first, internal->second, 0, identityOf(in, "internal_v2")));
  // Only the two known scope words can be sealed; any other is refused before a document exists.
  EXPECT_FALSE(protectCookieTaskV2InputScope(kJob, "public", in));
}

// Checks the credential's decoder and the opener's size limits apart from the functions that use
// them.
TEST_F(CookieTaskV2Test, CredentialAndSecretLimits) {
  cookieTaskV2Input in = parsed(body());
  const cookieTaskV2Identity id = identityOf(in);
  cookieTaskV2Credential c = cookieTaskV2CredentialFor(kJob, body(), in);
  c.scope = "local_api_v2";
  auto text = [](const cookieTaskV2Credential& x) { return json::write(json::toValue(x)); };
  EXPECT_TRUE(decodeCookieTaskV2Credential(text(c), id));
  // The credential decoder takes both an empty plan digest and a full one. Whether one must be
  // there is decided by its callers: the plan receipt demands none, opening a plan demands one.
  c.planDigest = kHexA;
  EXPECT_TRUE(decodeCookieTaskV2Credential(text(c), id));
  c.planDigest = std::string(64, 'A');
  EXPECT_FALSE(decodeCookieTaskV2Credential(text(c), id));
  c.planDigest.clear();
  EXPECT_FALSE(decodeCookieTaskV2Credential(" " + text(c), id));  // not its canonical text

  // One byte of text under a limit of 1 shows that the limit itself is still allowed.
  const std::vector<uint8_t> good = sealText("x");
  EXPECT_TRUE(openCookieTaskV2Secret(good, 1));
  EXPECT_FALSE(openCookieTaskV2Secret(good, 0));  // the opened text exceeds the limit
  EXPECT_FALSE(openCookieTaskV2Secret({}, 10));
  std::vector<uint8_t> tooLong(10 + 65536 + 1, 1);
  EXPECT_FALSE(openCookieTaskV2Secret(tooLong, 10));
}

// Every row runs against three cookies. Under "reject", {0, 2} fails on its length and {1, 0, 2}
// at its first position. Under skip_existing, {3} lies one past the end and {0, 1, 2, 2} is longer
// than the input, so it fails before its positions are looked at.
TEST_F(CookieTaskV2Test, PlanSelectionRules) {
  const struct {
    const char* policy;
    std::vector<int64_t> positions;
    bool ok;
  } cases[] = {
      {"reject", {0, 1, 2}, true},    {"reject", {0, 2}, false},       {"reject", {1, 0, 2}, false},
      {"skip_existing", {0, 2}, true}, {"skip_existing", {}, true},     {"skip_existing", {2, 0}, false},
      {"skip_existing", {0, 0}, false}, {"skip_existing", {3}, false},  {"skip_existing", {-1}, false},
      {"skip_existing", {0, 1, 2, 2}, false},
  };
  for (const auto& c : cases) {
    cookieTaskV2Input in = parsed(body({{"conflictPolicy", std::string("\"") + c.policy + "\""}}, 3));
    auto sel = selectCookieTaskV2Records(c.positions, in);
    EXPECT_EQ(static_cast<bool>(sel), c.ok) << c.policy << " " << c.positions.size();
    // The sealing function must refuse exactly what the selection refuses, or a plan could be
    // stored that never opens.
    EXPECT_EQ(static_cast<bool>(protectCookieTaskV2PlanScope(kJob, c.positions, "local_api_v2", in)), c.ok);
  }
  cookieTaskV2Input in = parsed(body({}, 3));
  // A missing list is not the same as an empty one, which passes above under skip_existing.
  EXPECT_FALSE(selectCookieTaskV2Records(std::nullopt, in));
}

// Plans positions 0 and 2 of three cookies, so the gap shows that positions are followed and not
// merely counted.
TEST_F(CookieTaskV2Test, PlanOpensToThePlannedCookiesOnly) {
  Task t = task(3, "skip_existing", {0, 2});
  const std::string planText = openText(t.planned.second);
  auto credential = decodeCookieTaskV2Credential(openText(t.planned.first), t.identity);
  ASSERT_TRUE(credential);
  // The slot's credential carries the digest of the receipt, while the copy inside the receipt has
  // none; both sides are checked here.
  EXPECT_EQ(credential->planDigest, cookieTaskV2Digest(cookieTaskV2PlanLabel, planText));
  auto plan = decodeCookieTaskV2Plan(planText, t.identity);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->candidateCount, 2);
  EXPECT_EQ(plan->skippedCount, 1);
  EXPECT_TRUE(plan->credential.planDigest.empty());
  EXPECT_EQ(planText.find("secret-"), std::string::npos);

  auto cookies = unprotectCookieTaskV2Plan(t.planned.first, t.planned.second, 0, t.input, t.identity);
  ASSERT_TRUE(cookies);
  ASSERT_EQ(cookies->size(), 2u);
  // Positions count from zero and the order is kept, so the second candidate is n2.
  EXPECT_EQ((*cookies)[0].Record.name, "n0");
  EXPECT_EQ((*cookies)[1].Record.name, "n2");
  EXPECT_EQ((*cookies)[1].SameSite, "Lax");
  EXPECT_TRUE((*cookies)[1].VerifySameSite);

  // Another plan's credential, the creation credential and a late reference time all fail.
  auto otherPlan = protectCookieTaskV2PlanScope(kJob, {1}, "local_api_v2", t.input);
  // This plan is valid by itself and comes from the same input, so only its plan digest sets its
  // credential apart.
  ASSERT_TRUE(otherPlan);
  EXPECT_FALSE(unprotectCookieTaskV2Plan(otherPlan->first, t.planned.second, 0, t.input, t.identity));
  // The creation credential is genuine too but has an empty planDigest.
  EXPECT_FALSE(unprotectCookieTaskV2Plan(t.created.second, t.planned.second, 0, t.input, t.identity));
  // The time given is the records' own expiry, and a cookie that expires at that very second no
  // longer passes.
  EXPECT_FALSE(unprotectCookieTaskV2Plan(t.planned.first, t.planned.second, 4102444800, t.input, t.identity));

  // Every cookie present: an empty selection over "[]".
  Task none = task(2, "skip_existing", {});
  auto empty = decodeCookieTaskV2Plan(openText(none.planned.second), none.identity);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->skippedCount, 2);
  EXPECT_EQ(empty->selectionDigest, cookieTaskV2Digest(cookieTaskV2SelectionLabel, "[]"));
  // Nothing to import is a success with an empty list, not an error, so both are checked.
  auto nothing = unprotectCookieTaskV2Plan(none.planned.first, none.planned.second, 0, none.input, none.identity);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  // A receipt whose counts do not add up, or whose credential already carries a plan digest.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string s = planText;
    s.replace(s.find(from), from.size(), to);
    return decodeCookieTaskV2Plan(s, t.identity).has_value();
  };
  // Two indices remain in the text, so a count of 1 contradicts them.
  EXPECT_FALSE(edited("\"candidateCount\":2", "\"candidateCount\":1"));
  EXPECT_FALSE(edited("\"skippedCount\":1", "\"skippedCount\":0"));
  EXPECT_FALSE(edited("\"planDigest\":\"\"", "\"planDigest\":\"" + kHexA + "\""));
}

// Tests the binding's rules on plain values, without sealing anything.
TEST_F(CookieTaskV2Test, BackupBindingRules) {
  cookieTaskV2Identity reject = identityOf(parsed(body({}, 1)));
  // The check takes only the identity, so the count can be set by hand without making five
  // cookies.
  reject.sourceCount = 5;
  cookieTaskV2Identity skip = reject;
  skip.conflictPolicy = "skip_existing";
  using Edit = std::function<void(cookieTaskV2BackupBinding&)>;
  // Under "reject" all five must be candidates. Under skip_existing the counts must add up to
  // five, so 4 and 2 fail, and 0 and 5 fail although the sum is right, because a backup needs at
  // least one candidate. Cookie location and digest are either both set or both empty. The long
  // stamp has 20 + 44 + 1 = 65 bytes.
  const struct {
    const char* what;
    const cookieTaskV2Identity* id;
    int64_t candidates, skipped;
    Edit edit;
    bool ok;
  } cases[] = {
      {"reject 5/0", &reject, 5, 0, nullptr, true},
      {"reject 4/1", &reject, 4, 1, nullptr, false},
      {"skip 4/1", &skip, 4, 1, nullptr, true},
      {"skip 4/2", &skip, 4, 2, nullptr, false},
      {"skip 6/0", &skip, 6, 0, nullptr, false},
      {"skip 0/5", &skip, 0, 5, nullptr, false},
      {"chromium", &reject, 5, 0, [](auto& b) { b.browserProduct = "chromium"; }, false},
      {"edge", &reject, 5, 0, [](auto& b) { b.browserProduct = "edge"; }, true},
      {"last version", &reject, 5, 0, [](auto& b) { b.lastVersion = "156.0.7000.2"; }, false},
      {"data format 2", &reject, 5, 0, [](auto& b) { b.dataFormatVersion = 2; }, false},
      {"no database, a digest", &reject, 5, 0, [](auto& b) { b.targetCookieLocation = ""; }, false},
      {"no database",
       &reject, 5, 0,
       [](auto& b) {
         b.targetCookieLocation = "";
         b.targetCookieSHA256 = "";
       },
       true},
      {"database, no digest", &reject, 5, 0, [](auto& b) { b.targetCookieSHA256 = ""; }, false},
      {"network location", &reject, 5, 0, [](auto& b) { b.targetCookieLocation = "Default/Network/Cookies"; }, true},
      {"backslashes", &reject, 5, 0, [](auto& b) { b.targetCookieLocation = "Default\\Network\\Cookies"; }, false},
      {"offset stamp", &reject, 5, 0, [](auto& b) { b.createdAt = "2026-01-02T04:00:00.25+08:00"; }, true},
      {"space stamp", &reject, 5, 0, [](auto& b) { b.createdAt = "2026-01-02 04:00:00Z"; }, false},
      {"65-byte stamp", &reject, 5, 0, [](auto& b) { b.createdAt = "2026-01-02T04:00:00." + std::string(44, '1') + "Z"; },
       false},
      {"snapshot id", &reject, 5, 0, [](auto& b) { b.snapshotId = std::string(32, 'D'); }, false},
  };
  for (const auto& c : cases) {
    cookieTaskV2BackupBinding b = binding(c.candidates, c.skipped);
    // A nullptr row holds an empty std::function, and calling that would throw.
    if (c.edit) c.edit(b);
    EXPECT_EQ(cookieTaskV2BackupBindingValid(b, *c.id), c.ok) << c.what;
  }
}

// The backup slot takes the place of the planned credential: it holds that credential unchanged
// together with the binding, and still opens the input and the plan.
TEST_F(CookieTaskV2Test, BackupCredentialWrapsThePlannedCredential) {
  Task t = task(2, "reject", {0, 1});
  const cookieTaskV2BackupBinding b = binding(2, 0);
  // Over the creation slot (no plan digest) the backup cannot be made.
  EXPECT_FALSE(protectCookieTaskV2BackupCredential(t.created.second, b, t.identity));
  auto slot = protectCookieTaskV2BackupCredential(t.planned.first, b, t.identity);
  ASSERT_TRUE(slot);
  EXPECT_FALSE(protectCookieTaskV2BackupCredential(*slot, b, t.identity));  // already wrapped
  const std::string slotText = openText(*slot);
  auto decoded = decodeCookieTaskV2StoredCredential(slotText, t.identity);
  ASSERT_TRUE(decoded && decoded->binding);
  EXPECT_EQ(*decoded->binding, b);
  // The same decoder reads a slot with and without a backup, and the optional binding tells the
  // two apart.
  auto plain = decodeCookieTaskV2StoredCredential(openText(t.planned.first), t.identity);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->binding);
  EXPECT_EQ(plain->credential, decoded->credential);
  auto digest = cookieTaskV2BackupDigest(decoded->credential, b, t.identity);
  ASSERT_TRUE(digest);
  // The backup digest is taken over the exact text inside the slot, so it can be worked out again
  // from the stored document.
  EXPECT_EQ(*digest, cookieTaskV2Digest(cookieTaskV2BackupLabel, slotText));

  // The input and the plan still open through the wrapped slot.
  EXPECT_TRUE(unprotectCookieTaskV2Input(t.created.first, *slot, 0, t.identity));
  EXPECT_TRUE(unprotectCookieTaskV2Plan(*slot, t.planned.second, 0, t.input, t.identity));

  // Edits the text of the wrapped slot, so each refusal below comes from one changed member.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string s = slotText;
    s.replace(s.find(from), from.size(), to);
    return decodeCookieTaskV2StoredCredential(s, t.identity).has_value();
  };
  EXPECT_FALSE(edited("\"inputVersion\":2", "\"inputVersion\":1"));
  EXPECT_FALSE(edited("\"kind\":\"precommit_backup\"", "\"kind\":\"backup\""));
  // The closing brace in the pattern marks the end of an object, so the added member lands inside
  // it.
  EXPECT_FALSE(edited("\"skippedCount\":0}", "\"skippedCount\":0,\"extra\":1}"));
  // Empties the plan digest within the wrapped credential, which must be refused because a backup
  // exists only for a planned task.
  EXPECT_FALSE(edited(decoded->credential.planDigest, ""));
}

// Walks the whole chain: planned credential, backup slot, backup digest, and a receipt that names
// that digest.
TEST_F(CookieTaskV2Test, CommitReceiptBindsTheCandidateToTheBackup) {
  Task t = task(1, "reject", {0});
  const cookieTaskV2BackupBinding b = binding(1, 0);
  auto slot = protectCookieTaskV2BackupCredential(t.planned.first, b, t.identity);
  ASSERT_TRUE(slot);
  auto stored = decodeCookieTaskV2StoredCredential(openText(*slot), t.identity);
  ASSERT_TRUE(stored);
  const cookieTaskV2Credential& c = stored->credential;
  const std::string backupDigest = *cookieTaskV2BackupDigest(c, b, t.identity);

  using Edit = std::function<void(cookieTaskV2PublicationBinding&, cookieTaskV2BackupBinding&)>;
  // The candidate must differ from what was backed up, lie in the same place and not be older.
  // Times are compared as instants: 12:00 at +08:00 is 04:00 in UTC, the backup's own time, so it
  // passes.
  const struct {
    const char* what;
    Edit edit;
    bool ok;
  } cases[] = {
      {"as made", nullptr, true},
      {"id is the snapshot", [](auto& p, auto&) { p.publicationId = kSnapshot; }, false},
      {"id is the job", [](auto& p, auto&) { p.publicationId = kJob; }, false},
      {"id is the profile", [](auto& p, auto&) { p.publicationId = kProfile; }, false},
      {"id is the request key", [](auto& p, auto&) { p.publicationId = kKey; }, false},
      {"same database", [](auto& p, auto&) { p.cookieSHA256 = kHexA; }, false},
      {"same tree", [](auto& p, auto&) { p.treeSHA256 = kHexA; }, false},
      {"network place", [](auto& p, auto&) { p.cookieLocation = "Default/Network/Cookies"; }, false},
      {"one second early", [](auto& p, auto&) { p.createdAt = "2026-01-02T03:59:59Z"; }, false},
      {"same instant, offset", [](auto& p, auto&) { p.createdAt = "2026-01-02T12:00:00+08:00"; }, true},
      {"other digest", [](auto& p, auto&) { p.backupDigest = kHexA; }, false},
  };
  for (const auto& cs : cases) {
    // Both bindings are copied for each row, so an edit does not reach the next case.
    cookieTaskV2PublicationBinding p = publication(backupDigest);
    cookieTaskV2BackupBinding bb = b;
    if (cs.edit) cs.edit(p, bb);
    EXPECT_EQ(cookieTaskV2PublicationBindingValid(p, c, bb, t.identity), cs.ok) << cs.what;
  }
  // A profile that had no cookie database: the candidate's lies in the current layout's place.
  cookieTaskV2BackupBinding without = b;
  // Location and digest are cleared together, since one without the other makes the backup binding
  // itself invalid.
  without.targetCookieLocation = without.targetCookieSHA256 = "";
  // The backup digest covers the binding, so it has to be worked out again for the changed one;
  // with the old digest the check would fail for another reason.
  cookieTaskV2PublicationBinding p = publication(*cookieTaskV2BackupDigest(c, without, t.identity));
  EXPECT_TRUE(cookieTaskV2PublicationBindingValid(p, c, without, t.identity));
  p.cookieLocation = "Default/Network/Cookies";
  EXPECT_FALSE(cookieTaskV2PublicationBindingValid(p, c, without, t.identity));

  // A planned credential without a backup has no binding that a receipt could refer to.
  EXPECT_FALSE(protectCookieTaskV2CommitReceipt(t.planned.first, publication(backupDigest), t.identity));
  auto receipt = protectCookieTaskV2CommitReceipt(*slot, publication(backupDigest), t.identity);
  ASSERT_TRUE(receipt);
  auto opened = unprotectCookieTaskV2CommitReceipt(*receipt, *slot, t.identity);
  ASSERT_TRUE(opened);
  // The publication binding must come back from the receipt unchanged.
  EXPECT_EQ(opened->publication, publication(backupDigest));
  auto digest = cookieTaskV2CommitDigest(*opened, t.identity);
  ASSERT_TRUE(digest);
  const std::string receiptText = openText(*receipt);
  // The commit digest covers the receipt's exact text under its own label, as the backup digest
  // does for the slot.
  EXPECT_EQ(*digest, cookieTaskV2Digest(cookieTaskV2PreparedLabel, receiptText));
  EXPECT_EQ(receiptText.find("secret-"), std::string::npos);

  // Another backup in the slot (another snapshot id) does not open the receipt.
  cookieTaskV2BackupBinding other = b;
  // Only the snapshot id differs, and the plan is the same, so the refusal rests on the backup
  // alone.
  other.snapshotId = std::string(32, '9');
  auto otherSlot = protectCookieTaskV2BackupCredential(t.planned.first, other, t.identity);
  ASSERT_TRUE(otherSlot);
  EXPECT_FALSE(unprotectCookieTaskV2CommitReceipt(*receipt, *otherSlot, t.identity));

  auto edited = [&](const std::string& from, const std::string& to) {
    std::string s = receiptText;
    s.replace(s.find(from), from.size(), to);
    return decodeCookieTaskV2CommitReceipt(s, t.identity).has_value();
  };
  // Replaces nothing and so serves as the control: the untouched text decodes, and the refusals
  // after it come from their edits.
  EXPECT_TRUE(edited("", ""));
  // The pattern runs on to the kind so that it matches the receipt's own inputVersion and not that
  // of a nested document.
  EXPECT_FALSE(edited("\"version\":1,\"inputVersion\":2,\"scope\":\"local_api_v2\",\"kind\":\"prepared_candidate\"",
                      "\"version\":1,\"inputVersion\":1,\"scope\":\"local_api_v2\",\"kind\":\"prepared_candidate\""));
  EXPECT_FALSE(edited("\"kind\":\"prepared_candidate\"", "\"kind\":\"precommit_backup\""));
  // A member that is not known fails even at the front of an otherwise unchanged receipt.
  EXPECT_FALSE(edited("{\"format\"", "{\"extra\":1,\"format\""));
}

}  // namespace
}  // namespace halvestra
