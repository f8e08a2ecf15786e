// Bookmark export and history pages of a closed profile, each beside the nearest plain tool in
// the same run, interleaved, medians of 7 requests on one kept-alive connection:
//   history/page?pageSize=100 at 100,000 visits (the first page, and the 100 oldest visits by
//   cursor) beside sqlite3 running the same statement (LIMIT 101) on the same immutable file;
//   bookmarks/export of 10,000 bookmarks in 100 folders beside Python's json.load of the file.
//
//   bookmarks_bench <path of halvestra-agent>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace halvestra::testing;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;
constexpr int kVisits = 100000;
// Visit i is stored at kBase + i * 1000000, so times rise with ids. The cursor in main is worked
// out from the same base and step; change them together.
constexpr int64_t kBase = 13400000000000000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Index 3 of the 7 sorted samples. The vector must not be empty.
  return v[v.size() / 2];
}
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}
std::string textMember(const std::string& body, const std::string& name) {
  std::smatch m;
  // Takes the first match in the body and expects no space around the colon; `name` is used as
  // part of the pattern, unescaped.
  if (!std::regex_search(body, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "";
  return m[1];
}

// Base64 with the URL-safe alphabet and no padding, so the result can stand in a query string
// without escaping. "Ma" becomes "TWE" and "M" becomes "TQ".
std::string base64url(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended and spilling ones into the other
    // bytes of v.
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  // One or two bytes may be left over. They are placed at the top of the 24 bits, so the same
  // shifts apply, and give two or three characters.
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += {a[v >> 18], a[(v >> 12) & 63]};
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]};
  }
  return out;
}

// A Bookmarks file in the layout Chromium writes: indented, GUIDs and dates on every node.
void writeBookmarks(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  // Ids 1 to 3 go to the three roots. The counter is raised before use, so the first bookmark gets
  // 5.
  int id = 4;
  // Puts n in hex into the first and last group, so distinct ids give distinct GUIDs: 5 gives
  // 00000005-0000-4000-8000-000000000005. That is 36 characters and the terminator, which fits the
  // buffer.
  auto guid = [](int n) {
    char b[40];
    std::snprintf(b, sizeof b, "%08x-0000-4000-8000-%012x", n, n);
    return std::string(b);
  };
  out << "{\n   \"checksum\": \"00000000000000000000000000000000\",\n   \"roots\": {\n      \"bookmark_bar\": {\n"
         "         \"children\": [ ";
  for (int f = 0; f < 100; ++f) {
    // The separator goes before each element except the first, since JSON allows no trailing
    // comma.
    out << (f ? ", " : "") << "{\n            \"children\": [ ";
    for (int u = 0; u < 100; ++u) {
      const int n = ++id;
      out << (u ? ", " : "") << "{\n               \"date_added\": \"13400000000000000\",\n"
          << "               \"date_last_used\": \"0\",\n               \"guid\": \"" << guid(n) << "\",\n"
          << "               \"id\": \"" << n << "\",\n               \"name\": \"Bookmark " << n << "\",\n"
          << "               \"type\": \"url\",\n               \"url\": \"https://site" << n
          << ".example/path/page?q=" << n << "\"\n            }";
    }
    // The folder's own fields follow its children in the text, so it draws its id after them: the
    // first folder holds 5 to 104 and is itself 105, and the last folder is 10104.
    const int n = ++id;
    out << " ],\n            \"date_added\": \"13400000000000000\",\n            \"date_last_used\": \"0\",\n"
        << "            \"date_modified\": \"13400000000000000\",\n            \"guid\": \"" << guid(n) << "\",\n"
        << "            \"id\": \"" << n << "\",\n            \"name\": \"Folder " << f << "\",\n"
        << "            \"type\": \"folder\"\n         }";
  }
  // Writes a root with no children; `last` leaves out the comma after the final member of "roots".
  auto root = [&](const char* name, const char* title, int n, bool last) {
    out << "      \"" << name << "\": {\n         \"children\": [  ],\n         \"date_added\": \"13400000000000000\",\n"
        << "         \"date_last_used\": \"0\",\n         \"date_modified\": \"0\",\n         \"guid\": \"" << guid(n)
        << "\",\n         \"id\": \"" << n << "\",\n         \"name\": \"" << title
        << "\",\n         \"type\": \"folder\"\n      }" << (last ? "\n" : ",\n");
  };
  // Closes the bookmark bar opened at the top. Its fields are written here by hand because the
  // helper above writes an empty children list.
  out << " ],\n         \"date_added\": \"13400000000000000\",\n         \"date_last_used\": \"0\",\n"
      << "         \"date_modified\": \"0\",\n         \"guid\": \"" << guid(1) << "\",\n         \"id\": \"1\",\n"
      << "         \"name\": \"Bookmarks bar\",\n         \"type\": \"folder\"\n      },\n";
  root("other", "Other bookmarks", 2, false);
  root("synced", "Mobile bookmarks", 3, true);
  out << "   },\n   \"version\": 1\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <halvestra-agent>\n", argv[0]);
    return 2;
  }
  try {
    // Declared before the agent, so the folder object outlives the process object that uses it.
    TempDir home;
    AgentOptions o;
    o.program = argv[1];
    o.appDataDir = home.path();
    auto agent = AgentProcess::start(o);
    auto ready = agent->waitReady();
    if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
    HttpClient http(ready->port, ready->token);
    const HttpHeaders json = {{"Content-Type", "application/json"}};
    HttpResponse created = http.request("POST", "/local/v1/profiles", json, R"({"name":"bench","browser":"chrome"})");
    if (created.status != 201) throw std::runtime_error("profile creation answered " + created.body);
    const std::string profile = textMember(created.body, "id");
    // The path contains the new profile's id, so both files can only be written once the profile
    // exists.
    const std::string dir = home.path() + "/Halvestra/profiles/" + profile + "/user-data/Default";
    fs::create_directories(dir);
    const std::string history = dir + "/History";
    const std::string bookmarks = dir + "/Bookmarks";
    writeBookmarks(bookmarks);
    // Builds kVisits / 10 = 10000 urls and 100000 visits with two counting queries. Visit i points
    // at url 1 + i % 10000, so visit 1 goes to url 2 and visit 10000 to url 1. Each url gets
    // exactly 10 visits, which matches the visit_count of 10 stored with it. Ids start at 1 in the
    // new tables, so visit i also has id i, as the cursor relies on.
    const std::string schema =
        "CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT,url LONGVARCHAR,title LONGVARCHAR,visit_count "
        "INTEGER DEFAULT 0 NOT NULL,typed_count INTEGER DEFAULT 0 NOT NULL,last_visit_time INTEGER NOT NULL,hidden "
        "INTEGER DEFAULT 0 NOT NULL);CREATE INDEX urls_url_index ON urls (url);"
        "CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT,url INTEGER NOT NULL,visit_time INTEGER NOT NULL,"
        "from_visit INTEGER,transition INTEGER DEFAULT 0 NOT NULL,segment_id INTEGER,visit_duration INTEGER "
        "DEFAULT 0 NOT NULL);CREATE INDEX visits_time_index ON visits (visit_time);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(kVisits / 10) +
        ") INSERT INTO urls(url,title,visit_count,last_visit_time) SELECT 'https://site'||i||'.example/page', "
        "'Page title '||i, 10, 0 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(kVisits) +
        ") INSERT INTO visits(url,visit_time) SELECT 1+(i%" + std::to_string(kVisits / 10) + "), " +
        std::to_string(kBase) + "+i*1000000 FROM n;";
    // The SQL has single-quoted literals, so the shell argument is in double quotes. The schema
    // must therefore hold no double quote, dollar sign or backtick.
    shell("sqlite3 '" + history + "' \"" + schema + "\"");

    // The 101st oldest visit: the page after it holds the 100 oldest.
    const std::string cursor = base64url(std::to_string(kBase + 101 * 1000000LL) + ":101");
    // The id settles the order of visits with equal times. The seeded urls keep the default hidden
    // = 0, so the filter drops none of them.
    const std::string select =
        "SELECT v.visit_time, v.id, u.url, u.title, u.visit_count FROM visits v JOIN urls u ON u.id = v.url "
        "WHERE u.hidden = 0 ORDER BY v.visit_time DESC, v.id DESC LIMIT 101";
    // immutable=1 tells SQLite that the file cannot change, so it skips locking and change checks.
    // The statement is passed in single quotes and must hold none itself.
    const std::string anchorHistory =
        "sqlite3 'file:" + history + "?mode=ro&immutable=1' '" + select + "' > /dev/null";
    const std::string anchorBookmarks =
        "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + bookmarks + "'";

    // The clock stops before the status is checked. An answer other than 200 ends the run instead
    // of becoming a sample, and only its first 300 bytes go into the message.
    auto get = [&](const std::string& path) {
      const auto t0 = Clock::now();
      HttpResponse r = http.request("GET", path);
      const double t = ms(Clock::now() - t0);
      if (r.status != 200) throw std::runtime_error(path + " answered " + r.body.substr(0, 300));
      return t;
    };
    // The span includes starting the shell and the tool, whereas get() times a request to an agent
    // that is already running.
    auto tool = [&](const std::string& command) {
      const auto t0 = Clock::now();
      shell(command);
      return ms(Clock::now() - t0);
    };
    const std::string base = "/local/v1/profiles/" + profile;
    std::vector<double> first, deep, sqlite, exportTimes, python;
    // Each round adds one sample to each of the five series, so load on the machine is spread over
    // the requests and their anchors.
    for (int i = 0; i < kRuns; ++i) {
      first.push_back(get(base + "/history/page?pageSize=100"));
      sqlite.push_back(tool(anchorHistory));
      // The cursor carries the time and id of visit 101, the two sort keys. Going down from there,
      // the page holds visits 100 to 1.
      deep.push_back(get(base + "/history/page?pageSize=100&cursor=" + cursor));
      exportTimes.push_back(get(base + "/bookmarks/export"));
      python.push_back(tool(anchorBookmarks));
    }
    // All samples are taken by now, so the shutdown falls in no timed span.
    agent->sendSignal(SIGTERM);
    agent->waitExit(std::chrono::seconds(60));

    // A d / f near 1 means the oldest page costs about as much as the newest. For the export, 30
    // ms beside 60 ms for Python prints a ratio of 0.50.
    const double f = median(first), d = median(deep), s = median(sqlite), e = median(exportTimes), p = median(python);
    std::printf("history page of 100 at %d visits: first %.2f ms, oldest by cursor %.2f ms (deep/first %.2f)   "
                "anchor sqlite3 LIMIT 101: %.2f ms\n",
                kVisits, f, d, d / f, s);
    std::printf("bookmarks export of 10000 bookmarks in 100 folders: %.2f ms   anchor python json.load: %.2f ms   "
                "ratio %.2f\n",
                e, p, e / p);
  } catch (const std::exception& e) {
    // Exit status 1 marks a failed run, 2 a wrong call and 0 a run that printed its figures.
    std::fprintf(stderr, "bookmarks_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
