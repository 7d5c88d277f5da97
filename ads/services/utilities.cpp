/*
 * Implements the component's shared helpers. The cache set routes every touch of its contents
 * through one serial queue: adds are queued without waiting, while reads, removals and counts wait
 * for the queue. It registers for memory warnings only after a shared_ptr owns it. JSON is written
 * two ways: through an nlohmann tree for qma_JSONStringPretty, and by appending text straight into
 * one string for qma_JSONSafeString. Template filling runs three passes in a fixed order: each
 * key's macro is replaced with its value with "@" doubled, leftover macros are removed, and "@@"
 * is then collapsed back to "@".
 */
#include "ads/services/utilities.h"

#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <map>
#include <regex>

#include "ads/services/geometry.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "platform/crypto/md5.h"

using foundation::Dictionary;
using foundation::Error;
using foundation::Value;

void QMARunOnMainThread(std::function<void()> block) {
  // An empty function is dropped, neither run nor queued.
  if (!block) return;
  // On the main thread the block has finished before this returns; from elsewhere it runs later,
  // in main-queue order.
  if (dispatch::isMainThread()) {
    block();
  } else {
    dispatch::Queue::main()->async(std::move(block));
  }
}

// Weak reference -----------------------------------------------------------------------

std::optional<QMAWeakReference> QMAWeakReference::initWithObject(const std::shared_ptr<void>& object) {
  if (!object) return std::nullopt;
  return QMAWeakReference(object);
}

bool QMAWeakReference::isEqual(const QMAWeakReference& other) const {
  // The address alone could match a new object at a reused address. Since neither pointer is
  // owner_before the other, both share one control block, and that still holds after the object
  // dies.
  return address_ == other.address_ && !object_.owner_before(other.object_) && !other.object_.owner_before(object_);
}

std::string QMAWeakReference::description() const {
  // Locks the weak pointer, so the address printed is that of a live object, or "(null)" once it
  // is gone.
  auto obj = weakObject();
  return foundation::stringWithFormat("<%@: %p weakObject:%@ uniqueID:%p>", "QMAWeakReference",
                                      static_cast<const void*>(this),
                                      obj ? foundation::stringWithFormat("%p", obj.get()) : std::string("(null)"),
                                      address_);
}

bool QMAWeakReference::setContainsObject(const Set& set, const std::shared_ptr<void>& object) {
  auto ref = initWithObject(object);
  // A null object makes no reference and so is never contained.
  return ref && set.count(*ref) != 0;
}

// Cache set ----------------------------------------------------------------------------

std::shared_ptr<QMACacheSet> QMACacheSet::initWithMaxCapacity(std::uint64_t maxCapacity) {
  std::shared_ptr<QMACacheSet> set(new QMACacheSet(maxCapacity));
  // shared_from_this works only once a shared_ptr owns the object, and the constructor is
  // protected, so registration happens here after construction.
  set->observeMemoryWarnings();
  return set;
}

QMACacheSet::QMACacheSet(std::uint64_t maxCapacity)
    : lockQueue_(dispatch::Queue::createSerial("com.quillon.pelmark.cache-set")), maxCapacity_(maxCapacity) {}

QMACacheSet::~QMACacheSet() { foundation::NotificationCenter::defaultCenter().removeObserver(observer_); }

void QMACacheSet::observeMemoryWarnings() {
  // The observer captures only a weak pointer, so the notification center does not keep the set
  // alive; a warning that arrives after the set is gone does nothing.
  std::weak_ptr<QMACacheSet> weak = shared_from_this();
  observer_ = foundation::NotificationCenter::defaultCenter().addObserverForName(
      "UIApplicationDidReceiveMemoryWarningNotification", nullptr, dispatch::OperationQueue::mainQueue(),
      [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->removeAllObjects();
      });
}

void QMACacheSet::addObject(std::shared_ptr<void> object) {
  if (!object) return;
  // The task holds only a weak reference: a set that goes away drops what was queued.
  std::weak_ptr<QMACacheSet> weak = weak_from_this();
  // Capacity is checked inside the task, against the size when the task runs, so adds queued from
  // many threads still stop at maxCapacity_. An object that arrives when the set is full is
  // silently dropped, and one already held is not stored twice.
  lockQueue_->async([weak, object = std::move(object)] {
    auto self = weak.lock();
    if (self && self->set_.size() < self->maxCapacity_) self->set_.insert(object);
  });
}

std::shared_ptr<void> QMACacheSet::anyObject() {
  std::shared_ptr<void> taken;
  // Waiting on the serial queue puts this after every add queued earlier. What comes out is the
  // first element in hash order, which has no tie to insertion order.
  lockQueue_->sync([&] {
    if (set_.empty()) return;
    taken = *set_.begin();
    set_.erase(set_.begin());
  });
  return taken;
}

void QMACacheSet::removeAllObjects() {
  lockQueue_->sync([&] { set_.clear(); });
}

std::size_t QMACacheSet::count() {
  std::size_t n = 0;
  lockQueue_->sync([&] { n = set_.size(); });
  return n;
}

// Session ------------------------------------------------------------------------------

QMASession::QMASession() {
  std::uint64_t id = 0;
  // The 8 random bytes fill the whole integer, so the text runs from 1 to 20 decimal digits.
  arc4random_buf(&id, sizeof id);
  uniqueID_ = std::to_string(id);
}

// Errors -------------------------------------------------------------------------------

Error qma_errorWithDomainCodeDescription(const std::string& domain, long code,
                                         const std::optional<std::string>& description) {
  Error e{domain, code, {}};
  if (description) {
    // Both keys get the same text; with no description, userInfo stays empty.
    e.userInfo[foundation::kLocalizedDescriptionKey] = *description;
    e.userInfo[foundation::kLocalizedFailureReasonErrorKey] = *description;
  }
  return e;
}

Error qma_errorWithCodeDescription(long code, const std::optional<std::string>& description) {
  return qma_errorWithDomainCodeDescription(kQMAInternalErrorDomain, code, description);
}

std::optional<std::string> qma_localizedDescriptionForErrorCode(long code) {
  switch (code) {
    case 1:
      return "File could not be read.";
    case 2:
      return "Internal error.";
    case 3:
      return "Invalid argument.";
    default:
      return std::nullopt;
  }
}

// Typed lookup and JSON ----------------------------------------------------------------

bool QMAValueIsKindOfClass(const Value& value, QMAValueClass cls) {
  switch (cls) {
    case QMAValueClass::String:
      return value.asString() != nullptr;
    case QMAValueClass::Number:
      // Booleans count as numbers too.
      return value.isNumber() || value.asBoolean() != nullptr;
    case QMAValueClass::Array:
      return value.asArray() != nullptr;
    case QMAValueClass::Dictionary:
      return value.asDictionary() != nullptr;
    case QMAValueClass::Data:
      return value.asData() != nullptr;
    case QMAValueClass::Date:
      return value.asDate() != nullptr;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

const Value* qma_objectForKeyIfIsKindOfClass(const Dictionary& dict, std::string_view key, QMAValueClass cls) {
  auto it = dict.find(key);
  // A missing key and a value of another class both give null. The pointer refers into dict and is
  // valid only while that entry is.
  if (it == dict.end() || !QMAValueIsKindOfClass(it->second, cls)) return nullptr;
  return &it->second;
}

std::optional<Value> qma_decodedJSONObjectError(std::string_view text, Error* error) {
  auto v = foundation::jsonParse(text);
  if (!v && error) {
    *error = qma_errorWithDomainCodeDescription("NSCocoaErrorDomain", 3840,
                                                "The data couldn't be read because it isn't in the correct format.");
  }
  return v;
}

bool QMAIsValidJSONObject(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
    case Value::Type::Boolean:
    case Value::Type::Integer:
    case Value::Type::String:
      return true;
    case Value::Type::Real:
      // NaN and the infinities have no JSON form.
      return std::isfinite(*value.asReal());
    case Value::Type::Array:
      for (const auto& v : *value.asArray())
        if (!QMAIsValidJSONObject(v)) return false;
      return true;
    case Value::Type::Dictionary:
      for (const auto& [k, v] : *value.asDictionary())
        if (!QMAIsValidJSONObject(v)) return false;
      return true;
    // Data, dates and any other type are refused.
    default:
      return false;
  }
}

namespace {
// Used only after QMAIsValidJSONObject has passed. ordered_json keeps the dictionary's own
// iteration order in the output, and null falls to the default case.
nlohmann::ordered_json toJSON(const Value& v) {
  switch (v.type()) {
    case Value::Type::Boolean:
      return *v.asBoolean();
    case Value::Type::Integer:
      return *v.asInteger();
    case Value::Type::Real:
      return *v.asReal();
    case Value::Type::String:
      return *v.asString();
    case Value::Type::Array: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : *v.asArray()) a.push_back(toJSON(e));
      return a;
    }
    case Value::Type::Dictionary: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& [k, e] : *v.asDictionary()) o[k] = toJSON(e);
      return o;
    }
    default:
      return nullptr;
  }
}
}  // namespace

std::optional<std::string> qma_JSONStringPretty(const Dictionary& dict, bool pretty, Error* error) {
  Value v(dict);
  if (!QMAIsValidJSONObject(v)) {
    if (error) *error = qma_errorWithCodeDescription(2, "Invalid JSON object.");
    return std::nullopt;
  }
  // An indent of 2 adds newlines and two-space steps; -1 gives the compact single-line form.
  return toJSON(v).dump(pretty ? 2 : -1);
}

Dictionary qma_JSONSafeDictionary(const Dictionary& dict) {
  Dictionary out = dict;
  // Only nested dictionaries are cleaned recursively. An array holding, say, a NaN fails
  // validation as a whole and is replaced by its description entirely.
  for (auto& [k, v] : out) {
    if (auto d = v.asDictionary()) {
      v = Value(qma_JSONSafeDictionary(*d));
    } else if (!QMAIsValidJSONObject(v)) {
      v = Value(foundation::description(v));
    }
  }
  return out;
}

namespace {
// The text nlohmann-json's compact dump gives the same value (its escapes, its numbers, the
// dictionary's key order), written straight into one string: a request's parameters are
// written once per ad request, and a tree of copies first cost as much as the writing.
// False for a text that is not UTF-8, which the library refuses too.
bool appendJSONText(std::string& out, std::string_view text) {
  if (!QMAIsValidUTF8(text)) return false;
  out += '"';
  // The characters that need no escape go in as runs, not one by one: a request's
  // parameters are mostly such text.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // Bytes of 0x80 and above pass unescaped as multi-byte UTF-8, which the check above has
    // already validated.
    if (static_cast<unsigned char>(ch) >= 0x20 && ch != '"' && ch != '\\') continue;
    // Flushes the run of plain bytes before the one needing an escape. For a"b: at i=1 "a" is
    // appended, then \", then run=2, and "b" is appended after the loop.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          // A control byte is below 0x20, so its high digit is 0 or 1.
          out += kHex[(ch >> 4) & 0xF];
          out += kHex[ch & 0xF];
        }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
  return true;
}

// A value QMAIsValidJSONObject accepts.
bool appendJSONValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Boolean:
      out += *v.asBoolean() ? "true" : "false";
      return true;
    case Value::Type::Integer:
      out += std::to_string(*v.asInteger());
      return true;
    case Value::Type::Real:
      out += nlohmann::json(*v.asReal()).dump();  // the library's shortest form that reads back
      return true;
    case Value::Type::String:
      return appendJSONText(out, *v.asString());
    case Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : *v.asArray()) {
        if (!first) out += ',';
        first = false;
        // A failure leaves partial text in out; the caller throws the whole string away.
        if (!appendJSONValue(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case Value::Type::Dictionary: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.asDictionary()) {
        if (!first) out += ',';
        first = false;
        if (!appendJSONText(out, k)) return false;
        out += ':';
        if (!appendJSONValue(out, e)) return false;
      }
      out += '}';
      return true;
    }
    default:
      // Null is the only remaining type a validated value can hold.
      out += "null";
      return true;
  }
}

bool appendJSONSafe(std::string& out, const Dictionary& dict) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : dict) {
    if (!first) out += ',';
    first = false;
    if (!appendJSONText(out, k)) return false;
    out += ':';
    // Nested dictionaries recurse through this function rather than appendJSONValue, so invalid
    // values inside them get described too, matching qma_JSONSafeDictionary.
    if (const auto* d = v.asDictionary()) {
      if (!appendJSONSafe(out, *d)) return false;
    } else if (QMAIsValidJSONObject(v)) {
      if (!appendJSONValue(out, v)) return false;
    } else if (!appendJSONText(out, foundation::description(v))) {
      return false;
    }
  }
  out += '}';
  return true;
}
}  // namespace

std::optional<std::string> qma_JSONSafeString(const Dictionary& dict) {
  std::string out;
  out.reserve(1024);
  // Any text that is not UTF-8, at any depth, whether key or value, makes the whole result
  // nullopt.
  if (!appendJSONSafe(out, dict)) return std::nullopt;
  return out;
}

// Texts --------------------------------------------------------------------------------

std::string QMAStringFromBOOL(bool value) { return value ? "1" : "0"; }

std::string QMAStringFromDouble(double value) {
  // "%f"'s text, written by std::to_chars (the same digits as printf in the "C" locale):
  // every ad request writes several of these on the main thread, and printf's general
  // machinery costs several times the number's own digits. The longest double takes 309
  // digits before the point.
  char buf[400];
  // Fixed notation with six decimals always writes a point, so the trimming below always stops at
  // or before it.
  const auto [end, error] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  // A conversion failure gives an empty string.
  if (error != std::errc()) return "";
  std::string s(buf, end);
  std::size_t i = s.size();
  while (i > 0 && s[i - 1] == '0') --i;
  if (i == 0) return s;
  // Trailing zeros are cut only after the point. For 100.0, "100.000000" becomes "100." and then
  // "100"; for 1.5, "1.500000" becomes "1.5".
  if (s[i - 1] == '.') return s.substr(0, i - 1);
  return s.substr(0, i);
}

bool QMAIsValidUTF8(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text fails.
      if (i + k >= t.size()) return false;
      unsigned char cc = static_cast<unsigned char>(t[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // For é (C3 A9): cp starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms (C0 80 encodes 0 in two bytes), values past U+10FFFF and the UTF-16
    // surrogate range.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::optional<foundation::Bytes> qma_MD5Data(std::string_view text) {
  if (!QMAIsValidUTF8(text)) return std::nullopt;
  auto d = crypto::md5(text);
  return foundation::Bytes(d.begin(), d.end());
}

std::optional<std::string> qma_MD5String(std::string_view text) {
  if (!QMAIsValidUTF8(text)) return std::nullopt;
  return crypto::md5Hex(text);
}

std::string qma_escapeAts(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    // "a@b" becomes "a@@b", so an inserted value survives macro removal and comes back as "a@b"
    // after unescaping.
    if (c == '@') out += '@';
  }
  return out;
}

std::string qma_stripTrailingSlash(std::string_view text) {
  // Cuts at most one slash: "a//" keeps one.
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

void qma_replaceAtQuotedKeywordPatternWithString(std::string& text, const std::optional<std::string>& pattern,
                                                 const std::optional<std::string>& replacement) {
  if (!pattern || !replacement) return;
  // Text without a sign holds no macro: nothing to compile or scan (most templates, and
  // every URL once its macros are filled in).
  if (text.find('@') == std::string::npos) return;
  // The macro "(?<!@)((?:@@)*)@KEY(?<!@)((?:@@)*)@", matched leftmost first, written by
  // hand since the standard regular expressions have no look-behind. A macro's opening run
  // of "@" starts after a character other than "@" and has odd length (escaped pairs, then
  // the opening sign); the key may not hold "@"; the closing run takes as many whole pairs
  // as leave one sign to close.
  // Compiling a key costs far more than matching it; the keys in use are a few fixed ones,
  // kept compiled per thread (a bounded cache, since a caller could pass any text).
  thread_local std::map<std::string, std::regex, std::less<>> compiled;
  auto found = compiled.find(*pattern);
  if (found == compiled.end()) {
    std::regex made;
    try {
      made = std::regex(*pattern);
    } catch (const std::regex_error&) {
      // A pattern that does not compile leaves the text unchanged.
      return;
    }
    // At 64 patterns the whole cache is dropped rather than evicting one entry.
    if (compiled.size() >= 64) compiled.clear();
    found = compiled.emplace(*pattern, std::move(made)).first;
  }
  const std::regex& key = found->second;
  std::string out;
  std::size_t i = 0, copied = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Only the first sign of a run is examined; signs further in belong to a run already handled.
    if (text[i] != '@' || (i > 0 && text[i - 1] == '@')) {
      ++i;
      continue;
    }
    std::size_t run = 0;
    while (i + run < n && text[i + run] == '@') ++run;
    // An even run is all escaped pairs and opens nothing.
    if (run % 2 == 0) {
      i += run;
      continue;
    }
    std::size_t keyStart = i + run;
    std::smatch m;
    std::string rest = text.substr(keyStart);
    // match_continuous anchors the key at keyStart. An empty match, or one holding "@", is no key.
    if (!std::regex_search(rest, m, key, std::regex_constants::match_continuous) || m.length(0) == 0 ||
        m.str(0).find('@') != std::string::npos) {
      i += run;
      continue;
    }
    std::size_t close = keyStart + static_cast<std::size_t>(m.length(0));
    std::size_t closeRun = 0;
    while (close + closeRun < n && text[close + closeRun] == '@') ++closeRun;
    // With no closing sign this is no macro; scanning resumes after the opening run.
    if (closeRun == 0) {
      i += run;
      continue;
    }
    // For "x@@@k@@@y" with key k: run=3, close=5, closeRun=3, pairs=1. The output is "x@@", the
    // replacement and "@@", and scanning resumes at index 8, on "y".
    std::size_t pairs = (closeRun - 1) / 2;
    out.append(text, copied, i - copied);
    out.append(run - 1, '@');
    out += *replacement;
    out.append(pairs * 2, '@');
    i = copied = close + pairs * 2 + 1;
  }
  // Appends the text after the last macro, or the whole text when none matched.
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// Any non-empty key without "@" matches, so every macro still left in the text is removed.
void qma_removeAtQuotedKeywords(std::string& text) { qma_replaceAtQuotedKeywordPatternWithString(text, "[^@]+", ""); }

void qma_unescapeAts(std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // "@@" collapses to "@" and a lone "@" stays; "a@@@b" becomes "a@@b".
    if (text[i] == '@' && i + 1 < text.size() && text[i + 1] == '@') ++i;
  }
  text = std::move(out);
}

std::string QMAFillTemplate(std::string_view templ, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string s(templ);
  for (const auto& [key, value] : values) {
    std::string literalKey;
    for (char c : key) {
      // Escapes regular-expression metacharacters so the key matches literally: "a.b" becomes
      // "a\.b".
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) literalKey += '\\';
      literalKey += c;
    }
    // Values are escaped before insertion, so a value holding "@x@" is neither removed by the next
    // pass nor left doubled after the last.
    qma_replaceAtQuotedKeywordPatternWithString(s, literalKey, qma_escapeAts(value));
  }
  qma_removeAtQuotedKeywords(s);
  qma_unescapeAts(s);
  return s;
}

bool qma_isEquivalentToURLString(std::string_view a, std::string_view b) {
  return qma_stripTrailingSlash(a) == qma_stripTrailingSlash(b);
}

std::uint64_t QMAInterfaceOrientationMaskFromString(const std::optional<std::string>& word) {
  if (!word) return 0;
  // Masks set bit n for orientation n: 30 is bits 1 to 4, 6 is bits 1 and 2 (portrait both ways),
  // and 24 is bits 3 and 4 (both landscapes).
  if (*word == "any") return 30;
  if (*word == "portrait") return 6;
  if (*word == "landscape") return 24;
  return 0;
}

bool QMAOrientationMaskContainsOrientation(std::uint64_t mask, long orientation) {
  // Shifting a 64-bit value by 64 or more is undefined, so orientations outside 0 to 63 give
  // false.
  if (orientation < 0 || orientation > 63) return false;
  return (mask & (std::uint64_t{1} << orientation)) != 0;
}

// Empty bodies; what matters is that linkCategoriesAndClasses refers to each of them by a call.
void QMALinkCategory_NSString_QMAJSONAdditions() {}
void QMALinkCategory_NSDictionary_QMAJSONAdditions() {}
void QMALinkCategory_NSError_QMAInternalErrorAdditions() {}

void QMACategories::linkCategoriesAndClasses() {
  QMALinkCategory_NSString_QMAJSONAdditions();
  QMALinkCategory_NSDictionary_QMAJSONAdditions();
  QMALinkCategory_NSError_QMAInternalErrorAdditions();
  QMALinkCategory_UIView_QMAVisibilityAdditions();
  QMALinkCategory_UIView_QMARenderAdditions();
}
