// The build record reader, the checks on its paths, the fallback search and
// the loose JSON field lookup.
#include "builds/build_record.h"
#include "builds/json_field.h"
#include "core/command_line.h"
#include "support/forked_child.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::kUnprivilegedUid;
using testing_support::RunInChild;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// The fixture expects this key of the installed package, and records meant to match carry it too.
// The mismatch case uses 64 times 'o', so the two keys differ in content and not in length.
const std::string kKey(64, 'k');

struct RecordCase {
  const char* text;
  bool valid;
};

// To be accepted, a record needs a non-empty string "buildKey" and an "exeBytes" of plain digits
// without sign, fraction, exponent or leading zero. "exe" and "previous" may be null or left out;
// an unknown member passes here as a string but not as a number, true, array or object.
TEST(BuildRecord, AcceptsOnlyTheStrictForm) {
  // Raw literals hand their backslashes to the reader: \t in one is a valid JSON escape, while
  // "k\tk" in an ordinary literal holds a real tab byte, which is refused inside a string. The
  // bytes c3 a9 show that UTF-8 passes unescaped.
  const RecordCase cases[] = {
      {R"({"buildKey":"k","exe":"builds/a/game","exeBytes":123})", true},
      {"{\"buildKey\":\"k\",\"exe\":\"builds/a/game\",\"exeBytes\":123}\n", true},
      {" \t\r\n{ \"buildKey\" : \"k\" , \"exeBytes\" : 1 }  \n", true},
      {R"({"buildKey":"k","exeBytes":123}x)", false},
      {R"({"buildKey":"k","exeBytes":0123})", false},
      {R"({"buildKey":"k","exeBytes":"123"})", false},
      {R"({"buildKey":"k","exeBytes":-1})", false},
      {R"({"buildKey":"k","exeBytes":1.5})", false},
      {R"({"buildKey":"k","exeBytes":1e3})", false},
      {R"({"buildKey":"k","exeBytes":null})", false},
      {R"({"buildKey":"k","exeBytes":0})", true},
      {R"({"buildKey":"k","exeBytes":1,"buildId":"1.2"})", true},
      {R"({"buildKey":"k","exeBytes":1,"buildId":12})", false},
      {R"({"buildKey":"k","exeBytes":1,"x":true})", false},
      {R"({"buildKey":"k","exeBytes":1,"x":[]})", false},
      {R"({"buildKey":"k","exeBytes":1,"x":{}})", false},
      {R"({"buildKey":"k","exeBytes":1,})", false},
      {"{}", false},
      {"", false},
      {R"({"exeBytes":1})", false},
      {R"({"buildKey":"","exeBytes":1})", false},
      {R"({"buildKey":null,"exeBytes":1})", false},
      {R"({"buildKey":"k"})", false},
      {R"({"buildKey":"k","exe":null,"previous":null,"exeBytes":1})", true},
      {R"({"buildKey":"k\"\\\/\b\f\n\r\t\u00aF","exeBytes":1})", true},
      {R"({"buildKey":"k\x","exeBytes":1})", false},
      {R"({"buildKey":"k\u00g0","exeBytes":1})", false},
      {R"({"buildKey":"k\u00)", false},
      {"{\"buildKey\":\"k\tk\",\"exeBytes\":1}", false},
      {"{\"buildKey\":\"k\xc3\xa9\",\"exeBytes\":1}", true},
      {R"({"buildKey":"k","exeBytes":1)", false},
      {R"({"buildKey":"k","exeBytes":1}})", false},
      {R"({"buildKey":"k" "exeBytes":1})", false},
      {R"({"buildKey" "k","exeBytes":1})", false},
      {R"({buildKey:"k","exeBytes":1})", false},
      {R"({"buildKey":"k","exeBytes":1,"exe":nul})", false},
      {R"({"buildKey":"k","exeBytes":1,"exe":nullx})", false},
      {R"([{"buildKey":"k","exeBytes":1}])", false},
  };
  for (const RecordCase& c : cases) {
    // A new record for each row, so no row sees fields left by the one before.
    BuildRecord record;
    EXPECT_EQ(ParseBuildRecord(c.text, record), c.valid) << c.text;
  }
}

// Strings are checked for validity but not decoded: a\/b keeps its four characters, backslash
// included. Code that uses these fields must expect escapes in them.
TEST(BuildRecord, KeepsStringsAsWrittenAndTheLastOfTwinMembers) {
  std::string text = R"({"buildKey":"a\/b","exe":"builds/x","exeBytes":5,"previous":"builds/p",)"
                     R"("exe":"builds/y\n","exeBytes":  77 , "note":"ignored"})";
  BuildRecord record;
  ASSERT_TRUE(ParseBuildRecord(text, record));
  EXPECT_EQ(record.rawText, text);
  EXPECT_EQ(record.buildKey, "a\\/b");
  EXPECT_EQ(record.exe, "builds/y\\n");
  EXPECT_EQ(record.previous, "builds/p");
  EXPECT_EQ(record.exeBytes, "77");
  // The offset counts from the start of rawText to the first digit, past the two spaces after the
  // colon, so the number can be found in place.
  EXPECT_EQ(text.substr(record.exeBytesOffset, 2), "77");
}

// Only the comma before the closing brace is wrong, so the error comes after all three members
// were read; their values must not survive it. rawText is filled even for a refused record.
TEST(BuildRecord, InvalidTextLeavesNoHalfReadFields) {
  BuildRecord record;
  ASSERT_FALSE(ParseBuildRecord(R"({"buildKey":"k","exe":"builds/a","exeBytes":1,})", record));
  EXPECT_TRUE(record.buildKey.empty());
  EXPECT_TRUE(record.exe.empty());
  EXPECT_TRUE(record.exeBytes.empty());
  EXPECT_FALSE(record.rawText.empty());
}

// The input here is the very string the reader also fills, so it must not clear or overwrite
// rawText before it has finished with the text.
TEST(BuildRecord, ParsesItsOwnRawText) {
  BuildRecord record;
  record.rawText = R"({"buildKey":"k","exeBytes":4})";
  ASSERT_TRUE(ParseBuildRecord(record.rawText, record));
  EXPECT_EQ(record.exeBytes, "4");
}

// A game cache and a package folder in a temporary tree, and the places
// that point at them.
class BuildFolders : public ::testing::Test {
protected:
  // The folders exist after this, but no current.json, no build and no launcher: each test starts
  // without a record and adds what it needs.
  void SetUp() override {
    places.gameCacheDir = temp.path / "data" / "game-cache";
    places.expectedBuildKey = kKey;
    places.packageDir = temp.path / "pkg";
    places.launcherExe = places.packageDir / "launcher";
    fs::create_directories(places.gameCacheDir / "builds");
    fs::create_directories(places.packageDir);
  }

  // The values are pasted in without escaping, so they must hold no quotes or backslashes. An
  // omitted previous is written as an empty string, not null, and bytes need not match the real
  // file, which the tests use to make a record fail.
  void WriteRecord(const std::string& key, const std::string& exe, std::size_t bytes,
                   const std::string& previous = "") {
    WriteFile(places.gameCacheDir / "current.json", "{\"buildKey\":\"" + key + "\",\"exe\":\"" + exe +
                                                        "\",\"exeBytes\":" + std::to_string(bytes) +
                                                        ",\"previous\":\"" + previous + "\"}\n");
  }
  // An empty relative path yields the game cache itself with a trailing slash, which chown and
  // chmod accept for a folder.
  fs::path Cache(const std::string& relative) { return places.gameCacheDir / relative; }

  // GoogleTest builds a new fixture object for each test, so trees and places are not shared
  // between tests.
  TempDir temp;
  BuildPlaces places;
};

// The check works on the text alone: builds/a/game resolves although nothing of that name was
// created. A refused path comes back empty.
TEST_F(BuildFolders, ResolvesOnlyPathsThatStayUnderBuilds) {
  EXPECT_EQ(ResolveBuildPath(places.gameCacheDir, "builds/a/game"), Cache("builds/a/game"));
  // Two dots are refused even within a name, as in a..b. The form with \/ is what the reader
  // yields for escaped slashes, since it does not decode them, and its backslashes rule it out.
  const char* refused[] = {"",
                           "build/a",
                           "/builds/a",
                           "Builds/a",
                           "builds/../x",
                           "builds/a..b/game",
                           "builds\\/a\\/game",
                           "builds/a\\game",
                           "builds/c:x",
                           "builds/..",
                           "./builds/a"};
  for (const char* value : refused) EXPECT_TRUE(ResolveBuildPath(places.gameCacheDir, value).empty()) << value;
}

// The recorded size must equal the real one and must not be 0, so an empty file fails even when
// the record says 0. Symbolic links are followed, yet the returned path is the link's own name.
TEST_F(BuildFolders, VerifiesTheExecutableBySize) {
  WriteFile(Cache("builds/a/game"), std::string(123, 'x'), 0755);
  fs::create_directories(Cache("builds/folder"));
  WriteFile(Cache("builds/empty/game"), "", 0755);
  // The target is relative to the link's folder, so it leads to builds/a/game with its 123 bytes.
  symlink("game", Cache("builds/a/link").c_str());
  struct Case {
    const char* exe; // nullptr: the member is null
    const char* bytes;
    bool verifies;
  };
  // 1230 begins with the digits of the true size 123, so comparing a mere prefix would wrongly
  // pass it; 122 is off by one.
  const Case cases[] = {
      {"builds/a/game", "123", true},       {"builds/a/link", "123", true},    {"builds/a/game", "122", false},
      {"builds/a/game", "1230", false},     {"builds/a/game", "0", false},     {nullptr, "123", false},
      {"builds/folder", "4096", false},     {"builds/empty/game", "0", false}, {"builds/missing", "123", false},
      {"builds/a/../a/game", "123", false},
  };
  for (const Case& c : cases) {
    std::string text = std::string("{\"buildKey\":\"k\",\"exe\":") +
                       (c.exe ? "\"" + std::string(c.exe) + "\"" : "null") + ",\"exeBytes\":" + c.bytes + "}";
    BuildRecord record;
    ASSERT_TRUE(ParseBuildRecord(text, record)) << text;
    fs::path verified = VerifiedGameExe(places.gameCacheDir, record);
    EXPECT_EQ(!verified.empty(), c.verifies) << text;
    // The null row never gets here, which matters because Cache would build a std::string from a
    // null pointer.
    if (c.verifies) {
      EXPECT_EQ(verified, Cache(c.exe));
    }
  }
}

TEST_F(BuildFolders, ReadyGameNeedsTheInstalledPackagesKey) {
  EXPECT_TRUE(FindReadyGame(places).empty()); // no current.json
  WriteFile(Cache("builds/a/game"), std::string(10, 'x'), 0755);
  WriteRecord(kKey, "builds/a/game", 10);
  EXPECT_EQ(FindReadyGame(places), Cache("builds/a/game"));
  WriteRecord(std::string(64, 'o'), "builds/a/game", 10);
  EXPECT_TRUE(FindReadyGame(places).empty());
  // A build of an older package still serves as the previous version.
  EXPECT_EQ(FindPreviousGame(places, {}), Cache("builds/a/game"));
  // The key matches again, but the file has 10 bytes and not 11, so the size check alone turns it
  // down.
  WriteRecord(kKey, "builds/a/game", 11);
  EXPECT_TRUE(FindReadyGame(places).empty());
}

TEST_F(BuildFolders, PreviousGameSearchOrder) {
  fs::path current = Cache("builds/new/game");
  fs::path older = Cache("builds/old/game");
  fs::path kept = places.packageDir / "update" / "previous";
  WriteFile(current, std::string(10, 'x'), 0755);
  WriteFile(older, std::string(3, 'o'), 0755); // its size is not checked
  WriteFile(kept / "launcher", "old launcher", 0755);
  WriteRecord(kKey, "builds/new/game", 10, "builds/old");

  // 1. the verified current executable, unless it is the exclusion;
  EXPECT_EQ(FindPreviousGame(places, {}), current);
  // The exclusion is compared as a written path, not as a file: with a "." element it names the
  // same program but does not exclude it. Callers must pass the spelling that the search itself
  // returns.
  EXPECT_EQ(FindPreviousGame(places, places.gameCacheDir / "builds" / "." / "new" / "game"), current);
  // 2. else the previous build's executable of the same name;
  EXPECT_EQ(FindPreviousGame(places, current), older);
  // Size 0 never verifies, so the current build is skipped even without an exclusion, while its
  // "exe" still supplies the file name for the older one.
  WriteRecord(kKey, "builds/new/game", 0, "builds/old"); // a build marked broken
  EXPECT_EQ(FindPreviousGame(places, {}), older);
  WriteFile(older, "", 0755); // cut to nothing: not playable
  EXPECT_EQ(FindPreviousGame(places, {}), kept / "launcher");
  WriteFile(older, std::string(3, 'o'), 0755);
  // 3. else the launcher kept by the last update, unless its builder was kept too.
  fs::remove(older);
  EXPECT_EQ(FindPreviousGame(places, {}), kept / "launcher");
  // A "previous" that does not resolve ends that step, not the search.
  WriteRecord(kKey, "builds/new/game", 0, "builds/../old");
  EXPECT_EQ(FindPreviousGame(places, {}), kept / "launcher");
  // Without a record neither build can be named; the kept launcher does not depend on it.
  fs::remove(places.gameCacheDir / "current.json");
  EXPECT_EQ(FindPreviousGame(places, {}), kept / "launcher");
  fs::create_directories(kept / "builder");
  EXPECT_TRUE(FindPreviousGame(places, {}).empty());
  fs::remove(kept / "builder");
  // A test that follows links would report this one as missing, so the search has to look at the
  // entry itself.
  symlink("nowhere", (kept / "builder").c_str()); // an entry, even a broken link
  EXPECT_TRUE(FindPreviousGame(places, {}).empty());
  fs::remove(kept / "builder");
  fs::remove(kept / "launcher");
  // A folder named launcher is no program. The file had to go first, since a folder cannot be made
  // over it.
  fs::create_directories(kept / "launcher");
  EXPECT_TRUE(FindPreviousGame(places, {}).empty());
}

// The launcher hands over to a program only when no other user could have
// put it there or changed it: the program and every folder from the game
// cache down to it belong to the player or root, and no one else may write
// to them (the owner's own group aside).
TEST_F(BuildFolders, HandsOverOnlyToAGameNoOtherUserCanChange) {
  const fs::path game = Cache("builds/a/game");
  const unsigned nobody = kUnprivilegedUid;
  // Each row spoils or varies the owner, group or mode of one entry in an otherwise good tree, so
  // a refusal can be traced to that entry.
  const struct {
    const char* what;
    const char* entry; // changed, relative to the game cache
    unsigned uid, gid, mode;
    bool asNobody; // the player is that user rather than root
    bool passes;
    // Rows that leave this out get the plain path. Doubled slashes must not hide a folder from the
    // ownership check, and the result still equals game because path comparison treats repeated
    // separators as one.
    const char* recorded = "builds/a/game"; // the record's "exe"
  } cases[] = {
      {"as built", "builds/a/game", 0, 0, 0755, false, true},
      {"the program is another user's", "builds/a/game", nobody, 0, 0755, false, false},
      {"others may write to the program", "builds/a/game", 0, 0, 0757, false, false},
      {"a shared group may write to it", "builds/a/game", 0, nobody, 0775, false, false},
      {"the owner's own group may write to it", "builds/a/game", 0, 0, 0775, false, true},
      {"the build folder is another user's", "builds/a", nobody, 0, 0755, false, false},
      {"others may add to builds, sticky or not", "builds", 0, 0, 01777, false, false},
      {"others may write to the game cache", "", 0, 0, 0777, false, false},
      {"the program is the player's own", "builds/a/game", nobody, nobody, 0755, true, true},
      // nogroup, the primary group of nobody and of many a service: no
      // private group, since it is not named after its user.
      {"the player's primary group, shared, may write to it", "builds/a/game", nobody, nobody, 0775, true, false},
      {"root's program, for another player", "builds/a/game", 0, 0, 0755, true, true},
      {"someone else's, for another player", "builds/a/game", 1, 1, 0755, true, false},
      {"as built, named with doubled slashes", "builds/a/game", 0, 0, 0755, false, true, "builds//a//game"},
      {"the build folder is another user's, named with doubled slashes", "builds/a", nobody, 0, 0755, false, false,
       "builds//a//game"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting over removes the owners and modes set by the previous row.
    fs::remove_all(places.gameCacheDir);
    WriteFile(game, std::string(10, 'x'), 0755);
    WriteRecord(kKey, c.recorded, 10);
    const fs::path changed = Cache(c.entry);
    // Giving files to another user needs root, so these tests must run as root.
    ASSERT_EQ(chown(changed.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(changed.c_str(), c.mode), 0);
    if (c.asNobody) {
      // The comparison is made in the child, under the other user's id, and just its outcome comes
      // back as a number.
      const int found = RunInChild([&] { return FindReadyGame(places) == game ? 1 : 0; }, nobody);
      EXPECT_EQ(found, c.passes ? 1 : 0);
    } else {
      EXPECT_EQ(FindReadyGame(places), c.passes ? game : fs::path());
    }
  }
}

// The versions offered to play while a new one cannot be prepared are held
// to the same test: the build before, and the launcher an update kept.
TEST_F(BuildFolders, OffersNoPreviousGameAnotherUserCouldHaveChanged) {
  const fs::path current = Cache("builds/new/game");
  const fs::path older = Cache("builds/old/game");
  const fs::path kept = places.packageDir / "update" / "previous" / "launcher";
  WriteFile(current, std::string(10, 'x'), 0755);
  WriteFile(older, std::string(3, 'o'), 0755);
  WriteFile(kept, "old launcher", 0755);
  WriteRecord(kKey, "builds/new/game", 10, "builds/old");
  // This shows the older build is offered while its owner is right, so the refusals below come
  // from the changes made there.
  EXPECT_EQ(FindPreviousGame(places, current), older);
  // The program stays root's; owning its folder is enough to replace it, and so enough for
  // refusal.
  ASSERT_EQ(chown(Cache("builds/old").c_str(), kUnprivilegedUid, kUnprivilegedUid), 0);
  EXPECT_EQ(FindPreviousGame(places, current), kept);
  ASSERT_EQ(chmod(kept.c_str(), 0777), 0);
  EXPECT_TRUE(FindPreviousGame(places, current).empty());
  // With the file's mode restored, the next refusal can come only from its folder.
  ASSERT_EQ(chmod(kept.c_str(), 0755), 0);
  ASSERT_EQ(chmod(kept.parent_path().c_str(), 0777), 0);
  EXPECT_TRUE(FindPreviousGame(places, current).empty());
}

// A launcher of this kind kept by an update would only hand over to the
// installed one again; it is known by its usage text, wherever it lies.
TEST_F(BuildFolders, NeverOffersAKeptLauncherAsThePreviousGame) {
  const fs::path kept = places.packageDir / "update" / "previous" / "launcher";
  const std::string usage = kUsageText;
  const struct {
    const char* what;
    // In the rows, \x7f stands in a literal of its own because the E of ELF is a hex digit and
    // would join the escape. The third row starts the text 20 bytes before offset 65536, so a
    // search by blocks of that size needs an overlap; the fourth shows that its first 60
    // characters suffice.
    std::string bytes;
    bool offered;
  } cases[] = {
      {"an older game program",
       "\x7f"
       "ELF" +
           std::string(100000, 'g'),
       true},
      {"a launcher",
       "\x7f"
       "ELF" +
           std::string(1000, 'l') + usage + std::string(1000, 'l'),
       false},
      {"a launcher, its text across a read", std::string(65536 - 20, 'l') + usage, false},
      {"a launcher, its text at the very end", std::string(200000, 'l') + usage.substr(0, 60), false},
      {"a copy cut to nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(kept, c.bytes, 0755);
    // There is no current.json here and no builder beside the launcher, so the outcome rests on
    // the kept file's contents.
    EXPECT_EQ(FindPreviousGame(places, {}), c.offered ? kept : fs::path());
  }
  // A kept file that cannot be read cannot be told apart, so it is not offered.
  WriteFile(kept,
            "\x7f"
            "ELF",
            0111);
  // Root can read a file of mode 0111 regardless, so the check has to run as an unprivileged user.
  const int status = RunInChild([&] { return FindPreviousGame(places, {}).empty() ? 0 : 1; }, kUnprivilegedUid);
  EXPECT_EQ(status, 0);
}

TEST(JsonField, LooseLookup) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
  };
  // An unquoted value ends at a comma, brace or line break and keeps trailing spaces, hence "0.5
  // ". In the row that yields "c", the quoted a is found as the value of "msg", and the next colon
  // is the one after "b".
  const Case cases[] = {
      {R"({"buildKey": "abc", "buildId": "1.0"})", "buildId", "1.0"},
      {R"({"buildKey":"abc"})", "buildKey", "abc"},
      {R"({"event":"progress","frac":0.5 ,"x":1})", "frac", "0.5 "},
      {R"({"a":"line\nnext"})", "a", "line\nnext"},
      {R"({"a":"q\"t\\b\t\u0041"})", "a", "q\"t\\btu0041"},
      {R"({"a":"open)", "a", "open"},
      {R"({"a":"end\)", "a", "end\\"},
      {R"({"a":12})", "a", "12"},
      {"{\"a\":\t\r\n 12\r\n}", "a", "12"},
      {R"({"a":true,"b":2})", "a", "true"},
      {R"({"a":null})", "a", "null"},
      {R"({"a":  )", "a", ""},
      {R"({"a" 5})", "a", ""},
      {R"({"b":1})", "a", ""},
      {R"({"msg":"a","b":"c","a":"z"})", "a", "c"}, // the first occurrence, even as a value
      {R"({"aa":1,"a":2})", "a", "2"},
      {R"({"a":1,"a":2})", "a", "1"},
      {R"({"a":"x"})", "", ""},
      {"", "a", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetJsonField(c.text, c.name), c.value) << c.text << " / " << c.name;
}

// A quoted name counts here only when a colon follows it, with spaces allowed between. Where the
// name occurs solely as a value, the result is empty.
TEST(JsonField, MemberNameLookupPassesOverTheSameTextAsAValue) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
  };
  // The third text also stands in the loose table, where looking up a gives "c"; here it gives
  // "z".
  const Case cases[] = {
      {R"({"ev":"step","label":"Compiling","step":"compile"})", "step", "compile"},
      {R"({"ev":"step","label":"Compiling"})", "step", ""},
      {R"({"msg":"a","b":"c","a":"z"})", "a", "z"},
      {R"({"a" :  "x"})", "a", "x"},
      {R"({"ev":"done"})", "ev", "done"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetJsonMember(c.text, c.name), c.value) << c.text << " / " << c.name;
}

} // namespace
