// The knowledge book over SQLite: the stored form, inheritance along the namespace tree, and
// the matching, listing and ranking rules.

#include "knowledge/kv_knowledge_book.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "knowledge/knowledge_test_support.h"
#include "testing/fake_store.h"
#include "testing/forwarding_store.h"
#include "util/error.h"

namespace kovra::knowledge {

// Failure messages show the records field by field.
void PrintTo(const KnowledgeEntry& e, std::ostream* out) {
  *out << fmt::format("{{ns={:?} name={:?} path={:?} content={:?} updated_at={}}}", e.ns, e.name,
                      e.path, e.content, e.updated_at);
}
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the record type; inside the unnamed namespace below it would not be found.
void PrintTo(const KnowledgeListEntry& e, std::ostream* out) {
  *out << fmt::format("{{ns={:?} path={:?} updated_at={} inherited={}}}", e.ns, e.path,
                      e.updated_at, e.inherited);
}
// The {:?} form quotes and escapes each text, so stray blanks, tabs or control characters show up
// in a failure message.
void PrintTo(const KnowledgeResult& e, std::ostream* out) {
  *out << fmt::format("{{ns={:?} path={:?} snippet={:?} updated_at={}}}", e.ns, e.path, e.snippet,
                      e.updated_at);
}

namespace {

using kovra::testing::StoreOp;
using testing::kNowSeconds;

// GoogleTest builds a new fixture object for each TEST_F, so each test starts with an empty store
// in its own temporary folder and may reuse namespaces such as "a" freely.
class KvKnowledgeBookTest : public ::testing::Test {
 protected:
  // Blocks until the coroutine has ended. An exception from the book comes out of this call, which
  // the store error test relies on.
  std::optional<KnowledgeEntry> get(std::string ns, std::string path) {
    return kb_.run(kb_.book().get(std::move(ns), std::move(path)));
  }
  std::vector<KnowledgeListEntry> list(std::string ns, std::string prefix, bool local,
                                       bool recursive, std::size_t limit = 100) {
    return kb_.run(kb_.book().list(std::move(ns), std::move(prefix), local, recursive, limit));
  }
  // The default limit of 100 is above the number of artifacts any test here stores, so the limit
  // cuts something off only where a test passes one.
  std::vector<KnowledgeResult> search(std::string ns, std::string query, std::size_t limit = 100) {
    return kb_.run(kb_.book().search(std::move(ns), std::move(query), limit));
  }
  // The paths of listed rows, in order.
  std::vector<std::string> listed_paths(std::string ns, std::string prefix, bool local,
                                        bool recursive, std::size_t limit = 100) {
    std::vector<std::string> paths;
    // The label before the first colon group is the row's own namespace field, taken from the
    // record and not from the key it was found under.
    for (const KnowledgeListEntry& row : list(ns, prefix, local, recursive, limit)) {
      paths.push_back(row.ns + ":" + row.path);
    }
    return paths;
  }

  testing::SqliteKnowledge kb_;
};

TEST_F(KvKnowledgeBookTest, WriteStoresCompactEntryJsonInTheGivenNamespaceOnly) {
  // The content mixes a newline, quotes, a two-byte character, a tab and the control byte 0x01 to
  // pin how each is written in the JSON.
  kb_.write("a:b", "Docs/read me.md", "line one\n\"quoted\" caf\xC3\xA9\t\x01");
  EXPECT_EQ(kb_.raw("a:b", "Docs/read me.md"),
            fmt::format(R"({{"namespace":"a:b","name":"Docs/read me.md","path":"Docs/read me.md",)"
                        R"("content":"line one\n\"quoted\" caf)"
                        "\xC3\xA9"
                        R"(\t\u0001","updated_at":{}}})",
                        kNowSeconds));
  // Inheritance is worked out on reading; a write leaves no copy in the parent.
  EXPECT_EQ(kb_.raw("a", "Docs/read me.md"), std::nullopt);

  // Nothing is checked or trimmed: an empty path and content are stored as they are.
  kb_.write(" a ", "", "");
  // The padded namespace and the empty name are part of the key as given, so a raw read with the
  // same padding finds the record.
  EXPECT_EQ(kb_.raw(" a ", ""),
            fmt::format(R"({{"namespace":" a ","name":"","path":"","content":"","updated_at":{}}})",
                        kNowSeconds));

  // A later write replaces the artifact.
  kb_.write("a:b", "Docs/read me.md", "v2");
  EXPECT_EQ(get("a:b", "Docs/read me.md")->content, "v2");
}

// Runs the division by 1'000'000 and the clamp in `write` over both sides of the epoch.
TEST_F(KvKnowledgeBookTest, WriteStampsWholeSecondsAndZeroBeforeTheEpoch) {
  struct Case {
    util::Micros now;
    std::int64_t stamped;
  };
  // 1'999'999 microseconds are cut down to 1 second, not rounded to 2. -5'000'000 would give -5
  // without the clamp; -1 would come to 0 through integer division alone.
  const Case cases[] = {{1'999'999, 1}, {0, 0}, {-1, 0}, {-5'000'000, 0}};
  for (const Case& c : cases) {
    // The clock lambda holds a reference to `c`, which is fine because the book lives only for
    // this round. Each round has a new store, and the fixture lends only its runtime.
    KvKnowledgeBook book(std::make_shared<kovra::testing::FakeStore>(), [&] { return c.now; });
    kb_.run(book.write("a", "x.md", "x"));
    EXPECT_EQ(kb_.run(book.get("a", "x.md"))->updated_at, c.stamped) << c.now;
  }
}

// The JSON library refuses ill-formed UTF-8 when it dumps the entry, and `encode_entry` turns that
// into an Error naming the artifact.
TEST_F(KvKnowledgeBookTest, WriteRefusesTextThatIsNotUtf8) {
  try {
    kb_.write("a", "x.md", "\xFF");
    ADD_FAILURE() << "stored ill-formed UTF-8";
  } catch (const Error& error) {
    // Only the start is compared, because the rest of the message is the JSON library's own
    // wording.
    EXPECT_TRUE(error.message().starts_with("knowledge artifact 'x.md' cannot be stored: "))
        << error.message();
  }
  // `encode_entry` runs before the store's `set` is called, so a refused text leaves no record
  // behind.
  EXPECT_EQ(kb_.raw("a", "x.md"), std::nullopt);
}

// Limits of 4 bytes and 2 artifacts let a handful of writes reach both bounds.
TEST_F(KvKnowledgeBookTest, WriteRefusesKnowledgePastItsBounds) {
  using Bound = KnowledgeLimitError::Bound;
  auto store = std::make_shared<kovra::testing::FakeStore>();
  KvKnowledgeBook book(
      store, [] { return testing::kNow; },
      KnowledgeLimits{.max_artifact_bytes = 4, .max_artifacts_per_namespace = 2});
  // Four bytes are exactly the limit and pass, since only a larger size is refused.
  kb_.run(book.write("a", "one.md", "1234"));
  // Fills the namespace: one artifact is listed before this write and two after it. Empty content
  // still counts as an artifact.
  kb_.run(book.write("a", "two.md", ""));

  struct Case {
    std::string ns;
    std::string path;
    std::string content;
    // Nothing here means that the write has to succeed.
    std::optional<Bound> refused;
  };
  // The cases share one store and run in order. The first breaks both bounds, 5 bytes against 4
  // and a new path in a full namespace, and reports the size because `check_write` tests that
  // before it lists any keys.
  const Case cases[] = {
      {"a", "three.md", "12345", Bound::kArtifactBytes},
      {"a", "three.md", "x", Bound::kNamespaceArtifacts},
      {"a", "one.md", "abcd", std::nullopt},   // a replacement in a full namespace
      {"a:b", "three.md", "x", std::nullopt},  // the child namespace counts its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns + " " + c.path + " " + c.content);
    try {
      kb_.run(book.write(c.ns, c.path, c.content));
      // Reached only when the write went through, so a case that expected a refusal fails here.
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(kb_.run(book.get(c.ns, c.path))->content, c.content);
    } catch (const KnowledgeLimitError& error) {
      // Has to be an ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(c.refused) << error.message();
      EXPECT_EQ(error.bound, *c.refused);
      // `find_entry` looks in this one namespace, so an ancestor's artifact could not stand in for
      // a write that should have left nothing.
      EXPECT_EQ(kb_.run(book.find_entry(c.ns, c.path)), std::nullopt);
    }
  }
}

// `normalize_entry` is static and needs no store, so this is a plain TEST without the fixture.
TEST(NormalizeEntryTest, TakesEntryJsonAsItStandsAndAnythingElseAsRawText) {
  struct Case {
    std::string_view value;
    KnowledgeEntry expected;
  };
  // The expected result when a value is not entry JSON: namespace and name come from the key, the
  // path repeats the name, and the time is 0.
  const auto raw = [](std::string content) {
    return KnowledgeEntry{"k:ns", "key/name.md", "key/name.md", std::move(content), 0};
  };
  // The time must fit a signed 64-bit integer. 9223372036854775807 is the largest that does; one
  // more is parsed as unsigned, fails the range check and turns the whole value into raw text. 7.5
  // fails because it is not an integer.
  const Case cases[] = {
      {R"({"namespace":"a","name":"n","path":"p","content":"c","updated_at":7})",
       {"a", "n", "p", "c", 7}},
      // Members in another order, unknown members and blanks are fine.
      {R"( { "updated_at" : -3, "extra": [1], "content":"c","path":"","name":"n","namespace":""} )",
       {"", "n", "", "c", -3}},
      {R"({"namespace":"a","name":"n","path":"p","content":"c","updated_at":9223372036854775807})",
       {"a", "n", "p", "c", 9223372036854775807}},
      // A member missing or of the wrong type: the whole value is the content.
      {R"({"namespace":"a","name":"n","path":"p","content":"c"})",
       raw(R"({"namespace":"a","name":"n","path":"p","content":"c"})")},
      {R"({"namespace":"a","name":"n","path":"p","content":"c","updated_at":"7"})",
       raw(R"({"namespace":"a","name":"n","path":"p","content":"c","updated_at":"7"})")},
      {R"({"namespace":"a","name":"n","path":"p","content":"c","updated_at":7.5})",
       raw(R"({"namespace":"a","name":"n","path":"p","content":"c","updated_at":7.5})")},
      {R"({"namespace":"a","name":"n","path":"p","content":"c","updated_at":9223372036854775808})",
       raw(R"({"namespace":"a","name":"n","path":"p","content":"c","updated_at":9223372036854775808})")},
      {R"({"namespace":null,"name":"n","path":"p","content":"c","updated_at":7})",
       raw(R"({"namespace":null,"name":"n","path":"p","content":"c","updated_at":7})")},
      {R"({"namespace":"a","name":"n","path":1,"content":"c","updated_at":7})",
       raw(R"({"namespace":"a","name":"n","path":1,"content":"c","updated_at":7})")},
      {R"(["namespace","name"])", raw(R"(["namespace","name"])")},
      {"# Plain Markdown\n", raw("# Plain Markdown\n")},
      {"", raw("")},
      {"caf\xC3\xA9 \xFF\xFE!", raw("caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD!")},
  };
  for (const Case& c : cases) {
    // The key ("k:ns", "key/name.md") shares no text with the fields of the records, so the result
    // shows whether the JSON or the key supplied them.
    EXPECT_EQ(KvKnowledgeBook::normalize_entry("k:ns", "key/name.md", c.value), c.expected)
        << c.value;
  }
  // An empty path is kept as stored by `normalize_entry`; the name stands in only when the
  // effective path is asked for.
  EXPECT_EQ(KnowledgeEntry({"a", "n", "", "c", 0}).effective_path(), "n");
  EXPECT_EQ(KnowledgeEntry({"a", "n", "p", "c", 0}).effective_path(), "p");
}

// Covers exact paths only; the looser matching has its own test below.
TEST_F(KvKnowledgeBookTest, GetTakesTheNearestNamespaceThatHoldsThePath) {
  kb_.write("a", "goals.md", "from a");
  kb_.write("a:b", "goals.md", "from a:b");
  EXPECT_EQ(get("a:b", "goals.md")->content, "from a:b");
  EXPECT_EQ(get("a:b:c", "goals.md")->content, "from a:b");
  // Blanks around the namespace do not matter to `get`, which walks `keys::ancestry`, whereas
  // `write` uses the namespace as given.
  EXPECT_EQ(get(" a:b:c\t", "goals.md")->content, "from a:b");
  // Inheritance runs upwards only: "a" does not see what "a:b" holds.
  EXPECT_EQ(get("a", "goals.md")->content, "from a");
  // Ancestors are found by dropping segments from the end, so "x:a:b" sees "x:a" and "x" but not
  // "a:b".
  EXPECT_EQ(get("x:a:b", "goals.md"), std::nullopt);
  EXPECT_EQ(get("", "goals.md"), std::nullopt);
  // With the nearer artifact gone the one in "a" shows through again at once, since the book keeps
  // no cache.
  kb_.remove("a:b", "goals.md");
  const std::optional<KnowledgeEntry> inherited = get("a:b:c", "goals.md");
  ASSERT_TRUE(inherited);
  // The entry carries the namespace it was written in, "a", and not the "a:b:c" that was asked
  // for.
  EXPECT_EQ(*inherited, (KnowledgeEntry{"a", "goals.md", "goals.md", "from a", kNowSeconds}));
}

TEST_F(KvKnowledgeBookTest, GetFallsBackToTheOneCaseInsensitiveOrNestedMatch) {
  // "p:one" holds one candidate for each loose name. "p:two" holds two for "goals.md", which
  // differ only in case, and two for "seo.md", which lie in different folders.
  kb_.write_all({
      {"p", "GOALS.md", "parent goals"},
      {"p:one", "goals.md", "one goals"},
      {"p:two", "goals.md", "two lower"},
      {"p:two", "Goals.md", "two capital"},
      {"p:one", "Guides/SEO.md", "guide"},
      {"p:two", "guides/seo.md", "guide 1"},
      {"p:two", "x/Seo.md", "guide 2"},
  });
  // This value has no name field of its own, so a match can come only from the key.
  kb_.put_raw("p:one", "notes/Plain.txt", "not json");

  struct Case {
    std::string_view ns;
    std::string_view path;
    std::optional<std::string_view> content;  // nothing: not found
  };
  // For "GOALS.md" in "p:two" the exact read misses, then "goals.md" and "Goals.md" both match in
  // lower case, so that level yields nothing and "p" answers. "eo.md" finds nothing because a
  // nested match must begin right after a "/".
  const Case cases[] = {
      {"p:one", "GOALS.md", "one goals"},
      {"p:one", "gOaLs.MD", "one goals"},
      // Two case-insensitive candidates: neither; the parent's is found instead.
      {"p:two", "GOALS.md", "parent goals"},
      {"p:two", "gOALS.md", "parent goals"},
      // An exact name wins over the candidates.
      {"p:two", "Goals.md", "two capital"},
      // A name ending in "/" and the path.
      {"p:one", "seo.md", "guide"},
      {"p:one", "guides/SEO.MD", "guide"},
      {"p:two", "seo.md", std::nullopt},
      {"p:two", "guides/seo.md", "guide 1"},
      {"p:one", "eo.md", std::nullopt},
      {"p:one", "plain.txt", "not json"},
      // Unicode lower-casing on both sides.
      {"p:one", "GUIDES/SEO.md", "guide"},
  };
  for (const Case& c : cases) {
    const std::optional<KnowledgeEntry> entry = get(std::string(c.ns), std::string(c.path));
    // The view points into `entry`, which lives until the end of the round.
    EXPECT_EQ(entry ? std::optional<std::string_view>(entry->content) : std::nullopt, c.content)
        << c.ns << " " << c.path;
  }
  // A match found by its lower-cased name reads as the stored name; a raw value keeps its key.
  EXPECT_EQ(get("p:one", "plain.txt"),
            (KnowledgeEntry{"p:one", "notes/Plain.txt", "notes/Plain.txt", "not json", 0}));
  // The path returned is the stored one, not the spelling asked for.
  EXPECT_EQ(get("p:one", "seo.md")->path, "Guides/SEO.md");

  // Lower-casing that knew only ASCII would leave the accented capitals unchanged and miss this
  // match.
  kb_.write("u", "\xC3\x89T\xC3\x89.md", "summer");  // ÉTÉ.md
  EXPECT_EQ(get("u", "\xC3\xA9t\xC3\xA9.md")->content, "summer");
}

TEST_F(KvKnowledgeBookTest, ListTakesThePrefixFolderAndItsChildren) {
  // "seotips.md" begins with "seo" but does not lie under "seo/", and "Seo/b.md" differs in case;
  // together they pin folder matching against plain prefix matching.
  for (const char* path : {"seo", "seo/a.md", "Seo/b.md", "seo/x/b.md", "seotips.md", "other.md",
                           "playbooks/run.md", "playbooks/deep/more.md"}) {
    kb_.write("a", path, path);
  }
  struct Case {
    std::string_view prefix;
    bool recursive;
    std::vector<std::string> paths;
  };
  // For "seo" without recursion, "seo/x/b.md" drops out because another "/" follows "seo/".
  // "Seo/b.md" comes first as capitals sort before small letters: the filter ignores case, the
  // order does not. "se" finds nothing, since no name equals it or starts with "se/".
  const Case cases[] = {
      {"seo", false, {"a:Seo/b.md", "a:seo", "a:seo/a.md"}},
      {"seo", true, {"a:Seo/b.md", "a:seo", "a:seo/a.md", "a:seo/x/b.md"}},
      {"SEO/", false, {"a:Seo/b.md", "a:seo", "a:seo/a.md"}},
      {"seo/x", false, {"a:seo/x/b.md"}},
      {"/Playbooks/", false, {"a:playbooks/run.md"}},
      {"//playbooks//", true, {"a:playbooks/deep/more.md", "a:playbooks/run.md"}},
      // No prefix: everything, nested or not.
      {"",
       false,
       {"a:Seo/b.md", "a:other.md", "a:playbooks/deep/more.md", "a:playbooks/run.md", "a:seo",
        "a:seo/a.md", "a:seo/x/b.md", "a:seotips.md"}},
      {"/",
       false,
       {"a:Seo/b.md", "a:other.md", "a:playbooks/deep/more.md", "a:playbooks/run.md", "a:seo",
        "a:seo/a.md", "a:seo/x/b.md", "a:seotips.md"}},
      {"se", true, {}},
      {"missing", true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed_paths("a", std::string(c.prefix), true, c.recursive), c.paths)
        << c.prefix << " " << c.recursive;
  }
  // The limit is applied after sorting, so these are the first three names of the full listing.
  EXPECT_EQ(listed_paths("a", "", true, true, 3),
            (std::vector<std::string>{"a:Seo/b.md", "a:other.md", "a:playbooks/deep/more.md"}));
  // A limit of 0 ends the walk before the first namespace is listed.
  EXPECT_TRUE(listed_paths("a", "", true, true, 0).empty());
}

TEST_F(KvKnowledgeBookTest, ListWalksTheAncestryUnlessLocal) {
  // "shared.md" is in both "a" and "a:b", so one of the two has to be hidden from a listing of
  // "a:b".
  kb_.write_all({
      {"a", "shared.md", "a"},
      {"a", "a-only.md", "a"},
      {"a:b", "shared.md", "a:b"},
      {"a:b", "b-only.md", "a:b"},
      {"a:b:c", "c-only.md", "a:b:c"},
  });
  // Another writer's record whose namespace field differs from its key's.
  kb_.put_raw(
      "a", "moved.md",
      R"({"namespace":"elsewhere","name":"moved.md","path":"","content":"","updated_at":5})");

  const std::vector<KnowledgeListEntry> inherited = list("a:b", "", false, true);
  // "shared.md" of "a" is missing because its name was already taken at "a:b". "moved.md" shows
  // its name, as its path is empty, and the namespace from its record, while `inherited` depends
  // on the level where the key was found.
  const std::vector<KnowledgeListEntry> expected = {
      {"a:b", "b-only.md", kNowSeconds, false},
      {"a:b", "shared.md", kNowSeconds, false},
      {"a", "a-only.md", kNowSeconds, true},
      {"elsewhere", "moved.md", 5, true},
  };
  EXPECT_EQ(inherited, expected);
  // Rows of the namespace asked for are its own however its name is padded.
  EXPECT_EQ(list("\ta:b ", "", false, true), expected);

  const std::vector<KnowledgeListEntry> local = {{"a:b", "b-only.md", kNowSeconds, false},
                                                 {"a:b", "shared.md", kNowSeconds, false}};
  EXPECT_EQ(list("a:b", "", true, true), local);
  // `local` reads the namespace exactly as given.
  EXPECT_TRUE(list(" a:b", "", true, true).empty());

  // The limit counts across namespaces.
  EXPECT_EQ(listed_paths("a:b:c", "", false, true, 3),
            (std::vector<std::string>{"a:b:c:c-only.md", "a:b:b-only.md", "a:b:shared.md"}));
}

// Checks the whole order at once: rank, then distance of the namespace, then path.
TEST_F(KvKnowledgeBookTest, SearchRanksSegmentThenPathThenContent) {
  kb_.write_all({
      {"a", "guides/seo.md", "all about ranking"},
      {"a", "x/seo.md.bak", "backup"},
      {"a", "notes.md", "read seo.md first"},
      {"a", "SEO.MD", "upper"},
      {"a", "unrelated.md", "nothing"},
      {"a:b", "z/seo.md", "nearer"},
      {"a:b", "seo.md.old", "nearer backup"},
  });

  const std::vector<KnowledgeResult> hits = search("a:b", "SEO.md");
  // The first three have rank 4, the next two rank 2 and "notes.md" rank 1. "z/seo.md" leads as
  // the nearer one; "SEO.MD" precedes "guides/seo.md" because paths compare by byte and capitals
  // come first. "unrelated.md" matches nowhere.
  const std::vector<KnowledgeResult> expected = {
      {"a:b", "z/seo.md", "Matched artifact path 'z/seo.md'.", kNowSeconds},
      {"a", "SEO.MD", "Matched artifact path 'SEO.MD'.", kNowSeconds},
      {"a", "guides/seo.md", "Matched artifact path 'guides/seo.md'.", kNowSeconds},
      {"a:b", "seo.md.old", "Matched artifact path 'seo.md.old'.", kNowSeconds},
      {"a", "x/seo.md.bak", "Matched artifact path 'x/seo.md.bak'.", kNowSeconds},
      {"a", "notes.md", "...read seo.md first...", kNowSeconds},
  };
  EXPECT_EQ(hits, expected);
  // The limit cuts the ranked list, so the best two remain and not the first two read.
  EXPECT_EQ(search("a:b", "SEO.md", 2), (std::vector<KnowledgeResult>{expected[0], expected[1]}));
  EXPECT_TRUE(search("a:b", "SEO.md", 0).empty());
  EXPECT_TRUE(search("a:b", "absent").empty());
  // The query is not trimmed.
  EXPECT_TRUE(search("a:b", " seo.md").size() == 1);
}

// Ranks 4, 3 and 2 share one snippet wording, so these cases tell path hits from content hits and
// from misses, but not the path ranks from each other.
TEST_F(KvKnowledgeBookTest, SearchScoresTheRulesOneByOne) {
  struct Case {
    std::string_view path;
    std::string_view content;
    std::string_view query;
    std::string snippet;  // empty: no hit
  };
  // 212 characters in 214 bytes. The excerpt of 200 characters takes 190 x, both accented letters
  // and 8 y; counting bytes would leave only 6 y.
  const std::string long_text = std::string(190, 'x') + "\xC3\xA9\xC3\xA9" + std::string(20, 'y');
  // Searching this for "m" in "plain.md" is a path hit through the "md" of the extension;
  // "plain.txt" holds no m, so there the content decides.
  const std::string fifty(50, 'm');
  const Case cases[] = {
      {"dir/Report.md", "", "report.md", "Matched artifact path 'dir/Report.md'."},
      {"report.md", "", "REPORT.MD", "Matched artifact path 'report.md'."},
      {"dir/report.md", "", "dir/report.md", "Matched artifact path 'dir/report.md'."},
      {"a/dir/report.md", "", "dir/report.md", "Matched artifact path 'a/dir/report.md'."},
      {"old-report.md", "", "report", "Matched artifact path 'old-report.md'."},
      {"plain.md", "Body with Report inside", "report", "...Body with Report inside..."},
      {"plain.md", fifty, "m", "Matched artifact path 'plain.md'."},
      {"plain.txt", fifty, "mmm", "..." + fifty + "..."},
      // The excerpt is the first 200 characters wherever the match lies.
      {"plain.txt", long_text, "y",
       "..." + std::string(190, 'x') + "\xC3\xA9\xC3\xA9" + std::string(8, 'y') + "..."},
      {"plain.txt", "body", "nothing", ""},
      // An empty query matches every path.
      {"plain.txt", "body", "", "Matched artifact path 'plain.txt'."},
  };
  int round = 0;
  for (const Case& c : cases) {
    // Each case gets a namespace of its own without a colon, so it sees neither an ancestor nor
    // the artifacts of earlier cases.
    const std::string ns = fmt::format("round{}", round++);
    kb_.write(ns, std::string(c.path), std::string(c.content));
    const std::vector<KnowledgeResult> hits = search(ns, std::string(c.query));
    if (c.snippet.empty()) {
      EXPECT_TRUE(hits.empty()) << c.path << " " << c.query;
      continue;
    }
    // Stops the test before `hits[0]` is read from an empty result.
    ASSERT_EQ(hits.size(), 1u) << c.path << " " << c.query;
    EXPECT_EQ(hits[0].snippet, c.snippet) << c.path << " " << c.query;
  }
}

TEST_F(KvKnowledgeBookTest, SearchLetsNearerArtifactsHideTheirAncestorsEvenWithoutAMatch) {
  kb_.write_all({
      {"a", "guide.md", "the word is here"},
      {"a:b", "guide.md", "nothing to see"},
      {"a", "other.md", "the word again"},
  });
  // "guide.md" of "a:b" is read first and its path is remembered although it does not match, so
  // the matching "guide.md" of "a" is skipped.
  EXPECT_EQ(search("a:b", "word"),
            (std::vector<KnowledgeResult>{{"a", "other.md", "...the word again...", kNowSeconds}}));
  // The hit names the namespace of the key, not the record's own field.
  kb_.put_raw(
      "a:b", "foreign.md",
      R"({"namespace":"zz","name":"f","path":"foreign.md","content":"word","updated_at":1})");
  // The record says "zz", yet the hit reports "a:b". `list` differs here, as it reports the
  // record's own field.
  EXPECT_EQ(search("a:b", "foreign")[0].ns, "a:b");
  // An empty query makes every visible artifact a hit.
  EXPECT_EQ(search("a:b", "").size(), 3u);
}

// Posts a mark into `order` on the first read, so that the mark runs as soon as the search
// leaves the loop free.
class MarkOnFirstRead final : public kovra::testing::ForwardingStore {
 public:
  // `order` is shared with the test, which adds its own mark and reads the sequence afterwards.
  MarkOnFirstRead(control::kv::KeyValueStorePtr inner,
                  std::shared_ptr<std::vector<std::string>> order)
      : ForwardingStore(std::move(inner)), order_(std::move(order)) {}

  // Passes the read on unchanged; only the first call does more.
  Awaitable<std::optional<std::string>> get(control::keys::ResourceKey key) override {
    // Without this flag each read would queue a mark, and the test expects exactly one.
    if (!marked_) {
      marked_ = true;
      // `post` queues the handler instead of running it here, so it has to wait until the loop is
      // free. The handler holds its own copy of the pointer, which keeps the vector alive.
      boost::asio::post(co_await boost::asio::this_coro::executor,
                        [order = order_] { order->push_back("other task"); });
    }
    co_return co_await inner_->get(std::move(key));
  }

 private:
  const std::shared_ptr<std::vector<std::string>> order_;
  bool marked_ = false;
};

TEST_F(KvKnowledgeBookTest, SearchOfLargeKnowledgeLeavesItsLoopToOtherTasks) {
  // Four artifacts of 1 MiB, the match at the very end of the last.
  for (int i = 0; i < 4; ++i) {
    // The size equals `kRankBatchBytes`, so each artifact fills a batch alone and the search hands
    // over to the blocking pool four times.
    std::string content(std::size_t{1} << 20, 'x');
    // Overwrites the last 6 bytes, so the length stays 1 MiB and the whole content must be scanned
    // to find the match.
    if (i == 3) content.replace(content.size() - 6, 6, "needle");
    // `put_raw` goes past `check_write` and the JSON encoding, so the stored value is exactly
    // these bytes and reads back as raw text.
    kb_.put_raw("big", fmt::format("doc-{}.md", i), std::move(content));
  }
  auto order = std::make_shared<std::vector<std::string>>();
  // The shared pointer built from an empty owner does not own the store. It is valid because the
  // fixture's store outlives this book.
  KvKnowledgeBook book(
      std::make_shared<MarkOnFirstRead>(
          std::shared_ptr<control::kv::KeyValueStore>(std::shared_ptr<void>(), &kb_.store()),
          order),
      [] { return testing::kNow; });
  // The runtime has one loop: the mark can run before the search ends only if the search
  // gives the loop up while it ranks.
  const std::vector<KnowledgeResult> hits =
      kb_.run([](KvKnowledgeBook& book, std::shared_ptr<std::vector<std::string>> order)
                  -> boost::asio::awaitable<std::vector<KnowledgeResult>> {
        std::vector<KnowledgeResult> found = co_await book.search("big", "NEEDLE", 5);
        // Runs in the same coroutine right after the search, so this mark would come first if the
        // search had held the loop throughout.
        order->push_back("search");
        co_return found;
      }(book, order));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "doc-3.md");
  // The order is the real check: "other task" first proves that the loop ran something else before
  // the search ended.
  EXPECT_EQ(*order, (std::vector<std::string>{"other task", "search"}));
}

// With a budget of 0 ms the deadline is the starting time itself, and as the check also fails on
// equality, no waiting is needed.
TEST_F(KvKnowledgeBookTest, SearchPastItsBudgetFails) {
  // The budget is checked once for each listed key, so at least one artifact must exist for the
  // search to fail.
  kb_.write("a", "x.md", "x");
  KvKnowledgeBook book(
      std::shared_ptr<control::kv::KeyValueStore>(std::shared_ptr<void>(), &kb_.store()),
      [] { return testing::kNow; }, KnowledgeLimits{.search_budget = std::chrono::milliseconds(0)});
  try {
    kb_.run(book.search("a", "x", 5));
    ADD_FAILURE() << "the search ended within no budget at all";
  } catch (const KnowledgeSearchTimeout& error) {
    EXPECT_EQ(error.message(), "knowledge search ran past its budget of 0 ms");
  }
  // Nothing to read: nothing to run past.
  EXPECT_TRUE(kb_.run(book.search("empty", "x", 5)).empty());
}

TEST_F(KvKnowledgeBookTest, StoreErrorsEndTheOperationExceptOneUnreadableSearchHit) {
  kb_.write("a", "one.md", "needle");
  kb_.write("a", "two.md", "needle");
  // Returns the text of the Error that `body` throws, or an empty string when it throws none, so a
  // missing error shows up as a mismatch.
  const auto message_of = [&](auto body) -> std::string {
    try {
      body();
    } catch (const Error& error) {
      return error.chain_text();
    }
    return "";
  };
  // Failures are set by the canonical text of a key; for listings that is the canonical prefix
  // built next.
  const std::string one = testing::SqliteKnowledge::artifact("a", "one.md").canonical();
  const std::string prefix =
      control::keys::ResourceList("a", "", std::string(control::keys::kKnowledge))
          .canonical_prefix();

  // The failure stays in force for the calls that follow, until `clear_failures`.
  kb_.store().fail(StoreOp::get, one, Error("disk I/O error"));
  // A failed read is not taken for a missing artifact: `get` neither tries the looser match nor
  // moves on to an ancestor.
  EXPECT_EQ(message_of([&] { get("a", "one.md"); }), "disk I/O error");
  EXPECT_EQ(message_of([&] { list("a", "", true, true); }), "disk I/O error");
  // Search skips the unreadable artifact and goes on.
  EXPECT_EQ(search("a", "needle"),
            (std::vector<KnowledgeResult>{{"a", "two.md", "...needle...", kNowSeconds}}));

  kb_.store().clear_failures();
  kb_.store().fail(StoreOp::list_keys, prefix, Error("database is locked"));
  // Search forgives only a failed read of a single value. The listing lies outside that try block,
  // so its error ends the search.
  EXPECT_EQ(message_of([&] { search("a", "needle"); }), "database is locked");
  EXPECT_EQ(message_of([&] { list("a", "", true, true); }), "database is locked");
  // No artifact has exactly this name, so `get` needs the listing for its looser match and meets
  // the error there.
  EXPECT_EQ(message_of([&] { get("a", "ONE.md"); }), "database is locked");
  EXPECT_EQ(get("a", "one.md")->content, "needle");  // an exact path needs no listing

  // The listing must work again, because `write` lists the namespace in `check_write` before it
  // stores anything and would otherwise fail with the earlier error.
  kb_.store().clear_failures();
  // No key is named here, unlike in the two failures above.
  kb_.store().fail(StoreOp::set, std::nullopt, Error("disk full"));
  EXPECT_EQ(message_of([&] { kb_.write("a", "three.md", "x"); }), "disk full");
}

}  // namespace
}  // namespace kovra::knowledge
