/*
 * Reads a Chrome extension manifest from raw JSON and reduces it to an identity (name, version,
 * description) plus facts about its declarations. The main pass at the end walks the top-level
 * members once and hands known keys to the parsers above it, which take their tokens from the same
 * reader in strict sequence. Permissions and content script match patterns are kept as text, while
 * the other declarations mostly become counts and presence flags. One running byte total, budget,
 * is passed by reference through the parsers and bounds the declared text of the whole manifest.
 * Parsing is all or nothing: a refusal at any depth ends the pass without a result, so half-filled
 * counters never reach a caller.
 */
#include "extensions/extension_manifest.h"

#include <array>
#include <charconv>
#include <unordered_set>

#include "core/strict_json.h"
#include "extensions/manifest_reading.h"

namespace halvestra {

using namespace manifestreading;
using json::Token;
using json::TokenKind;
using json::TokenReader;

// Carries a fixed status, code and message and takes no argument, so it cannot say which check
// failed. The message tells the user that no partial list was returned, and a caller that sends
// this error must therefore not send entries along with it.
Error extensionInventoryError() {
  return Error::fromApi(apiError{422, "extensions_inventory_unverified",
                                 "Chrome 扩展清单未完整核对：配置、固定目录、文件身份或版本发生变化；未返回部分清单"});
}

namespace manifestreading {

// Recognises a whole-string message placeholder such as __MSG_appName__. The prefix takes 6 bytes
// and the suffix 2, so 9 is the shortest length that leaves room for a one-character name. Text
// before or after the placeholder makes it an ordinary string.
bool localizedMessage(std::string_view s) {
  if (s.size() < 9 || !s.starts_with("__MSG_") || !s.ends_with("__")) return false;
  // Dropping 8 bytes in total leaves just the name: __MSG_a__ has 9 bytes, so substr(6, 1) yields
  // "a".
  for (char c : s.substr(6, s.size() - 8)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// The size test comes first so that oversized input is turned away before the scans that walk the
// whole text. A leading byte order mark is valid UTF-8, which is why it needs a test of its own.
bool manifestInputSound(std::string_view bytes) {
  return bytes.size() <= kExtensionManifestBytes && json::isValidUtf8(bytes) && !bytes.starts_with("\xEF\xBB\xBF") &&
         validExtensionInventoryUnicodeEscapes(bytes);
}

}  // namespace manifestreading

// ---- Token helpers ----------------------------------------------------------------------------

bool extensionInventoryCleanText(std::string_view s) {
  // Steps by whole UTF-8 sequences, so a continuation byte is never mistaken for a character of
  // its own. A malformed sequence measures 0 and must return here, since adding 0 to i would loop
  // forever. Empty text passes, and callers that need content have to test for it themselves.
  for (size_t i = 0; i < s.size();) {
    const size_t n = json::measureUtf8Sequence(s, i);
    if (n == 0) return false;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Refuses the ASCII control characters, tab and newline among them, as well as DEL.
    if (n == 1 && (c < 0x20 || c == 0x7F)) return false;
    // U+0080..U+009F are C2 80..C2 9F.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
    i += n;
  }
  return true;
}

// Counts code points by skipping UTF-8 continuation bytes, which have the bit pattern 10xxxxxx.
// The bytes C3 A9 ("é") count as one, and a base letter followed by a combining accent counts as
// two. The result is only meaningful for valid UTF-8, which the main pass checks before it reads
// any token.
size_t extensionInventoryCharacters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

Result<void> consumeExtensionInventoryArrayEnd(TokenReader& r) {
  EXT_TRY(tokenOf(r, TokenKind::EndArray));
  return {};
}

Result<void> consumeExtensionInventoryObjectEnd(TokenReader& r) {
  EXT_TRY(tokenOf(r, TokenKind::EndObject));
  return {};
}

// Takes the first token of a value and lets the composite function consume the rest. The two call
// each other, and depth grows by one for each level of nesting.
Result<void> skipExtensionInventoryValue(TokenReader& r, int depth) {
  auto t = token(r);
  if (!t) return refuse();
  return skipExtensionInventoryComposite(r, *t, depth);
}

// Consumes the remainder of a value whose first token t has already been taken, and for a scalar
// nothing remains. Skipped content still has to obey the limits on depth, member count and
// duplicate names, so an ignored key cannot hide a malformed or unbounded value.
Result<void> skipExtensionInventoryComposite(TokenReader& r, const Token& t, int depth) {
  // The depth test covers scalars too. A container sitting exactly at the limit is accepted only
  // when it is empty, because its first member would already be one level too deep.
  if (depth > kExtensionSkipDepth) return refuse();
  if (!t.isDelimiter()) {
    if (t.kind == TokenKind::End) return refuse();
    return {};
  }
  if (t.kind == TokenKind::BeginArray) {
    int64_t n = 0;
    while (!closingNext(r)) {
      // The count is raised before the comparison, so a container with exactly
      // kExtensionSkipMembers members still passes.
      if (++n > kExtensionSkipMembers) return refuse();
      EXT_TRY(skipExtensionInventoryValue(r, depth + 1));
    }
    return consumeExtensionInventoryArrayEnd(r);
  }
  if (t.kind == TokenKind::BeginObject) {
    int64_t n = 0;
    // The set belongs to one object: a name may recur in a nested or neighbouring object, but not
    // twice in the same one.
    std::unordered_set<std::string> seen;
    while (!closingNext(r)) {
      auto name = stringToken(r);
      if (!name || !seen.insert(std::move(*name)).second) return refuse();
      if (++n > kExtensionSkipMembers) return refuse();
      EXT_TRY(skipExtensionInventoryValue(r, depth + 1));
    }
    return consumeExtensionInventoryObjectEnd(r);
  }
  // What is left at this point is a closing bracket or brace where a value should begin.
  return refuse();
}

// Accepts one to four groups of digits joined by dots, in at most 32 bytes. The digit flag records
// whether the current group has content, so ".1" and "1..2" fail at a dot and "1." fails at the
// final return. "1.2.3" ends with groups at 3 and digit true.
bool validExtensionInventoryVersion(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  int groups = 1;
  bool digit = false;
  for (char c : s) {
    if (c == '.') {
      if (!digit || ++groups > 4) return false;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return digit;
}

// Checks one declared string and charges its bytes to the budget, which counts up towards the
// limit rather than down to zero. Empty strings are refused here, unlike in the parsers that count
// empty values. A call changes budget, so validating the same string twice would charge it twice.
bool validExtensionInventoryDeclaration(std::string_view s, int64_t& budget) {
  if (s.empty() || s.size() > kExtensionStringBytes || !extensionInventoryCleanText(s)) return false;
  budget += static_cast<int64_t>(s.size());
  return budget <= kExtensionDeclarationBudget;
}

// A string left open is the token reader's refusal, not this check's.
bool validExtensionInventoryUnicodeEscapes(std::string_view raw) { return jsonEscapesSound(raw, true, true); }

// Keeps the strings themselves. Setting present lets a reader of the result tell an empty list
// that was declared from a key that was missing, since values is empty in both cases.
Result<void> parseExtensionInventoryStringList(TokenReader& r, extensionInventoryStringList& target, int64_t& budget) {
  EXT_TRY(tokenOf(r, TokenKind::BeginArray));
  target.present = true;
  target.values.clear();
  return elements(r, kExtensionListLimit, [&]() -> Result<void> {
    auto s = stringToken(r);
    if (!s || !validExtensionInventoryDeclaration(*s, budget)) return refuse();
    target.values.push_back(std::move(*s));
    return {};
  });
}

// Applies the same checks and budget charge as the list parser above but keeps only the number of
// strings. Zero therefore means that an empty list was declared, and callers express absence in
// another way.
Result<int64_t> parseExtensionInventoryStringListCount(TokenReader& r, int64_t& budget) {
  EXT_TRY(tokenOf(r, TokenKind::BeginArray));
  int64_t n = 0;
  EXT_TRY(elements(r, kExtensionListLimit, [&]() -> Result<void> {
    auto s = stringToken(r);
    if (!s || !validExtensionInventoryDeclaration(*s, budget)) return refuse();
    ++n;
    return {};
  }));
  return n;
}

// Reads one content script entry into a temporary record, which the aggregating parser below then
// folds into totals. A key that does not occur leaves its field at the initial value, and the
// aggregation takes a negative number or an empty string to mean undeclared.
Result<extensionInventoryContentScript> parseExtensionInventoryContentScript(TokenReader& r, int64_t& budget) {
  extensionInventoryContentScript s;
  bool matches = false;
  auto flag = [&](int& target) -> Result<void> {
    auto b = boolToken(r);
    if (!b) return refuse();
    target = *b ? 1 : 0;
    return {};
  };
  auto count = [&](int64_t& target) -> Result<void> {
    auto n = parseExtensionInventoryStringListCount(r, budget);
    if (!n) return refuse();
    target = *n;
    return {};
  };
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name == "matches") {
      extensionInventoryStringList list;
      EXT_TRY(parseExtensionInventoryStringList(r, list, budget));
      s.matches = std::move(list.values);
      matches = true;
      return {};
    }
    if (name == "run_at") {
      auto v = stringToken(r);
      // Only these three values pass, so an empty runAt can only mean that the key was absent. The
      // same holds for world below.
      if (!v || (*v != "document_start" && *v != "document_end" && *v != "document_idle")) return refuse();
      s.runAt = *v;
      return {};
    }
    if (name == "all_frames") return flag(s.allFrames);
    if (name == "match_origin_as_fallback") return flag(s.matchOriginAsFallback);
    if (name == "match_about_blank") return flag(s.matchAboutBlank);
    if (name == "world") {
      auto v = stringToken(r);
      if (!v || (*v != "ISOLATED" && *v != "MAIN")) return refuse();
      s.world = *v;
      return {};
    }
    if (name == "exclude_matches") return count(s.excludeMatches);
    if (name == "include_globs") return count(s.includeGlobs);
    if (name == "exclude_globs") return count(s.excludeGlobs);
    if (name == "css") return count(s.css);
    if (name == "js") return count(s.js);
    // Unknown keys in a content script are skipped, whereas most of the other declaration parsers
    // refuse them.
    return skipExtensionInventoryValue(r, 2);
  }));
  // An entry must have a matches key, though the list itself may be empty.
  if (!matches) return refuse();
  return s;
}

// Folds all content scripts into nine aggregates. The caller has to fill every pointer in a,
// because they are used without a null check.
Result<void> parseExtensionInventoryContentScripts(TokenReader& r, const extensionInventoryContentScriptAggregates& a,
                                                   int64_t& budget) {
  EXT_TRY(tokenOf(r, TokenKind::BeginArray));
  // Presence is set before the entries are read, so an empty content_scripts array still counts as
  // declared in all nine aggregates.
  a.matches->present = a.runAt->present = a.allFrames->present = a.matchOriginAsFallback->present =
      a.matchAboutBlank->present = a.world->present = a.excludeMatches->present = a.globs->present =
          a.files->present = true;
  a.matches->values.clear();
  // Sorts a three-state flag into one of three counters: negative is undeclared, 0 false and 1
  // true. The three counters together grow by one per script, in step with scriptCount.
  auto flag = [](extensionInventoryContentScriptFlagCounts& c, int v) {
    ++c.scriptCount;
    (v < 0 ? c.undeclaredCount : v ? c.trueCount : c.falseCount) += 1;
  };
  // A negative n means the key was absent, and 0 means it held an empty list. Three scripts with
  // css lists of 2 files, 0 files and no css key add 2 to declaredCount, 1 to undeclaredCount, 2
  // to itemCount and 1 to emptyCount.
  auto list = [](int64_t n, int64_t& declaredCount, int64_t& undeclaredCount, int64_t& itemCount, int64_t& emptyCount) {
    if (n < 0) {
      ++undeclaredCount;
      return;
    }
    ++declaredCount;
    itemCount += n;
    if (n == 0) ++emptyCount;
  };
  return elements(r, kExtensionListLimit, [&]() -> Result<void> {
    auto s = parseExtensionInventoryContentScript(r, budget);
    if (!s) return refuse();
    // Each script keeps its own pattern list, so the position in values matches the script's
    // position in the manifest. An entry without patterns still takes its place as an empty list.
    a.matches->values.push_back(std::move(s->matches));
    ++a.runAt->scriptCount;
    if (s->runAt.empty()) ++a.runAt->undeclaredCount;
    else if (s->runAt == "document_start") ++a.runAt->documentStartCount;
    else if (s->runAt == "document_end") ++a.runAt->documentEndCount;
    else ++a.runAt->documentIdleCount;
    flag(*a.allFrames, s->allFrames);
    flag(*a.matchOriginAsFallback, s->matchOriginAsFallback);
    flag(*a.matchAboutBlank, s->matchAboutBlank);
    ++a.world->scriptCount;
    if (s->world.empty()) ++a.world->undeclaredCount;
    else if (s->world == "MAIN") ++a.world->mainCount;
    else ++a.world->isolatedCount;
    ++a.excludeMatches->scriptCount;
    list(s->excludeMatches, a.excludeMatches->declaredCount, a.excludeMatches->undeclaredCount,
         a.excludeMatches->patternCount, a.excludeMatches->emptyCount);
    ++a.globs->scriptCount;
    list(s->includeGlobs, a.globs->includeDeclaredCount, a.globs->includeUndeclaredCount, a.globs->includeGlobCount,
         a.globs->includeEmptyCount);
    list(s->excludeGlobs, a.globs->excludeDeclaredCount, a.globs->excludeUndeclaredCount, a.globs->excludeGlobCount,
         a.globs->excludeEmptyCount);
    ++a.files->scriptCount;
    list(s->css, a.files->cssDeclaredCount, a.files->cssUndeclaredCount, a.files->cssFileCount, a.files->cssEmptyCount);
    list(s->js, a.files->jsDeclaredCount, a.files->jsUndeclaredCount, a.files->jsFileCount, a.files->jsEmptyCount);
    return {};
  });
}

// ---- Declaration parsers ----------------------------------------------------------------------

Result<void> parseExtensionInventoryRuleResource(TokenReader& r, extensionInventoryDeclarativeNetRequest& out,
                                                 int64_t& budget) {
  // These flags exist because the counters in out are shared by all rule sets and cannot tell
  // whether this one had the key.
  bool id = false, path = false;
  int enabled = -1;
  // Missing and empty values are counted rather than refused, but an unknown key fails the
  // manifest. The declared and undeclared counts of a field grow by one per rule set between them,
  // and an empty value is also included in the declared count.
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name == "id" || name == "path") {
      auto s = declared(r, budget);
      if (!s) return refuse();
      const bool isId = name == "id";
      (isId ? id : path) = true;
      ++(isId ? out.idDeclaredCount : out.pathDeclaredCount);
      if (s->empty()) ++(isId ? out.idEmptyCount : out.pathEmptyCount);
      return {};
    }
    if (name == "enabled") {
      auto b = boolToken(r);
      if (!b) return refuse();
      enabled = *b ? 1 : 0;
      return {};
    }
    return refuse();
  }));
  if (!id) ++out.idUndeclaredCount;
  if (!path) ++out.pathUndeclaredCount;
  ++(enabled < 0 ? out.enabledUndeclaredCount : enabled ? out.enabledTrueCount : out.enabledFalseCount);
  return {};
}

Result<extensionInventoryDeclarativeNetRequest> parseExtensionInventoryDeclarativeNetRequest(TokenReader& r,
                                                                                             int64_t& budget) {
  extensionInventoryDeclarativeNetRequest out;
  out.present = true;
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name != "rule_resources") return refuse();
    out.ruleResourcesPresent = true;
    EXT_TRY(array(r, kExtensionListLimit, [&]() -> Result<void> {
      ++out.ruleSetCount;
      return parseExtensionInventoryRuleResource(r, out, budget);
    }));
    // Runs only when rule_resources was read. Consumers should look at ruleResourcesPresent first,
    // to keep an absent list apart from an empty one.
    out.ruleResourcesEmpty = out.ruleSetCount == 0;
    return {};
  }));
  return out;
}

// Records only whether an email was declared and whether it was empty, so the address itself does
// not enter the result.
Result<extensionInventoryAuthor> parseExtensionInventoryAuthor(TokenReader& r, int64_t& budget) {
  extensionInventoryAuthor out;
  out.present = true;
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name != "email") return refuse();
    auto s = declared(r, budget);
    if (!s) return refuse();
    out.emailPresent = true;
    out.emailEmpty = s->empty();
    return {};
  }));
  return out;
}

namespace {

// A JSON integer literal of 32 bits: no fraction, no exponent.
bool int32Literal(std::string_view t) {
  int32_t v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it cannot use, so the pointer test is what refuses
  // "44100.5" and "1e3", while the error code catches a value that is too large, such as
  // 2147483648.
  return res.ec == std::errc() && res.ptr == t.data() + t.size();
}

}  // namespace

// Handles the event list of one voice and adds to totals that span all voices. Only the six listed
// kinds are accepted, and a voice may name each of them once.
Result<void> parseExtensionInventoryTTSEventTypes(TokenReader& r, extensionInventoryTTSEngine& out, int64_t& budget) {
  EXT_TRY(tokenOf(r, TokenKind::BeginArray));
  ++out.eventTypesDeclaredCount;
  static const std::array<std::string_view, 6> kinds = {"start", "word", "sentence", "marker", "end", "error"};
  // The order has to match kinds, since index k selects the counter as well as the seen flag. A
  // change to one array must be made in the other.
  std::array<int64_t*, 6> counts = {&out.eventStartCount, &out.eventWordCount, &out.eventSentenceCount,
                                    &out.eventMarkerCount, &out.eventEndCount, &out.eventErrorCount};
  std::array<bool, 6> seen{};
  // Counts this voice's events alone. The total in out may already hold events of earlier voices
  // and cannot show that this list was empty.
  size_t n = 0;
  EXT_TRY(elements(r, 6, [&]() -> Result<void> {
    auto s = declared(r, budget);
    if (!s) return refuse();
    for (size_t k = 0; k < kinds.size(); ++k) {
      if (*s != kinds[k]) continue;
      if (seen[k]) return refuse();
      seen[k] = true;
      ++*counts[k];
      ++out.eventTypeCount;
      ++n;
      return {};
    }
    return refuse();
  }));
  if (n == 0) ++out.eventTypesEmptyCount;
  return {};
}

// Only voice_name is required, and it may be empty. Facts are collected in locals first and added
// to the shared counters after the object is complete, apart from the event types, whose parser
// updates the counters directly.
Result<void> parseExtensionInventoryTTSVoice(TokenReader& r, extensionInventoryTTSEngine& out, int64_t& budget) {
  bool name = false, lang = false, langEmpty = false, gender = false, events = false, nameEmpty = false;
  int remote = -1;
  EXT_TRY(object(r, [&](const std::string& key) -> Result<void> {
    if (key == "voice_name" || key == "lang" || key == "gender") {
      auto s = declared(r, budget);
      if (!s) return refuse();
      if (key == "voice_name") {
        name = true;
        nameEmpty = s->empty();
      } else if (key == "lang") {
        lang = true;
        langEmpty = s->empty();
      } else {
        // An empty gender is refused by this test, which is why gender has no counter for empty
        // values as voice_name and lang do.
        if (*s != "male" && *s != "female") return refuse();
        gender = true;
      }
      return {};
    }
    if (key == "remote") {
      auto b = boolToken(r);
      if (!b) return refuse();
      remote = *b ? 1 : 0;
      return {};
    }
    if (key == "event_types") {
      events = true;
      return parseExtensionInventoryTTSEventTypes(r, out, budget);
    }
    return refuse();
  }));
  if (!name) return refuse();
  if (nameEmpty) ++out.voiceNameEmptyCount;
  if (!lang) ++out.langUndeclaredCount;
  else if (langEmpty) ++out.langEmptyCount;
  ++(gender ? out.genderDeclaredCount : out.genderUndeclaredCount);
  ++(remote < 0 ? out.remoteUndeclaredCount : remote ? out.remoteTrueCount : out.remoteFalseCount);
  if (!events) ++out.eventTypesUndeclaredCount;
  return {};
}

Result<void> parseExtensionInventoryTTSVoices(TokenReader& r, extensionInventoryTTSEngine& out, int64_t& budget) {
  return array(r, kExtensionListLimit, [&]() -> Result<void> {
    ++out.voiceCount;
    return parseExtensionInventoryTTSVoice(r, out, budget);
  });
}

// Reduces the engine to counts of its voices and presence flags. The numbers for sample rate and
// buffer size are checked for their form but not kept.
Result<extensionInventoryTTSEngine> parseExtensionInventoryTTSEngine(TokenReader& r, int64_t& budget) {
  extensionInventoryTTSEngine out;
  out.present = true;
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name == "voices") {
      out.voicesPresent = true;
      return parseExtensionInventoryTTSVoices(r, out, budget);
    }
    if (name == "sample_rate" || name == "buffer_size") {
      auto n = tokenOf(r, TokenKind::Number);
      if (!n || !int32Literal(n->text)) return refuse();
      (name == "sample_rate" ? out.sampleRatePresent : out.bufferSizePresent) = true;
      return {};
    }
    return refuse();
  }));
  // The two settings must be declared together or not at all. This can only be judged after the
  // whole object has been read, because the keys may come in either order.
  if (out.sampleRatePresent != out.bufferSizePresent) return refuse();
  return out;
}

// Adds the entries of the older array form to the same record that the dictionary parser fills.
// The main pass makes sure that a manifest uses only one of the two forms, so entryCount never
// mixes them.
Result<void> parseExtensionInventoryLegacyMIMETypes(TokenReader& r, extensionInventoryMIMEHandler& out,
                                                    int64_t& budget) {
  return array(r, kExtensionListLimit, [&]() -> Result<void> {
    auto s = declared(r, budget);
    if (!s) return refuse();
    ++out.entryCount;
    if (s->empty()) ++out.emptyEntryCount;
    return {};
  });
}

// Expects the opening brace to have been consumed: the main pass has to take that token to tell a
// dictionary from a string. That is also why this function walks the members itself and closes the
// object at the end.
Result<void> parseExtensionInventoryMIMEHandlerDictionary(TokenReader& r, extensionInventoryMIMEHandler& out,
                                                          int64_t& budget) {
  std::unordered_set<std::string> seen;
  size_t n = 0;
  while (!closingNext(r)) {
    if (n >= kExtensionListLimit) return refuse();
    ++n;
    auto type = declared(r, budget);
    // A MIME type may appear once per dictionary. The empty string counts as a type here, so it
    // can occur once as well, and emptyEntryCount records it.
    if (!type || !seen.insert(*type).second) return refuse();
    bool handler = false, handlerEmpty = false;
    int embed = -1;
    EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
      if (name == "handler_url") {
        auto s = declared(r, budget);
        if (!s) return refuse();
        handler = true;
        handlerEmpty = s->empty();
        return {};
      }
      if (name == "can_embed") {
        auto b = boolToken(r);
        if (!b) return refuse();
        embed = *b ? 1 : 0;
        return {};
      }
      return refuse();
    }));
    // A handler_url is mandatory for each type but may be empty. can_embed is optional and has
    // three states, with -1 for a missing key.
    if (!handler) return refuse();
    ++out.entryCount;
    if (type->empty()) ++out.emptyEntryCount;
    ++(handlerEmpty ? out.handlerUrlEmptyCount : out.handlerUrlNonEmptyCount);
    if (embed < 0) {
      ++out.canEmbedUndeclaredCount;
    } else {
      ++out.canEmbedDeclaredCount;
      ++(embed ? out.canEmbedTrueCount : out.canEmbedFalseCount);
    }
  }
  return consumeExtensionInventoryObjectEnd(r);
}

namespace {

// Chrome writes an extension ID as 32 letters from a to p, each standing for one hexadecimal
// digit. Uppercase letters and ordinary hexadecimal digits such as 0 to 9 are refused.
bool extensionIdText(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

}  // namespace

// Only the number of allowlisted extensions is kept, yet each entry must have the form of an
// extension ID. A missing allowlist leaves allowlistPresent unset, which differs from an empty
// one.
Result<extensionInventorySharedModuleExport> parseExtensionInventorySharedModuleExport(TokenReader& r,
                                                                                       int64_t& budget) {
  extensionInventorySharedModuleExport out;
  out.present = true;
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name != "allowlist") return refuse();
    out.allowlistPresent = true;
    EXT_TRY(array(r, kExtensionListLimit, [&]() -> Result<void> {
      auto s = declared(r, budget);
      if (!s || !extensionIdText(*s)) return refuse();
      ++out.allowlistEntryCount;
      return {};
    }));
    out.allowlistEmpty = out.allowlistEntryCount == 0;
    return {};
  }));
  return out;
}

// Accepts dot-separated decimal numbers, each of which must fit in 32 unsigned bits. The number of
// parts is limited only by the string's length, unlike the four groups of the extension's own
// version. "1.02" passes, "01.2" and "1..2" do not.
bool validExtensionInventorySharedModuleMinimumVersion(std::string_view s) {
  if (s.empty() || s.size() > kExtensionStringBytes || !extensionInventoryCleanText(s)) return false;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t dot = s.find('.', start);
    // After a trailing dot, start equals the length of the string. substr then returns an empty
    // part, and the next test refuses it.
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    // A leading zero is forbidden only in the first part, where a plain "0" is still allowed.
    if (first && part.size() > 1 && part[0] == '0') return false;
    uint32_t v = 0;
    auto res = std::from_chars(part.data(), part.data() + part.size(), v);
    if (res.ec != std::errc() || res.ptr != part.data() + part.size()) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
    first = false;
  }
}

Result<extensionInventorySharedModuleImport> parseExtensionInventorySharedModuleImport(TokenReader& r,
                                                                                       int64_t& budget) {
  extensionInventorySharedModuleImport out;
  out.present = true;
  EXT_TRY(array(r, kExtensionListLimit, [&]() -> Result<void> {
    bool id = false, minimum = false;
    // Bounds the id and minimum_version of one import taken together, on top of the budget for the
    // whole manifest. A fresh total starts with each entry.
    size_t entryBytes = 0;
    EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
      if (name != "id" && name != "minimum_version") return refuse();
      auto s = stringToken(r);
      if (!s) return refuse();
      if (name == "id") {
        if (!extensionIdText(*s)) return refuse();
        id = true;
      } else {
        if (!validExtensionInventorySharedModuleMinimumVersion(*s)) return refuse();
        minimum = true;
      }
      entryBytes += s->size();
      budget += static_cast<int64_t>(s->size());
      if (entryBytes > kExtensionStringBytes || budget > kExtensionDeclarationBudget) return refuse();
      return {};
    }));
    // The id is required, while minimum_version is optional and only counted when present.
    if (!id) return refuse();
    ++out.entryCount;
    if (minimum) ++out.minimumVersionEntryCount;
    return {};
  }));
  return out;
}

// Accepts two feature names, so featuresCount is the sum of their two counters. A repeated name is
// counted again.
Result<void> parseExtensionInventoryRequirementFeatures(TokenReader& r, extensionInventoryRequirements& out,
                                                        int64_t& budget) {
  EXT_TRY(array(r, kExtensionListLimit, [&]() -> Result<void> {
    auto s = declared(r, budget);
    if (!s) return refuse();
    if (*s == "webgl") ++out.webglFeatureCount;
    else if (*s == "css3d") ++out.css3dFeatureCount;
    else return refuse();
    ++out.featuresCount;
    return {};
  }));
  out.featuresEmpty = out.featuresCount == 0;
  return {};
}

Result<void> parseExtensionInventory3DRequirement(TokenReader& r, extensionInventoryRequirements& out,
                                                  int64_t& budget) {
  return object(r, [&](const std::string& name) -> Result<void> {
    if (name != "features") return refuse();
    out.featuresPresent = true;
    return parseExtensionInventoryRequirementFeatures(r, out, budget);
  });
}

Result<extensionInventoryRequirements> parseExtensionInventoryRequirements(TokenReader& r, int64_t& budget) {
  extensionInventoryRequirements out;
  out.present = true;
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name != "3D") return refuse();
    out.threeDPresent = true;
    return parseExtensionInventory3DRequirement(r, out, budget);
  }));
  return out;
}

// A separate pass over the same bytes that asks only whether theme is declared as an object. The
// callback returns false without reading a token for other keys, and true once it has consumed the
// theme value.
Result<extensionInventoryThemeDeclaration> parseExtensionManifestThemeDeclaration(std::string_view bytes) {
  extensionInventoryThemeDeclaration out;
  EXT_TRY(project(bytes, [&](const std::string& name, TokenReader& r) -> Result<bool> {
    if (name != "theme") return false;
    auto t = tokenOf(r, TokenKind::BeginObject);
    if (!t) return refuse();
    // The flag is set only after the whole theme object has passed the skip limits. A theme that
    // is not an object is refused instead of being reported as undeclared.
    EXT_TRY(skipExtensionInventoryComposite(r, *t, 1));
    out.themeObjectDeclared = true;
    return true;
  }));
  return out;
}

// ---- File handlers and input components -------------------------------------------------------

bool extensionInventoryFileHandlerTextValid(std::string_view text) { return extensionInventoryCleanText(text); }

// Empty text is allowed, so callers count it or ignore it as they need. The bytes are charged even
// where the text is then dropped, as with icon fields.
Result<std::string> parseExtensionInventoryFileHandlerText(TokenReader& r, int64_t& budget) {
  auto s = stringToken(r);
  if (!s || !extensionInventoryFileHandlerTextValid(*s) || s->size() > kExtensionStringBytes) return refuse();
  budget += static_cast<int64_t>(s->size());
  if (budget > kExtensionDeclarationBudget) return refuse();
  return s;
}

// Icon fields are validated and charged but not stored. Only src is required, and it may be empty.
Result<void> parseExtensionInventoryFileHandlerIcon(TokenReader& r, int64_t& budget) {
  bool src = false;
  EXT_TRY(object(r, [&](const std::string& name) -> Result<void> {
    if (name != "src" && name != "sizes" && name != "type") return refuse();
    EXT_TRY(parseExtensionInventoryFileHandlerText(r, budget));
    if (name == "src") src = true;
    return {};
  }));
  if (!src) return refuse();
  return {};
}

Result<void> parseExtensionInventoryFileHandlerIcons(TokenReader& r, extensionInventoryFileHandlers& out,
                                                     int64_t& budget) {
  EXT_TRY(tokenOf(r, TokenKind::BeginArray));
  ++out.iconsDeclaredCount;
  int64_t here = 0;
  while (!closingNext(r)) {
    // Two limits apply: 16 icons in one list and 128 across all file handlers, since out is shared
    // between them. Both are tested before the icon is read, so the 17th icon of a list is refused
    // unread.
    if (here >= 16 || out.iconCount >= 128) return refuse();
    EXT_TRY(parseExtensionInventoryFileHandlerIcon(r, budget));
    ++here;
    ++out.iconCount;
  }
  EXT_TRY(consumeExtensionInventoryArrayEnd(r));
  if (here == 0) ++out.emptyIconsCount;
  return {};
}

// Reads the map from MIME type to file extensions, where a value is either a single string or an
// array of strings. Entry and extension totals live in out and so run across all handlers, whereas
// seen and here cover this map only.
Result<void> parseExtensionInventoryFileHandlerAccept(TokenReader& r, extensionInventoryFileHandlers& out,
                                                      int64_t& budget) {
  EXT_TRY(tokenOf(r, TokenKind::BeginObject));
  std::unordered_set<std::string> seen;
  int64_t here = 0;
  // Shared by both value forms, so a single string and an array element count against the same
  // limit of 128. A type mapped to ".txt" adds one value, and one mapped to [".jpg", ".jpeg"] adds
  // two.
  auto extension = [&]() -> Result<void> {
    if (out.extensionValueCount >= 128) return refuse();
    auto s = parseExtensionInventoryFileHandlerText(r, budget);
    if (!s) return refuse();
    ++out.extensionValueCount;
    if (s->empty()) ++out.emptyExtensionValueCount;
    return {};
  };
  while (!closingNext(r)) {
    if (here >= 128 || out.acceptEntryCount >= 128) return refuse();
    auto type = parseExtensionInventoryFileHandlerText(r, budget);
    if (!type || !seen.insert(*type).second) return refuse();
    if (type->empty()) ++out.emptyMimeTypeCount;
    // Peeking leaves the value in the reader, so each branch can still take its own first token.
    auto c = r.peek();
    if (c && *c == '"') {
      EXT_TRY(extension());
    } else if (c && *c == '[') {
      EXT_TRY(tokenOf(r, TokenKind::BeginArray));
      size_t n = 0;
      EXT_TRY(elements(r, 128, [&]() -> Result<void> {
        ++n;
        return extension();
      }));
      if (n == 0) ++out.emptyExtensionListCount;
    } else {
      return refuse();
    }
    ++here;
    ++out.acceptEntryCount;
  }
  EXT_TRY(consumeExtensionInventoryObjectEnd(r));
  if (here == 0) ++out.emptyAcceptCount;
  return {};
}

// Writes straight into counters shared by all handlers. This is sound only because a refusal makes
// the caller abandon out as a whole.
Result<void> parseExtensionInventoryFileHandler(TokenReader& r, extensionInventoryFileHandlers& out, int64_t& budget) {
  bool action = false, name = false, accept = false;
  EXT_TRY(object(r, [&](const std::string& key) -> Result<void> {
    if (key == "action" || key == "name" || key == "launch_type") {
      auto s = parseExtensionInventoryFileHandlerText(r, budget);
      if (!s) return refuse();
      if (key == "action") {
        action = true;
        if (s->empty()) ++out.actionEmptyCount;
      } else if (key == "name") {
        name = true;
        if (s->empty()) ++out.nameEmptyCount;
      } else {
        ++out.launchTypeDeclaredCount;
        if (s->empty()) ++out.launchTypeEmptyCount;
      }
      return {};
    }
    if (key == "accept") {
      accept = true;
      return parseExtensionInventoryFileHandlerAccept(r, out, budget);
    }
    if (key == "icons") return parseExtensionInventoryFileHandlerIcons(r, out, budget);
    return refuse();
  }));
  // These three keys must be present, though the action and name may be empty and accept may be an
  // empty object. launch_type and icons are optional.
  if (!action || !name || !accept) return refuse();
  return {};
}

Result<extensionInventoryFileHandlers> parseExtensionInventoryFileHandlers(TokenReader& r, int64_t& budget) {
  extensionInventoryFileHandlers out;
  out.present = true;
  EXT_TRY(array(r, kExtensionListLimit, [&]() -> Result<void> {
    ++out.handlerCount;
    return parseExtensionInventoryFileHandler(r, out, budget);
  }));
  out.empty = out.handlerCount == 0;
  return out;
}

// Enforces the size, control character and budget rules for input component text. Empty text
// passes and adds nothing to the budget.
Result<void> validateExtensionInventoryInputComponentText(std::string_view text, int64_t& budget) {
  if (text.size() > kExtensionStringBytes || !extensionInventoryCleanText(text)) return refuse();
  budget += static_cast<int64_t>(text.size());
  if (budget > kExtensionDeclarationBudget) return refuse();
  return {};
}

Result<std::string> parseExtensionInventoryInputComponentText(TokenReader& r, int64_t& budget) {
  auto s = stringToken(r);
  if (!s) return refuse();
  EXT_TRY(validateExtensionInventoryInputComponentText(*s, budget));
  return s;
}

// Accepts a field that may be a string or an array of strings and reports which form was used. The
// string "en" gives valueCount 1 with array unset, and ["en", ""] gives valueCount 2,
// emptyValueCount 1 and array set.
Result<extensionInventoryInputComponentTextListFacts> parseExtensionInventoryInputComponentTextList(TokenReader& r,
                                                                                                    int64_t& budget) {
  extensionInventoryInputComponentTextListFacts out;
  auto c = r.peek();
  if (c && *c == '"') {
    auto s = parseExtensionInventoryInputComponentText(r, budget);
    if (!s) return refuse();
    out.valueCount = 1;
    out.emptyValueCount = s->empty() ? 1 : 0;
    return out;
  }
  if (!c || *c != '[') return refuse();
  out.array = true;
  EXT_TRY(array(r, kExtensionListLimit, [&]() -> Result<void> {
    auto s = parseExtensionInventoryInputComponentText(r, budget);
    if (!s) return refuse();
    ++out.valueCount;
    if (s->empty()) ++out.emptyValueCount;
    return {};
  }));
  // Set only on the array path, so a single empty string shows up as an empty value and not as an
  // empty array.
  out.emptyArray = out.valueCount == 0;
  return out;
}

// Only name is required, and an unknown key refuses the manifest. The optional text fields each
// count how often they were declared and how often they were empty.
Result<void> parseExtensionInventoryInputComponent(TokenReader& r, extensionInventoryInputComponents& out,
                                                   int64_t& budget) {
  bool name = false;
  EXT_TRY(object(r, [&](const std::string& key) -> Result<void> {
    if (key == "name" || key == "id" || key == "input_view" || key == "options_page") {
      auto s = parseExtensionInventoryInputComponentText(r, budget);
      if (!s) return refuse();
      const bool empty = s->empty();
      if (key == "name") {
        name = true;
        if (empty) ++out.nameEmptyCount;
      } else if (key == "id") {
        ++out.idDeclaredCount;
        if (empty) ++out.idEmptyCount;
      } else if (key == "input_view") {
        ++out.inputViewDeclaredCount;
        if (empty) ++out.inputViewEmptyCount;
      } else {
        ++out.optionsPageDeclaredCount;
        if (empty) ++out.optionsPageEmptyCount;
      }
      return {};
    }
    if (key == "language" || key == "layouts") {
      auto l = parseExtensionInventoryInputComponentTextList(r, budget);
      if (!l) return refuse();
      const bool language = key == "language";
      // One declaration updates several counters: the field was seen, its form, and its number of
      // values. Array and string counts therefore add up to the declared count.
      ++(language ? out.languageDeclaredCount : out.layoutsDeclaredCount);
      ++(l->array ? (language ? out.languageArrayCount : out.layoutsArrayCount)
                  : (language ? out.languageStringCount : out.layoutsStringCount));
      if (l->emptyArray) ++(language ? out.languageEmptyArrayCount : out.layoutsEmptyArrayCount);
      (language ? out.languageValueCount : out.layoutsValueCount) += l->valueCount;
      (language ? out.languageEmptyValueCount : out.layoutsEmptyValueCount) += l->emptyValueCount;
      return {};
    }
    return refuse();
  }));
  if (!name) return refuse();
  return {};
}

Result<extensionInventoryInputComponents> parseExtensionInventoryInputComponents(TokenReader& r, int64_t& budget) {
  extensionInventoryInputComponents out;
  out.present = true;
  EXT_TRY(array(r, kExtensionListLimit, [&]() -> Result<void> {
    ++out.componentCount;
    return parseExtensionInventoryInputComponent(r, out, budget);
  }));
  return out;
}

// ---- The main pass ----------------------------------------------------------------------------

Result<extensionManifestIdentity> parseExtensionManifest(std::string_view bytes) {
  if (!json::isValidUtf8(bytes) || bytes.starts_with("\xEF\xBB\xBF")) return refuse();
  // Lone surrogate escapes are read leniently here: the keys whose declarations are counted
  // demand sound escapes of the whole text, and every other pass demands them unconditionally.
  TokenReader r(bytes, json::LoneSurrogates::Replace);
  EXT_TRY(tokenOf(r, TokenKind::BeginObject));
  extensionManifestIdentity out;
  auto& d = out.declarations;
  // Shared by all declaration parsers of this pass, so many moderate lists can exceed the limit
  // together. The name, version, description and similar identity strings have limits of their own
  // and are not charged.
  int64_t budget = 0;
  bool hasName = false, hasVersion = false, mimeTypes = false, exported = false, imported = false;
  std::string description;
  bool escapesChecked = false, escapesSound = false;
  // Checks the escapes of the whole text at most once and remembers the answer. Keys that need it
  // call it before reading their value, and a manifest without such keys never pays for the scan.
  auto escapes = [&]() -> Result<void> {
    if (!escapesChecked) {
      escapesSound = validExtensionInventoryUnicodeEscapes(bytes);
      escapesChecked = true;
    }
    if (!escapesSound) return refuse();
    return {};
  };
  auto text = [&](std::string& target, size_t maxBytes) -> Result<void> {
    auto s = stringToken(r);
    if (!s || s->size() > maxBytes) return refuse();
    target = std::move(*s);
    return {};
  };
  // The pointers lead into out, which must stay in place while the members are read. They are not
  // used after that.
  const extensionInventoryContentScriptAggregates scripts{
      &d.contentScriptMatches,       &d.contentScriptRunAt,         &d.contentScriptAllFrames,
      &d.contentScriptMatchOriginAsFallback, &d.contentScriptMatchAboutBlank, &d.contentScriptWorld,
      &d.contentScriptExcludeMatches, &d.contentScriptGlobs,         &d.contentScriptFiles};
  EXT_TRY(members(r, [&](const std::string& key) -> Result<void> {
    if (key == "name") {
      hasName = true;
      return text(out.name, 256);
    }
    if (key == "version") {
      hasVersion = true;
      return text(out.version, 256);
    }
    if (key == "description") {
      auto s = stringToken(r);
      // The limit is in characters rather than bytes, so 132 three-byte characters (396 bytes)
      // still fit.
      if (!s || extensionInventoryCharacters(*s) > 132) return refuse();
      description = std::move(*s);
      return {};
    }
    if (key == "version_name") {
      auto s = stringToken(r);
      // Both limits apply: 128 ASCII characters pass, while 128 three-byte characters take 384
      // bytes and fail the byte limit.
      if (!s || s->size() > 256 || extensionInventoryCharacters(*s) > 128 || !extensionInventoryCleanText(*s)) {
        return refuse();
      }
      out.versionName = std::move(*s);
      out.versionNamePresent = true;
      return {};
    }
    if (key == "minimum_chrome_version") {
      auto s = stringToken(r);
      if (!s || s->size() > 64 || !extensionInventoryCleanText(*s)) return refuse();
      out.minimumChromeVersion = std::move(*s);
      out.minimumChromeVersionPresent = true;
      return {};
    }
    if (key == "permissions") return parseExtensionInventoryStringList(r, d.permissions, budget);
    if (key == "optional_permissions") return parseExtensionInventoryStringList(r, d.optionalPermissions, budget);
    if (key == "host_permissions") return parseExtensionInventoryStringList(r, d.hostPermissions, budget);
    if (key == "optional_host_permissions") {
      return parseExtensionInventoryStringList(r, d.optionalHostPermissions, budget);
    }
    if (key == "content_scripts") return parseExtensionInventoryContentScripts(r, scripts, budget);
    if (key == "declarative_net_request") {
      auto v = parseExtensionInventoryDeclarativeNetRequest(r, budget);
      if (!v) return refuse();
      d.declarativeNetRequest = *v;
      return {};
    }
    if (key == "input_components") {
      EXT_TRY(escapes());
      auto v = parseExtensionInventoryInputComponents(r, budget);
      if (!v) return refuse();
      d.inputComponents = *v;
      return {};
    }
    if (key == "requirements") {
      EXT_TRY(escapes());
      auto v = parseExtensionInventoryRequirements(r, budget);
      if (!v) return refuse();
      d.requirements = *v;
      return {};
    }
    if (key == "author") {
      EXT_TRY(escapes());
      auto v = parseExtensionInventoryAuthor(r, budget);
      if (!v) return refuse();
      d.author = *v;
      return {};
    }
    if (key == "tts_engine") {
      EXT_TRY(escapes());
      auto v = parseExtensionInventoryTTSEngine(r, budget);
      if (!v) return refuse();
      d.ttsEngine = *v;
      return {};
    }
    if (key == "mime_types") {
      EXT_TRY(escapes());
      // The dictionary form of mime_types_handler excludes mime_types. Members may come in either
      // order, so this test covers the dictionary coming first and the mimeTypes test below covers
      // the reverse.
      if (d.mimeTypesHandler.format == "dictionary") return refuse();
      EXT_TRY(parseExtensionInventoryLegacyMIMETypes(r, d.mimeTypesHandler, budget));
      d.mimeTypesHandler.present = true;
      d.mimeTypesHandler.format = "legacy";
      mimeTypes = true;
      return {};
    }
    if (key == "mime_types_handler") {
      EXT_TRY(escapes());
      auto t = token(r);
      if (!t) return refuse();
      if (t->kind == TokenKind::BeginObject) {
        if (mimeTypes) return refuse();
        d.mimeTypesHandler.present = true;
        d.mimeTypesHandler.format = "dictionary";
        return parseExtensionInventoryMIMEHandlerDictionary(r, d.mimeTypesHandler, budget);
      }
      if (t->kind != TokenKind::String) return refuse();
      // The token has already been taken to learn its kind, so the text checks and the budget
      // charge are done here by hand.
      if (t->text.size() > kExtensionStringBytes || !extensionInventoryCleanText(t->text)) return refuse();
      budget += static_cast<int64_t>(t->text.size());
      if (budget > kExtensionDeclarationBudget) return refuse();
      d.mimeTypesHandler.present = true;
      d.mimeTypesHandler.format = "legacy";
      d.mimeTypesHandler.legacyHandlerUrlPresent = true;
      d.mimeTypesHandler.legacyHandlerUrlEmpty = t->text.empty();
      return {};
    }
    if (key == "file_handlers") {
      EXT_TRY(escapes());
      auto v = parseExtensionInventoryFileHandlers(r, budget);
      if (!v) return refuse();
      d.fileHandlers = *v;
      return {};
    }
    if (key == "export") {
      EXT_TRY(escapes());
      // A manifest may export or import a shared module, not both. Each branch tests the other's
      // flag, so the conflict is found in whichever order the keys appear.
      if (imported) return refuse();
      exported = true;
      auto v = parseExtensionInventorySharedModuleExport(r, budget);
      if (!v) return refuse();
      d.sharedModuleExport = *v;
      return {};
    }
    if (key == "import") {
      EXT_TRY(escapes());
      if (exported) return refuse();
      imported = true;
      auto v = parseExtensionInventorySharedModuleImport(r, budget);
      if (!v) return refuse();
      d.sharedModuleImport = *v;
      return {};
    }
    // Unknown top-level keys are tolerated, but their values still have to pass the skip limits.
    return skipExtensionInventoryValue(r, 1);
  }));
  // A legacy handler string needs a mime_types list to go with it. The test waits until all
  // members are read because the list may follow the string, and a mime_types list without a
  // handler string is accepted.
  if (d.mimeTypesHandler.format == "legacy" && !mimeTypes) return refuse();
  // Anything after the closing brace of the manifest is refused.
  EXT_TRY(tokenOf(r, TokenKind::End));
  if (!hasName || out.name.empty()) return refuse();
  if (!hasVersion || !validExtensionInventoryVersion(out.version)) return refuse();
  // A missing description and an empty one both end up as "absent". A placeholder such as
  // __MSG_appDesc__ is reported by its status only, and its raw text is not copied to
  // out.description.
  if (description.empty()) {
    out.descriptionStatus = "absent";
  } else if (localizedMessage(description)) {
    out.descriptionStatus = "localized_unresolved";
  } else {
    out.description = std::move(description);
    out.descriptionStatus = "available";
  }
  return out;
}

}  // namespace halvestra
