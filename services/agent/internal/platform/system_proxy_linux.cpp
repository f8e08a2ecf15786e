/*
 * Gathers the proxy setup from the environment, the user's dconf file and the machine's
 * environment file into one nativeSystemProxy. readNativeSystemProxyFrom fills the user part from
 * the variables, and turns to dconf only when no variable is set; the default part comes from the
 * machine file. Both sets of variables pass through pickVariables and manualString, so they share
 * name precedence and text form. A source that exists but cannot be read or parsed fails the whole
 * call instead of giving a partial result. Proxy text can carry a user name and password, which is
 * why buffers are overwritten along the way.
 */
#include "internal/platform/system_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"

namespace halvestra::platform {
namespace {

constexpr size_t maxValueBytes = 8192;
constexpr size_t maxFileBytes = 16 * 1024 * 1024;

// clear() alone only sets the length to zero and would leave the characters in the buffer.
void wipeText(std::string& s) {
  if (!s.empty()) secureWipe(s.data(), s.size());
  s.clear();
}

// A setting's text: at most 8192 bytes of UTF-8 without NUL.
bool acceptableValue(std::string_view v) {
  return v.size() <= maxValueBytes && json::isValidUtf8(v) && v.find('\0') == std::string_view::npos;
}

// The file's bytes; nullopt when it does not exist; an error when it exists but cannot be read.
Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  // With O_NOFOLLOW the open fails when the last path component is a symbolic link; that counts as
  // unreadable, not as missing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // ENOTDIR means a parent in the path is no directory, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return fail(systemProxyUnverified());
  }
  struct stat st {};
  // st_size sets the buffer size below, so it has to come from a regular file and stay within 16
  // MiB.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > maxFileBytes) {
    ::close(fd);
    return fail(systemProxyUnverified());
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 here means the file shrank after fstat; the length check below turns that into a
    // failure. Bytes appended after fstat are not read.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != out.size()) {
    wipeText(out);
    return fail(systemProxyUnverified());
  }
  return std::optional<std::string>(std::move(out));
}

// The four proxy variables, the lower-case name first and the upper-case one only when the
// lower-case one is unset or empty.
struct proxyVariables {
  std::string http, https, all, no;
  // no_proxy alone is enough to count as set, and then the desktop database is not consulted.
  bool any() const { return !http.empty() || !https.empty() || !all.empty() || !no.empty(); }
  void wipe() {
    wipeText(http);
    wipeText(https);
    wipeText(all);
    wipeText(no);
  }
};

// Asks get for each pair of names and stores the value through a pointer to member, so one loop
// fills all four fields. An unset pair leaves its field empty, while one unacceptable value wipes
// what was gathered and fails the whole set. The process environment and the parsed machine file
// differ only in the get they pass.
Result<proxyVariables> pickVariables(const std::function<std::optional<std::string>(const char*)>& get) {
  proxyVariables v;
  struct Name {
    const char* lower;
    const char* upper;
    std::string proxyVariables::*field;
  } names[] = {{"http_proxy", "HTTP_PROXY", &proxyVariables::http},
               {"https_proxy", "HTTPS_PROXY", &proxyVariables::https},
               {"all_proxy", "ALL_PROXY", &proxyVariables::all},
               {"no_proxy", "NO_PROXY", &proxyVariables::no}};
  for (const Name& n : names) {
    std::optional<std::string> value = get(n.lower);
    if (!value || value->empty()) value = get(n.upper);
    if (!value) continue;
    if (!acceptableValue(*value)) {
      wipeText(*value);
      v.wipe();
      return fail(systemProxyUnverified());
    }
    v.*(n.field) = std::move(*value);
  }
  return v;
}

// "http=V;https=V;V", each V with one trailing "/" removed.
std::string manualString(const proxyVariables& v) {
  std::string out;
  auto add = [&](std::string_view prefix, std::string_view value) {
    if (value.empty()) return;
    if (value.back() == '/') value.remove_suffix(1);
    if (!out.empty()) out += ';';
    out += prefix;
    out += value;
  };
  add("http=", v.http);
  add("https=", v.https);
  add("", v.all);
  return out;
}

// /etc/environment: NAME=VALUE lines, an optional "export ", one pair of quotes removed, "#"
// comments.
Result<std::map<std::string, std::string>> parseEnvironmentFile(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // pos equals the size when the text is empty or ends in a newline; that last empty line is
  // skipped like other blank ones.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
      return s;
    };
    line = trim(line);
    if (line.empty() || line.front() == '#') {
      if (end == text.size()) break;
      continue;
    }
    // Seven characters drop the word and one space, and trim takes any further ones, so "export
    // A=1" gives the name A.
    if (line.starts_with("export ")) line = trim(line.substr(7));
    const size_t eq = line.find('=');
    // A line that is neither blank, comment nor assignment fails the whole file, so a damaged file
    // cannot pass for one that sets no proxy.
    if (eq == 0 || eq == std::string_view::npos) return fail(systemProxyUnverified());
    std::string_view name = line.substr(0, eq);
    for (char c : name) {
      if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
        return fail(systemProxyUnverified());
      }
    }
    std::string_view value = line.substr(eq + 1);
    // The length check keeps a lone quote from being taken as both the opening and the closing
    // one. Quotes that do not match stay part of the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A later line with the same name replaces the earlier one.
    out[std::string(name)] = std::string(value);
    if (end == text.size()) break;
  }
  return out;
}

// ---- The desktop settings database (GVDB) ------------------------------------------------------

uint32_t le32(std::string_view b, size_t at) {
  // Works byte by byte, so neither alignment nor the host's byte order matters: 01 02 00 00 gives
  // 0x201. Nothing is bounds-checked here; the caller must ensure that four bytes exist from at
  // on.
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}
uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// One typed value of the database: the serialized bytes and the type string.
struct dconfValue {
  std::string type;
  std::string bytes;
};

// Reads every key of the root table with its value. Byte-swapped files and nested tables other
// than dconf's own path tables are not expected and fail the read.
Result<std::map<std::string, dconfValue>> readGvdb(std::string_view file) {
  // The first pass unpacks and range-checks the item records, the second builds full key names
  // from the parent links and splits the values. Offsets come from the file itself, so each is
  // compared with the available size before it is used for slicing.
  const Error bad = systemProxyUnverified();
  // The fixed header takes 24 bytes: the signature, the version at 8, options at 12, and the start
  // and end of the root table at 16 and 20.
  if (file.size() < 24 || file.substr(0, 8) != "GVariant") return fail(bad);
  if (le32(file, 8) != 0) return fail(bad);
  const uint32_t rootStart = le32(file, 16), rootEnd = le32(file, 20);
  // The order of the tests matters: rootEnd - rootStart is unsigned and would wrap if start lay
  // behind end. The 8 bytes are the table's own header.
  if (rootStart > rootEnd || rootEnd > file.size() || rootEnd - rootStart < 8 || rootStart % 4 != 0) return fail(bad);
  std::string_view table = file.substr(rootStart, rootEnd - rootStart);
  // The low 27 bits count the bloom filter's words and the upper five hold its shift, which a full
  // scan of the items does not need.
  const uint32_t bloomWords = le32(table, 0) & ((1u << 27) - 1);
  const uint32_t buckets = le32(table, 4);
  // Bloom words and hash buckets, four bytes each, stand between the table header and the 24-byte
  // items. One bloom word and five buckets put the items at 8 + 6 * 4 = 32, and an 80-byte table
  // then holds (80 - 32) / 24 = 2 of them. The sum is 64-bit so that large counts cannot wrap.
  const uint64_t itemsStart = 8 + (static_cast<uint64_t>(bloomWords) + buckets) * 4;
  if (itemsStart > table.size() || (table.size() - itemsStart) % 24 != 0) return fail(bad);
  const size_t count = static_cast<size_t>((table.size() - itemsStart) / 24);
  struct Item {
    uint32_t parent;
    std::string key;
    char type;
    uint32_t start, end;
  };
  std::vector<Item> items(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(itemsStart) + i * 24;
    Item& it = items[i];
    it.parent = le32(table, at + 4);
    const uint32_t keyStart = le32(table, at + 8);
    const uint16_t keySize = le16(table, at + 12);
    it.type = table[at + 14];
    it.start = le32(table, at + 16);
    it.end = le32(table, at + 20);
    // Key offsets count from the start of the file, not of the table.
    if (static_cast<uint64_t>(keyStart) + keySize > file.size()) return fail(bad);
    it.key.assign(file.substr(keyStart, keySize));
    // 0xFFFFFFFF marks an item without a parent. Other values must be valid indexes, because the
    // walk below uses them unchecked.
    if (it.parent != 0xFFFFFFFFu && it.parent >= count) return fail(bad);
  }
  std::map<std::string, dconfValue> out;
  for (size_t i = 0; i < count; ++i) {
    // Items of other types give no entry of their own, but their keys still serve as prefixes for
    // the items below them.
    if (items[i].type != 'v') continue;
    std::string name = items[i].key;
    uint32_t parent = items[i].parent;
    for (size_t depth = 0; parent != 0xFFFFFFFFu; ++depth) {
      // A chain longer than the number of items must contain a loop, so this ends the walk on a
      // cyclic file.
      if (depth > count) return fail(bad);
      // Each item stores only its own segment: "mode" below "proxy/" below "system/" below "/"
      // becomes "/system/proxy/mode".
      name = items[parent].key + name;
      parent = items[parent].parent;
    }
    if (items[i].start > items[i].end || items[i].end > file.size()) return fail(bad);
    std::string_view variant = file.substr(items[i].start, items[i].end - items[i].start);
    // A variant: the child's bytes, a NUL, then the child's type string.
    const size_t nul = variant.rfind('\0');
    if (nul == std::string_view::npos) return fail(bad);
    // Splitting at the last NUL keeps a string's own terminator: "manual", NUL, NUL, "s" gives the
    // type "s" and the bytes "manual" plus one NUL, which dconfString requires.
    out[name] = dconfValue{std::string(variant.substr(nul + 1)), std::string(variant.substr(0, nul))};
  }
  return out;
}

// An absent key gives nullopt, but a key with the wrong type or unacceptable text is an error.
// dconfInt and dconfStrings make the same split, so callers apply defaults only to keys that are
// absent.
Result<std::optional<std::string>> dconfString(const std::map<std::string, dconfValue>& db, const std::string& key) {
  auto it = db.find(key);
  if (it == db.end()) return std::optional<std::string>{};
  const dconfValue& v = it->second;
  if (v.type != "s" || v.bytes.empty() || v.bytes.back() != '\0') return fail(systemProxyUnverified());
  std::string text = v.bytes.substr(0, v.bytes.size() - 1);
  if (!acceptableValue(text)) return fail(systemProxyUnverified());
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<int32_t>> dconfInt(const std::map<std::string, dconfValue>& db, const std::string& key) {
  auto it = db.find(key);
  if (it == db.end()) return std::optional<int32_t>{};
  const dconfValue& v = it->second;
  if (v.type != "i" || v.bytes.size() != 4) return fail(systemProxyUnverified());
  return std::optional<int32_t>(static_cast<int32_t>(le32(v.bytes, 0)));
}

Result<std::optional<std::vector<std::string>>> dconfStrings(const std::map<std::string, dconfValue>& db,
                                                             const std::string& key) {
  auto it = db.find(key);
  if (it == db.end()) return std::optional<std::vector<std::string>>{};
  const dconfValue& v = it->second;
  if (v.type != "as") return fail(systemProxyUnverified());
  std::vector<std::string> out;
  const std::string_view b = v.bytes;
  // An empty array has no bytes at all. It is returned as a present, empty list, so it replaces
  // the default ignore-hosts instead of falling back to them.
  if (b.empty()) return std::optional<std::vector<std::string>>(std::move(out));
  // The width of the offsets depends on the size of the whole array, the offset table included.
  const size_t width = b.size() <= 0xFF ? 1 : b.size() <= 0xFFFF ? 2 : 4;
  auto offsetAt = [&](size_t at) -> size_t {
    size_t o = 0;
    for (size_t k = width; k-- > 0;) o = (o << 8) | static_cast<unsigned char>(b[at + k]);
    return o;
  };
  if (b.size() < width) return fail(systemProxyUnverified());
  // The last offset is the end of the last string and therefore also where the table begins. "a"
  // and "bc" are stored as 61 00 62 63 00 02 05: seven bytes, width 1, last byte 5, so the table
  // starts at 5 and holds 7 - 5 = 2 offsets, the ends 2 and 5.
  const size_t tableStart = offsetAt(b.size() - width);
  if (tableStart > b.size() || (b.size() - tableStart) % width != 0) return fail(systemProxyUnverified());
  const size_t n = (b.size() - tableStart) / width;
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t end = offsetAt(tableStart + i * width);
    // Even an empty string takes one byte for its NUL, so an end equal to its start is malformed;
    // refusing it also keeps end - 1 inside the current string.
    if (end < start || end > tableStart || end == start || b[end - 1] != '\0') return fail(systemProxyUnverified());
    std::string text(b.substr(start, end - start - 1));
    if (!acceptableValue(text)) return fail(systemProxyUnverified());
    out.push_back(std::move(text));
    start = end;
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// The user's desktop settings; nullopt when the database or the mode is not there.
Result<std::optional<nativeSystemProxy>> readDesktopSettings(const std::string& path) {
  auto file = readWholeFile(path);
  if (!file) return fail(file.error());
  if (!*file) return std::optional<nativeSystemProxy>{};
  auto db = readGvdb(**file);
  // readGvdb returns copies, so the raw bytes can go now; wiping before the error check covers
  // both outcomes.
  wipeText(**file);
  if (!db) return fail(db.error());
  auto mode = dconfString(*db, "/system/proxy/mode");
  if (!mode) return fail(mode.error());
  if (!*mode) return std::optional<nativeSystemProxy>{};
  nativeSystemProxy out;
  // A stored mode is enough for this, even one that is neither manual nor auto: the user's
  // settings then exist and name no proxy.
  out.userAvailable = true;
  if (**mode == "manual") {
    struct Kind {
      const char* path;
      const char* prefix;
      int32_t defaultPort;
    } kinds[] = {{"/system/proxy/http/", "http=", 8080}, {"/system/proxy/https/", "https=", 0},
                 {"/system/proxy/socks/", "socks5://", 0}};
    for (const Kind& k : kinds) {
      auto host = dconfString(*db, std::string(k.path) + "host");
      if (!host) return fail(host.error());
      auto port = dconfInt(*db, std::string(k.path) + "port");
      if (!port) return fail(port.error());
      if (!*host || (*host)->empty()) continue;
      if (!out.userProxy.empty()) out.userProxy += ';';
      out.userProxy += std::string(k.prefix) + **host + ":" + std::to_string(port->value_or(k.defaultPort));
    }
    auto ignore = dconfStrings(*db, "/system/proxy/ignore-hosts");
    if (!ignore) return fail(ignore.error());
    // dconf stores only values that were set, so the default for an absent key has to be supplied
    // here, as with the ports above.
    std::vector<std::string> hosts = ignore->value_or(std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"});
    for (const std::string& h : hosts) {
      if (!out.userBypass.empty()) out.userBypass += ';';
      out.userBypass += h;
    }
  } else if (**mode == "auto") {
    auto url = dconfString(*db, "/system/proxy/autoconfig-url");
    if (!url) return fail(url.error());
    if (*url && !(*url)->empty()) {
      out.pac = **url;
    } else {
      // Automatic mode without a script address leaves the script to be discovered.
      out.autoDetect = true;
    }
  }
  // Each piece passed the limit by itself, but the joined text can still exceed it.
  if (out.userProxy.size() > maxValueBytes || out.userBypass.size() > maxValueBytes) {
    out.wipe();
    return fail(systemProxyUnverified());
  }
  return std::optional<nativeSystemProxy>(std::move(out));
}

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

void nativeSystemProxy::wipe() {
  wipeText(userProxy);
  wipeText(pac);
  wipeText(userBypass);
  wipeText(defaultProxy);
  wipeText(defaultBypass);
  userAvailable = false;
  autoDetect = false;
  defaultAccess = 0;
}

Error systemProxyUnverified() {
  return Error::fromApi(
      apiError{409, "system_proxy_unverified", "系统代理配置或读取资源未完整确认；未返回部分诊断"});
}

systemProxySources defaultSystemProxySources() {
  systemProxySources s;
  s.env = processEnv;
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    config = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    config = std::string(h) + "/.config";
  }
  // Without either variable the path stays empty, and the reader then skips the desktop database.
  if (!config.empty()) s.dconfPath = config + "/dconf/user";
  s.machineEnvironmentPath = "/etc/environment";
  return s;
}

Result<nativeSystemProxy> readNativeSystemProxy(const Context& ctx) {
  return readNativeSystemProxyFrom(ctx, defaultSystemProxySources());
}

// ctx is checked before the first source, between the user and machine parts and at the end; from
// the second check on, a failure wipes what out already holds.
Result<nativeSystemProxy> readNativeSystemProxyFrom(const Context& ctx, const systemProxySources& sources) {
  if (auto err = ctx.err()) return fail(*err);
  nativeSystemProxy out;
  auto vars = pickVariables(sources.env);
  if (!vars) return fail(vars.error());
  if (vars->any()) {
    out.userAvailable = true;
    out.userProxy = manualString(*vars);
    out.userBypass = vars->no;
  } else if (!sources.dconfPath.empty()) {
    auto desktop = readDesktopSettings(sources.dconfPath);
    if (!desktop) return fail(desktop.error());
    // This replaces the whole of out, so it has to come before the default fields are filled.
    if (*desktop) out = std::move(**desktop);
  }
  vars->wipe();
  if (auto err = ctx.err()) {
    out.wipe();
    return fail(*err);
  }
  auto file = readWholeFile(sources.machineEnvironmentPath);
  if (!file) {
    out.wipe();
    return fail(file.error());
  }
  // Set before the file is examined, so a missing file reports direct access. A file with only
  // no_proxy also keeps this value, though defaultBypass is filled.
  out.defaultAccess = systemProxyNoProxy;
  if (*file) {
    auto parsed = parseEnvironmentFile(**file);
    wipeText(**file);
    if (!parsed) {
      out.wipe();
      return fail(parsed.error());
    }
    auto machine = pickVariables([&](const char* name) -> std::optional<std::string> {
      auto it = parsed->find(name);
      if (it == parsed->end()) return std::nullopt;
      return it->second;
    });
    // The lookup handed out copies, so the parsed values can be wiped whether or not pickVariables
    // succeeded.
    for (auto& [name, value] : *parsed) wipeText(value);
    if (!machine) {
      out.wipe();
      return fail(machine.error());
    }
    out.defaultProxy = manualString(*machine);
    out.defaultBypass = machine->no;
    machine->wipe();
    if (!out.defaultProxy.empty()) out.defaultAccess = systemProxyNamedProxy;
  }
  if (auto err = ctx.err()) {
    out.wipe();
    return fail(*err);
  }
  return out;
}

}  // namespace halvestra::platform
