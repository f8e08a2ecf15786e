/*
 * Tests the tar writer and reader against each other and against Python's tarfile and the tar
 * command, so python3 and a tar that knows the gnu and posix formats must be on the path. Archives
 * are built in memory by TarWriter or on disk by the tools in a temporary directory. The helpers
 * readAll and readCacheForm then run a TarReader to its end or first error and hand back what they
 * saw for comparison. The general form shares the entries of kItems, while the cache form has its
 * own members and a table of refused archives.
 */
#include "profiledata/tar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

using halvestra::testing::TempDir;

// A command's output, with its exit status appended when it failed.
std::string run(const std::string& command) {
  testing::ShellResult r = testing::runShell(command);
  // Tests compare the output with "", so a command that fails without printing anything still has
  // to leave a trace.
  if (r.status != 0) r.out += "<exit " + std::to_string(r.status) + ">";
  return r.out;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // command started next reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened gives an empty vector rather than a failure.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One expected entry. Directories carry their trailing "/" in the name and have no content, as the
// general form writes them.
struct Item {
  std::string name;
  char type;
  std::string content;
};

// Names that fit ustar, one just too long, one not ASCII, a long directory.
const std::string kLong = std::string(60, 'a') + "/" + std::string(40, 'b');  // 101 bytes
// At 121 bytes this also goes through the shortened ustar name that must keep its final "/".
const std::string kLongDir = std::string(120, 'd') + "/";
// Must stay below kLong and kLongDir, since objects like these are initialized in the order they
// are defined. The sizes cover the edges: 1500 bytes need 36 bytes of padding, an empty file has a
// header alone, and a name of exactly 100 bytes fills its field without a NUL.
const std::vector<Item> kItems = {
    {"Default/", '5', ""},
    {"Default/Cookies", '0', std::string(1500, 'c')},
    {"Default/empty", '0', ""},
    {"Local State", '0', "{\"a\":1}"},
    {std::string(100, 'x'), '0', "exactly one hundred"},
    {kLong, '0', "long"},
    {"Default/书签", '0', "unicode"},
    {kLongDir, '5', ""},
};

// Writes kItems in the general form, one header and at most one piece of content for each. The
// mode bits let the owner enter the directories and read the files once tar has extracted them.
std::vector<uint8_t> writeArchive() {
  MemorySink sink;
  TarWriter tw(sink);
  for (const Item& it : kItems) {
    TarEntry e{it.name, it.type, static_cast<int64_t>(it.content.size()), it.type == '5' ? 0700u : 0600u, 1700000000};
    EXPECT_TRUE(tw.writeHeader(e)) << it.name;
    if (!it.content.empty()) EXPECT_TRUE(tw.writeData(bytes(it.content)));
  }
  EXPECT_TRUE(tw.finish());
  return sink.data;
}

TEST(Tar, WriterOutputIsStrictAndOthersReadIt) {
  TempDir dir;
  auto archive = writeArchive();
  const std::string path = dir.join("a.tar");
  writeFile(path, archive);
  // Ends with exactly two zero blocks and nothing after, no blocking padding.
  ASSERT_EQ(archive.size() % 512, 0u);
  // The iterators below step back from the end, so a shorter archive has to stop the test here.
  ASSERT_GE(archive.size(), 1024u);
  EXPECT_TRUE(std::all_of(archive.end() - 1024, archive.end(), [](uint8_t c) { return c == 0; }));
  // The block before the end marker is the header of the last item, a directory without content,
  // so it cannot be all zeros.
  EXPECT_FALSE(std::all_of(archive.end() - 1536, archive.end() - 1024, [](uint8_t c) { return c == 0; }));

  // Python's tarfile: names, types, sizes, contents, and which members came with a PAX path.
  const std::string script =
      "import json,sys,tarfile\n"
      "t=tarfile.open(sys.argv[1],'r:')\n"
      "out=[]\n"
      "for m in t.getmembers():\n"
      "  d=t.extractfile(m).read().decode() if m.isfile() else ''\n"
      "  out.append([m.name+('/' if m.isdir() else ''),m.type.decode(),m.size,d,sorted(m.pax_headers.keys())])\n"
      "print(json.dumps(out))\n";
  // tarfile drops the "/" from directory names, so the script puts it back to match kItems. Mode
  // 'r:' reads only uncompressed archives.
  writeFile(dir.join("read.py"), bytes(script));
  auto listed = json::parse(run("python3 " + dir.join("read.py") + " " + path));
  // The command runs a second time only when parsing failed, to show its raw output in the
  // message.
  ASSERT_TRUE(listed) << run("python3 " + dir.join("read.py") + " " + path);
  ASSERT_EQ(listed->items().size(), kItems.size());
  for (size_t i = 0; i < kItems.size(); ++i) {
    const auto& m = listed->items()[i].items();
    const Item& it = kItems[i];
    EXPECT_EQ(m[0].asString(), it.name);
    EXPECT_EQ(m[1].asString(), std::string(1, it.type));
    EXPECT_EQ(*m[2].asInt64(), static_cast<int64_t>(it.content.size()));
    EXPECT_EQ(m[3].asString(), it.content);
    // States the general form's rule independently of the writer: kLong, kLongDir and the name
    // with Chinese characters need a PAX path, and the name of exactly 100 bytes does not.
    const bool needsPax = it.name.size() > 100 ||
                          std::any_of(it.name.begin(), it.name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    EXPECT_EQ(json::write(m[4]), needsPax ? "[\"path\"]" : "[]") << it.name;
  }

  // GNU tar extracts the same tree.
  const std::string out = dir.join("out");
  // Errors are merged into the output, so even a warning from tar fails the comparison with an
  // empty string.
  EXPECT_EQ(run("mkdir " + out + " && tar -xf " + path + " -C " + out + " 2>&1"), "");
  for (const Item& it : kItems) {
    if (it.type == '0') EXPECT_EQ(readFile(out + "/" + it.name), bytes(it.content)) << it.name;
  }
}

// Returns the entries read before the end or the first error. An entry whose content fails is left
// out, and *error is written only on failure, so a caller that reuses the string must clear it.
std::vector<Item> readAll(const std::vector<uint8_t>& archive, std::string* error = nullptr) {
  MemorySource src(archive);
  TarReader tr(src);
  std::vector<Item> out;
  for (;;) {
    auto e = tr.next();
    if (!e) {
      if (error) *error = e.error().message();
      return out;
    }
    // A result without an entry is the end marker, unlike the failed result handled above.
    if (!*e) return out;
    std::string content;
    // 700 is not a multiple of 512, so the reads do not line up with the blocks and 1500 bytes
    // take at least three of them.
    std::vector<uint8_t> buf(700);
    for (;;) {
      auto n = tr.readData(buf);
      if (!n) {
        if (error) *error = n.error().message();
        return out;
      }
      if (*n == 0) break;
      content.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    out.push_back({(*e)->name, (*e)->type, content});
  }
}

TEST(Tar, ReaderTakesArchivesOfOtherWriters) {
  TempDir dir;
  // The same tree written by Python (PAX) and by GNU tar (POSIX format), read back here.
  const std::string src = dir.join("src");
  // The archive is opened before the change of directory, so its path is still resolved from where
  // the script started, and the entries are named relative to the tree.
  const std::string script =
      "import sys,tarfile,os\n"
      "t=tarfile.open(sys.argv[1],'w',format=tarfile.PAX_FORMAT)\n"
      "os.chdir(sys.argv[2])\n"
      "for n in sorted(os.listdir('.')):\n"
      "  t.add(n)\n"
      "t.close()\n";
  writeFile(dir.join("write.py"), bytes(script));
  // "Default/" and 120 letters make 128 bytes, more than the name field holds, so both tools have
  // to use their way of storing long names.
  ASSERT_EQ(run("mkdir -p " + src + "/Default/" + std::string(120, 'd') + " && printf cookie > " + src +
                "/Default/Cookies && printf u > '" + src + "/Default/书签'"),
            "");
  for (const std::string& maker :
       {"python3 " + dir.join("write.py") + " " + dir.join("py.tar") + " " + src,
        "tar --format=posix -cf " + dir.join("gnu.tar") + " -C " + src + " Default"}) {
    ASSERT_EQ(run(maker), "") << maker;
  }
  for (const char* name : {"py.tar", "gnu.tar"}) {
    std::string error;
    auto items = readAll(readFile(dir.join(name)), &error);
    EXPECT_EQ(error, "") << name;
    std::map<std::string, std::string> got;
    // Type and content are joined so that one comparison checks both: "0cookie" is a regular file
    // holding "cookie". An entry that is missing shows up as an empty string.
    for (const Item& it : items) got[it.name] = std::string(1, it.type) + it.content;
    EXPECT_EQ(got["Default/Cookies"], "0cookie") << name;
    EXPECT_EQ(got["Default/书签"], "0u") << name;
    // Both spellings pass because the reader hands out the directory name as the archive stores
    // it, with or without the "/".
    EXPECT_TRUE(got.contains("Default/" + std::string(120, 'd') + "/") || got.contains("Default/" + std::string(120, 'd')))
        << name;
  }
}

TEST(Tar, ReaderRefusesDamage) {
  auto good = writeArchive();
  std::string error;
  EXPECT_EQ(readAll(good, &error).size(), kItems.size());
  EXPECT_EQ(error, "");

  auto badSum = good;
  // Flipping the lowest bit of the first name byte changes the sum by one, so neither the unsigned
  // nor the signed checksum matches.
  badSum[0] ^= 1;
  readAll(badSum, &error);
  EXPECT_EQ(error, "archive/tar: invalid header");

  // Cut inside a file's content: the content read fails, not a quiet short file.
  std::vector<uint8_t> cut(good.begin(), good.begin() + 512 + 512 + 700);
  // The 1724 bytes hold the headers of "Default/" and "Default/Cookies" and 700 of the 1500
  // content bytes, so the reader runs dry with 800 still due.
  readAll(cut, &error);
  EXPECT_EQ(error, "unexpected EOF");

  // What follows the first zero block is not read.
  auto trailing = good;
  trailing.resize(good.size() - 512);
  trailing.insert(trailing.end(), 512, 0xEE);
  // The text of the previous case would otherwise still be there, as a successful readAll does not
  // touch it.
  error.clear();
  EXPECT_EQ(readAll(trailing, &error).size(), kItems.size());
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

// Reads a whole archive in the cache form; the error of the first refusal, and how many bytes
// of the source were left unread after the end.
std::pair<std::string, size_t> readCacheForm(const std::vector<uint8_t>& archive, std::vector<std::string>* names = nullptr) {
  MemorySource src(archive);
  // Content is never read here, so each call to next() also has to skip the file before it.
  TarReader tr(src, TarMode::cache);
  for (;;) {
    auto e = tr.next();
    if (!e) return {e.error().message(), 0};
    if (!*e) break;
    if (names) names->push_back((*e)->name);
  }
  // The source is read directly once the reader is done. This works because the reader asks for
  // exactly the blocks it needs and keeps no bytes read ahead.
  size_t left = 0;
  uint8_t b[4096];
  for (;;) {
    auto n = src.read(b);
    if (!n || *n == 0) break;
    left += *n;
  }
  return {"", left};
}

// Recomputes the checksum of the header block starting at offset header, after a test has changed
// one of its bytes. The field must hold spaces before the sum is taken, and snprintf then writes
// six digits and a NUL over the first seven.
void fixChecksum(std::vector<uint8_t>& a, size_t header) {
  std::fill(a.begin() + header + 148, a.begin() + header + 156, ' ');
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += a[header + i];
  std::snprintf(reinterpret_cast<char*>(a.data() + header + 148), 8, "%06o", sum);
  a[header + 155] = ' ';
}

// The cache form: long ASCII names split into prefix and name, any other name in one "path"
// record, no "/" after a directory; the reader takes nothing else and reads exactly through the
// two zero blocks, so that whatever follows them stays for the caller to see.
TEST(Tar, CacheFormIsStrict) {
  TempDir dir;
  const std::vector<std::pair<std::string, char>> members = {
      {"http_cache", '5'},
      {"http_cache/" + std::string(120, 'a') + "/f", '0'},  // prefix and name
      {"http_cache/" + std::string(300, 'b'), '0'},         // too long to split
      {"http_cache/书签", '0'},
  };
  MemorySink sink;
  TarWriter w(sink, TarMode::cache);
  for (const auto& [name, type] : members) {
    // Each file holds the single byte "z", so every one of them also needs padding.
    ASSERT_TRUE(w.writeHeader(TarEntry{name, type, type == '0' ? 1 : 0, type == '0' ? 0600u : 0700u, 0}));
    if (type == '0') ASSERT_TRUE(w.writeData(bytes("z")));
  }
  ASSERT_TRUE(w.finish());
  writeFile(dir.join("cache.tar"), sink.data);
  std::string expected;
  for (const auto& m : members) expected += m.first + "\n";
  EXPECT_EQ(run("python3 -c \"import tarfile,sys\nfor m in tarfile.open(sys.argv[1]): print(m.name)\" " +
                dir.join("cache.tar")),
            expected);
  std::vector<std::string> names;
  // Zero bytes left shows that the reader consumed the second zero block as well, not just the
  // first.
  EXPECT_EQ(readCacheForm(sink.data, &names), (std::pair<std::string, size_t>{"", 0}));
  EXPECT_EQ(names.size(), members.size());

  ASSERT_EQ(run("mkdir -p " + dir.join("t") + " && printf x > " + dir.join("t/f") + " && ln -s f " + dir.join("t/l")), "");
  // make builds the archive only when its case runs. The tool cases all write the same x.tar, so
  // building them all up front would leave just the last one.
  struct Case {
    std::string name;
    std::function<std::vector<uint8_t>()> make;
    std::string error;
    size_t left;
  };
  auto tool = [&](const std::string& command) {
    // command is copied because the parameter is gone by the time the returned function runs; dir
    // outlives the table and can be held by reference.
    return [&, command] {
      EXPECT_EQ(run(command), "");
      return readFile(dir.join("x.tar"));
    };
  };
  const std::string x = dir.join("x.tar");
  // The symbolic link is refused early, as tar's posix format puts records such as times in an "x"
  // header before it. The comment record comes in a "g" header, hence the type error. Python fills
  // the file up to 10240 bytes, and the reader takes four blocks of that, leaving 8192.
  const std::vector<Case> cases = {
      {"GNU format", tool("tar --format=gnu -cf " + x + " -C " + dir.join("t") + " f"), "archive/tar: invalid header", 0},
      {"a symbolic link", tool("tar --format=posix -cf " + x + " -C " + dir.join("t") + " l"),
       "archive/tar: unsupported PAX record", 0},
      {"another PAX record",
       tool("python3 -c \"import tarfile,sys\nt=tarfile.open(sys.argv[1],'w',format=tarfile.PAX_FORMAT,"
            "pax_headers={'comment':'c'})\nt.add(sys.argv[2],'f')\nt.close()\" " + x + " " + dir.join("t/f")),
       "archive/tar: unsupported entry type", 0},
      {"padding of a record size",
       tool("python3 -c \"import tarfile,sys\nt=tarfile.open(sys.argv[1],'w',format=tarfile.USTAR_FORMAT)\n"
            "t.add(sys.argv[2],'f')\nt.close()\" " + x + " " + dir.join("t/f")),
       "", 10240 - 4 * 512},  // header, content, two zero blocks
      {"NUL type", [&] {
         auto a = sink.data;
         a[156] = 0;
         // Without a new checksum the block would be refused as an invalid header before its type
         // is looked at.
         fixChecksum(a, 0);
         return a;
       }, "archive/tar: unsupported entry type", 0},
      {"a header after one zero block", [&] {
         auto a = sink.data;
         // Takes off both zero blocks, then adds one back followed by a valid header, so only the
         // check of the second end block can fail.
         a.resize(a.size() - 1024);
         a.insert(a.end(), 512, 0);
         std::vector<uint8_t> again(sink.data.begin(), sink.data.begin() + 512);
         a.insert(a.end(), again.begin(), again.end());
         return a;
       }, "archive/tar: invalid end of archive", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [error, left] = readCacheForm(c.make());
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace halvestra
